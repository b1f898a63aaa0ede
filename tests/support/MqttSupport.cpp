/*
 * Gives tests the two ends of an MQTT connection on the loopback interface. Broker runs a real
 * mosquitto with generated accounts, ports and, if asked, certificates; Watcher is a client that
 * records what it hears and lets a test wait for it. MuteBroker instead speaks just enough of the
 * protocol on its own thread to accept publishes while withholding their acknowledgements until
 * told otherwise. Watcher and MuteBroker both fill their records on a background thread, so their
 * readers take a mutex and return copies. A Broker must be started before its port is handed to
 * stationConfig() or a Watcher.
 */
#include "MqttSupport.h"

#include "TestSupport.h"
#include "net/MqttSettings.h"

#include <QFile>
#include <QJsonDocument>
#include <algorithm>
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dosixtest {

// Broker::start() writes these accounts to the password file, and stationConfig() and Watcher log
// in with them, so both sides change together.
const QByteArray stationUser = "station";
const QByteArray stationPassword = "pump-secret";
const QByteArray watcherUser = "watcher";
const QByteArray watcherPassword = "watch-secret";

namespace {

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed again so that the broker can bind the number itself. Returns 0 on failure.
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

// Probes whether something listens on the port; the connection is dropped at once without a byte
// sent.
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

// True only for a normal end with exit code 0; a missing program, a crash or more than 30 s gives
// false. An empty folder leaves the child in the current directory.
bool succeeds(const QString& program, const QStringList& arguments,
              const QString& folder = QString()) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    // The exit status is tested before the code because the code means nothing after a crash.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace

// QFile buffers, so a full disk may show only at the flush; without it such a write could pass as
// a success.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

// Reads broker.port, which start() chooses, so the broker must be started first. The address is
// that of the plain listener even when a TLS one runs too.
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

// The order counts: the password file and certificates must exist and the ports be known before
// the configuration that names them is written, and launch() reads that file.
bool Broker::start(bool tls, bool persistent) {
    if (!folder.isValid())
        return false;
    const QString passwords = folder.filePath(QStringLiteral("passwd"));
    // -c creates the file anew, so only the first call has it; on the second it would wipe the
    // station's account.
    if (!succeeds(QStringLiteral("mosquitto_passwd"),
                  {"-b", "-c", passwords, stationUser, stationPassword}) ||
        !succeeds(QStringLiteral("mosquitto_passwd"),
                  {"-b", passwords, watcherUser, watcherPassword}))
        return false;
    port = freePort();
    // With per_listener_settings false the password file and the ban on anonymous clients hold for
    // the TLS listener as well.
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

// Uses nothing but the written configuration and the chosen ports, so calling it after stop()
// brings the broker back at the same address, with its stored messages if it is persistent.
bool Broker::launch() {
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("mosquitto"),
                  {"-c", folder.filePath(QStringLiteral("mosquitto.conf"))});
    // A started process is not yet a listening one, so the ports are polled until they accept. A
    // tlsPort of 0 means there is no TLS listener to wait for.
    return process.waitForStarted() &&
           waitUntil([this] { return accepts(port) && (!tlsPort || accepts(tlsPort)); });
}

void Broker::stop() {
    if (process.state() == QProcess::NotRunning)
        return;
    // A polite end first, because a persistent broker saves its messages on the way out; the kill
    // after 5 s would skip that.
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
    }
}

QByteArray Broker::path(const char* name) const {
    return folder.filePath(QLatin1String(name)).toUtf8();
}

// Builds an authority, a server certificate signed by it, and a second authority that signed
// nothing here, so checking the server against other.crt fails. Each step reads files of the one
// before, and && stops at the first failure. The relative names work because openssl runs inside
// the folder.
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

// Returns before the connection is up; tests learn of it through the messages that arrive. All
// callbacks are set before the loop thread starts, so none is missed.
Watcher::Watcher(int port, const QByteArray& sessionId) {
    mosquitto_lib_init();
    // Without an id the library makes one up and the session is clean. With an id the session is
    // kept: the broker holds QoS 1 messages while this client is away and delivers them to the
    // next Watcher of the same id.
    mosq = mosquitto_new(sessionId.isEmpty() ? nullptr : sessionId.constData(), sessionId.isEmpty(),
                         this);
    mosquitto_username_pw_set(mosq, watcherUser.constData(), watcherPassword.constData());
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // Subscribing here rather than once after connecting renews the subscription after each
    // reconnect, for instance when the broker was restarted.
    mosquitto_connect_callback_set(mosq, [](mosquitto* m, void*, int rc) {
        if (rc == 0)
            mosquitto_subscribe(m, nullptr, "#", 1);
    });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* watcher = static_cast<Watcher*>(self);
        // The bytes are copied because the library frees its message when the callback returns.
        const Message message{QString::fromUtf8(m->topic),
                              QByteArray(static_cast<const char*>(m->payload), m->payloadlen),
                              m->retain};
        {
            // The listener runs on the loop thread before the message is recorded, so once a test
            // finds a message its listener has finished with it. Since mutex is not held yet, a
            // listener may call messages(); calling setListener() from inside it would deadlock.
            std::lock_guard<std::mutex> lock(watcher->listening);
            if (watcher->onMessage)
                watcher->onMessage(message);
        }
        std::lock_guard<std::mutex> lock(watcher->mutex);
        watcher->heard.append(message);
    });
    // A steady delay of 1 s without growth, so tests that restart the broker do not wait long.
    mosquitto_reconnect_delay_set(mosq, 1, 1, false);
    mosquitto_connect_async(mosq, "127.0.0.1", port, 10);
    mosquitto_loop_start(mosq);
}

