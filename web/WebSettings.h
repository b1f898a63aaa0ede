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
    QString listen;          // [ADDR:]PORT; empty: the HTTP front end is off
    QString keyFile;         // the API's keys, one a line
    QString certificate;     // TLS: the certificate (PEM, the chain after it)
    QString privateKey;      // TLS: its private key (PEM, not encrypted)
    QString allowOrigin;     // the other origins whose pages may call the API, separated by spaces
                             // or commas: https://dashboard.lab
    bool openHealth = false; // GET /api/health without a key from elsewhere too

    bool configured() const { return !listen.isEmpty(); }
    // "http listen", "http key file", "http certificate", "http private key", "http allow
    // origin", "http open health" (1 or true).
    static WebSettings fromStored();
};

// What a key may do: read (GET, the events, the records; and stop, which is always safe),
// operate (also commands and runs of the scripts folder), admin (also runs of scripts sent
// as lines). A key without a scope may do everything.
enum class WebScope { Read, Operate, Admin };
QString scopeName(WebScope scope);

// A key of the key file: "KEY [SCOPE] [LABEL ...]" on a line of its own. The label names the
// key in the station's output (never the key itself): "key 3" (its line) when none is given.
struct WebKey {
    WebKey(QByteArray key = QByteArray(), WebScope scope = WebScope::Admin,
           QString label = QString())
        : key(std::move(key)), scope(scope), label(std::move(label)) {}
    QByteArray key;
    WebScope scope;
    QString label;
};

// The fewest characters of a key: 128 bits of randomness in base64url.
constexpr int minKeyCharacters = 22;

// What the front end listens with.
struct WebConfig {
    QString listen; // as given, for what the operator reads
    QHostAddress address;
    quint16 port = 0;   // 0: any free port
    QList<WebKey> keys; // empty: no key asked for (this machine alone)
    QString keyFile;    // where they came from, read again on request
    std::optional<QSslConfiguration> tls;
    QStringList allowedOrigins; // scheme://host[:port], lower case
    // GET /api/health without a key from elsewhere than this machine (from this machine it
    // never needs one).
    bool openHealth = false;
};

// The configuration, or nothing with the reason in error: an address that is not [ADDR:]PORT,
// a key file that cannot be read, that others can read or that holds no key, a certificate or
// private key that cannot be read, and an address other than this machine's loopback without
// TLS and a key file.
std::optional<WebConfig> checkWebSettings(const WebSettings& settings, QString& error);

// The keys of a key file's text: one a line, blank lines passed over; nothing with the reason
// when a line is not a key (visible ASCII characters without spaces, at least
// minKeyCharacters of them), its scope is not one, or there is none.
std::optional<QList<WebKey>> keysOf(const QByteArray& text, const QString& file, QString& error);
// The key file read again (it must still be one only its owner can read).
std::optional<QList<WebKey>> readKeyFile(const QString& file, QString& error);
