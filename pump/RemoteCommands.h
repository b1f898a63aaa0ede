// The commands that programs send the station over the network, whatever carries them (MQTT,
// HTTP): JSON objects such as {"id": 7, "cmd": "drain", "speed": 200}, checked, asked of the
// pump's rules and carried out on its session, each answered exactly once: when the pump has
// answered, at once when refused, or at the station's end.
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
#include <vector>

// How a command went.
struct RemoteReply {
    enum class Kind {
        Ok,
        BadRequest, // the command itself is wrong: error says what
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
    Kind kind = Kind::Ok;
    QString error;
    // With Refused and NoPort: why, as the pump's rules say it.
    Refusal::Kind refusal = Refusal::Kind::None;
    bool ok() const { return kind == Kind::Ok; }
};

class RemoteCommands : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString scriptsDir;   // where "run" finds a script by name; empty: none may be named
        int queueLimit = 16;  // commands of one pump waiting for their answer at most
        int repeatMs = 60000; // how long an id is remembered
    };
    using Reply = std::function<void(const RemoteReply&)>;

    RemoteCommands(PumpStation& station, Options options, QObject* parent = nullptr);
    // Answers what still waits (finish()).
    ~RemoteCommands() override;

    // The command names, as the commands' table has them.
    static QStringList names();
    // Takes a command for the pump of index (0 for pump 1); reply hears it once.
    void take(int index, const QJsonObject& command, Reply reply);
    // The end: every command still waiting is answered "the station is shutting down"; what
    // comes later is refused so.
    void finish();

    // The folder where the scripts sent as lines are kept.
    static QString remoteScriptFolder();

signals:
    // A command the station carries out for pump index: "drain", "run one.ssc".
    void taken(int index, const QString& text);

private:
    struct Pending; // a command waiting for its answer
    using Handler = void (RemoteCommands::*)(int, const QJsonObject&, Reply);
    struct Entry {
        const char* name;
        Handler handler;
    };
    static const std::vector<Entry>& table();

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
    QElapsedTimer clock;
};
