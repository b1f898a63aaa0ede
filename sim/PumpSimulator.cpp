#include "sim/PumpSimulator.h"
