#include "pump/RemoteCommands.h"

#include "model/Errors.h"
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptSummary.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <memory>

namespace {

using Kind = RemoteReply::Kind;
using Operation = PumpSession::Operation;

RemoteReply replyOf(const Outcome& outcome) {
    switch (outcome.kind) {
    case Outcome::Kind::Answered:
        return {};
    case Outcome::Kind::NoAnswer:
        return {Kind::NoAnswer, QStringLiteral("the pump did not answer")};
    case Outcome::Kind::PortError:
        return {Kind::PortError, oneLine(outcome.error)};
    case Outcome::Kind::Dropped:
        return {Kind::Dropped, QStringLiteral("dropped: a stop came first")};
    case Outcome::Kind::Refused:
        return {Kind::Refused, outcome.error, outcome.refusal};
    }
    return {};
}

Done doneOf(const RemoteCommands::Reply& reply) {
    return [reply](const Outcome& outcome) { reply(replyOf(outcome)); };
}

} // namespace

struct RemoteCommands::Pending {
    Reply reply;
    bool told = false;
};

RemoteCommands::RemoteCommands(PumpStation& station_, Options options_, QObject* parent)
    : QObject(parent), station(station_), options(std::move(options_)),
      waiting(size_t(station_.pumpCount())), seen(size_t(station_.pumpCount())) {
    clock.start();
    connect(&station, &PumpStation::endBegun, this, &RemoteCommands::finish);
    // Every handler says so when it carries its command out.
    connect(this, &RemoteCommands::taken, this, [this] { carriedOut = true; });
}

RemoteCommands::~RemoteCommands() {
    finish();
}

const std::vector<RemoteCommands::Entry>& RemoteCommands::table() {
    static const std::vector<Entry> entries{
        {"stop", &RemoteCommands::stop},
        {"pause", &RemoteCommands::pause},
        {"resume", &RemoteCommands::resume},
        {"pump", &RemoteCommands::pump},
        {"fast_pump", &RemoteCommands::fastPump},
        {"drain", &RemoteCommands::drain},
        {"fast_drain", &RemoteCommands::fastDrain},
        {"speed", &RemoteCommands::speed},
        {"zero", &RemoteCommands::zero},
        {"run", &RemoteCommands::run},
        {"stop_script", &RemoteCommands::stopScript},
    };
    return entries;
}

QStringList RemoteCommands::names() {
    QStringList names;
    for (const Entry& entry : table())
        names.append(QLatin1String(entry.name));
    return names;
}

QString RemoteCommands::remoteScriptFolder() {
    return QFileInfo(RunRecord::folder()).path() + QStringLiteral("/remote");
}

RemoteCommands::Reply RemoteCommands::once(int index, Reply reply) {
    auto pending = std::make_shared<Pending>();
    pending->reply = std::move(reply);
    waiting[size_t(index)].push_back(pending);
    return [this, index, weak = std::weak_ptr<Pending>(pending)](const RemoteReply& answer) {
        const std::shared_ptr<Pending> owed = weak.lock();
        if (!owed || owed->told)
            return;
        owed->told = true;
        auto& queue = waiting[size_t(index)];
        queue.erase(std::remove(queue.begin(), queue.end(), owed), queue.end());
        owed->reply(answer);
    };
}

void RemoteCommands::forget(Seen& ids, qint64 before) {
    while (!ids.order.empty() && (ids.order.front().first < before || ids.bytes > maxIdBytes)) {
        const auto& [when, id] = ids.order.front();
        // An id taken again later is kept under its later time.
        const auto it = ids.at.find(id);
        if (it != ids.at.end() && it.value() == when)
            ids.at.erase(it);
        ids.bytes -= id.size();
        ids.order.pop_front();
    }
}

bool RemoteCommands::repeated(int index, const QByteArray& id) {
    Seen& ids = seen[size_t(index)];
    forget(ids, clock.elapsed() - options.repeatMs);
    return !id.isEmpty() && ids.at.contains(id);
}

