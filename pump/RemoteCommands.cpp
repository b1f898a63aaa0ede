/*
 * Carries out JSON commands from the network on the station's pumps and answers each through the
 * reply function that came with it. take() parses and checks the message, and carryOut() finds the
 * handler in the table, turns away resends and overfull queues and calls it. A handler asks the
 * pump's rules, emits taken() and passes the work to the session, runner or upkeep, whose outcome
 * becomes the reply. Replies still owed sit in one queue per pump, so that finish() can answer
 * them when the station ends. The taken() signal also marks the command as carried out, which
 * decides whether its id is remembered.
 */
#include "pump/RemoteCommands.h"

#include "model/Errors.h"
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptSummary.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <cmath>
#include <memory>

namespace {

using Kind = RemoteReply::Kind;
using Operation = PumpSession::Operation;

RemoteReply replyOf(const Outcome& outcome) {
    switch (outcome.kind) {
    // A default reply stands for success; the handlers that answer at once use the same empty
    // value.
    case Outcome::Kind::Answered:
        return {};
    case Outcome::Kind::NoAnswer:
        return {Kind::NoAnswer, QStringLiteral("the pump did not answer")};
    case Outcome::Kind::PortError:
        return {Kind::PortError, oneLine(outcome.error)};
    case Outcome::Kind::Dropped:
        return {Kind::Dropped, QStringLiteral("dropped: a stop came first")};
    case Outcome::Kind::Refused:
        // The refusal travels along so that code() can name the rule, such as "busy", and not just
        // "refused".
        return {Kind::Refused, outcome.error, outcome.refusal};
    }
    return {};
}

// Fits a reply to the session's and runner's callbacks. The reply is copied into the callback,
// since the handler has returned by the time a pump answers.
Done doneOf(const RemoteCommands::Reply& reply) {
    return [reply](const Outcome& outcome) { reply(replyOf(outcome)); };
}

} // namespace

// One reply still owed. The waiting queue is its owner; the function handed to the handler holds
// just a weak pointer, so emptying the queue is enough to silence late answers.
struct RemoteCommands::Pending {
    Reply reply;
    bool told = false;
};

RemoteCommands::RemoteCommands(PumpStation& station_, Options options_, QObject* parent)
    : QObject(parent), station(station_), options(std::move(options_)),
      waiting(size_t(station_.pumpCount())), seen(size_t(station_.pumpCount())) {
    // Ids are aged by this clock, so it must run before the first command is looked at.
    clock.start();
    connect(&station, &PumpStation::endBegun, this, &RemoteCommands::finish);
    // Every handler says so when it carries its command out.
    connect(this, &RemoteCommands::taken, this, [this] { carriedOut = true; });
}

RemoteCommands::~RemoteCommands() {
    // Callers still waiting are answered before the object goes. After endBegun this finds the
    // queues already empty.
    finish();
}

// The one list of commands: carryOut() looks names up here, case counting, and names() lists them
// in this order in the error for a missing "cmd". A new command needs its line here to be
// reachable.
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
        {"dose", &RemoteCommands::dose},
        {"refilled", &RemoteCommands::refilled},
        {"tubing_changed", &RemoteCommands::tubingChanged},
        {"acknowledge", &RemoteCommands::acknowledge},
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
    // A sibling of the records' folder: records in /data/runs put the sent scripts in
    // /data/remote.
    return QFileInfo(RunRecord::folder()).path() + QStringLiteral("/remote");
}

int RemoteCommands::forgetRemoteRuns(int days) {
    // Zero or fewer days means that everything is kept.
    if (days <= 0)
        return 0;
    // Age is the time since the file was last written, not the time in its name. A file that
    // cannot be deleted is left out of the count and tried again at the next call.
    const QDateTime before = QDateTime::currentDateTime().addDays(-days);
    int deleted = 0;
    // A run sent as lines is named remote_<time>.ssc, and so its record remote_<time>...csv,
    // with its description beside it.
    for (const auto& [folder, pattern] :
         {std::pair{remoteScriptFolder(), QStringLiteral("remote_*.ssc")},
          std::pair{RunRecord::folder(), QStringLiteral("remote_*.csv")},
          std::pair{RunRecord::folder(), QStringLiteral("remote_*.json")}})
        for (const QFileInfo& file :
             QDir(folder).entryInfoList({pattern}, QDir::Files | QDir::NoSymLinks))
            if (file.lastModified() < before && QFile::remove(file.filePath()))
                ++deleted;
    return deleted;
}

