// dosix-run's one pump, for a run of a script and a dose alike: its port opened and its
// presence test.
#pragma once

#include "cli/Output.h"
#include "pump/PumpStation.h"

#include <functional>

// Opens the station's first pump's port and starts the station: answered hears, in context,
// whether the pump answered its presence test (one that did not is told so). 0, or the exit
// status when no port is given or stored or it does not open (told).
int startFirstPump(PumpStation& station, Output& out, QObject* context,
                   const std::function<void(bool answered)>& answered);
