#include "net/MqttSettings.h"

#include "app/SecretFile.h"
#include "app/Settings.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>

namespace {

QString text(const char* name) {
    return SettingsStore::value(QLatin1String(name)).toString().trimmed();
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

    config.baseTopic = settings.topic;
    if (config.baseTopic.isEmpty())
        config.baseTopic = QStringLiteral("dosix/") + QSysInfo::machineHostName();
    while (config.baseTopic.endsWith(QLatin1Char('/')))
        config.baseTopic.chop(1);
    if (config.baseTopic.isEmpty() || config.baseTopic.contains(QLatin1Char('+')) ||
        config.baseTopic.contains(QLatin1Char('#')) || config.baseTopic.contains(QChar(0))) {
        error = QStringLiteral("The base topic \"%1\" must not be empty or hold + or #")
                    .arg(settings.topic);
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
