#include "web/WebEvents.h"

#include "pump/StationJson.h"
#include "web/WebReplies.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QWebSocket>

struct WebEvents::Client {
    QWebSocket* socket = nullptr; // deleted later by the events
    bool authorized = false;
    QTimer keyDeadline;
};

namespace {

QByteArray stateMessage(int index, const QByteArray& state) {
    return R"({"event":"state","pump":)" + QByteArray::number(index + 1) + R"(,"state":)" + state +
           '}';
}

} // namespace

WebEvents::WebEvents(PumpStation& station_, WebStates& states_, WebAccess& access_, QObject* parent)
    : QObject(parent), station(station_), states(states_), access(access_) {
    heartbeat.setInterval(10000);
    connect(&heartbeat, &QTimer::timeout, this, [this] { push(aliveMessage()); });
    for (int i = 0; i < station.pumpCount(); ++i) {
        out.push_back(std::make_unique<PumpOut>());
        PumpOut& o = *out.back();
        o.pending.setSingleShot(true);
        connect(&o.pending, &QTimer::timeout, this, [this, i] { pushState(i); });
        ScriptRunner& runner = station.runner(i);
        connect(&runner, &ScriptRunner::runStarted, this, [this, i](const QString& file) {
            push(compact(QJsonObject{{QStringLiteral("event"), QStringLiteral("run")},
                                     {QStringLiteral("pump"), i + 1},
                                     {QStringLiteral("script"), QFileInfo(file).fileName()}}));
            stateChanged(i);
        });
        connect(&runner, &ScriptRunner::stepEnded, this, [this, i](const StepReport& step) {
            push(compact(QJsonObject{{QStringLiteral("event"), QStringLiteral("step")},
                                     {QStringLiteral("pump"), i + 1},
                                     {QStringLiteral("row"), stepRowJson(step)}}));
        });
    }
    connect(&station, &PumpStation::pumpChanged, this, &WebEvents::stateChanged);
    connect(&station, &PumpStation::notice, this, [this](int, const Notice& notice) {
        QJsonObject message = noticeJson(notice);
        message.insert(QStringLiteral("event"), QStringLiteral("alarm"));
        push(compact(message));
    });
}

WebEvents::~WebEvents() {
    finish();
}

void WebEvents::finish() {
    if (finished)
        return;
    finished = true;
    heartbeat.stop();
    for (int i = 0; i < station.pumpCount(); ++i) {
        out[size_t(i)]->pending.stop();
        pushState(i);
    }
    // Each socket hears the last state and "going away"; the clients have a moment to take it
    // (the program may end right after).
    // A close may tell its end at once, and the client is dropped from the list meanwhile.
    std::vector<QPointer<QWebSocket>> sockets;
    for (const std::unique_ptr<Client>& client : clients)
        sockets.emplace_back(client->socket);
    for (const QPointer<QWebSocket>& socket : sockets)
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->close(QWebSocketProtocol::CloseCodeGoingAway,
                          QStringLiteral("the station is shutting down"));
    QElapsedTimer waited;
    waited.start();
    const auto open = [this] {
        return std::any_of(clients.begin(), clients.end(), [](const auto& client) {
            return client->socket->state() != QAbstractSocket::UnconnectedState;
        });
    };
    while (open() && waited.elapsed() < 300) {
        QEventLoop pass;
        QTimer::singleShot(10, &pass, &QEventLoop::quit);
        pass.exec(QEventLoop::ExcludeUserInputEvents);
    }
    for (const std::unique_ptr<Client>& client : clients) {
        client->socket->disconnect(this);
        client->socket->abort();
        client->socket->deleteLater();
    }
    clients.clear();
}

void WebEvents::stateChanged(int index) {
    PumpOut& o = *out[size_t(index)];
    // Nobody listening, nothing is built; someone who comes gets the state as it is then.
    if (finished || o.pending.isActive() || !listened())
        return;
    if (states.state(index) == o.sent)
        return;
    const qint64 gone = o.since.isValid() ? o.since.elapsed() : minimumGapMs;
    if (gone >= minimumGapMs)
        pushState(index);
    else
        o.pending.start(int(minimumGapMs - gone));
}