void RemoteCommands::remember(int index, const QByteArray& id) {
    if (id.isEmpty())
        return;
    Seen& ids = seen[size_t(index)];
    const qint64 now = clock.elapsed();
    ids.at.insert(id, now);
    ids.order.emplace_back(now, id);
    ids.bytes += id.size();
    forget(ids, now - options.repeatMs);
}

void RemoteCommands::take(int index, const QJsonObject& command, Reply reply) {
    if (ending)
        return reply({Kind::Ending, QStringLiteral("the station is shutting down")});
    if (index < 0 || index >= station.pumpCount())
        return reply(
            {Kind::NoPump, QStringLiteral("there is no pump %1 on this station").arg(index + 1)});
    const QJsonValue cmdValue = command.value(QStringLiteral("cmd"));
    const QString cmd = cmdValue.toString();
    const auto entry = std::find_if(table().begin(), table().end(),
                                    [&](const Entry& e) { return cmd == QLatin1String(e.name); });
    if (!cmdValue.isString() || entry == table().end())
        return reply({Kind::BadRequest, cmdValue.isString()
                                            ? QStringLiteral("unknown command \"%1\"").arg(cmd)
                                            : QStringLiteral("a command needs \"cmd\", one of %1")
                                                  .arg(names().join(QStringLiteral(", ")))});
    // A command without an id cannot be told from its resend.
    const QJsonValue idValue = command.value(QStringLiteral("id"));
    const QByteArray id = idValue.isUndefined() || idValue.isNull()
                              ? QByteArray()
                              : QJsonDocument(QJsonArray{idValue}).toJson(QJsonDocument::Compact);
    if (repeated(index, id))
        return reply({Kind::Repeated, QStringLiteral("a command with this id was taken in the "
                                                     "last minute: not carried out again")});
    // Stop and stop_script act whatever else the command holds, however many commands wait.
    const bool stops = cmd == QLatin1String("stop") || cmd == QLatin1String("stop_script");
    if (!stops && int(waiting[size_t(index)].size()) >= options.queueLimit)
        return reply({Kind::Full, QStringLiteral("too many commands wait for pump %1 (%2)")
                                      .arg(index + 1)
                                      .arg(options.queueLimit)});
    if (!stops && command.contains(QStringLiteral("speed")))
        if (const Refusal why = station.session(index).speedRefusal(
                command.value(QStringLiteral("speed")).toDouble(-1)))
            return reply({Kind::BadRequest, why.text, why.kind});
    // Only a command carried out is remembered: one refused may come again.
    carriedOut = false;
    (this->*(entry->handler))(index, command, once(index, std::move(reply)));
    if (carriedOut)
        remember(index, id);
}

void RemoteCommands::finish() {
    ending = true;
    for (auto& queue : waiting) {
        // Each reply takes itself out of the queue.
        const std::deque<std::shared_ptr<Pending>> owed = queue;
        for (const std::shared_ptr<Pending>& pending : owed)
            if (!pending->told) {
                pending->told = true;
                pending->reply({Kind::Ending, QStringLiteral("the station is shutting down")});
            }
        queue.clear();
    }
}

namespace {

// Asks the pump's rules; a refusal is told, and true returned.
bool refused(PumpStation& station, int index, Operation operation,
             const RemoteCommands::Reply& reply) {
    const Refusal why = station.session(index).refusal(operation, PumpSession::Source::Remote);
    if (!why)
        return false;
    reply({why.kind == Refusal::Kind::NoPort ? Kind::NoPort : Kind::Refused, why.text, why.kind});
    return true;
}

} // namespace

void RemoteCommands::stop(int index, const QJsonObject&, Reply reply) {
    emit taken(index, QStringLiteral("Remote: stop"));
    // With the operator's own stop, before anything queued.
    station.session(index).stop(doneOf(reply), PumpLink::Priority::Operator);
}

