#include "net/MqttClient.h"

#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <unordered_set>

namespace {

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// What a connection that ended without the broker's answer to the connect reads as.
const QString noAnswerText = QStringLiteral("no answer from the broker");

QString reasonOf(int rc, int savedErrno) {
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

struct MqttClient::Shared {
    explicit Shared(const Options& options_) : options(options_) {}
    ~Shared() {
        if (mosq)
            mosquitto_destroy(mosq);
    }
    // Runs f(client) on the client's thread, unless the client is gone.
    template <typename F> void post(F f) {
        std::lock_guard<std::mutex> lock(mutex);
        if (owner)
            QMetaObject::invokeMethod(
                owner, [client = owner, f = std::move(f)] { f(client); }, Qt::QueuedConnection);
    }

    const Options options;
    mosquitto* mosq = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    MqttClient* owner = nullptr; // under mutex; null once the client is gone
    bool stopping = false;       // under mutex
    bool ended = false;          // under mutex: the thread has returned
    // Under mutex: the ids of the messages of QoS 1 sent that the broker has not taken yet.
    std::unordered_set<int> unacknowledged;
    std::atomic<bool> online{false};
    std::atomic<bool> answered{false}; // the broker answered this connection's connect
    std::atomic<int> failures{0};
};

MqttClient::MqttClient(const Options& options, QObject* parent)
    : QObject(parent), shared(std::make_shared<Shared>(options)) {
    initLibrary();
    shared->owner = this;
    const QByteArray id = options.clientId.toUtf8();
    mosquitto* mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, shared.get());
    if (!mosq)
        return;
    shared->mosq = mosq;
    // Publishing comes from this object's thread while the client's thread runs the loop.
    mosquitto_threaded_set(mosq, true);
    // MQTT 5: the connect can say how large a packet the client takes, and a subscription can
    // keep a message's retain flag as published.
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A stop from the network goes out at once, not held back to fill a packet.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq, &MqttClient::onConnect);
    mosquitto_message_callback_set(mosq, &MqttClient::onMessage);
    mosquitto_publish_callback_set(mosq, &MqttClient::onPublish);
}

MqttClient::~MqttClient() {
    finish();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->owner = nullptr;
}

bool MqttClient::start(QString& error) {
    mosquitto* mosq = shared->mosq;
    if (!mosq) {
        error = QStringLiteral("The network client cannot be made");
        return false;
    }
    const Options& options = shared->options;
    int rc = MOSQ_ERR_SUCCESS;
    if (!options.user.isEmpty())
        rc = mosquitto_username_pw_set(mosq, options.user.toUtf8().constData(),
                                       options.password.isEmpty() ? nullptr
                                                                  : options.password.constData());
    if (rc == MOSQ_ERR_SUCCESS && options.tls) {
        const QByteArray caFile = options.caFile.toLocal8Bit();
        rc = mosquitto_tls_set(mosq, caFile.isEmpty() ? nullptr : caFile.constData(),
                               caFile.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                               nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && !options.willTopic.isEmpty())
        rc = mosquitto_will_set(mosq, options.willTopic.toUtf8().constData(),
                                int(options.willPayload.size()), options.willPayload.constData(), 1,
                                true);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = reasonOf(rc, errno);
        return false;
    }
    thread = std::thread(&MqttClient::run, shared);
    return true;
}

void MqttClient::run(std::shared_ptr<Shared> shared) {
    Shared& s = *shared;
    const QByteArray host = s.options.host.toUtf8();
    const auto stopping = [&s] {
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.stopping;
    };
    mosquitto_property* properties = nullptr;
    if (s.options.maxPacketBytes > 0)
        mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                     uint32_t(s.options.maxPacketBytes));
    while (!stopping()) {
        s.answered = false;
        int rc = mosquitto_connect_bind_v5(s.mosq, host.constData(), s.options.port,
                                           s.options.keepAliveSeconds, nullptr, properties);
        int savedErrno = errno;
        const auto connectedAt = std::chrono::steady_clock::now();
        bool silent = false;
        // After the goodbye the loop runs on until the connection has ended.
        while (rc == MOSQ_ERR_SUCCESS && !(stopping() && !s.online)) {
            rc = mosquitto_loop(s.mosq, s.answered ? 500 : 100, 1);
            savedErrno = errno;
            // A broker that takes the connection and never answers the connect would hold it
            // until the keep-alive gives up, and then read as an unknown error.
            if (rc == MOSQ_ERR_SUCCESS && !s.answered &&
                std::chrono::steady_clock::now() - connectedAt >=
                    std::chrono::milliseconds(s.options.answerTimeoutMs)) {
                silent = true;
                break;
            }
        }
        s.online = false;
        if (stopping())
            break;
        const int retryMs = std::min(30000, 1000 << std::min(s.failures++, 5));
        const QString reason = silent ? noAnswerText : reasonOf(rc, savedErrno);
        s.post(
            [reason, retryMs](MqttClient* client) { emit client->disconnected(reason, retryMs); });
        std::unique_lock<std::mutex> lock(s.mutex);
        s.wake.wait_for(lock, std::chrono::milliseconds(retryMs), [&s] { return s.stopping; });
    }
    mosquitto_property_free_all(&properties);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ended = true;
    s.wake.notify_all();
}

