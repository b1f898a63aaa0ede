// dosix-run --dose: a volume given on the station's first pump without a script, counted by the
// pump itself, from opening its port to the exit status: the dose printed as it starts, its
// count on a terminal, and a closing line with what was given.
#pragma once

#include "cli/Network.h"
#include "cli/Output.h"
#include "pump/PumpStation.h"

struct DoseOrder {
    double volumeUl = 0;
    int speed = 0; // ul/min
    bool drains = true;
};

// The exit status: 0 when the whole dose was given. network: the station on the network
// meanwhile, if any.
int runDose(PumpStation& station, const DoseOrder& order, Output& out, Reporter& reporter,
            Network* network);
