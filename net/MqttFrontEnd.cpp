#include "net/MqttFrontEnd.h"

#include "app/Errors.h"
#include "app/Settings.h"
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptSummary.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace {

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString connectionText(PumpLink::State state) {
    switch (state) {
    case PumpLink::State::NoPort:
        return QStringLiteral("no port");
    case PumpLink::State::Answering:
        return QStringLiteral("answering");
    case PumpLink::State::Open:
    case PumpLink::State::Silent:
        return QStringLiteral("no answer");
    case PumpLink::State::Lost:
        return QStringLiteral("lost");
    }
    return QString();
}

QString motionText(const PumpSession& session) {
    if (session.paused())
        return QStringLiteral("paused");
    switch (session.motion()) {
    case PumpSession::Motion::Pump:
        return QStringLiteral("pump");
    case PumpSession::Motion::Drain:
        return QStringLiteral("drain");
    case PumpSession::Motion::FastPump:
        return QStringLiteral("fast pump");
    case PumpSession::Motion::FastDrain:
        return QStringLiteral("fast drain");
    case PumpSession::Motion::None:
    case PumpSession::Motion::Stop:
        break;
    }
    return QStringLiteral("stop");
}

// A record field as JSON: a number where the record has one, null where it has nothing.
QJsonValue fieldValue(const QString& field, bool numeric) {
    if (field.isEmpty())
        return QJsonValue();
    bool ok = false;
    const double value = field.toDouble(&ok);
    return numeric && ok ? QJsonValue(value) : QJsonValue(field);
}

// The folder of the scripts that came over the network as lines: kept, as every script that
// ran, beside the records of their runs.
QString remoteScriptFolder() {
    return QFileInfo(RunRecord::folder()).path() + QStringLiteral("/remote");
}

} // namespace

MqttFrontEnd::MqttFrontEnd(PumpStation& station_, const MqttConfig& config, QObject* parent)
    : QObject(parent), station(station_), net(config) {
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
        PumpOut& o = out[size_t(i)];
        o.pending.setSingleShot(true);
        connect(&o.pending, &QTimer::timeout, this, [this, i] { publishState(i, false); });
        PumpSession& session = station.session(i);
        ScriptRunner& runner = station.runner(i);
        const auto changed = [this, i] { stateChanged(i); };
        connect(&session, &PumpSession::statusChanged, this, changed);
        connect(&session, &PumpSession::motionChanged, this, changed);
        connect(&session, &PumpSession::pauseChanged, this, changed);
        connect(&session, &PumpSession::speedChanged, this, changed);
        connect(&session, &PumpSession::volumeChanged, this, changed);
        connect(&station.link(i), &PumpLink::stateChanged, this, changed);
        connect(&runner, &ScriptRunner::runStarted, this, changed);
        connect(&runner, &ScriptRunner::stepStarted, this, changed);
        connect(&runner, &ScriptRunner::progressChanged, this, changed);
        connect(&runner, &ScriptRunner::runEnded, this, changed);
        connect(&runner, &ScriptRunner::stepEnded, this,
                [this, i](const StepReport& step) { publishStep(i, step); });
    }
    setBrokerText(QStringLiteral("Network: connecting to %1").arg(net.url));
}

MqttFrontEnd::~MqttFrontEnd() {
    finish();
}

bool MqttFrontEnd::start(QString& error) {
    if (net.commands)
        client->subscribe(net.baseTopic + QStringLiteral("/+/cmd"));
    return client->start(error);
}

