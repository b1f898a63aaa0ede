// How the HTTP front end is set up: what the settings or the command line give, and the
// checks that decide whether it may start. Off unless an address is given; on this machine
// alone unless it has TLS and keys.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <optional>

struct WebSettings {
    QString listen;      // [ADDR:]PORT; empty: the HTTP front end is off
    QString keyFile;     // the API's keys, one a line
    QString certificate; // TLS: the certificate (PEM, the chain after it)
    QString privateKey;  // TLS: its private key (PEM, not encrypted)
    QString allowOrigin; // the other origins whose pages may call the API, separated by spaces
                         // or commas: https://dashboard.lab

    bool configured() const { return !listen.isEmpty(); }
    // "http listen", "http key file", "http certificate", "http private key", "http allow
    // origin".
    static WebSettings fromStored();
};

// What the front end listens with.
struct WebConfig {
    QString listen; // as given, for what the operator reads
    QHostAddress address;
    quint16 port = 0;       // 0: any free port
    QList<QByteArray> keys; // empty: no key asked for (this machine alone)
    std::optional<QSslConfiguration> tls;
    QStringList allowedOrigins; // scheme://host[:port], lower case
};

// The configuration, or nothing with the reason in error: an address that is not [ADDR:]PORT,
// a key file that cannot be read, that others can read or that holds no key, a certificate or
// private key that cannot be read, and an address other than this machine's loopback without
// TLS and a key file.
std::optional<WebConfig> checkWebSettings(const WebSettings& settings, QString& error);

// The keys of a key file's text: one a line, blank lines passed over; nothing with the reason
// when a line is not a key (visible ASCII characters without spaces) or there is none.
std::optional<QList<QByteArray>> keysOf(const QByteArray& text, const QString& file,
                                        QString& error);
