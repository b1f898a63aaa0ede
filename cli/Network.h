// dosix-run's station on the lab's network: its state published to the MQTT broker and, when
// accepted, the broker's commands carried out.
#pragma once

#include "cli/Output.h"
#include "net/MqttFrontEnd.h"
#include "pump/RemoteCommands.h"

#include <memory>

class Network {
public:
    Network(PumpStation& station, const MqttConfig& config, Reporter& reporter);
    ~Network();

    // False, told, when the client cannot start.
    bool start(Output& out);
    // The end: what is owed answered, the last state published, "online" false.
    void finish();

    MqttFrontEnd& front() { return *frontEnd; }
    // Whether the state text is the one a told problem (a refused login) left: the problem
    // says it already.
    bool toldAsProblem(const QString& stateText) const {
        return !problemState.isNull() && stateText == problemState;
    }
    // Who carries out the commands; nullptr when they are not accepted.
    RemoteCommands* commands() { return remote.get(); }

private:
    std::unique_ptr<RemoteCommands> remote;
    std::unique_ptr<MqttFrontEnd> frontEnd;
    QString problemState; // the state text when the last problem was told
};