void RemoteCommands::stopScript(int index, const QJsonObject&, Reply reply) {
    if (refused(station, index, Operation::StopScript, reply))
        return;
    emit taken(index, QStringLiteral("Remote: stop_script"));
    station.runner(index).stop(doneOf(reply));
}

void RemoteCommands::pause(int index, const QJsonObject&, Reply reply) {
    if (refused(station, index, Operation::Pause, reply))
        return;
    emit taken(index, QStringLiteral("Remote: pause"));
    station.session(index).setPause(true, doneOf(reply), PumpLink::Priority::Remote);
}

void RemoteCommands::resume(int index, const QJsonObject&, Reply reply) {
    if (refused(station, index, Operation::Resume, reply))
        return;
    emit taken(index, QStringLiteral("Remote: resume"));
    station.session(index).setPause(false, doneOf(reply), PumpLink::Priority::Remote);
}

namespace {

// The speed a command gives (checked already) becomes the pump's speed.
void takeSpeed(PumpSession& session, const QJsonObject& command) {
    if (command.contains(QStringLiteral("speed")))
        session.setSpeed(int(command.value(QStringLiteral("speed")).toDouble()));
}

} // namespace

void RemoteCommands::pump(int index, const QJsonObject& command, Reply reply) {
    if (refused(station, index, Operation::Pump, reply))
        return;
    emit taken(index, QStringLiteral("Remote: pump"));
    takeSpeed(station.session(index), command);
    station.session(index).pumpShort(doneOf(reply), PumpLink::Priority::Remote);
}

void RemoteCommands::fastPump(int index, const QJsonObject& command, Reply reply) {
    if (refused(station, index, Operation::FastPump, reply))
        return;
    emit taken(index, QStringLiteral("Remote: fast_pump"));
    takeSpeed(station.session(index), command);
    station.session(index).fastPumpShort(doneOf(reply), PumpLink::Priority::Remote);
}

void RemoteCommands::drain(int index, const QJsonObject& command, Reply reply) {
    if (refused(station, index, Operation::Drain, reply))
        return;
    emit taken(index, QStringLiteral("Remote: drain"));
    takeSpeed(station.session(index), command);
    station.session(index).drain(doneOf(reply), PumpLink::Priority::Remote);
}

void RemoteCommands::fastDrain(int index, const QJsonObject& command, Reply reply) {
    if (refused(station, index, Operation::FastDrain, reply))
        return;
    emit taken(index, QStringLiteral("Remote: fast_drain"));
    takeSpeed(station.session(index), command);
    station.session(index).fastDrain(doneOf(reply), PumpLink::Priority::Remote);
}

void RemoteCommands::speed(int index, const QJsonObject& command, Reply reply) {
    if (!command.contains(QStringLiteral("speed")))
        return reply({Kind::BadRequest, QStringLiteral("\"speed\" needs a speed in ul/min")});
    if (refused(station, index, Operation::Speed, reply))
        return;
    emit taken(index, QStringLiteral("Remote: speed"));
    takeSpeed(station.session(index), command);
    reply({});
}

void RemoteCommands::zero(int index, const QJsonObject&, Reply reply) {
    if (refused(station, index, Operation::Zero, reply))
        return;
    emit taken(index, QStringLiteral("Remote: zero"));
    station.session(index).zeroVolume(doneOf(reply), PumpLink::Priority::Remote);
}

