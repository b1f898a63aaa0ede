/*
 * Turns the stored texts into a WebConfig the front end can listen with, or into the reason why
 * not. fromStored() only collects the texts; checkWebSettings() does the checking, in the order
 * address, keys, TLS, reach and origins, and stops at the first that fails. The rule on reach
 * needs the address, the keys and TLS already filled in, so it comes after them. A certificate and
 * key are also tried in a real handshake over loopback before they are accepted.
 */
#include "web/WebSettings.h"

#include "app/SecretFile.h"
#include "app/Settings.h"

#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QUrl>
#include <thread>

namespace {

// Trimmed, so that a setting of blanks alone counts as empty, which is how the checks recognise
// one not given.
QString text(const char* name) {
    return SettingsStore::value(QLatin1String(name)).toString().trimmed();
}

// [ADDR:]PORT: 8080, 127.0.0.1:8080, localhost:8080, 0.0.0.0:8443, [::1]:8080, [::]:8443.
bool parseListen(const QString& listen, QHostAddress& address, quint16& port) {
    // Group 1 is a host in brackets, group 2 a bare one, group 3 the port. "[::1]:8080" gives
    // "::1", nothing and "8080"; "::1:8080" does not match, as a bare host may hold no colon.
    static const QRegularExpression form(
        QStringLiteral("^(?:(?:\\[([0-9A-Fa-f:.]+)\\]|([^:\\[\\]]+)):)?([0-9]{1,5})$"));
    const QRegularExpressionMatch match = form.match(listen);
    if (!match.hasMatch())
        return false;
    // Five digits reach 99999, so the range is checked before the cast: 70000 would otherwise turn
    // into port 4464. Port 0 passes and means any free port.
    const uint number = match.captured(3).toUInt();
    if (number > 65535)
        return false;
    port = quint16(number);
    const QString host = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    // A port alone listens on IPv4 loopback, so "8080" opens nothing to the network. "localhost"
    // is taken without a name lookup; any other name fails in setAddress() below, which takes
    // numeric addresses only.
    if (host.isEmpty() || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        address = QHostAddress(QHostAddress::LocalHost);
        return true;
    }
    // Bracketed: IPv6 only; bare: IPv4 only.
    return address.setAddress(host) &&
           (address.protocol() == QAbstractSocket::IPv6Protocol) == !match.captured(1).isEmpty();
}

std::optional<QSslKey> privateKeyOf(const QByteArray& pem) {
    // QSslKey has to be told the algorithm, so each is tried until one gives a key that is not
    // null. No passphrase is passed, so an encrypted key is not read.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        const QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return std::nullopt;
}

// TLS 1.3's suites, and TLS 1.2's with an ephemeral key exchange and an AEAD cipher (ECDHE
// with AES-GCM or ChaCha20-Poly1305): no static RSA key exchange, no CBC.
QList<QSslCipher> forwardSecretAead() {
    QList<QSslCipher> chosen;
    for (const QSslCipher& cipher : QSslConfiguration::supportedCiphers()) {
        const QString name = cipher.name();
        // Told apart by OpenSSL's names: TLS_AES_128_GCM_SHA256 and ECDHE-RSA-AES128-GCM-SHA256
        // are taken; ECDHE-RSA-AES128-SHA256 (CBC) and AES128-GCM-SHA256 (static RSA) are not.
        const bool tls13 = name.startsWith(QLatin1String("TLS_"));
        const bool ecdheAead =
            name.startsWith(QLatin1String("ECDHE-")) &&
            (name.contains(QLatin1String("-GCM-")) || name.contains(QLatin1String("CHACHA20")));
        if (tls13 || ecdheAead)
            chosen.append(cipher);
    }
    return chosen;
}

// A listener that takes one connection and keeps its descriptor.
class OneConnection : public QTcpServer {
public:
    qintptr descriptor = -1;

protected:
    // The base class is not called, so no QTcpSocket is made around the descriptor and it stays
    // free for the QSslSocket that takes it over.
    void incomingConnection(qintptr handle) override { descriptor = handle; }
};

// Why a handshake with the configuration fails on this machine (a private key that is not the
// certificate's, say); empty when it succeeds. A client on a thread of its own, the station's
// end here, both blocking: a few milliseconds when it works, at most 2 s when it does not, and
// only when the settings are checked.
QString handshakeRefusal(const QSslConfiguration& tls) {
    OneConnection listener;
    if (!listener.listen(QHostAddress::LocalHost, 0))
        return QString(); // nothing to try it on: the listener's own start will tell
    // Read before the thread starts: the thread gets a copy of the number and never touches the
    // listener, which belongs to this thread.
    const quint16 port = listener.serverPort();
    std::thread client([port] {
        QSslSocket socket;
        QSslConfiguration any = socket.sslConfiguration();
        // The trial asks whether the certificate and key work together, not who signed them, so a
        // self-signed certificate passes.
        any.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.setSslConfiguration(any);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        // Encrypted, it waits for the station's end to have seen it so too.
        if (socket.waitForEncrypted(2000))
            socket.waitForDisconnected(2000);
        socket.abort();
    });
    // Kept in a variable rather than returned at once: every path from here must reach join(),
    // since destroying a std::thread that is still joinable ends the program.
    QString refusal;
    if (!listener.waitForNewConnection(2000) || listener.descriptor < 0) {
        refusal = QStringLiteral("no handshake could be tried");
    } else {
        QSslSocket server;
        server.setSocketDescriptor(listener.descriptor);
        server.setSslConfiguration(tls);
        server.startServerEncryption();
        if (!server.waitForEncrypted(2000))
            refusal = QStringLiteral("a TLS handshake with them fails");
        // Closing this end also ends the client's wait for the disconnection, so join() need not
        // sit out those 2 s.
        server.abort();
    }
    client.join();
    return refusal;
}

std::optional<QString> originOf(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || !url.userInfo().isEmpty() ||
        (!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment())
        return std::nullopt;
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    QString origin = scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded).toLower();
    // port(defaultPort) gives the default when the URL names none, so a port left out and the
    // default written out both end up without one.
    if (url.port(defaultPort) != defaultPort)
        origin += QStringLiteral(":%1").arg(url.port());
    return origin;
}

} // namespace

