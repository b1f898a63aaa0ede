#include "net/MqttFrontEnd.h"

#include "app/Settings.h"
#include "model/Errors.h"
#include "pump/StationJson.h"
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptSummary.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>

namespace {

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

MqttFrontEnd::MqttFrontEnd(PumpStation& station_, const MqttConfig& config,
                           RemoteCommands* commands_, QObject* parent)
    : QObject(parent), station(station_), commands(commands_), net(config) {
    MqttClient::Options options;
    options.host = net.host;
    options.port = net.port;
    options.tls = net.tls;
    options.caFile = net.caFile;
    options.user = net.user;
    options.password = net.password;
    options.clientId =
        QStringLiteral("%1-%2").arg(net.baseTopic).arg(QCoreApplication::applicationPid());
    options.willTopic = net.baseTopic + QStringLiteral("/online");
    options.willPayload = "false";
    // A larger command would be refused anyway: the broker keeps it from the station, so that
    // it is never read. What fits and is still over the limit is refused with a reply.
    options.maxPacketBytes =
        RemoteCommands::maxCommandBytes + int(net.baseTopic.toUtf8().size()) + 1024;
    client = std::make_unique<MqttClient>(options);
    connect(client.get(), &MqttClient::connected, this, &MqttFrontEnd::onConnected);
    connect(client.get(), &MqttClient::messageReceived, this, &MqttFrontEnd::onMessage);
    connect(client.get(), &MqttClient::disconnected, this,
            [this](const QString& reason, int retryMs) {
                if (refusalTold)
                    return; // the refusal says it
                setBrokerText(QStringLiteral("Network: no broker at %1 (%2); trying again in %3 s")
                                  .arg(net.url, reason)
                                  .arg((retryMs + 999) / 1000));
            });
    connect(client.get(), &MqttClient::refused, this, [this](const QString& reason) {
        setBrokerText(
            QStringLiteral("Network: the broker %1 refused the login: %2").arg(net.url, reason));
        if (refusalTold)
            return;
        refusalTold = true;
        emit problem(QStringLiteral("The broker %1 refused the login (%2): check the user name "
                                    "and the password file")
                         .arg(net.url, reason));
    });

    for (int i = 0; i < station.pumpCount(); ++i) {
        out.push_back(std::make_unique<PumpOut>());
        PumpOut& o = *out.back();
        o.pending.setSingleShot(true);
        connect(&o.pending, &QTimer::timeout, this, [this, i] { publishState(i, false); });
        ScriptRunner& runner = station.runner(i);
        connect(&runner, &ScriptRunner::runStarted, this, [this, i] { stateChanged(i); });
        connect(&runner, &ScriptRunner::stepEnded, this,
                [this, i](const StepReport& step) { publishStep(i, step); });
    }
    connect(&station, &PumpStation::pumpChanged, this, &MqttFrontEnd::stateChanged);
    // Every alarm raised or cleared, and each run's end, once; not kept by the broker.
    connect(&station, &PumpStation::notice, this, [this](int index, const Notice& notice) {
        publishInTurn(topic(index, "alarm"), compact(noticeJson(notice)));
    });
    waitingTimer.setInterval(20);
    connect(&waitingTimer, &QTimer::timeout, this, &MqttFrontEnd::sendWaiting);
    setBrokerText(QStringLiteral("Network: connecting to %1").arg(net.url));
}

MqttFrontEnd::~MqttFrontEnd() {
    finish();
}

bool MqttFrontEnd::start(QString& error) {
    if (net.commands && commands)
        client->subscribe(net.baseTopic + QStringLiteral("/+/cmd"));
    return client->start(error);
}

void MqttFrontEnd::finish() {
    if (!client)
        return;
    // The last state of each pump says that nobody keeps it any more; after an end out of
    // order only "online" (the broker's last will) says so.
    ending = true;
    for (int i = 0; i < station.pumpCount(); ++i) {
        out[size_t(i)]->pending.stop();
        publishState(i, false);
    }
    client->finish(net.baseTopic + QStringLiteral("/online"), "false");
    client.reset();
}

void MqttFrontEnd::setBrokerText(const QString& text) {
    if (text == brokerText)
        return;
    brokerText = text;
    emit stateTextChanged(text);
}

QString MqttFrontEnd::topic(int index, const char* leaf) const {
    return QStringLiteral("%1/pump%2/%3")
        .arg(net.baseTopic)
        .arg(index + 1)
        .arg(QLatin1String(leaf));
}

QJsonObject MqttFrontEnd::stateOf(const PumpStateValues& values) const {
    QJsonObject state = pumpStateJson(values);
    // The last state of an orderly end: nobody keeps the pump now.
    if (ending)
        state.insert(QStringLiteral("connection"), QStringLiteral("offline"));
    return state;
}

void MqttFrontEnd::stateChanged(int index) {
    PumpOut& o = *out[size_t(index)];
    // Offline nothing is built: the connection publishes every state anew. Online, a change
    // that changes nothing of the state (most polls) builds nothing either.
    if (!client || !client->online() || o.pending.isActive())
        return;
    if (o.known && !o.mustRepublish && pumpStateValues(station, index) == o.values)
        return;
    const qint64 gone = o.since.isValid() ? o.since.elapsed() : minimumGapMs;
    if (gone >= minimumGapMs)
        publishState(index, false);
    else
        o.pending.start(int(minimumGapMs - gone));
}

void MqttFrontEnd::publishState(int index, bool always) {
    PumpOut& o = *out[size_t(index)];
    PumpStateValues values = pumpStateValues(station, index);
    always = always || o.mustRepublish;
    if (!always && !ending && o.known && values == o.values)
        return;
    const QByteArray state = compact(stateOf(values));
    if (!always && state == o.published)
        return;
    if (client->publish(topic(index, "state"), state, true)) {
        o.values = std::move(values);
        o.known = true;
        o.published = state;
        o.since.start();
        o.mustRepublish = false;
    } else if (client->online() && !ending) {
        // The broker has not taken the messages before it yet: the state is held back (only
        // the latest, one per pump, whatever comes meanwhile) and tried again shortly.
        o.mustRepublish = always;
        if (!o.pending.isActive())
            o.pending.start(std::max(minimumGapMs, 100));
    }
}

void MqttFrontEnd::publishStep(int index, const StepReport& step) {
    if (!client)
        return;
    publishInTurn(topic(index, "step"), compact(stepRowJson(step)));
}

void MqttFrontEnd::publishInTurn(const QString& where, const QByteArray& payload) {
    if (!client)
        return;
    if (waiting.empty() && client->publish(where, payload, false))
        return;
    // Offline, nothing is kept: the broker would not have it either. Behind, it waits its turn;
    // one more than the bound is not sent (the run's record keeps every step).
    if (!client->online() || ending || waiting.size() >= size_t(maxWaiting))
        return;
    waiting.emplace_back(where, payload);
    if (!waitingTimer.isActive())
        waitingTimer.start();
}

void MqttFrontEnd::sendWaiting() {
    while (!waiting.empty() && client &&
           client->publish(waiting.front().first, waiting.front().second, false))
        waiting.pop_front();
    // Offline it waits for the connection (onConnected) rather than for a timer.
    if (waiting.empty() || !client || !client->online())
        waitingTimer.stop();
}

void MqttFrontEnd::onConnected() {
    refusalTold = false;
    setBrokerText(QStringLiteral("Network: connected to %1 as %2").arg(net.url, net.baseTopic));
    client->publish(net.baseTopic + QStringLiteral("/online"), "true", true);
    for (int i = 0; i < station.pumpCount(); ++i)
        publishState(i, true);
    // What waited when the connection went goes now, in its order.
    if (!waiting.empty())
        waitingTimer.start();
}

void MqttFrontEnd::replyTo(const QString& where, const RemoteReply& reply) {
    // A message that was never read has no id to give back: null.
    QJsonObject answer = reply.json();
    answer.insert(QStringLiteral("id"), reply.id.value_or(QJsonValue()));
    publishInTurn(where, compact(answer));
}

void MqttFrontEnd::onMessage(const QString& where, const QByteArray& payload, bool retained) {
    // <base>/<pump>/cmd: the pump as the topic names it, "pump1".
    const QString name = where.mid(net.baseTopic.size() + 1).section(QLatin1Char('/'), 0, 0);
    const QString replyTopic = net.baseTopic + QLatin1Char('/') + name + QStringLiteral("/reply");
    // A command published retained is one the broker keeps and sends again at every
    // connection: it is never carried out. An empty one clears what the broker keeps.
    if (retained && payload.isEmpty())
        return;
    if (retained) {
        RemoteReply refused(RemoteReply::Kind::Refused,
                            QStringLiteral("retained commands are not taken"));
        refused.id = QJsonValue();
        replyTo(replyTopic, refused);
        return;
    }
    commands->take(name, QStringLiteral("pump"), payload,
                   [this, replyTopic](const RemoteReply& answer) { replyTo(replyTopic, answer); });
}
