// The commands that programs send the station over the network, whatever carries them (MQTT,
// HTTP): a pump's name and a message as it came, a JSON object such as
// {"id": 7, "cmd": "drain", "speed": 200}, read, checked, asked of the pump's rules and carried
// out on its session, each answered exactly once: when the pump has answered, at once when
// refused, or at the station's end. The reply's kind is what each carrier tells by (MQTT's
// "code", HTTP's status).
#pragma once

#include "pump/PumpStation.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

// How a command went.
struct RemoteReply {
    enum class Kind {
        Ok,
        BadRequest, // the command itself is wrong: error says what
        TooLarge,   // the message is larger than maxCommandBytes
        NoPump,     // no such pump on the station
        Refused,    // the pump's state does not allow it now (busy, paused, interlocked ...)
        NoPort,     // the pump has no port open
        NoAnswer,   // the pump did not answer
        PortError,  // the port failed
        Dropped,    // a stop came first
        Full,       // too many of the pump's commands wait
        Repeated,   // an id seen in the last minute: not carried out again
        Ending,     // the station is shutting down
    };
    RemoteReply(Kind kind = Kind::Ok, QString error = QString(),
                Refusal::Kind refusal = Refusal::Kind::None)
        : kind(kind), error(std::move(error)), refusal(refusal) {}

    Kind kind;
    QString error;
    // The command's id as it came (undefined when it has none); nothing when the message was
    // never read as a JSON object.
    std::optional<QJsonValue> id;
    // With Refused and NoPort: why, as the pump's rules say it.
    Refusal::Kind refusal = Refusal::Kind::None;
    // What the reply tells besides (a dose's "given" and "target").
    QJsonObject details;
    bool ok() const { return kind == Kind::Ok; }
    // The kind as clients match on it: "bad_request", "no_pump", "busy", "paused" ... (a
    // refusal's own kind where the pump's rules gave one); empty for Ok.
    QString code() const;
    // The reply as every carrier sends it, its id aside: {"ok": true} or {"ok": false,
    // "error", "code"}, and the details.
    QJsonObject json() const;
};

class RemoteCommands : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString scriptsDir;   // where "run" finds a script by name; empty: none may be named
        int queueLimit = 16;  // commands of one pump waiting for their answer at most
        int repeatMs = 60000; // how long an id is remembered
        // How long the script files of runs sent as lines, and their records, are kept (the
        // records of other runs are never deleted); 0: for ever.
        int retentionDays = 30;
    };
    using Reply = std::function<void(const RemoteReply&)>;

    RemoteCommands(PumpStation& station, Options options, QObject* parent = nullptr);
    // Answers what still waits (finish()).
    ~RemoteCommands() override;

    // The largest message taken.
    static constexpr int maxCommandBytes = 64 * 1024;

    // The command names, as the commands' table has them.
    static QStringList names();
    // Takes a message for the pump named prefix + its number ("pump1" with the prefix "pump",
    // "1" with none); reply hears it once.
    // who: who sent it, for the station's output ("key 2", a key's label); may be empty.
    void take(const QString& pumpName, const QString& prefix, const QByteArray& message,
              Reply reply, const QString& who = QString());
    // The pump's index for a name as take() reads it, or the reply that there is no such pump.
    std::optional<RemoteReply> pumpIndex(const QString& pumpName, const QString& prefix,
                                         int& index) const;
    // The end: every command still waiting is answered "the station is shutting down"; what
    // comes later is refused so.
    void finish();

    // The folder where the scripts sent as lines are kept.
    static QString remoteScriptFolder();
    // The scripts sent as lines and their records older than the days given are deleted; the
    // count deleted. Nothing else is touched.
    static int forgetRemoteRuns(int days);

signals:
    // A command the station carries out for pump index: "Remote: drain", "Remote: run
    // one.ssc"; who sent it, when the carrier knows (a key's label).
    void taken(int index, const QString& text, const QString& who);

private:
    struct Pending; // a command waiting for its answer
    using Handler = void (RemoteCommands::*)(int, const QJsonObject&, Reply);
    struct Entry {
        const char* name;
        Handler handler;
    };
    static const std::vector<Entry>& table();

    // Carries out a command read for the pump of index (0 for pump 1).
    void carryOut(int index, const QJsonObject& command, Reply reply);
    // The reply of a command taken, sent once; what has already been told is not told again.
    Reply once(int index, Reply reply);
    // Whether a command with this id was carried out for the pump in the last minute.
    bool repeated(int index, const QByteArray& id);
    void remember(int index, const QByteArray& id);

    void stop(int index, const QJsonObject& command, Reply reply);
    void stopScript(int index, const QJsonObject& command, Reply reply);
    void pause(int index, const QJsonObject& command, Reply reply);
    void resume(int index, const QJsonObject& command, Reply reply);
    void pump(int index, const QJsonObject& command, Reply reply);
    void fastPump(int index, const QJsonObject& command, Reply reply);
    void drain(int index, const QJsonObject& command, Reply reply);
    void fastDrain(int index, const QJsonObject& command, Reply reply);
    void speed(int index, const QJsonObject& command, Reply reply);
    void zero(int index, const QJsonObject& command, Reply reply);
    void dose(int index, const QJsonObject& command, Reply reply);
    void refilled(int index, const QJsonObject& command, Reply reply);
    void tubingChanged(int index, const QJsonObject& command, Reply reply);
    void acknowledge(int index, const QJsonObject& command, Reply reply);
    void run(int index, const QJsonObject& command, Reply reply);

    // The script of a "run", as lines; empty with the reply told when it cannot run.
    QStringList scriptOf(int index, const QJsonObject& command, QString& path, Reply& reply);

    PumpStation& station;
    const Options options;
    bool ending = false;
    // Per pump: the replies still owed, oldest first.
    std::vector<std::deque<std::shared_ptr<Pending>>> waiting;
    // The ids of the commands carried out in the last minute, per pump: when, by id, and the
    // same oldest first, so that forgetting costs nothing per command. At most maxIdBytes of
    // ids are kept: under a flood of distinct ids the oldest go early.
    struct Seen {
        QHash<QByteArray, qint64> at;
        std::deque<std::pair<qint64, QByteArray>> order;
        qsizetype bytes = 0;
    };
    static constexpr qsizetype maxIdBytes = 1024 * 1024;
    void forget(Seen& ids, qint64 before);
    std::vector<Seen> seen;
    bool carriedOut = false; // a handler has just emitted taken()
    QString caller;          // who sent the command being taken
    QElapsedTimer clock;
};
