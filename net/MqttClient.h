// A connection to an MQTT broker through libmosquitto. The library's network work (the name
// lookup, connecting, TLS, the keep-alive) runs on a thread of its own, so that a slow or
// absent broker never holds the thread the pumps are driven from; what the thread hears comes
// to this object's thread as queued signals. A broker that is down, goes away or never answers
// the connect is tried again after 1 s, then 2, 4 ... up to 30 s between tries, for as long as
// the client runs. It speaks MQTT 5, so that the broker can be told the largest packet the
// client takes: a larger one is never sent to it, let alone read.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <thread>

struct mosquitto;
struct mosquitto_message;

class MqttClient : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString host;
        int port = 1883;
        bool tls = false;
        QString caFile; // empty: the system's authorities
        QString user;
        QByteArray password;
        QString clientId;
        // What the broker publishes (retained) should the connection end without a goodbye.
        QString willTopic;
        QByteArray willPayload;
        int keepAliveSeconds = 10;
        // The largest packet the broker may send; 0: no limit.
        int maxPacketBytes = 0;
        // How long the broker may take to answer the connect.
        int answerTimeoutMs = 10000;
    };

    explicit MqttClient(const Options& options, QObject* parent = nullptr);
    // Ends as finish() does, without a last message.
    ~MqttClient() override;

    // Starts connecting on the client's thread. False, with the reason, when the options
    // cannot be used (a CA file the library refuses, say).
    bool start(QString& error);

    // Queues a message; false when there is no connection (the caller publishes again when
    // connected() comes), or when maxUnacknowledged messages of QoS 1 still wait for the
    // broker to take them (the caller tries again later, or gives the message up).
    bool publish(const QString& topic, const QByteArray& payload, bool retain, int qos = 1);
    bool online() const;
    // At most this many messages of QoS 1 wait for the broker at once: libmosquitto keeps each
    // one (topic, payload and its own hundred bytes or so) until the broker takes it, without
    // a limit, and sends them all again at each connection.
    static constexpr int maxUnacknowledged = 200;
    // A subscription renewed on every connection. A message that was published retained
    // comes with retained set, whether it was kept from before or published since.
    void subscribe(const QString& pattern);

    // The end: publishes the last message (retained), waits at most timeoutMs for the broker
    // to take it, says goodbye and stops the thread. Blocks; meant for the program's end.
    void finish(const QString& topic = QString(), const QByteArray& payload = QByteArray(),
                int timeoutMs = 1000);

signals:
    void connected();
    // The connection ended or could not be made; the next try comes after retryMs.
    void disconnected(const QString& reason, int retryMs);
    // The broker refused the login (a wrong password, say).
    void refused(const QString& reason);
    // retained: published with the retain flag (kept by the broker from before, or published
    // so since).
    void messageReceived(const QString& topic, const QByteArray& payload, bool retained);

private:
    struct Shared;
    static void onConnect(mosquitto*, void* shared, int rc);
    static void onMessage(mosquitto*, void* shared, const mosquitto_message* message);
    static void onPublish(mosquitto*, void* shared, int mid);
    static void run(std::shared_ptr<Shared> shared);
    void subscribeNow(const QString& pattern);

    // What the client's thread uses: it lives as long as the thread, should the thread
    // outlive this object (a connect to a host that never answers cannot be cut short).
    std::shared_ptr<Shared> shared;
    std::thread thread;
    QStringList subscriptions;
};
