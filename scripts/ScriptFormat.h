// The script format: its lines (ScriptLine.h) and its files (ScriptFile.h).
#pragma once

#include "scripts/ScriptFile.h"
#include "scripts/ScriptLine.h"