// The disconnect must come first: loop_stop without force waits for the thread, which ends only
// after a disconnect. Only then may the client that the thread uses be destroyed.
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

// A payload that is not a JSON object gives an empty one, so the list keeps the same length and
// order as messages().
QList<QJsonObject> Watcher::objects(const QString& topic) {
    QList<QJsonObject> found;
    for (const Message& message : messages(topic))
        found.append(QJsonDocument::fromJson(message.payload).object());
    return found;
}

// Searches everything heard since the last clear(), so an old match returns at once; clear first
// when only a new message should count.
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

// Waits for a running listener to return, so whatever the old one captured may be destroyed after
// this call.
void Watcher::setListener(std::function<void(const Message&)> listener) {
    std::lock_guard<std::mutex> lock(listening);
    onMessage = std::move(listener);
}

void Watcher::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    heard.clear();
}

// True means that the library took the message, not that the broker has confirmed it.
bool Watcher::publish(const QString& topic, const QByteArray& payload, int qos, bool retain) {
    return mosquitto_publish(mosq, nullptr, topic.toUtf8().constData(), int(payload.size()),
                             payload.constData(), qos, retain) == MOSQ_ERR_SUCCESS;
}

// Has no destructor that closes the socket, so the vector can move and erase entries freely;
// serve() closes each one itself.
struct MuteBroker::Connection {
    int fd = -1;
    QByteArray in;
    int version = 4;            // of the protocol: 5 for MQTT 5
    std::vector<uint16_t> held; // the ids of the messages of QoS 1 not acknowledged
};

// The socket listens before the thread starts, so port is set and clients may connect as soon as
// the object exists; the kernel queues them until serve() accepts.
MuteBroker::MuteBroker() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ::listen(listener, 8) == 0)
        port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
}

// serve() notices the flag within one poll, about 20 ms. The listener is closed after the join
// because the thread still polls it until then.
MuteBroker::~MuteBroker() {
    stopping = true;
    thread.join();
    ::close(listener);
}

// Switching on also releases everything held so far, on the thread's next round; switching off
// holds what comes later.
void MuteBroker::setAcknowledging(bool on) {
    acknowledging = on;
}

// An unknown topic and an empty payload look the same here; publishesOn() tells them apart.
QByteArray MuteBroker::lastPayload(const QString& topic) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = last.find(topic);
    return it == last.end() ? QByteArray() : it->second;
}

// Counts arrivals, not distinct messages: one sent again for lack of an acknowledgement counts
// again.
int MuteBroker::publishesOn(const QString& topic) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = counts.find(topic);
    return it == counts.end() ? 0 : it->second;
}

void MuteBroker::serve() {
    std::vector<Connection> connections;
    while (!stopping) {
        // Rebuilt each round so that entry 0 is the listener and entry i + 1 belongs to connection
        // i.
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Connection& connection : connections)
            fds.push_back({connection.fd, POLLIN, 0});
        // Short, so that acknowledging starts soon after it is asked for.
        ::poll(fds.data(), fds.size(), 20);
        // Runs backwards so that erasing a connection shifts only those already handled, and the
        // others still match their entries in fds.
        for (size_t i = connections.size(); i-- > 0;) {
            Connection& connection = connections[i];
            if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                char chunk[65536];
                const ssize_t got = ::read(connection.fd, chunk, sizeof chunk);
                if (got <= 0) {
                    ::close(connection.fd);
                    connections.erase(connections.begin() + std::ptrdiff_t(i));
                    continue;
                }
                connection.in.append(chunk, got);
                handle(connection);
            }
            if (acknowledging)
                acknowledge(connection);
        }
        // Accepting comes after the loop, since a connection added earlier would have no entry in
        // fds for this round.
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0)
                connections.push_back({fd, {}, 4, {}});
        }
    }
    for (const Connection& connection : connections)
        ::close(connection.fd);
}

