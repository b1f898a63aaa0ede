#include "scripts/ScriptFormat.h"