// Wraps a reply so that it is told at most once and counts as waiting until then. The handler's
// answer and finish() may both try; the first one wins.
RemoteCommands::Reply RemoteCommands::once(int index, Reply reply) {
    auto pending = std::make_shared<Pending>();
    pending->reply = std::move(reply);
    waiting[size_t(index)].push_back(pending);
    return [this, index, weak = std::weak_ptr<Pending>(pending)](const RemoteReply& answer) {
        // Empty once the queue has let the entry go, by an earlier answer, finish() or the end of
        // this object; the return then comes before any member is touched.
        const std::shared_ptr<Pending> owed = weak.lock();
        if (!owed || owed->told)
            return;
        // Marked and taken out of the queue before the reply is told, so a command sent from
        // within the reply finds the place free. The local pointer keeps the entry alive past the
        // erase.
        owed->told = true;
        auto& queue = waiting[size_t(index)];
        queue.erase(std::remove(queue.begin(), queue.end(), owed), queue.end());
        owed->reply(answer);
    };
}

void RemoteCommands::forget(Seen& ids, qint64 before) {
    // Drops from the oldest end until the front is young enough and the ids fit in maxIdBytes, so
    // a flood of long ids can push one out before its time.
    while (!ids.order.empty() && (ids.order.front().first < before || ids.bytes > maxIdBytes)) {
        const auto& [when, id] = ids.order.front();
        // An id taken again later is kept under its later time.
        const auto it = ids.at.find(id);
        if (it != ids.at.end() && it.value() == when)
            ids.at.erase(it);
        ids.bytes -= id.size();
        // Last, because the time and id used above are references into this entry.
        ids.order.pop_front();
    }
}

bool RemoteCommands::repeated(int index, const QByteArray& id) {
    Seen& ids = seen[size_t(index)];
    // Old ids go first, so one past its time counts as new: with repeatMs at 60000, an id taken at
    // 5000 is a repeat up to 65000 and new from 65001.
    forget(ids, clock.elapsed() - options.repeatMs);
    return !id.isEmpty() && ids.at.contains(id);
}

void RemoteCommands::remember(int index, const QByteArray& id) {
    // Commands without an id share the empty one; storing it would make no sense of their being
    // different commands.
    if (id.isEmpty())
        return;
    Seen& ids = seen[size_t(index)];
    const qint64 now = clock.elapsed();
    ids.at.insert(id, now);
    ids.order.emplace_back(now, id);
    ids.bytes += id.size();
    // The id just added can take the sum over maxIdBytes, so the limit is applied again here.
    forget(ids, now - options.repeatMs);
}

QJsonObject RemoteReply::json() const {
    // The details go in first, so a detail named "ok", "error" or "code" would be overwritten by
    // the reply's own. The command's id is not part of this object.
    QJsonObject answer = details;
    answer.insert(QStringLiteral("ok"), ok());
    if (!ok()) {
        answer.insert(QStringLiteral("error"), error);
        answer.insert(QStringLiteral("code"), code());
    }
    return answer;
}

QString RemoteReply::code() const {
    // The pump's rules say why more closely than "refused".
    switch (refusal) {
    case Refusal::Kind::NoPort:
        return QStringLiteral("no_port");
    case Refusal::Kind::Busy:
        return QStringLiteral("busy");
    case Refusal::Kind::Paused:
        return QStringLiteral("paused");
    case Refusal::Kind::Interlocked:
        return QStringLiteral("interlocked");
    case Refusal::Kind::Ending:
        return QStringLiteral("ending");
    case Refusal::Kind::SpeedOutOfRange:
        return QStringLiteral("speed_out_of_range");
    case Refusal::Kind::VolumeOutOfRange:
        return QStringLiteral("volume_out_of_range");
    case Refusal::Kind::NotApplicable:
        return QStringLiteral("not_applicable");
    case Refusal::Kind::Alarm:
        return QStringLiteral("alarm");
    case Refusal::Kind::None:
        break;
    }
    // Reached when no rule of the pump was named. A dose refused for its volume is a BadRequest,
    // yet has already left above as "volume_out_of_range".
    switch (kind) {
    case Kind::Ok:
        return QString();
    case Kind::BadRequest:
        return QStringLiteral("bad_request");
    case Kind::TooLarge:
        return QStringLiteral("too_large");
    case Kind::NoPump:
        return QStringLiteral("no_pump");
    case Kind::Refused:
        return QStringLiteral("refused");
    case Kind::NoPort:
        return QStringLiteral("no_port");
    case Kind::NoAnswer:
        return QStringLiteral("no_answer");
    case Kind::PortError:
        return QStringLiteral("port_error");
    case Kind::Dropped:
        return QStringLiteral("dropped");
    case Kind::Full:
        return QStringLiteral("full");
    case Kind::Repeated:
        return QStringLiteral("repeated");
    case Kind::Ending:
        return QStringLiteral("ending");
    }
    return QString();
}