void MqttFrontEnd::finish() {
    if (!client)
        return;
    for (int i = 0; i < station.pumpCount(); ++i) {
        out[size_t(i)].pending.stop();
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

QJsonObject MqttFrontEnd::stateOf(int index) const {
    PumpSession& session = station.session(index);
    ScriptRunner& runner = station.runner(index);
    QJsonObject state{{QStringLiteral("connection"), connectionText(station.link(index).state())},
                      {QStringLiteral("status"), session.status()},
                      {QStringLiteral("motion"), motionText(session)},
                      {QStringLiteral("speed"), session.speed()},
                      {QStringLiteral("volume"), session.volume()}};
    if (runner.running())
        state.insert(QStringLiteral("run"),
                     QJsonObject{{QStringLiteral("script"), QFileInfo(runner.script()).fileName()},
                                 {QStringLiteral("step"), runner.currentStep()},
                                 {QStringLiteral("steps"), runner.stepCount()},
                                 {QStringLiteral("left"),
                                  double(std::ceil(double(runner.timeLeftMs()) / 1000))}});
    else
        state.insert(QStringLiteral("run"), QJsonValue());
    return state;
}

void MqttFrontEnd::stateChanged(int index) {
    PumpOut& o = out[size_t(index)];
    if (!client || o.pending.isActive())
        return;
    const qint64 gone = o.since.isValid() ? o.since.elapsed() : minimumGapMs;
    if (gone >= minimumGapMs)
        publishState(index, false);
    else
        o.pending.start(int(minimumGapMs - gone));
}

void MqttFrontEnd::publishState(int index, bool always) {
    PumpOut& o = out[size_t(index)];
    const QByteArray state = compact(stateOf(index));
    if (!always && state == o.published)
        return;
    if (client->publish(topic(index, "state"), state, true)) {
        o.published = state;
        o.since.start();
    }
}

void MqttFrontEnd::publishStep(int index, const StepReport& step) {
    if (!client)
        return;
    const QStringList names = RunRecord::headerFields();
    const QStringList fields = RunRecord::stepFields(step);
    QJsonObject row;
    for (int i = 0; i < names.size() && i < fields.size(); ++i)
        row.insert(names[i], fieldValue(fields[i], i != 0 && i != 2 && i != names.size() - 1));
    client->publish(topic(index, "step"), compact(row), false);
}

void MqttFrontEnd::onConnected() {
    refusalTold = false;
    setBrokerText(QStringLiteral("Network: connected to %1 as %2").arg(net.url, net.baseTopic));
    client->publish(net.baseTopic + QStringLiteral("/online"), "true", true);
    for (int i = 0; i < station.pumpCount(); ++i)
        publishState(i, true);
}

void MqttFrontEnd::replyTo(const QString& where, const QJsonValue& id, const QString& error) {
    QJsonObject answer{{QStringLiteral("id"), id}, {QStringLiteral("ok"), error.isEmpty()}};
    if (!error.isEmpty())
        answer.insert(QStringLiteral("error"), error);
    if (client)
        client->publish(where, compact(answer), false);
}

void MqttFrontEnd::reply(int index, const QJsonValue& id, const QString& error) {
    replyTo(topic(index, "reply"), id, error);
}

void MqttFrontEnd::onMessage(const QString& where, const QByteArray& payload) {
    // <base>/<pump>/cmd
    const QString pumpName = where.mid(net.baseTopic.size() + 1).section(QLatin1Char('/'), 0, 0);
    bool numbered = false;
    const int number =
        pumpName.startsWith(QLatin1String("pump")) ? pumpName.mid(4).toInt(&numbered) : 0;
    const int index = number - 1;
    const QString replyTopic =
        net.baseTopic + QLatin1Char('/') + pumpName + QStringLiteral("/reply");
    if (payload.size() > maxCommandBytes) {
        replyTo(replyTopic, QJsonValue(),
                QStringLiteral("the command is larger than %1 KiB").arg(maxCommandBytes / 1024));
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        replyTo(replyTopic, QJsonValue(),
                parseError.error != QJsonParseError::NoError
                    ? QStringLiteral("the command is not JSON: %1 at byte %2")
                          .arg(parseError.errorString())
                          .arg(parseError.offset)
                    : QStringLiteral("the command is not a JSON object"));
        return;
    }
    const QJsonObject request = document.object();
    const QJsonValue id = request.value(QStringLiteral("id"));
    if (!numbered || index < 0 || index >= station.pumpCount()) {
        replyTo(replyTopic, id,
                QStringLiteral("there is no pump \"%1\" on this station").arg(pumpName));
        return;
    }
    command(index, id, request);
}

void MqttFrontEnd::command(int index, const QJsonValue& id, const QJsonObject& request) {
    PumpSession& session = station.session(index);
    ScriptRunner& runner = station.runner(index);
    const QJsonValue cmdValue = request.value(QStringLiteral("cmd"));
    const QString cmd = cmdValue.toString();
    using Priority = PumpLink::Priority;
    const auto answered = [this, index, id](bool ok) {
        reply(index, id, ok ? QString() : QStringLiteral("the pump did not answer"));
    };

    static const QStringList known{
        QStringLiteral("stop"),       QStringLiteral("pause"),      QStringLiteral("resume"),
        QStringLiteral("pump"),       QStringLiteral("fast_pump"),  QStringLiteral("drain"),
        QStringLiteral("fast_drain"), QStringLiteral("speed"),      QStringLiteral("zero"),
        QStringLiteral("run"),        QStringLiteral("stop_script")};
    if (!cmdValue.isString() || !known.contains(cmd))
        return reply(index, id,
                     cmdValue.isString() ? QStringLiteral("unknown command \"%1\"").arg(cmd)
                                         : QStringLiteral("a command needs \"cmd\", one of %1")
                                               .arg(known.join(QStringLiteral(", "))));

    // A speed given must be one the speed box takes.
    std::optional<int32_t> speed;
    if (request.contains(QStringLiteral("speed"))) {
        const double value = request.value(QStringLiteral("speed")).toDouble(-1);
        const int32_t top = session.pumpType().maxSpeed();
        if (!(value >= PumpType::minSpeed && value <= top) || value != std::floor(value))
            return reply(index, id,
                         QStringLiteral("the speed must be a whole number of ul/min from %1 to %2")
                             .arg(PumpType::minSpeed)
                             .arg(top));
        speed = int32_t(value);
    }
    if (cmd == QLatin1String("speed") && !speed)
        return reply(index, id, QStringLiteral("\"speed\" needs a speed in ul/min"));

    if (station.shuttingDown())
        return reply(index, id, QStringLiteral("the station is ending"));
    const PumpLink::State port = station.link(index).state();
    if (cmd != QLatin1String("speed") &&
        (port == PumpLink::State::NoPort || port == PumpLink::State::Lost))
        return reply(index, id, station.link(index).stateText());

    const bool moves = cmd == QLatin1String("pump") || cmd == QLatin1String("fast_pump") ||
                       cmd == QLatin1String("drain") || cmd == QLatin1String("fast_drain");
    if ((moves || cmd == QLatin1String("run")) && runner.running())
        return reply(index, id, QStringLiteral("busy: a script runs"));
    if (moves && session.paused())
        return reply(index, id, QStringLiteral("paused: resume first"));
    if (moves && cmd != QLatin1String("fast_pump") && session.interlocked())
        return reply(index, id, QStringLiteral("interlocked: the first move must be a fast pump"));
    if (cmd == QLatin1String("pause") && (!session.pauseAvailable() || session.paused()))
        return reply(index, id,
                     session.paused() ? QStringLiteral("already paused")
                                      : QStringLiteral("nothing to pause"));
    if (cmd == QLatin1String("resume") && !session.paused())
        return reply(index, id, QStringLiteral("not paused"));
    if (cmd == QLatin1String("stop_script") && !runner.running())
        return reply(index, id, QStringLiteral("no script runs"));

    if (cmd == QLatin1String("run"))
        return runScript(index, id, request);

    emit remoteCommand(index, QStringLiteral("Remote: ") + cmd);
    if (speed) {
        session.setSpeed(*speed);
        session.showSpeed(*speed);
    }
    // Stop goes with the operator's own controls, before anything queued.
    if (cmd == QLatin1String("stop"))
        session.stop(answered, Priority::Operator);
    else if (cmd == QLatin1String("stop_script"))
        runner.stop(answered);
    else if (cmd == QLatin1String("pause") || cmd == QLatin1String("resume"))
        session.setPause(cmd == QLatin1String("pause"), answered, Priority::Remote);
    else if (cmd == QLatin1String("pump"))
        session.pumpShort(answered, Priority::Remote);
    else if (cmd == QLatin1String("fast_pump"))
        session.fastPumpShort(answered, Priority::Remote);
    else if (cmd == QLatin1String("drain"))
        session.drain(answered, Priority::Remote);
    else if (cmd == QLatin1String("fast_drain"))
        session.fastDrain(answered, Priority::Remote);
    else if (cmd == QLatin1String("zero"))
        session.zeroVolume(answered, Priority::Remote);
    else // speed
        reply(index, id);
}

void MqttFrontEnd::runScript(int index, const QJsonValue& id, const QJsonObject& request) {
    QStringList lines;
    QString path;
    if (request.contains(QStringLiteral("script"))) {
        const QString name = request.value(QStringLiteral("script")).toString();
        if (net.scriptsDir.isEmpty())
            return reply(index, id, QStringLiteral("no scripts folder is set"));
        // A name alone: nothing outside the scripts folder can be run.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
            name == QLatin1String(".") || name == QLatin1String(".."))
            return reply(index, id,
                         QStringLiteral("\"script\" must be a file name in the scripts folder, "
                                        "without a path"));
        path = QDir(net.scriptsDir).filePath(name);
        try {
            lines = readScriptFile(path).lines;
        } catch (const std::exception& error) {
            return reply(index, id, errorText(error));
        }
    } else if (request.value(QStringLiteral("lines")).isArray()) {
        const QJsonArray array = request.value(QStringLiteral("lines")).toArray();
        for (const QJsonValue& line : array) {
            if (!line.isString())
                return reply(index, id, QStringLiteral("\"lines\" must be an array of strings"));
            lines.append(line.toString());
        }
    } else {
        return reply(index, id, QStringLiteral("\"run\" needs \"script\" or \"lines\""));
    }
    if (lines.isEmpty())
        return reply(index, id, QStringLiteral("the script has no lines"));
    for (const ScriptProblem& problem : checkScript(lines))
        if (problem.halts)
            return reply(index, id,
                         QStringLiteral("line %1: %2").arg(problem.line).arg(problem.reason));
    if (path.isEmpty()) {
        const QString folder = remoteScriptFolder();
        path = QDir(folder).filePath(
            QStringLiteral("remote_%1.ssc")
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))));
        try {
            if (!QDir().mkpath(folder))
                throw std::runtime_error("The folder " + folder.toStdString() + " cannot be made");
            writeScriptFile(path, lines, ScriptEncoding::Utf8Bom);
        } catch (const std::exception& error) {
            return reply(index, id, errorText(error));
        }
    }

    // The answer waits for the run to start, or to fail to.
    ScriptRunner& runner = station.runner(index);
    auto links = std::make_shared<std::array<QMetaObject::Connection, 3>>();
    const auto settle = [this, index, id, links](const QString& error) {
        for (const QMetaObject::Connection& link : *links)
            disconnect(link);
        reply(index, id, error);
    };
    (*links)[0] = connect(&runner, &ScriptRunner::runStarted, this, [settle] { settle({}); });
    (*links)[1] = connect(&runner, &ScriptRunner::errorOccurred, this, settle);
    (*links)[2] = connect(&runner, &ScriptRunner::runEnded, this,
                          [settle] { settle(QStringLiteral("the run ended before it started")); });
    emit remoteCommand(index, QStringLiteral("Remote: run ") + QFileInfo(path).fileName());
    runner.run(path);
}
