// dosix-run's station on the network: the front ends as NetworkFrontEnds builds them (the
// MQTT broker's and the HTTP front end, either or both), their state and problems told on the
// terminal, and a front end that cannot start told as dosix-run tells a failure.
#pragma once

#include "cli/Output.h"
#include "frontends/NetworkFrontEnds.h"

#include <functional>

class Network {
public:
    Network(PumpStation& station, const NetworkConfig& config, Reporter& reporter);

    // False, told, when a front end cannot start.
    bool start(Output& out);
    // The end: what is owed answered, the last state published, "online" false, the HTTP
    // front end's sockets closed.
    void finish() { fronts.finish(); }

    // Tells each front end's state ("Network: connected ...", "Web: listening ...") as it
    // changes.
    void follow(const std::function<void(const QString&)>& tell);
    // Who carries out the commands; nullptr when none are accepted.
    RemoteCommands* commands() { return fronts.commands(); }
    // The HTTP front end's key file read again, when it has one; false when it has none.
    bool reloadKeys(Output& out);

private:
    NetworkFrontEnds fronts;
    QString problemState; // the broker's state text when the last problem was told
};
