// The station's network front ends, built once from one configuration: RemoteCommands (one
// interpreter for the commands of both), the MQTT front end and the HTTP front end, either or
// both. The window program and dosix-run build them alike and only show what goes wrong their
// own way.
#pragma once

#include "net/MqttFrontEnd.h"
#include "net/MqttSettings.h"
#include "pump/RemoteCommands.h"
#include "web/WebFrontEnd.h"
#include "web/WebSettings.h"

#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

// What the front ends are built from.
struct NetworkConfig {
    std::optional<MqttConfig> mqtt;
    std::optional<WebConfig> web;
    QString scriptsDir; // where a "run" finds a script by name, whoever sends it
    // How long runs sent as lines leave their script and record behind ("remote retention
    // days"; 0: for ever).
    int retentionDays = 30;

    bool any() const { return mqtt || web; }
    // The stored settings ("mqtt ...", "http ...", "remote retention days"), each checked: a front
    // end whose settings are refused is left out, with the reason in the errors.
    struct Errors;
    static NetworkConfig fromStored(Errors& errors);
};

// Why a front end is not there: its settings were refused, or it could not start. Empty for
// a front end that is there or was never asked for.
struct NetworkConfig::Errors {
    QString mqtt;
    QString web;
    bool any() const { return !mqtt.isEmpty() || !web.isEmpty(); }
};
using NetworkErrors = NetworkConfig::Errors;

class NetworkFrontEnds : public QObject {
    Q_OBJECT
public:
    NetworkFrontEnds(PumpStation& station, const NetworkConfig& config, QObject* parent = nullptr);
    ~NetworkFrontEnds() override;

    // Starts each front end; one that cannot start is dropped, with its reason in the errors
    // (the others go on).
    NetworkErrors start();
    // The end, after the station's: what is owed answered, the last state published, "online"
    // false, the HTTP front end's sockets closed.
    void finish();

    // The HTTP front end's key file read again (a key withdrawn or added, say), when it has
    // one: false, with the reason, when it cannot be read (the keys stay as they were).
    bool reloadKeys(QString& error);
    // The key file the HTTP front end reads, if any.
    QString keyFile() const;

    // Each front end's state ("Network: connected ...", "Web: listening ..."), MQTT first.
    QStringList stateTexts() const;
    MqttFrontEnd* mqtt() { return mqttFront.get(); }
    WebFrontEnd* web() { return webFront.get(); }
    // Who carries out the commands; nullptr when none are accepted.
    RemoteCommands* commands() { return remote.get(); }

signals:
    // A front end's state text changed.
    void stateTextChanged(const QString& text);
    // Something the operator must hear of (a broker that refused the login), told once.
    void problem(const QString& message);
    // A line for the station's output (wrong keys from an address, the key file read again).
    void notice(const QString& text);

private:
    std::unique_ptr<RemoteCommands> remote;
    std::unique_ptr<MqttFrontEnd> mqttFront;
    std::unique_ptr<WebFrontEnd> webFront;
};
