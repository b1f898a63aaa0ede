// What dosix-run prints of the station's notices on standard error, one line each: every
// alarm raised ("alarm (limit): ...") and cleared ("alarm cleared (limit): ..."), and with
// --serve the end of each run. An alarm raised is printed even with --quiet.
#pragma once

#include "cli/Output.h"
#include "pump/PumpStation.h"

// service: the lines name their pump ("pump 2: alarm ..."), and a run's end, its halt and a
// port lost are told too (a run of a script or a dose tells them in its own lines).
void printNotices(PumpStation& station, Output& out, bool service);
