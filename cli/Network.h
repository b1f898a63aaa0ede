// dosix-run's station on the network: its state published to the MQTT broker and, when
// accepted, the broker's commands carried out; and the HTTP front end, its page and its API.
// Either or both; one interpreter carries out the commands of both.
#pragma once

#include "cli/Output.h"
#include "net/MqttFrontEnd.h"
#include "pump/RemoteCommands.h"
#include "web/WebFrontEnd.h"

#include <functional>
#include <memory>
#include <optional>

class Network {
public:
    // scriptsDir: where a "run" finds a script by name, whoever sends it.
    Network(PumpStation& station, const std::optional<MqttConfig>& mqtt,
            const std::optional<WebConfig>& web, const QString& scriptsDir, Reporter& reporter);
    ~Network();

    // False, told, when a front end cannot start.
    bool start(Output& out);
    // The end: what is owed answered, the last state published, "online" false, the HTTP
    // front end's sockets closed.
    void finish();

    // Tells each front end's state ("Network: connected ...", "Web: listening ...") as it
    // changes.
    void follow(const std::function<void(const QString&)>& tell);
    MqttFrontEnd* mqtt() { return mqttFront.get(); }
    WebFrontEnd* web() { return webFront.get(); }
    // Who carries out the commands; nullptr when none are accepted.
    RemoteCommands* commands() { return remote.get(); }

private:
    std::unique_ptr<RemoteCommands> remote;
    std::unique_ptr<MqttFrontEnd> mqttFront;
    std::unique_ptr<WebFrontEnd> webFront;
};