void MuteBroker::acknowledge(Connection& connection) {
    QByteArray out;
    // Each acknowledgement is the type byte, a length of 2 and the id, high byte first: id 258
    // gives 40 02 01 02. MQTT 5 allows the same short form for success, so one layout serves both
    // versions.
    for (const uint16_t id : connection.held)
        out += QByteArray("\x40\x02", 2) + char(id >> 8) + char(id & 0xFF);
    connection.held.clear();
    if (!out.isEmpty())
        (void)!::write(connection.fd, out.constData(), size_t(out.size()));
}

// Takes as many whole packets as the buffer holds and leaves a partial one for the next read,
// since TCP keeps no packet borders. Types without a branch are removed and get no answer.
void MuteBroker::handle(Connection& connection) {
    QByteArray& in = connection.in;
    for (;;) {
        // The fixed header: the packet's type and flags, then its length in up to four bytes.
        int length = 0;
        int shift = 0;
        int at = 1;
        bool complete = false;
        // Each byte adds seven bits, lowest first, and its top bit says that more follow: C1 02
        // gives 65 + 2 * 128 = 321.
        while (at < in.size() && at <= 4) {
            const uint8_t byte = uint8_t(in[at++]);
            length |= (byte & 0x7F) << shift;
            shift += 7;
            if (!(byte & 0x80)) {
                complete = true;
                break;
            }
        }
        if (!complete || in.size() < at + length)
            return;
        const uint8_t type = uint8_t(in[0]) >> 4;
        // Bits 1 and 2 of the first byte: 0x32 is a PUBLISH with QoS 1.
        const int qos = (uint8_t(in[0]) >> 1) & 3;
        const QByteArray body = in.mid(at, length);
        in.remove(0, at + length);
        const bool v5 = connection.version == 5;
        QByteArray out;
        if (type == 1) { // CONNECT: the protocol's level follows its name "MQTT"
            // Two length bytes and the four letters put the level at index 6. Any login is
            // accepted. The MQTT 5 answer is one byte longer, for its empty properties.
            connection.version = body.size() > 6 ? uint8_t(body[6]) : 4;
            out = connection.version == 5 ? QByteArray("\x20\x03\x00\x00\x00", 5)
                                          : QByteArray("\x20\x02\x00\x00", 4);
        } else if (type == 8) { // SUBSCRIBE: granted, QoS 1
            // The first two bytes of the body are the packet's id, which the answer must repeat.
            // One grant is sent, which fits a request for one topic filter.
            out = (v5 ? QByteArray("\x90\x04", 2) : QByteArray("\x90\x03", 2)) + body.left(2) +
                  (v5 ? QByteArray("\x00\x01", 2) : QByteArray("\x01", 1));
        } else if (type == 12) { // PINGREQ
            out = QByteArray("\xD0\x00", 2);
        } else if (type == 3 && body.size() >= 2) { // PUBLISH
            ++published;
            const int topicLength = (uint8_t(body[0]) << 8) | uint8_t(body[1]);
            const QString topic = QString::fromUtf8(body.mid(2, topicLength));
            // For the topic "a/b" with QoS 1 the id is at 5 and 6 and next becomes 7; an MQTT 5
            // packet with no properties has a zero there, so its payload starts at 8. QoS 0
            // carries no id.
            int next = 2 + topicLength;
            if (qos > 0 && body.size() >= next + 2) {
                // The id is only noted here; the answer waits for acknowledge().
                connection.held.push_back(
                    uint16_t((uint8_t(body[next]) << 8) | uint8_t(body[next + 1])));
                next += 2;
            }
            if (v5) { // the properties: their length, then themselves
                int propertiesLength = 0;
                int propertiesShift = 0;
                while (next < body.size()) {
                    const uint8_t byte = uint8_t(body[next++]);
                    propertiesLength |= (byte & 0x7F) << propertiesShift;
                    propertiesShift += 7;
                    if (!(byte & 0x80))
                        break;
                }
                next += propertiesLength;
            }
            // Guards the two maps that tests read from their own thread through lastPayload() and
            // publishesOn().
            std::lock_guard<std::mutex> lock(mutex);
            last[topic] = body.mid(next);
            ++counts[topic];
        }
        if (!out.isEmpty())
            (void)!::write(connection.fd, out.constData(), size_t(out.size()));
    }
}

} // namespace dosixtest