namespace {

bool isControl(QChar c) {
    return c.category() == QChar::Other_Control;
}

// A name from outside as it may be shown: no control characters, not too long.
QString shown(const QString& name) {
    // Cut to 40 UTF-16 units first; each control character then becomes one replacement character,
    // so the length stays within that.
    QString text = name.left(40);
    std::replace_if(text.begin(), text.end(), isControl, QChar(0xFFFD));
    return text;
}

} // namespace

namespace {

// The first key that an object of the JSON text (valid JSON) holds twice; empty when none.
// QJsonDocument keeps the last of them: {"cmd": "stop", "cmd": "drain"} would drain.
class DuplicateKeys {
public:
    // Keeps a reference, so the bytes must outlive this object. The cursor moves forward and is
    // not set back: one object serves one find().
    explicit DuplicateKeys(const QByteArray& json) : text(json) {}
    QString find() {
        value();
        return found;
    }

private:
    void skipSpace() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }
    // The string at the cursor, as its text says it.
    QString string() {
        // The cursor stands on the opening quote, which stays part of the token for the decoding
        // below.
        const qsizetype begin = at++;
        bool escaped = false;
        while (at < text.size() && text[at] != '"') {
            escaped |= text[at] == '\\';
            at += text[at] == '\\' ? 2 : 1;
        }
        ++at;
        const QByteArray token = text.mid(begin, at - begin);
        if (!escaped)
            return QString::fromUtf8(token.mid(1, token.size() - 2));
        return QJsonDocument::fromJson('[' + token + ']').array().first().toString();
    }
    // Reads one value and leaves the cursor after it, calling itself for nested ones. There are no
    // syntax checks, so the text must already have passed QJsonDocument.
    void value() {
        skipSpace();
        if (at >= text.size() || !found.isEmpty())
            return;
        const char c = text[at];
        if (c == '{' || c == '[') {
            ++at;
            // Each object has its own set: {"a": {"x": 1}, "x": 2} holds no key twice.
            QSet<QString> keys;
            for (;;) {
                skipSpace();
                if (at >= text.size() || text[at] == '}' || text[at] == ']') {
                    ++at;
                    return;
                }
                if (text[at] == ',') {
                    ++at;
                    continue;
                }
                // Arrays take the same loop without the key part, so objects inside them are
                // looked through as well.
                if (c == '{') {
                    const QString key = string();
                    if (keys.contains(key) && found.isEmpty())
                        found = key;
                    keys.insert(key);
                    skipSpace();
                    ++at; // the colon
                }
                value();
                // The first key found twice ends the search on every level at once.
                if (!found.isEmpty())
                    return;
            }
        }
        if (c == '"') {
            string();
            return;
        }
        // A number, true, false or null runs up to the next comma, bracket or space, which is left
        // for the caller's loop.
        while (at < text.size() && !QByteArray(",]} \t\r\n").contains(text[at]))
            ++at;
    }

    const QByteArray& text;
    qsizetype at = 0;
    QString found;
};

} // namespace