void MqttClient::onConnect(mosquitto*, void* data, int rc) {
    auto* s = static_cast<Shared*>(data);
    s->answered = true;
    if (rc != 0) {
        const QString reason = QString::fromUtf8(mosquitto_reason_string(rc));
        s->post([reason](MqttClient* client) { emit client->refused(reason); });
        return;
    }
    s->failures = 0;
    s->online = true;
    s->post([](MqttClient* client) {
        for (const QString& pattern : std::as_const(client->subscriptions))
            client->subscribeNow(pattern);
        emit client->connected();
    });
}

void MqttClient::onMessage(mosquitto*, void* data, const mosquitto_message* message) {
    const QString topic = QString::fromUtf8(message->topic);
    const QByteArray payload(static_cast<const char*>(message->payload),
                             qsizetype(std::max(0, message->payloadlen)));
    const bool retained = message->retain;
    static_cast<Shared*>(data)->post([topic, payload, retained](MqttClient* client) {
        emit client->messageReceived(topic, payload, retained);
    });
}

void MqttClient::onPublish(mosquitto*, void* data, int mid) {
    auto* s = static_cast<Shared*>(data);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->unacknowledged.erase(mid);
    s->wake.notify_all();
}

bool MqttClient::publish(const QString& topic, const QByteArray& payload, bool retain, int qos) {
    Shared& s = *shared;
    if (!s.mosq || !s.online)
        return false;
    // Held across the library's call, so that the broker's acknowledgement, which comes on the
    // client's thread, cannot come before its id is kept.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (qos > 0 && int(s.unacknowledged.size()) >= maxUnacknowledged)
        return false;
    int mid = 0;
    if (mosquitto_publish(s.mosq, &mid, topic.toUtf8().constData(), int(payload.size()),
                          payload.constData(), qos, retain) != MOSQ_ERR_SUCCESS)
        return false;
    if (qos > 0)
        s.unacknowledged.insert(mid);
    return true;
}

bool MqttClient::online() const {
    return shared->online;
}

void MqttClient::subscribe(const QString& pattern) {
    subscriptions.append(pattern);
    if (shared->mosq && shared->online)
        subscribeNow(pattern);
}

void MqttClient::subscribeNow(const QString& pattern) {
    // Without the option a message published retained while subscribed would come as a
    // plain one.
    mosquitto_subscribe_v5(shared->mosq, nullptr, pattern.toUtf8().constData(), 1,
                           MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
}

void MqttClient::finish(const QString& topic, const QByteArray& payload, int timeoutMs) {
    if (!thread.joinable())
        return;
    Shared& s = *shared;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The last message goes out even past the limit of messages waiting for the broker.
    if (s.online && !topic.isEmpty()) {
        std::unique_lock<std::mutex> lock(s.mutex);
        int mid = 0;
        if (mosquitto_publish(s.mosq, &mid, topic.toUtf8().constData(), int(payload.size()),
                              payload.constData(), 1, true) == MOSQ_ERR_SUCCESS) {
            s.unacknowledged.insert(mid);
            s.wake.wait_until(lock, deadline,
                              [&s, mid] { return s.unacknowledged.count(mid) == 0; });
        }
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
        s.wake.notify_all();
    }
    if (s.online)
        mosquitto_disconnect(s.mosq);
    std::unique_lock<std::mutex> lock(s.mutex);
    const bool ended = s.wake.wait_until(lock, deadline + std::chrono::milliseconds(500),
                                         [&s] { return s.ended; });
    lock.unlock();
    if (ended)
        thread.join();
    else
        thread.detach(); // it ends with its connect, and takes the shared state with it
}