bool WebEvents::listened() const {
    return std::any_of(clients.begin(), clients.end(),
                       [](const std::unique_ptr<Client>& client) { return client->authorized; });
}

void WebEvents::pushState(int index) {
    PumpOut& o = *out[size_t(index)];
    if (!listened())
        return;
    const QByteArray state = states.state(index);
    if (state == o.sent)
        return;
    o.sent = state;
    o.since.start();
    push(stateMessage(index, state));
}

void WebEvents::push(const QByteArray& message) {
    const QString text = QString::fromUtf8(message);
    std::vector<Client*> slow;
    for (const std::unique_ptr<Client>& client : clients) {
        if (!client->authorized)
            continue;
        // A client that does not read is not kept: it would hold the station's memory.
        if (client->socket->bytesToWrite() > maxUnsentBytes)
            slow.push_back(client.get());
        else
            client->socket->sendTextMessage(text);
    }
    for (Client* client : slow) {
        client->socket->abort();
        drop(client);
    }
}

void WebEvents::opened(QWebSocket* socket) {
    // One address cannot take every socket with ones that never give their key.
    const QHostAddress peer = socket->peerAddress();
    const auto keyless = std::count_if(clients.begin(), clients.end(), [&](const auto& client) {
        return !client->authorized && client->socket->peerAddress() == peer;
    });
    const bool keyed =
        !access.keysAsked() || access.keyOfField(socket->request().rawHeader("Authorization"));
    if (full() || (!keyed && keyless >= maxKeylessPerAddress)) {
        socket->close(QWebSocketProtocol::CloseCode(1013) /* try again later */,
                      QStringLiteral("too many event connections"));
        socket->deleteLater();
        return;
    }
    clients.push_back(std::make_unique<Client>());
    Client* client = clients.back().get();
    client->socket = socket;
    socket->setParent(this);
    // Only a key is ever sent here.
    socket->setMaxAllowedIncomingFrameSize(4096);
    socket->setMaxAllowedIncomingMessageSize(4096);
    connect(socket, &QWebSocket::disconnected, this, [this, client] { drop(client); });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, client](const QString& text) {
        if (client->authorized)
            return;
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (access.keyOf(message.value(QStringLiteral("key")).toString().toUtf8()))
            return authorize(*client);
        access.wrongKey(client->socket->peerAddress());
        client->socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                              QStringLiteral("the key is wrong"));
    });
    // Keys asked for: the handshake gave a right one, or the first message must.
    if (keyed)
        return authorize(*client);
    client->keyDeadline.setSingleShot(true);
    connect(&client->keyDeadline, &QTimer::timeout, this, [client] {
        client->socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                              QStringLiteral("a key is needed"));
    });
    client->keyDeadline.start(10000);
}

void WebEvents::authorize(Client& client) {
    client.keyDeadline.stop();
    const bool first = !listened();
    client.authorized = true;
    // The state as it is now, then every change; and how often to expect a word at least.
    for (int i = 0; i < station.pumpCount(); ++i) {
        const QByteArray& state = states.state(i);
        client.socket->sendTextMessage(QString::fromUtf8(stateMessage(i, state)));
        // The first listener: what it has is what was sent. Else the others hear what they
        // have not heard yet (this one hears it twice).
        if (first)
            out[size_t(i)]->sent = state;
        else if (state != out[size_t(i)]->sent)
            stateChanged(i);
    }
    client.socket->sendTextMessage(QString::fromUtf8(aliveMessage()));
}

QByteArray WebEvents::aliveMessage() const {
    return R"({"event":"alive","every_ms":)" + QByteArray::number(heartbeat.interval()) + '}';
}

void WebEvents::drop(Client* client) {
    const auto it = std::find_if(clients.begin(), clients.end(),
                                 [client](const auto& held) { return held.get() == client; });
    if (it == clients.end())
        return;
    client->socket->disconnect(this);
    client->socket->deleteLater();
    clients.erase(it);
}