std::optional<RemoteReply> RemoteCommands::pumpIndex(const QString& pumpName, const QString& prefix,
                                                     int& index) const {
    // Exactly prefix and 1 to 99: "pump01", "pump 1" or "01" name no pump.
    static const QRegularExpression number(QStringLiteral("^[1-9][0-9]?$"));
    const QString digits =
        pumpName.startsWith(prefix) ? pumpName.mid(prefix.size()) : QString(QChar(0));
    // A name without the prefix was turned into a single null character above, which this pattern
    // refuses.
    if (!number.match(digits).hasMatch())
        return RemoteReply(
            Kind::NoPump,
            QStringLiteral("there is no pump \"%1\" on this station").arg(shown(pumpName)));
    // Counts from 0 for the station: "pump3" with the prefix "pump" gives 2.
    index = digits.toInt() - 1;
    // The pattern lets numbers up to 99 through, so pump 9 on a station with 8 is turned away
    // here, before the index reaches the queues.
    if (index >= station.pumpCount())
        return RemoteReply(Kind::NoPump,
                           QStringLiteral("there is no pump %1 on this station").arg(index + 1));
    return std::nullopt;
}

void RemoteCommands::take(const QString& pumpName, const QString& prefix, const QByteArray& message,
                          Reply reply, const QString& who) {
    // Asked before parsing, so an oversized message costs no parse. Like the reply to broken JSON
    // below, this one carries no id, as none has been read yet.
    if (message.size() > maxCommandBytes)
        return reply(
            {Kind::TooLarge,
             QStringLiteral("the command is larger than %1 KiB").arg(maxCommandBytes / 1024)});
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(message, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return reply(
            {Kind::BadRequest, parseError.error != QJsonParseError::NoError
                                   ? QStringLiteral("the command is not JSON: %1 at byte %2")
                                         .arg(parseError.errorString())
                                         .arg(parseError.offset)
                                   : QStringLiteral("the command is not a JSON object")});
    const QJsonObject command = document.object();
    const QJsonValue id = command.value(QStringLiteral("id"));
    // Every reply carries the command's id, whoever tells it.
    Reply told = [reply = std::move(reply), id](RemoteReply answer) {
        answer.id = id;
        reply(answer);
    };
    // Runs on the raw bytes because the parsed object has already dropped the earlier of two equal
    // keys.
    const QString twice = DuplicateKeys(message).find();
    if (!twice.isEmpty())
        return told({Kind::BadRequest,
                     QStringLiteral("the command holds \"%1\" more than once").arg(shown(twice))});
    // Once finish() has run nobody would answer a new queue entry, so the command ends here.
    if (ending)
        return told({Kind::Ending, QStringLiteral("the station is shutting down"), {}});
    int index = 0;
    if (std::optional<RemoteReply> noPump = pumpIndex(pumpName, prefix, index))
        return told(*noPump);
    // Held in a member for the handlers' taken() signals. It is valid just while carryOut() runs,
    // so a callback that comes later must not read it.
    caller = who;
    carryOut(index, command, std::move(told));
    caller.clear();
}

// The order matters: the name first, then the resend, then the queue, then the speed, then the
// handler. A resend is thus told "repeated" even when the queue is full.
void RemoteCommands::carryOut(int index, const QJsonObject& command, Reply reply) {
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
    // Compact JSON keeps types apart: the number 7 becomes [7] and the text "7" becomes ["7"], so
    // they are two ids.
    const QByteArray id = idValue.isUndefined() || idValue.isNull()
                              ? QByteArray()
                              : QJsonDocument(QJsonArray{idValue}).toJson(QJsonDocument::Compact);
    if (repeated(index, id))
        return reply({Kind::Repeated, QStringLiteral("a command with this id was taken in the "
                                                     "last minute: not carried out again")});
    // Stop and stop_script act whatever else the command holds, however many commands wait.
    const bool stops = cmd == QLatin1String("stop") || cmd == QLatin1String("stop_script");
    // The queue holds replies not told yet, a dose's for as long as it runs. With a limit of 4, a
    // fifth command is refused while four are waiting.
    if (!stops && int(waiting[size_t(index)].size()) >= options.queueLimit)
        return reply({Kind::Full, QStringLiteral("too many commands wait for pump %1 (%2)")
                                      .arg(index + 1)
                                      .arg(options.queueLimit)});
    // Checked here once for all commands that carry a speed, so the handlers can take it as it is.
    // A speed that is no number is asked about as -1.
    if (!stops && command.contains(QStringLiteral("speed")))
        if (const Refusal why = station.session(index).speedRefusal(
                command.value(QStringLiteral("speed")).toDouble(-1)))
            return reply({Kind::BadRequest, why.text, why.kind});
    // Only a command carried out is remembered: one refused may come again.
    carriedOut = false;
    (this->*(entry->handler))(index, command, once(index, std::move(reply)));
    // The handler sets the flag by emitting taken(), even if its reply comes later. A resend after
    // "no_answer" is therefore told "repeated" and does not move the pump a second time.
    if (carriedOut)
        remember(index, id);
}

void RemoteCommands::finish() {
    // Set before any reply is told, so a command sent from within one is refused by take() and
    // does not join a queue.
    ending = true;
    // The loop below goes over a copy, since code called from a reply may change the queue.
    for (auto& queue : waiting) {
        // Each reply takes itself out of the queue.
        const std::deque<std::shared_ptr<Pending>> owed = queue;
        for (const std::shared_ptr<Pending>& pending : owed)
            if (!pending->told) {
                // An answer from the pump that comes after this is dropped by once().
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
    // Asked as a remote source, so the session can hold the network to rules of its own.
    const Refusal why = station.session(index).refusal(operation, PumpSession::Source::Remote);
    if (!why)
        return false;
    // A missing port gets its own kind; the other rules share Refused and are told apart by the
    // refusal given along.
    reply({why.kind == Refusal::Kind::NoPort ? Kind::NoPort : Kind::Refused, why.text, why.kind});
    return true;
}

} // namespace

void RemoteCommands::stop(int index, const QJsonObject&, Reply reply) {
    // A stop asks no rules first, unlike the other motions' commands, so it goes out in whatever
    // state the pump is. The signal comes before the act, so listeners hear of the command before
    // its effects.
    emit taken(index, QStringLiteral("Remote: stop"), caller);
    // With the operator's own stop, before anything queued.
    station.session(index).stop(doneOf(reply), PumpLink::Priority::Operator);
}

void RemoteCommands::stopScript(int index, const QJsonObject&, Reply reply) {
    if (refused(station, index, Operation::StopScript, reply))
        return;
    emit taken(index, QStringLiteral("Remote: stop_script"), caller);
    // Goes through the runner and not the session, as the script itself has to end.
    station.runner(index).stop(doneOf(reply));
}

void RemoteCommands::pause(int index, const QJsonObject&, Reply reply) {
    if (refused(station, index, Operation::Pause, reply))
        return;
    emit taken(index, QStringLiteral("Remote: pause"), caller);
    // The reply waits for the pump's outcome, so "ok" means that the pump answered.
    station.session(index).setPause(true, doneOf(reply), PumpLink::Priority::Remote);
}

void RemoteCommands::resume(int index, const QJsonObject&, Reply reply) {
    if (refused(station, index, Operation::Resume, reply))
        return;
    emit taken(index, QStringLiteral("Remote: resume"), caller);
    // The counterpart of pause(): the same call with false, under its own rule.
    station.session(index).setPause(false, doneOf(reply), PumpLink::Priority::Remote);
}

namespace {

// The speed a command gives (checked already) becomes the pump's speed.
void takeSpeed(PumpSession& session, const QJsonObject& command) {
    // The fraction is cut off: 120.9 becomes 120. Without a speed in the command the pump keeps
    // the one it has.
    if (command.contains(QStringLiteral("speed")))
        session.setSpeed(int(command.value(QStringLiteral("speed")).toDouble()));
}

} // namespace

void RemoteCommands::pump(int index, const QJsonObject& command, Reply reply) {
    // Asked before the speed is taken, so a refused command leaves the pump's speed as it was.
    if (refused(station, index, Operation::Pump, reply))
        return;
    emit taken(index, QStringLiteral("Remote: pump"), caller);
    takeSpeed(station.session(index), command);
    station.session(index).pumpShort(doneOf(reply), PumpLink::Priority::Remote);
}

void RemoteCommands::fastPump(int index, const QJsonObject& command, Reply reply) {
    if (refused(station, index, Operation::FastPump, reply))
        return;
    emit taken(index, QStringLiteral("Remote: fast_pump"), caller);
    // Set before the motion is asked for, and it stays the pump's speed afterwards.
    takeSpeed(station.session(index), command);
    station.session(index).fastPumpShort(doneOf(reply), PumpLink::Priority::Remote);
}

void RemoteCommands::drain(int index, const QJsonObject& command, Reply reply) {
    if (refused(station, index, Operation::Drain, reply))
        return;
    emit taken(index, QStringLiteral("Remote: drain"), caller);
    takeSpeed(station.session(index), command);
    // With no script or dose to end it, such a drain runs under the time limit of
    // PumpUpkeep::onMotionChanged().
    station.session(index).drain(doneOf(reply), PumpLink::Priority::Remote);
}

void RemoteCommands::fastDrain(int index, const QJsonObject& command, Reply reply) {
    if (refused(station, index, Operation::FastDrain, reply))
        return;
    // Told under the command's name in the table, so what listeners show matches what the caller
    // sent.
    emit taken(index, QStringLiteral("Remote: fast_drain"), caller);
    takeSpeed(station.session(index), command);
    station.session(index).fastDrain(doneOf(reply), PumpLink::Priority::Remote);
}

void RemoteCommands::speed(int index, const QJsonObject& command, Reply reply) {
    // The range was checked in carryOut(), but a missing speed passes there because for other
    // commands it is optional.
    if (!command.contains(QStringLiteral("speed")))
        return reply({Kind::BadRequest, QStringLiteral("\"speed\" needs a speed in ul/min")});
    if (refused(station, index, Operation::Speed, reply))
        return;
    emit taken(index, QStringLiteral("Remote: speed"), caller);
    takeSpeed(station.session(index), command);
    // Answered at once: the new speed is set in the session and no outcome from the pump is waited
    // for.
    reply({});
}

void RemoteCommands::zero(int index, const QJsonObject&, Reply reply) {
    if (refused(station, index, Operation::Zero, reply))
        return;
    emit taken(index, QStringLiteral("Remote: zero"), caller);
    // This goes to the session's volume; the total in PumpUpkeep has its own resetTotal(), which
    // no command in the table calls.
    station.session(index).zeroVolume(doneOf(reply), PumpLink::Priority::Remote);
}

namespace {

// A volume for people: "120.5".
QString ulText(double ul) {
    // Rounded to a tenth, 120.46 becoming "120.5", with a point whatever the station's locale.
    return QLocale::c().toString(std::round(ul * 10) / 10, 'f', 1);
}

// A dose's reply: given, or ended otherwise with what was given.
RemoteReply doseReply(const PumpSession::DoseReport& report) {
    RemoteReply answer = replyOf(report.outcome);
    // A stop, a limit's stop, another motion: the outcome says which.
    if (report.outcome.kind == Outcome::Kind::Dropped)
        answer.error = QStringLiteral("the dose ended: ") + report.outcome.error;
    // A dose cut short still says how far it came, for example "(12.5 of 50 ul given)".
    if (!answer.ok())
        answer.error +=
            QStringLiteral(" (%1 of %2 ul given)")
                .arg(ulText(report.givenUl), QLocale::c().toString(report.targetUl, 'g', 10));
    // Sent with success and failure alike, as numbers, so a caller need not read them out of the
    // text.
    answer.details = {{QStringLiteral("given"), std::round(report.givenUl * 10) / 10},
                      {QStringLiteral("target"), report.targetUl}};
    return answer;
}

} // namespace

void RemoteCommands::dose(int index, const QJsonObject& command, Reply reply) {
    const QJsonValue volume = command.value(QStringLiteral("volume"));
    // A number in quotes, such as "50", is refused and not converted.
    if (!volume.isDouble())
        return reply({Kind::BadRequest, volume.isUndefined()
                                            ? QStringLiteral("\"dose\" needs a \"volume\" in ul")
                                            : QStringLiteral("\"volume\" must be a number of ul")});
    const QJsonValue direction = command.value(QStringLiteral("direction"));
    if (!direction.isUndefined() && direction != QLatin1String("drain") &&
        direction != QLatin1String("pump"))
        return reply(
            {Kind::BadRequest, QStringLiteral("\"direction\" must be \"drain\" or \"pump\"")});
    // Without a direction the dose drains.
    const bool drains = direction != QLatin1String("pump");
    PumpSession& session = station.session(index);
    // A speed given was checked with every command's; else the pump's own.
    const int speed = command.contains(QStringLiteral("speed"))
                          ? int(command.value(QStringLiteral("speed")).toDouble())
                          : session.speed();
    // Volume and speed are judged together, before the pump's state: a dose that could not run at
    // all is a bad request even while the pump is busy.
    if (const Refusal why = session.doseRefusal(volume.toDouble(), speed))
        return reply({Kind::BadRequest, why.text, why.kind});
    // A dose has no rule of its own here; it is held to those of a drain or a pump motion, by its
    // direction.
    if (refused(station, index, drains ? Operation::Drain : Operation::Pump, reply))
        return;
    emit taken(index,
               QStringLiteral("Remote: dose %1 ul%2")
                   .arg(QLocale::c().toString(volume.toDouble(), 'g', 10),
                        drains ? QString() : QStringLiteral(" (pump)")),
               caller);
    // The dose gets its speed as an argument too; this makes a given speed the pump's own for
    // later motions as well.
    takeSpeed(session, command);
    // The reply comes with the dose's report, not with its start, and takes a place in the pump's
    // queue until then.
    session.dose(
        volume.toDouble(), speed, drains,
        [reply](const PumpSession::DoseReport& report) { reply(doseReply(report)); },
        PumpLink::Priority::Remote);
}

void RemoteCommands::refilled(int index, const QJsonObject&, Reply reply) {
    PumpUpkeep& upkeep = station.upkeep(index);
    // An empty value means that no reservoir is set. PumpUpkeep would do nothing in that case, so
    // "ok" would be untrue.
    if (!upkeep.reservoirLeftUl())
        return reply({Kind::Refused, QStringLiteral("pump %1 has no reservoir set").arg(index + 1),
                      Refusal::Kind::NotApplicable});
    emit taken(index, QStringLiteral("Remote: refilled"), caller);
    // Also lifts the empty reservoir's alarm, after which the gate lets motions through again
    // unless a limit still waits.
    upkeep.refilled();
    reply({});
}

void RemoteCommands::tubingChanged(int index, const QJsonObject&, Reply reply) {
    emit taken(index, QStringLiteral("Remote: tubing_changed"), caller);
    // Has no condition: the tubing's volume is counted even when no life is set for it, so
    // starting again from 0 has an effect either way.
    station.upkeep(index).tubingChanged();
    reply({});
}

void RemoteCommands::acknowledge(int index, const QJsonObject&, Reply reply) {
    const QList<Notice>& alarms = station.alarms(index);
    // Looks for a limit's alarm alone; an empty reservoir is answered with "refilled" and not with
    // this command.
    if (std::none_of(alarms.begin(), alarms.end(),
                     [](const Notice& alarm) { return alarm.kind == Notice::Kind::Limit; }))
        return reply({Kind::Refused,
                      QStringLiteral("no limit's alarm waits on pump %1").arg(index + 1),
                      Refusal::Kind::NotApplicable});
    emit taken(index, QStringLiteral("Remote: acknowledge"), caller);
    // Clearing the alarm sends a notice that may change the station's list, so the reference to it
    // is not used from here on.
    station.upkeep(index).acknowledge();
    reply({});
}

// Gives the checked lines, or none after telling the reply itself, so the caller just returns on
// an empty list. The path is set for a script from the folder and stays empty for lines that were
// sent. If a command holds both, "script" wins.
QStringList RemoteCommands::scriptOf(int index, const QJsonObject& command, QString& path,
                                     Reply& reply) {
    const PumpType& type = station.session(index).pumpType();
    QStringList lines;
    if (command.contains(QStringLiteral("script"))) {
        // A value that is no string becomes an empty name, which is refused below.
        const QString name = command.value(QStringLiteral("script")).toString();
        if (options.scriptsDir.isEmpty()) {
            reply({Kind::BadRequest, QStringLiteral("no scripts folder is set")});
            return {};
        }
        // A name alone, and a file that is inside the folder once links are followed.
        const QString folder = QFileInfo(options.scriptsDir).canonicalFilePath();
        // Links are followed and a missing file gives an empty path. A link in the folder that
        // leads to a file elsewhere resolves to that other place and fails the prefix test below.
        const QString resolved =
            QFileInfo(QDir(options.scriptsDir).filePath(name)).canonicalFilePath();
        // A control character (a NUL above all) could cut the name short where it is used.
        if (std::any_of(name.begin(), name.end(), isControl)) {
            reply({Kind::BadRequest,
                   QStringLiteral("\"script\" must be a file name without control characters")});
            return {};
        }
        // The backslash is refused on every platform, since on Windows it separates folders too.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
            name == QLatin1String(".") || name == QLatin1String("..")) {
            reply({Kind::BadRequest, QStringLiteral("\"script\" must be a file name in the "
                                                    "scripts folder, without a path")});
            return {};
        }
        // The slash at the end matters: without it /data/scripts2/a.ssc would pass as being inside
        // /data/scripts.
        if (resolved.isEmpty() || folder.isEmpty() ||
            !resolved.startsWith(folder + QLatin1Char('/'))) {
            reply({Kind::BadRequest,
                   QStringLiteral("there is no script \"%1\" in the scripts folder").arg(name)});
            return {};
        }
        // The resolved path is the one read and run, so it is the same file that was tested.
        path = resolved;
        try {
            lines = readScriptFile(path).lines;
        } catch (const std::exception&) {
            // The reason names the file where it is on the station's machine: never told.
            reply({Kind::BadRequest, QStringLiteral("the script \"%1\" cannot be read").arg(name)});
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
    // Needed because the caller takes an empty list as already answered; without a reply here the
    // command would stay in the queue.
    if (lines.isEmpty()) {
        reply({Kind::BadRequest, QStringLiteral("the script has no lines")});
        return {};
    }
    // The line's number and a short reason, never what the file holds.
    for (const ScriptProblem& problem : checkScript(lines, type))
        if (problem.halts) {
            // The first problem that halts a script ends the check; problems that do not halt it
            // let the run go on.
            reply({Kind::BadRequest,
                   QStringLiteral("line %1: %2").arg(problem.line).arg(problem.shortReason)});
            return {};
        }
    return lines;
}

void RemoteCommands::run(int index, const QJsonObject& command, Reply reply) {
    // Asked before the script is read or stored, so a busy pump leaves no file behind.
    if (refused(station, index, Operation::Run, reply))
        return;
    QString path;
    const QStringList lines = scriptOf(index, command, path, reply);
    if (lines.isEmpty())
        return;
    // An empty path means that the lines came with the command. The runner takes a file, so they
    // are written to one first.
    if (path.isEmpty()) {
        // What such runs left behind goes once it is older than the station keeps it.
        forgetRemoteRuns(options.retentionDays);
        // Nothing written is lost: the lines are kept as the file that runs.
        const QString folder = remoteScriptFolder();
        // The "remote_" prefix and the ending must match the patterns of forgetRemoteRuns(), or
        // the files would not be cleared away. Milliseconds keep runs within one second apart.
        path = QDir(folder).filePath(
            QStringLiteral("remote_%1.ssc")
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))));
        try {
            // Succeeds as well when the folder is already there.
            if (!QDir().mkpath(folder))
                throw EFileError(QStringLiteral("The folder %1 cannot be made").arg(folder));
            writeScriptFile(path, lines, ScriptEncoding::Utf8Bom);
        } catch (const std::exception& error) {
            // The station's own output names the folder; the reply does not.
            qWarning("%s", qPrintable(oneLine(errorText(error))));
            return reply(
                {Kind::BadRequest, QStringLiteral("the script cannot be kept on the station")});
        }
    }
    // The answer waits for the run to start, or to fail to.
    ScriptRunner& runner = station.runner(index);
    // Shared, because the handlers below are made before all three connections exist, and each has
    // to undo all of them.
    auto links = std::make_shared<std::array<QMetaObject::Connection, 3>>();
    // The first of the three signals decides. Disconnecting all of them keeps the runner's later
    // runs and errors from reaching this command.
    const auto settle = [reply, links](const RemoteReply& answer) {
        for (const QMetaObject::Connection& link : *links)
            QObject::disconnect(link);
        reply(answer);
    };
    (*links)[0] = connect(&runner, &ScriptRunner::runStarted, this, [settle] { settle({}); });
    (*links)[1] =
        connect(&runner, &ScriptRunner::errorOccurred, this, [settle](const QString& error) {
            // Brought to one line, as an error's text may have several.
            settle({Kind::Refused, oneLine(error)});
        });
    (*links)[2] = connect(&runner, &ScriptRunner::runEnded, this, [settle] {
        settle({Kind::Refused, QStringLiteral("the run ended before it started")});
    });
    // Names the file without its folder, and comes before the run so that its start is heard
    // second.
    emit taken(index, QStringLiteral("Remote: run ") + QFileInfo(path).fileName(), caller);
    // Called after the connections are made, since a signal emitted during this call would
    // otherwise be missed and the reply would stay owed.
    runner.run(path);
}