WebSettings WebSettings::fromStored() {
    WebSettings settings;
    settings.listen = text("http listen");
    settings.keyFile = text("http key file");
    settings.certificate = text("http certificate");
    settings.privateKey = text("http private key");
    settings.allowOrigin = text("http allow origin");
    // Anything other than "1" or "true" in any case, "yes" included, leaves it off without an
    // error.
    const QString open = text("http open health");
    settings.openHealth =
        open == QLatin1String("1") || open.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    return settings;
}

QString scopeName(WebScope scope) {
    switch (scope) {
    case WebScope::Read:
        return QStringLiteral("read");
    case WebScope::Operate:
        return QStringLiteral("operate");
    case WebScope::Admin:
        break;
    }
    return QStringLiteral("admin");
}

std::optional<QList<WebKey>> keysOf(const QByteArray& text, const QString& file, QString& error) {
    QList<WebKey> keys;
    const QList<QByteArray> lines = text.split('\n');
    // The line itself is never shown: it may be a key with a typing error.
    const auto refuse = [&](qsizetype i, const QString& why) {
        // i counts from 0, the message from 1. Returning nullopt lets a caller set the reason and
        // leave in one statement.
        error = QStringLiteral("Line %1 of the key file %2 %3").arg(i + 1).arg(file, why);
        return std::nullopt;
    };
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // simplified() turns runs of blanks and tabs into one space and drops the carriage return
        // of a Windows line end. Splitting an empty line still gives one empty field, so first()
        // always has something to return.
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        const QByteArray& key = fields.first();
        if (key.isEmpty())
            continue;
        // Runs over the raw line, label included, because simplified() would already have hidden
        // some control characters as spaces. Bytes from 0x80 up are refused whether char is signed
        // (then they are below 0x20) or not.
        for (const char c : lines[i].trimmed())
            if ((c < 0x20 && c != '\t') || c > 0x7E)
                return refuse(i, QStringLiteral("is not a key: a key is visible ASCII characters "
                                                "without spaces"));
        if (key.size() < minKeyCharacters)
            return refuse(i, QStringLiteral("holds a key of fewer than %1 characters: a key is "
                                            "at least 128 random bits (openssl rand -base64 24)")
                                 .arg(minKeyCharacters));
        WebKey entry(key, WebScope::Admin, QStringLiteral("key %1").arg(i + 1));
        // Index of the label's first word. "KEY read lab screen" has four fields, next becomes 2
        // and the label "lab screen"; "KEY read" has none left, so the label stays "key" and the
        // line's number. A label cannot follow the key directly: its first word would be taken for
        // a scope and refused.
        qsizetype next = 1;
        if (fields.size() > 1) {
            const QByteArray scope = fields[1];
            if (scope == "read" || scope == "operate" || scope == "admin") {
                entry.scope = scope == "read"      ? WebScope::Read
                              : scope == "operate" ? WebScope::Operate
                                                   : WebScope::Admin;
                next = 2;
            } else {
                // A scope mistyped must not leave the key with every right.
                return refuse(i, QStringLiteral("is not a key: after the key comes its scope "
                                                "(read, operate or admin), then its label"));
            }
        }
        if (next < fields.size())
            entry.label = QString::fromLatin1(fields.mid(next).join(' '));
        keys.append(entry);
    }
    // An error rather than an empty list, because empty keys in WebConfig mean that no key is
    // asked for.
    if (keys.isEmpty()) {
        error = QStringLiteral("The key file %1 holds no key").arg(file);
        return std::nullopt;
    }
    return keys;
}

