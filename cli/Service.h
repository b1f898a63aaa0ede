// dosix-run --serve: the pumps of the settings kept connected and polled for the network,
// until a signal ends the program with every pump stopped.
#pragma once

#include "cli/Network.h"
#include "cli/Output.h"
#include "pump/PumpStation.h"

// The exit status: 0 at a signal's orderly end.
int serve(PumpStation& station, Network& network, Output& out);
