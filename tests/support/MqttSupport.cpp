#include "MqttSupport.h"

#include "TestSupport.h"
#include "net/MqttSettings.h"

#include <QFile>
#include <QJsonDocument>
#include <algorithm>
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dosixtest {

const QByteArray stationUser = "station";
const QByteArray stationPassword = "pump-secret";
const QByteArray watcherUser = "watcher";
const QByteArray watcherPassword = "watch-secret";

namespace {

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool succeeds(const QString& program, const QStringList& arguments,
              const QString& folder = QString()) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

MqttConfig stationConfig(const Broker& broker, const QString& baseTopic) {
    MqttConfig config;
    config.url = QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port);
    config.host = QStringLiteral("127.0.0.1");
    config.port = broker.port;
    config.user = QString::fromUtf8(stationUser);
    config.password = stationPassword;
    config.baseTopic = baseTopic;
    config.commands = true;
    return config;
}

Broker::~Broker() {
    stop();
}

bool Broker::start(bool tls, bool persistent) {
    if (!folder.isValid())
        return false;
    const QString passwords = folder.filePath(QStringLiteral("passwd"));
    if (!succeeds(QStringLiteral("mosquitto_passwd"),
                  {"-b", "-c", passwords, stationUser, stationPassword}) ||
        !succeeds(QStringLiteral("mosquitto_passwd"),
                  {"-b", passwords, watcherUser, watcherPassword}))
        return false;
    port = freePort();
    QByteArray config = "per_listener_settings false\nallow_anonymous false\nset_tcp_nodelay "
                        "true\npassword_file " +
                        passwords.toUtf8() + "\nlistener " + QByteArray::number(port) +
                        " 127.0.0.1\n";
    // Kept in the folder, and written when the broker ends.
    config += persistent
                  ? "persistence true\npersistence_location " + folder.path().toUtf8() + "/\n"
                  : QByteArray("persistence false\n");
    // As root the broker would drop to a user that cannot read the test's folder.
    if (const passwd* user = ::getpwuid(::getuid()))
        config += QByteArray("user ") + user->pw_name + "\n";
    if (tls) {
        tlsPort = freePort();
        if (!makeCertificates())
            return false;
        config += "listener " + QByteArray::number(tlsPort) + " 127.0.0.1\ncafile " +
                  path("ca.crt") + "\ncertfile " + path("server.crt") + "\nkeyfile " +
                  path("server.key") + "\n";
    }
    return writeFile(folder.filePath(QStringLiteral("mosquitto.conf")), config) && launch();
}

bool Broker::launch() {
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("mosquitto"),
                  {"-c", folder.filePath(QStringLiteral("mosquitto.conf"))});
    return process.waitForStarted() &&
           waitUntil([this] { return accepts(port) && (!tlsPort || accepts(tlsPort)); });
}

void Broker::stop() {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
    }
}

QByteArray Broker::path(const char* name) const {
    return folder.filePath(QLatin1String(name)).toUtf8();
}

bool Broker::makeCertificates() {
    const auto openssl = [this](const QStringList& arguments) {
        return succeeds(QStringLiteral("openssl"), arguments, folder.path());
    };
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=Test CA", "-keyout", "ca.key", "-out", "ca.crt"}) &&
           openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                    "server.key", "-out", "server.csr"}) &&
           writeFile(folder.filePath(QStringLiteral("san.ext")),
                     "subjectAltName=DNS:localhost,IP:127.0.0.1\n") &&
           openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out",
                    "server.crt"}) &&
           openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=Other CA", "-keyout", "other.key", "-out", "other.crt"});
}

Watcher::Watcher(int port, const QByteArray& sessionId) {
    mosquitto_lib_init();
    mosq = mosquitto_new(sessionId.isEmpty() ? nullptr : sessionId.constData(), sessionId.isEmpty(),
                         this);
    mosquitto_username_pw_set(mosq, watcherUser.constData(), watcherPassword.constData());
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq, [](mosquitto* m, void*, int rc) {
        if (rc == 0)
            mosquitto_subscribe(m, nullptr, "#", 1);
    });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* watcher = static_cast<Watcher*>(self);
        const Message message{QString::fromUtf8(m->topic),
                              QByteArray(static_cast<const char*>(m->payload), m->payloadlen),
                              m->retain};
        {
            std::lock_guard<std::mutex> lock(watcher->listening);
            if (watcher->onMessage)
                watcher->onMessage(message);
        }
        std::lock_guard<std::mutex> lock(watcher->mutex);
        watcher->heard.append(message);
    });
    mosquitto_reconnect_delay_set(mosq, 1, 1, false);
    mosquitto_connect_async(mosq, "127.0.0.1", port, 10);
    mosquitto_loop_start(mosq);
}

Watcher::~Watcher() {
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
}

QList<Watcher::Message> Watcher::messages(const QString& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    QList<Message> found;
    for (const Message& message : std::as_const(heard))
        if (message.topic == topic)
            found.append(message);
    return found;
}

QList<QJsonObject> Watcher::objects(const QString& topic) {
    QList<QJsonObject> found;
    for (const Message& message : messages(topic))
        found.append(QJsonDocument::fromJson(message.payload).object());
    return found;
}

bool Watcher::heardOn(const QString& topic, const std::function<bool(const QJsonObject&)>& wanted,
                      int timeoutMs) {
    return waitUntil(
        [&] {
            const QList<QJsonObject> found = objects(topic);
            return std::any_of(found.begin(), found.end(), wanted);
        },
        timeoutMs);
}

bool Watcher::heardPayload(const QString& topic, const QByteArray& payload, int timeoutMs) {
    return waitUntil(
        [&] {
            const QList<Message> found = messages(topic);
            return std::any_of(found.begin(), found.end(),
                               [&](const Message& m) { return m.payload == payload; });
        },
        timeoutMs);
}

void Watcher::setListener(std::function<void(const Message&)> listener) {
    std::lock_guard<std::mutex> lock(listening);
    onMessage = std::move(listener);
}

void Watcher::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    heard.clear();
}

bool Watcher::publish(const QString& topic, const QByteArray& payload, int qos, bool retain) {
    return mosquitto_publish(mosq, nullptr, topic.toUtf8().constData(), int(payload.size()),
                             payload.constData(), qos, retain) == MOSQ_ERR_SUCCESS;
}

} // namespace dosixtest
