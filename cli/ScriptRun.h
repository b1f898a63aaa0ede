// dosix-run's run of a script: the station's first pump from opening its port to the exit
// status, each step printed as it starts, the status line on a terminal, the closing line and
// the run's record.
#pragma once

#include "cli/Network.h"
#include "cli/Output.h"
#include "pump/PumpStation.h"

#include <QString>

// The exit status. network: the station on the network during the run, if any.
int runScript(PumpStation& station, const QString& path, Output& out, Reporter& reporter,
              Network* network);
