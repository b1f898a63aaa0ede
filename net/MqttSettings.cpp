#include "net/MqttSettings.h"

#include "app/SecretFile.h"
#include "app/Settings.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSysInfo>
#include <QUrl>
#include <algorithm>

namespace {

QString text(const char* name) {
    return SettingsStore::value(QLatin1String(name)).toString().trimmed();
}

// MQTT's limit on a topic's length, in bytes of UTF-8.
constexpr qsizetype maxTopicBytes = 65535;

// Why the base topic cannot be used; empty when it can.
QString baseTopicProblem(const QString& base) {
    if (base.isEmpty() || base.contains(QLatin1Char('+')) || base.contains(QLatin1Char('#')))
        return QStringLiteral("must not be empty or hold + or #");
    // The broker keeps topics that start with $ for itself ($SYS/...).
    if (base.startsWith(QLatin1Char('$')))
        return QStringLiteral("must not start with $, which marks the broker's own topics");
    for (const QChar c : base)
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("must not hold control characters");
    // The station's longest topic is the base topic and "/pump8/state" or "/pump8/reply".
    const QString longest = base + QStringLiteral("/pump%1/reply").arg(maxPumps);
    if (longest.toUtf8().size() > maxTopicBytes)
        return QStringLiteral("is too long: with \"/pump%1/state\" added it must fit in MQTT's "
                              "%2 bytes of a topic")
            .arg(maxPumps)
            .arg(maxTopicBytes);
    return {};
}

// Whether the file holds a certificate in PEM, the form the TLS library reads a CA file in.
bool holdsCertificate(const QString& path) {
    const QList<QSslCertificate> found = QSslCertificate::fromPath(path, QSsl::Pem);
    return std::any_of(found.begin(), found.end(),
                       [](const QSslCertificate& certificate) { return !certificate.isNull(); });
}

bool yes(const QString& value) {
    return value == QLatin1String("1") ||
           value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

} // namespace

MqttSettings MqttSettings::fromStored() {
    MqttSettings settings;
    settings.url = text("mqtt url");
    settings.topic = text("mqtt topic");
    settings.user = text("mqtt user");
    settings.passwordFile = text("mqtt password file");
    settings.caFile = text("mqtt ca file");
    settings.commands = yes(text("mqtt commands"));
    settings.scriptsDir = text("mqtt scripts");
    return settings;
}

bool isLocalHost(const QString& host) {
    static const QRegularExpression loopback4(
        QStringLiteral("^127\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           host == QLatin1String("::1") || loopback4.match(host).hasMatch();
}

std::optional<MqttConfig> checkMqttSettings(const MqttSettings& settings, QString& error) {
    MqttConfig config;
    config.url = settings.url;
    const QUrl url(settings.url, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) ||
        url.host().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/")) ||
        url.hasQuery() || url.hasFragment()) {
        error = QStringLiteral("The broker's URL \"%1\" is not of the form mqtt://host:1883 or "
                               "mqtts://host:8883")
                    .arg(settings.url);
        return std::nullopt;
    }
    // A password in the URL would stand in the settings or on a command line for all to read.
    if (!url.userInfo().isEmpty()) {
        error = QStringLiteral("The broker's URL must not carry a user or a password: give the "
                               "user name on its own and the password in a password file");
        return std::nullopt;
    }
    config.host = url.host();
    config.tls = scheme == QLatin1String("mqtts");
    config.port = url.port(config.tls ? 8883 : 1883);
    config.caFile = settings.caFile;
    if (!config.caFile.isEmpty() && !QFileInfo(config.caFile).isReadable()) {
        error = QStringLiteral("The CA file %1 cannot be read").arg(config.caFile);
        return std::nullopt;
    }
    // Else every connection would fail on it, with nothing but "A TLS error occurred.".
    if (!config.caFile.isEmpty() && !holdsCertificate(config.caFile)) {
        error = QStringLiteral("The CA file %1 holds no certificate (PEM)").arg(config.caFile);
        return std::nullopt;
    }
#ifdef Q_OS_WIN
    // OpenSSL does not read Windows' certificate store: without a CA file no broker's
    // certificate could be checked, and every connection would fail on it.
    if (config.tls && config.caFile.isEmpty()) {
        error = QStringLiteral("On Windows a TLS broker needs its certificate authority in a CA "
                               "file (PEM): give it with --mqtt-ca or the setting \"mqtt ca "
                               "file\"");
        return std::nullopt;
    }
#endif

    config.baseTopic = settings.topic;
    if (config.baseTopic.isEmpty())
        config.baseTopic = QStringLiteral("dosix/") + QSysInfo::machineHostName();
    while (config.baseTopic.endsWith(QLatin1Char('/')))
        config.baseTopic.chop(1);
    const QString topicProblem = baseTopicProblem(config.baseTopic);
    if (!topicProblem.isEmpty()) {
        // A long topic is not quoted whole, nor a control character as it is.
        QString shown = settings.topic.left(60);
        for (QChar& c : shown)
            if (c.category() == QChar::Other_Control)
                c = QChar(0xFFFD);
        if (shown.size() < settings.topic.size())
            shown += QStringLiteral("...");
        error = QStringLiteral("The base topic \"%1\" %2").arg(shown, topicProblem);
        return std::nullopt;
    }

    config.user = settings.user;
    if (!settings.passwordFile.isEmpty()) {
        // Anyone who can read the file can act as the station on the broker.
        const std::optional<QByteArray> read =
            readSecretFile(settings.passwordFile, QStringLiteral("The password file"), error);
        if (!read)
            return std::nullopt;
        QByteArray password = *read;
        const qsizetype end = password.indexOf('\n');
        if (end >= 0)
            password.truncate(end);
        if (password.endsWith('\r'))
            password.chop(1);
        config.password = password;
    }

    // Over a plain connection to another machine anyone on the way could read it.
    if (!config.password.isEmpty() && !config.tls && !isLocalHost(config.host)) {
        error = QStringLiteral("A password goes only over TLS (mqtts://) or to a broker on this "
                               "machine: the broker %1 is elsewhere")
                    .arg(settings.url);
        return std::nullopt;
    }

    config.commands = settings.commands;
    if (config.commands && !isLocalHost(config.host) && (!config.tls || config.user.isEmpty())) {
        error = QStringLiteral("Commands from the network are accepted only from a broker on this "
                               "machine, or over TLS (mqtts://) with a user name: the broker %1 "
                               "is elsewhere")
                    .arg(settings.url);
        return std::nullopt;
    }
    config.scriptsDir = settings.scriptsDir;
    return config;
}