QStringList RemoteCommands::scriptOf(int index, const QJsonObject& command, QString& path,
                                     Reply& reply) {
    const PumpType& type = station.session(index).pumpType();
    QStringList lines;
    if (command.contains(QStringLiteral("script"))) {
        const QString name = command.value(QStringLiteral("script")).toString();
        if (options.scriptsDir.isEmpty()) {
            reply({Kind::BadRequest, QStringLiteral("no scripts folder is set")});
            return {};
        }
        // A name alone, and a file that is inside the folder once links are followed.
        const QString folder = QFileInfo(options.scriptsDir).canonicalFilePath();
        const QString resolved =
            QFileInfo(QDir(options.scriptsDir).filePath(name)).canonicalFilePath();
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
            name == QLatin1String(".") || name == QLatin1String("..")) {
            reply({Kind::BadRequest, QStringLiteral("\"script\" must be a file name in the "
                                                    "scripts folder, without a path")});
            return {};
        }
        if (resolved.isEmpty() || folder.isEmpty() ||
            !resolved.startsWith(folder + QLatin1Char('/'))) {
            reply({Kind::BadRequest,
                   QStringLiteral("there is no script \"%1\" in the scripts folder").arg(name)});
            return {};
        }
        path = resolved;
        try {
            lines = readScriptFile(path).lines;
        } catch (const std::exception& error) {
            reply({Kind::BadRequest, errorText(error)});
            return {};
        }
    } else if (command.value(QStringLiteral("lines")).isArray()) {
        for (const QJsonValue& line : command.value(QStringLiteral("lines")).toArray()) {
            // Each element is one line, as the file will hold it.
            if (!line.isString() || line.toString().contains(QLatin1Char('\n')) ||
                line.toString().contains(QLatin1Char('\r'))) {
                reply({Kind::BadRequest,
                       QStringLiteral("\"lines\" must be an array of strings, one line each")});
                return {};
            }
            lines.append(line.toString());
        }
    } else {
        reply({Kind::BadRequest, QStringLiteral("\"run\" needs \"script\" or \"lines\"")});
        return {};
    }
    if (lines.isEmpty()) {
        reply({Kind::BadRequest, QStringLiteral("the script has no lines")});
        return {};
    }
    // The line's number and a short reason, never what the file holds.
    for (const ScriptProblem& problem : checkScript(lines, type))
        if (problem.halts) {
            reply({Kind::BadRequest,
                   QStringLiteral("line %1: %2").arg(problem.line).arg(problem.shortReason)});
            return {};
        }
    return lines;
}

void RemoteCommands::run(int index, const QJsonObject& command, Reply reply) {
    if (refused(station, index, Operation::Run, reply))
        return;
    QString path;
    const QStringList lines = scriptOf(index, command, path, reply);
    if (lines.isEmpty())
        return;
    if (path.isEmpty()) {
        // Nothing written is lost: the lines are kept as the file that runs.
        const QString folder = remoteScriptFolder();
        path = QDir(folder).filePath(
            QStringLiteral("remote_%1.ssc")
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))));
        try {
            if (!QDir().mkpath(folder))
                throw EFileError(QStringLiteral("The folder %1 cannot be made").arg(folder));
            writeScriptFile(path, lines, ScriptEncoding::Utf8Bom);
        } catch (const std::exception& error) {
            return reply({Kind::BadRequest, errorText(error)});
        }
    }
    // The answer waits for the run to start, or to fail to.
    ScriptRunner& runner = station.runner(index);
    auto links = std::make_shared<std::array<QMetaObject::Connection, 3>>();
    const auto settle = [reply, links](const RemoteReply& answer) {
        for (const QMetaObject::Connection& link : *links)
            QObject::disconnect(link);
        reply(answer);
    };
    (*links)[0] = connect(&runner, &ScriptRunner::runStarted, this, [settle] { settle({}); });
    (*links)[1] =
        connect(&runner, &ScriptRunner::errorOccurred, this, [settle](const QString& error) {
            settle({Kind::Refused, oneLine(error)});
        });
    (*links)[2] = connect(&runner, &ScriptRunner::runEnded, this, [settle] {
        settle({Kind::Refused, QStringLiteral("the run ended before it started")});
    });
    emit taken(index, QStringLiteral("Remote: run ") + QFileInfo(path).fileName());
    runner.run(path);
}
