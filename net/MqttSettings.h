// How the network front end is set up: what the settings or the command line give, and the
// checks that decide whether it may start.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

struct MqttSettings {
    QString url;          // mqtt://host[:port] or mqtts://host[:port]; empty: the network is off
    QString topic;        // the base topic; empty: dosix/<host name>
    QString user;         // the broker's user name, if it wants one
    QString passwordFile; // the password, on the file's first line
    QString caFile;       // the certificate authority of a TLS broker; empty: the system's
    bool commands = false;
    QString scriptsDir; // where "run" finds a script by name

    bool configured() const { return !url.isEmpty(); }
    // "mqtt url", "mqtt topic", "mqtt user", "mqtt password file", "mqtt ca file",
    // "mqtt commands" (1 or true), "mqtt scripts".
    static MqttSettings fromStored();
};

// What the front end connects with.
struct MqttConfig {
    QString url; // as given, for what the operator reads
    QString host;
    int port = 1883;
    bool tls = false;
    QString caFile;
    QString user;
    QByteArray password;
    QString baseTopic;
    bool commands = false;
    QString scriptsDir;
};

// The configuration, or nothing with the reason in error: a URL that is not mqtt:// or
// mqtts:// or carries a password; a CA file that holds no certificate; a base topic that is
// empty, holds wildcards or control characters, starts with $ or makes a topic longer than
// MQTT takes; a password file that cannot be read or that others can read; a password for a
// broker elsewhere without TLS; and commands from a broker elsewhere without TLS and a user.
std::optional<MqttConfig> checkMqttSettings(const MqttSettings& settings, QString& error);

// Whether a broker's host is this machine (a loopback name or address).
bool isLocalHost(const QString& host);
