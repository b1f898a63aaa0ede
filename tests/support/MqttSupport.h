// A real MQTT broker for the tests and benchmarks of the network front end: Debian's
// mosquitto on a free loopback port with a password file (and a TLS listener under a CA the
// fixture makes with openssl), and a client of the test's own straight on libmosquitto.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

struct mosquitto;
struct MqttConfig;

namespace dosixtest {

extern const QByteArray stationUser;
extern const QByteArray stationPassword;
extern const QByteArray watcherUser;
extern const QByteArray watcherPassword;

bool writeFile(const QString& path, const QByteArray& bytes);

class Broker;
// A station's configuration for the broker's plain listener, as the station's user, commands
// accepted.
MqttConfig stationConfig(const Broker& broker, const QString& baseTopic);

// A mosquitto broker of the test's own: a plain listener, and a TLS one when asked for, whose
// certificate for localhost ca.crt vouches for (other.crt is a CA that does not). A persistent
// one keeps its retained messages across stop() and launch().
class Broker {
public:
    ~Broker();
    bool start(bool tls = false, bool persistent = false);
    // Starts it again on the same ports after stop().
    bool launch();
    void stop();
    QByteArray path(const char* name) const;

    int port = 0;
    int tlsPort = 0;

private:
    bool makeCertificates();

    QTemporaryDir folder;
    QProcess process;
};

// The other side: keeps every message it hears (it subscribes to everything) and publishes
// commands; it connects again by itself when the broker comes back. With a session id, the
// broker keeps its session while it is away (and across a restart, when persistent), so that
// it misses nothing.
class Watcher {
public:
    explicit Watcher(int port, const QByteArray& sessionId = QByteArray());
    ~Watcher();

    struct Message {
        QString topic;
        QByteArray payload;
        bool retained = false;
    };

    QList<Message> messages(const QString& topic);
    QList<QJsonObject> objects(const QString& topic);
    // Waits for a message on the topic that the predicate takes.
    bool heardOn(const QString& topic, const std::function<bool(const QJsonObject&)>& wanted,
                 int timeoutMs = 10000);
    bool heardPayload(const QString& topic, const QByteArray& payload, int timeoutMs = 10000);
    void clear();
    bool publish(const QString& topic, const QByteArray& payload, int qos = 1, bool retain = false);
    // Called on the client's thread for every message, as it comes; nullptr: none.
    void setListener(std::function<void(const Message&)> listener);

private:
    mosquitto* mosq = nullptr;
    std::mutex listening; // over the listener
    std::function<void(const Message&)> onMessage;
    std::mutex mutex;
    QList<Message> heard;
};

// A broker that takes connections, subscriptions and pings but acknowledges no message until
// told to: what a broker that has stopped taking messages looks like from the station. It
// keeps no message, only the count and the last payload of each topic. Its own thread serves
// it, whatever the test's thread does.
class MuteBroker {
public:
    MuteBroker();
    ~MuteBroker();

    // From now on every message is acknowledged, those held so far first; or none again.
    void setAcknowledging(bool acknowledging);
    // The messages published to it so far, sent again ones included.
    qint64 publishes() const { return published; }
    QByteArray lastPayload(const QString& topic) const;
    // The messages published to that topic so far.
    int publishesOn(const QString& topic) const;

    int port = 0;

private:
    struct Connection;
    void serve();
    void handle(Connection& connection);
    void acknowledge(Connection& connection);

    int listener = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> acknowledging{false};
    std::atomic<qint64> published{0};
    mutable std::mutex mutex; // over last and counts
    std::map<QString, QByteArray> last;
    std::map<QString, int> counts;
    std::thread thread;
};

} // namespace dosixtest