std::optional<QList<WebKey>> readKeyFile(const QString& file, QString& error) {
    const std::optional<QByteArray> text =
        readSecretFile(file, QStringLiteral("The key file"), error, 64 * 1024);
    if (!text)
        return std::nullopt;
    return keysOf(*text, file, error);
}

std::optional<WebConfig> checkWebSettings(const WebSettings& settings, QString& error) {
    WebConfig config;
    config.listen = settings.listen;
    if (!parseListen(settings.listen, config.address, config.port)) {
        error = QStringLiteral("The HTTP address \"%1\" is not of the form [ADDR:]PORT, such as "
                               "8080, 127.0.0.1:8080 or 0.0.0.0:8443")
                    .arg(settings.listen);
        return std::nullopt;
    }

    // Without a key file config.keys stays empty, which the check on the address further down
    // accepts on loopback only.
    if (!settings.keyFile.isEmpty()) {
        const std::optional<QList<WebKey>> keys = readKeyFile(settings.keyFile, error);
        if (!keys)
            return std::nullopt;
        config.keys = *keys;
        config.keyFile = settings.keyFile;
    }

    // True when exactly one of the two is given; with neither, config.tls stays unset.
    if (settings.certificate.isEmpty() != settings.privateKey.isEmpty()) {
        error = QStringLiteral("TLS needs both a certificate and its private key");
        return std::nullopt;
    }
    if (!settings.certificate.isEmpty()) {
        // The station's own certificate has to come first in the file, with those that signed it
        // after it: the private key is matched with the first.
        const QList<QSslCertificate> chain = QSslCertificate::fromPath(settings.certificate);
        if (chain.isEmpty()) {
            error = QStringLiteral("The certificate file %1 cannot be read or holds no PEM "
                                   "certificate")
                        .arg(settings.certificate);
            return std::nullopt;
        }
        // Whoever holds the private key can pass for the station.
        const std::optional<QByteArray> pem = readSecretFile(
            settings.privateKey, QStringLiteral("The private key file"), error, 1024 * 1024);
        if (!pem)
            return std::nullopt;
        const std::optional<QSslKey> key = privateKeyOf(*pem);
        if (!key) {
            error = QStringLiteral("The private key file %1 holds no PEM private key that can be "
                                   "read without a passphrase")
                        .arg(settings.privateKey);
            return std::nullopt;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(chain);
        tls.setPrivateKey(*key);
        // Clients are not asked for a certificate; the API's keys tell them apart.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        tls.setCiphers(forwardSecretAead());
        // Else every handshake would fail, and nothing would say why.
        const QString refusal = handshakeRefusal(tls);
        if (!refusal.isEmpty()) {
            error = QStringLiteral("The certificate %1 and the private key %2 do not belong "
                                   "together: %3")
                        .arg(settings.certificate, settings.privateKey, refusal);
            return std::nullopt;
        }
        config.tls = tls;
    }

    // Elsewhere than this machine, the keys and the answers go over TLS only, and nothing
    // moves a pump without a key.
    if (!config.address.isLoopback() && (!config.tls || config.keys.isEmpty())) {
        error = QStringLiteral("The HTTP front end listens on %1, which is not this machine "
                               "alone: that needs TLS (a certificate and its private key) and a "
                               "key file")
                    .arg(settings.listen);
        return std::nullopt;
    }

    config.openHealth = settings.openHealth;
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    // A comma followed by a space is one separator, and an empty setting gives no parts, so
    // allowedOrigins stays empty.
    for (const QString& text : settings.allowOrigin.split(separators, Qt::SkipEmptyParts)) {
        const std::optional<QString> origin = originOf(text);
        if (!origin) {
            error = QStringLiteral("The origin \"%1\" is not of the form https://host[:port]")
                        .arg(text);
            return std::nullopt;
        }
        config.allowedOrigins.append(*origin);
    }
    return config;
}
