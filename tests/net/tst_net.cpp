// The station on the lab's network, against a real broker (Debian's mosquitto) that each test
// case starts on a free loopback port with a password file: what is published, the commands
// good and bad (frames on the wire only for the good ones), a wrong password, the broker gone
// and back in the middle of a run, TLS, and the programs (dosix-run --serve and the window
// program) as processes, ended in order and killed.
#include "app/Settings.h"
#include "net/MqttFrontEnd.h"
#include "pump/PumpStation.h"
#include "scripts/ScriptFormat.h"
#include "support/MqttSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define DOSIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DOSIX_ASAN 1
#endif
#endif
#if DOSIX_ASAN
// The sanitizer's own count (sanitizer/allocator_interface.h, which GCC does not install).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};
const QStringList fastPumpFrames{"75 18 00 E8 03", "75 19 00 00", "75 12 00 00 90 01"};
const QStringList drainAt200Frames{"75 18 00 90 01", "75 19 00 00", "75 12 00 01 00 00"};

QJsonObject object(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
qint64 statusKiB(const QString& pid, const char* field) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}
qint64 residentKiB() {
    return statusKiB(QStringLiteral("self"), "VmRSS");
}
// What the program's own allocations hold, in KiB: its resident size, or, under
// AddressSanitizer, whose shadow memory and quarantine of freed blocks are resident too, the
// bytes it has allocated as the sanitizer counts them.
qint64 heldKiB() {
#if DOSIX_ASAN
    return qint64(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return residentKiB();
#endif
}
qint64 peakKiB(qint64 pid) {
    return statusKiB(QString::number(pid), "VmHWM");
}

// The watcher's listener, for as long as the guard lives.
class ListenerGuard {
public:
    ListenerGuard(Watcher& watcher_, std::function<void(const Watcher::Message&)> listener)
        : watcher(watcher_) {
        watcher.setListener(std::move(listener));
    }
    ~ListenerGuard() { watcher.setListener(nullptr); }

private:
    Watcher& watcher;
};

} // namespace

class NetTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(scripts.isValid());
        QVERIFY(broker.start(true));
        watcher = std::make_unique<Watcher>(broker.port);
    }

    void cleanupTestCase() { watcher.reset(); }

    void init() {
        clearConfig();
        watcher->clear();
        base = QStringLiteral("lab/case%1").arg(++caseCount);
    }

    void cleanup() {
        net.reset();
        station.reset();
        pump.reset();
        recorder.verifyNothingLeft();
    }

    // What the settings take, and what keeps the front end from starting.
    void settingsChecks_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("commands");
        QTest::addColumn<QString>("topic");
        QTest::addColumn<bool>("password");   // a password file given
        QTest::addColumn<QString>("refusal"); // empty: accepted

        QTest::newRow("local broker, commands") << "mqtt://127.0.0.1:1883"
                                                << "" << true << "" << false << "";
        QTest::newRow("localhost") << "mqtt://localhost"
                                   << "" << true << "lab/a" << false << "";
        QTest::newRow("remote, TLS and user") << "mqtts://broker.lab:8883"
                                              << "st1" << true << "" << false << "";
        QTest::newRow("remote, state only") << "mqtt://broker.lab"
                                            << "" << false << "" << false << "";
        QTest::newRow("remote commands without TLS")
            << "mqtt://broker.lab"
            << "st1" << true << "" << false << "only from a broker on this machine";
        QTest::newRow("remote commands without user")
            << "mqtts://broker.lab"
            << "" << true << "" << false << "only from a broker on this machine";
        QTest::newRow("password in the URL")
            << "mqtt://st1:secret@127.0.0.1"
            << "" << false << "" << false << "must not carry a user";
        QTest::newRow("other scheme") << "http://127.0.0.1"
                                      << "" << false << "" << false << "not of the form";
        QTest::newRow("no host") << "mqtt://"
                                 << "" << false << "" << false << "not of the form";
        QTest::newRow("wildcard topic")
            << "mqtt://127.0.0.1"
            << "" << false << "lab/#" << false << "must not be empty or hold + or #";
        // A password goes to another machine only over TLS, commands or not.
        QTest::newRow("remote, password in the clear")
            << "mqtt://broker.lab"
            << "st1" << false << "" << true << "only over TLS";
        QTest::newRow("remote, password over TLS") << "mqtts://broker.lab"
                                                   << "st1" << false << "" << true << "";
        QTest::newRow("local, password in the clear") << "mqtt://127.0.0.1"
                                                      << "st1" << false << "" << true << "";
        QTest::newRow("topic of the broker's")
            << "mqtt://127.0.0.1"
            << "" << false << "$SYS/lab" << false << "must not start with $";
        QTest::newRow("control character in the topic")
            << "mqtt://127.0.0.1"
            << "" << false << QStringLiteral("lab/a\u0001b") << false
            << "must not hold control characters";
        QTest::newRow("line break in the topic")
            << "mqtt://127.0.0.1"
            << "" << false << "lab/a\nb" << false << "must not hold control characters";
        // With "/pump8/reply" added, one byte over MQTT's limit, and just within it.
        QTest::newRow("topic too long")
            << "mqtt://127.0.0.1"
            << "" << false << QString(65535 - 11, QLatin1Char('t')) << false << "is too long";
        QTest::newRow("topic at the limit")
            << "mqtt://127.0.0.1"
            << "" << false << QString(65535 - 12, QLatin1Char('t')) << false << "";
    }

    void settingsChecks() {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(bool, commands);
        QFETCH(QString, topic);
        QFETCH(bool, password);
        QFETCH(QString, refusal);
        MqttSettings settings;
        settings.url = url;
        settings.user = user;
        settings.commands = commands;
        settings.topic = topic;
        if (password)
            settings.passwordFile = passwordFile("s3cret");
        QString error;
        const std::optional<MqttConfig> config = checkMqttSettings(settings, error);
        QCOMPARE(bool(config), refusal.isEmpty());
        QVERIFY2(error.contains(refusal), qPrintable(error.left(300)));
        // What the operator reads is short, whatever the topic.
        QVERIFY(error.size() < 300);
        if (config && topic.isEmpty())
            QVERIFY(config->baseTopic.startsWith(QLatin1String("dosix/")));
    }

    // The password comes from a file only its owner can read, never from anywhere else.
    void passwordFile() {
        const QString file = scripts.filePath(QStringLiteral("password"));
        QVERIFY(writeFile(file, "s3cret\nignored\n"));
        MqttSettings settings;
        settings.url = QStringLiteral("mqtt://127.0.0.1");
        settings.passwordFile = file;
        QString error;
        QVERIFY(
            QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        QVERIFY(!checkMqttSettings(settings, error));
        QVERIFY2(error.contains(QLatin1String("can be read by others")), qPrintable(error));
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
        const std::optional<MqttConfig> config = checkMqttSettings(settings, error);
        QVERIFY(config);
        QCOMPARE(config->password, QByteArray("s3cret"));
        settings.passwordFile = scripts.filePath(QStringLiteral("missing"));
        QVERIFY(!checkMqttSettings(settings, error));
        QVERIFY2(error.contains(QLatin1String("cannot be read")), qPrintable(error));
    }

    // A CA file must hold a certificate: else every connection would fail on it.
    void caFile_data() {
        QTest::addColumn<QByteArray>("content"); // empty: the broker's CA
        QTest::addColumn<QString>("refusal");
        QTest::newRow("the CA") << QByteArray() << "";
        QTest::newRow("text") << QByteArray("not a certificate\n") << "holds no certificate";
        QTest::newRow("empty") << QByteArray("\n") << "holds no certificate";
        QTest::newRow("a broken PEM block")
            << QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
            << "holds no certificate";
    }
    void caFile() {
        QFETCH(QByteArray, content);
        QFETCH(QString, refusal);
        MqttSettings settings;
        settings.url = QStringLiteral("mqtts://localhost:%1").arg(broker.tlsPort);
        settings.caFile = QString::fromUtf8(broker.path("ca.crt"));
        if (!content.isEmpty()) {
            settings.caFile = scripts.filePath(QStringLiteral("ca-%1.crt").arg(caseCount));
            QVERIFY(writeFile(settings.caFile, content));
        }
        QString error;
        QCOMPARE(bool(checkMqttSettings(settings, error)), refusal.isEmpty());
        QVERIFY2(error.contains(refusal), qPrintable(error));
    }

    // Connected: "online" true, and each change of the pump's state published, retained.
    void statePublished() {
        startStation();
        startNet();
        QVERIFY(watcher->heardPayload(base + "/online", "true"));
        const QString state = base + "/pump1/state";
        QVERIFY(watcher->heardOn(state, [](const QJsonObject& s) {
            return s["connection"] == "answering" && s["motion"] == "stop" && s["run"].isNull() &&
                   s["speed"] == 100;
        }));
        // Kept by the broker for whoever comes later.
        Watcher later(broker.port);
        QVERIFY(waitUntil([&] {
            const QList<Watcher::Message> kept = later.messages(state);
            return !kept.isEmpty() && kept.first().retained;
        }));
        station->session(0).drain(); // the operator's click
        QVERIFY(watcher->heardOn(state, [](const QJsonObject& s) {
            return s["motion"] == "drain" && s["status"] == "Drain";
        }));
        // The volume follows the polls.
        QVERIFY(
            watcher->heardOn(state, [](const QJsonObject& s) { return s["volume"].toInt() > 0; }));
    }

    // Commands on <base>/pumpN/cmd, each answered on its reply topic; only the good ones put
    // frames on the wire.
    void commands_data() {
        QTest::addColumn<QString>("pumpTopic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("error"); // empty: ok
        QTest::addColumn<QStringList>("frames");

        QTest::newRow("fast_pump")
            << "pump1" << QByteArray(R"({"id":"a1","cmd":"fast_pump"})") << "" << fastPumpFrames;
        QTest::newRow("drain at a speed")
            << "pump1" << QByteArray(R"({"id":7,"cmd":"drain","speed":200})") << ""
            << drainAt200Frames;
        QTest::newRow("stop") << "pump1" << QByteArray(R"({"id":"s","cmd":"stop"})") << ""
                              << stopFrames;
        QTest::newRow("unknown") << "pump1" << QByteArray(R"({"id":1,"cmd":"explode"})")
                                 << "unknown command \"explode\"" << QStringList();
        QTest::newRow("no cmd") << "pump1" << QByteArray(R"({"id":1})") << "needs \"cmd\""
                                << QStringList();
        QTest::newRow("malformed")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"stop")") << "not JSON" << QStringList();
        QTest::newRow("not an object")
            << "pump1" << QByteArray(R"(["stop"])") << "not a JSON object" << QStringList();
        QTest::newRow("speed too high")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"drain","speed":501})") << "from 1 to 500"
            << QStringList();
        QTest::newRow("speed not whole")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"drain","speed":12.5})") << "whole number"
            << QStringList();
        QTest::newRow("speed as text")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"pump","speed":"fast"})") << "whole number"
            << QStringList();
        QTest::newRow("dose without a volume")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"dose","speed":100})")
            << "needs a \"volume\" in ul" << QStringList();
        QTest::newRow("dose of nothing")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"dose","volume":0})")
            << "the volume must be from" << QStringList();
        QTest::newRow("dose in no direction")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"dose","volume":5,"direction":"sideways"})")
            << "\"drain\" or \"pump\"" << QStringList();
        QTest::newRow("refilled without a reservoir")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"refilled"})") << "no reservoir"
            << QStringList();
        QTest::newRow("acknowledge with no alarm")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"acknowledge"})") << "no limit's alarm waits"
            << QStringList();
        QTest::newRow("tubing_changed")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"tubing_changed"})") << "" << QStringList();
        QTest::newRow("script with a path")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","script":"../good.ssc"})")
            << "without a path" << QStringList();
        QTest::newRow("script absolute")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","script":"/etc/passwd"})")
            << "without a path" << QStringList();
        QTest::newRow("script missing")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","script":"none.ssc"})")
            << "no script \"none.ssc\"" << QStringList();
        QTest::newRow("script with a bad line")
            << "pump1"
            << QByteArray(
                   R"({"id":1,"cmd":"run","lines":["1   Drain   0,1   100   0","2   Drain   x   100   0"]})")
            << "line 2: " << QStringList();
        QTest::newRow("lines not strings")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","lines":[1,2]})") << "array of strings"
            << QStringList();
        // Not read at all: its id stays unknown.
        QTest::newRow("too large") << "pump1"
                                   << QByteArray(R"({"cmd":"stop","pad":")") +
                                          QByteArray(64 * 1024, 'x') + QByteArray(R"("})")
                                   << "larger than 64 KiB" << QStringList();
        QTest::newRow("no such pump")
            << "pump3" << QByteArray(R"({"id":1,"cmd":"stop"})") << "no pump 3" << QStringList();
        QTest::newRow("not a pump") << "valve1" << QByteArray(R"({"id":1,"cmd":"stop"})")
                                    << "no pump \"valve1\"" << QStringList();
        // Exactly pump<N>: no other spelling reaches pump 1.
        for (const char* alias : {"pump01", "pump 1", "pump1 ", "Pump1"})
            QTest::newRow(qPrintable(QStringLiteral("alias \"%1\"").arg(QLatin1String(alias))))
                << alias << QByteArray(R"({"id":1,"cmd":"drain"})")
                << QStringLiteral("no pump \"%1\"").arg(QLatin1String(alias)) << QStringList();
        // Stop acts whatever else the command holds.
        QTest::newRow("stop with fields it does not use")
            << "pump1" << QByteArray(R"({"id":"s","cmd":"stop","speed":"fast","lines":5})") << ""
            << stopFrames;
        QTest::newRow("stop with a speed out of range")
            << "pump1" << QByteArray(R"({"id":"s","cmd":"stop","speed":99999})") << ""
            << stopFrames;
        // A line as the file will hold it: an element is one line, with a speed the pump takes.
        QTest::newRow("lines with a line break")
            << "pump1"
            << QByteArray(
                   R"({"id":1,"cmd":"run","lines":["1   Drain   0,02   100   2\n2   Drain   abc   100   0"]})")
            << "one line each" << QStringList();
        QTest::newRow("lines with a carriage return")
            << "pump1"
            << QByteArray(R"({"id":1,"cmd":"run","lines":["1   Drain   0,02   100   2\r"]})")
            << "one line each" << QStringList();
        QTest::newRow("step speed out of range")
            << "pump1"
            << QByteArray(R"({"id":1,"cmd":"run","lines":["1   Drain   0,1   501   0"]})")
            << "line 1: " << QStringList();
        QTest::newRow("step speed 0")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","lines":["1   Drain   0,1   0   0"]})")
            << "line 1: " << QStringList();
        // The scripts folder's files only, links followed; what a file holds is never quoted.
        QTest::newRow("link out of the folder")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","script":"outside.ssc"})")
            << "no script \"outside.ssc\"" << QStringList();
        QTest::newRow("link to a secret")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","script":"secret.ssc"})")
            << "no script \"secret.ssc\"" << QStringList();
        // A key twice: which one counts would be a guess, so neither does.
        QTest::newRow("cmd twice")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"stop","cmd":"drain"})")
            << "holds \"cmd\" more than once" << QStringList();
        QTest::newRow("cmd twice, once escaped")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"stop","c\u006dd":"drain"})")
            << "holds \"cmd\" more than once" << QStringList();
        QTest::newRow("the same key in two objects")
            << "pump1" << QByteArray(R"({"id":{"cmd":1},"cmd":"stop","x":[{"cmd":2}]})") << ""
            << stopFrames;
        // A control character in a name: refused, whatever file the name up to it leads to.
        QTest::newRow("script with a NUL")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","script":"outside.ssc\u0000"})")
            << "without control characters" << QStringList();
        QTest::newRow("script with a NUL, a good file before it")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","script":"good.ssc\u0000.txt"})")
            << "without control characters" << QStringList();
        QTest::newRow("script with a line break")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","script":"a\nb.ssc"})")
            << "without control characters" << QStringList();
        // What cannot be read is named, never where it is on the station's machine.
        QTest::newRow("a folder named as a script")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","script":"folder.ssc"})")
            << "the script \"folder.ssc\" cannot be read" << QStringList();
        QTest::newRow("a file that is no script")
            << "pump1" << QByteArray(R"({"id":1,"cmd":"run","script":"notes.ssc"})")
            << "line 1: " << QStringList();
    }
    void commands() {
        QFETCH(QString, pumpTopic);
        QFETCH(QByteArray, payload);
        QFETCH(QString, error);
        QFETCH(QStringList, frames);
        startStation();
        writeScriptFile(scripts.filePath(QStringLiteral("good.ssc")),
                        {"1   Drain   0,1   100   0"});
        // Beside the folder: a script, and a file with a secret; in it, links to both and a
        // file that is not a script.
        const QString folder = scripts.filePath(QStringLiteral("remote-scripts"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(
            writeFile(scripts.filePath(QStringLiteral("secret.txt")), "TOP-SECRET-WORD 1 2 3\n"));
        QFile::remove(folder + QStringLiteral("/outside.ssc"));
        QFile::remove(folder + QStringLiteral("/secret.ssc"));
        QVERIFY(QFile::link(scripts.filePath(QStringLiteral("good.ssc")),
                            folder + QStringLiteral("/outside.ssc")));
        QVERIFY(QFile::link(scripts.filePath(QStringLiteral("secret.txt")),
                            folder + QStringLiteral("/secret.ssc")));
        QVERIFY(writeFile(folder + QStringLiteral("/notes.ssc"), "TOP-SECRET-WORD 1 2 3\n"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/folder.ssc")));
        startNet(folder);
        QVERIFY(watcher->heardPayload(base + "/online", "true"));
        pump->pump.clearFrames();
        const QString replies = base + '/' + pumpTopic + "/reply";
        QVERIFY(watcher->publish(base + '/' + pumpTopic + "/cmd", payload));
        QVERIFY(waitUntil([&] { return !watcher->messages(replies).isEmpty(); }));
        const QJsonObject reply = watcher->objects(replies).first();
        QCOMPARE(reply["ok"].toBool(), error.isEmpty());
        QVERIFY2(reply["error"].toString().contains(error), qPrintable(reply["error"].toString()));
        QVERIFY(!reply["error"].toString().contains(QLatin1String("SECRET")));
        QVERIFY2(!reply["error"].toString().contains(scripts.path()),
                 qPrintable(reply["error"].toString()));
        // Beside the text, what a client matches on.
        QCOMPARE(reply["code"].toString().isEmpty(), error.isEmpty());
        const QJsonValue sentId = object(payload)["id"];
        QCOMPARE(reply["id"], sentId.isUndefined() ? QJsonValue() : sentId);
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        QCOMPARE(motionFrames(pump->pump), frames);
        QCOMPARE(watcher->messages(replies).size(), 1);
    }

    // A dose over MQTT: its reply comes once it is given, with the volume the pump counted, the
    // moves' lengths adding up to the volume's counts; the state carries it meanwhile. The
    // simulated counter runs fast: 700 ul are two moves.
    void dose() {
        startStation();
        startNet();
        QVERIFY(watcher->heardPayload(base + "/online", "true"));
        sim::Faults fast;
        fast.counterScale = 20;
        pump->pump.setFaults(fast);
        pump->pump.clearFrames();
        const QString replies = base + "/pump1/reply";
        QVERIFY(watcher->publish(base + "/pump1/cmd",
                                 R"({"id":"d","cmd":"dose","volume":700,"speed":500})"));
        QVERIFY(watcher->heardOn(base + "/pump1/state", [](const QJsonObject& s) {
            return s["dose"]["target"] == 700 && s["dose"]["given"].toDouble() > 0;
        }));
        QVERIFY(waitUntil([&] { return !watcher->messages(replies).isEmpty(); }, 20000));
        QCOMPARE(watcher->objects(replies).first(),
                 (QJsonObject{{"id", "d"}, {"ok", true}, {"given", 700}, {"target", 700}}));
        // 700 ul of type 4 are 73,920 counts: 65,535 and 8,385.
        QStringList moves = motionFrames(pump->pump).filter(QRegularExpression("^75 12 "));
        QCOMPARE(moves, (QStringList{"75 12 00 01 FF FF", "75 12 00 01 C1 20"}));
        QVERIFY(watcher->heardOn(base + "/pump1/state", [](const QJsonObject& s) {
            return s["dose"].isNull() && s["total"] == 700;
        }));
        QCOMPARE(watcher->messages(replies).size(), 1);
    }

    // An alarm reaches its pump's alarm topic once, not retained, with its kind, pump and text;
    // the state carries it while it waits; acknowledge clears it, told once too.
    void alarmPublishedOnce() {
        startStation({"limit%20time0=1"});
        startNet();
        QVERIFY(watcher->heardPayload(base + "/online", "true"));
        const QString alarms = base + "/pump1/alarm";
        const QString replies = base + "/pump1/reply";
        QVERIFY(watcher->publish(base + "/pump1/cmd", R"({"id":"d","cmd":"drain"})"));
        QVERIFY(watcher->heardOn(alarms, [](const QJsonObject& a) {
            return a["kind"] == "limit" && a["pump"] == 1 && a["cleared"] == false &&
                   a["blocks"] == true &&
                   a["text"].toString().startsWith("Limit: a motion without a set end ran 1 s");
        }));
        QVERIFY(waitUntil([&] { return !pump->pump.state().on; }));
        QVERIFY(watcher->heardOn(base + "/pump1/state", [](const QJsonObject& s) {
            return s["alarms"].toArray().size() == 1 && s["alarms"][0]["kind"] == "limit" &&
                   s["motion"] == "stop";
        }));
        // Polls come and go: the alarm is not told again.
        QTest::qWait(2500);
        QCOMPARE(watcher->messages(alarms).size(), 1);
        QVERIFY(!watcher->messages(alarms).first().retained);
        QVERIFY(watcher->publish(base + "/pump1/cmd", R"({"id":"a","cmd":"acknowledge"})"));
        QVERIFY(watcher->heardOn(
            replies, [](const QJsonObject& r) { return r["id"] == "a" && r["ok"] == true; }));
        QVERIFY(watcher->heardOn(alarms, [](const QJsonObject& a) {
            return a["kind"] == "limit" && a["cleared"] == true;
        }));
        QVERIFY(watcher->heardOn(base + "/pump1/state",
                                 [](const QJsonObject& s) { return s["alarms"] == QJsonArray(); }));
        QTest::qWait(300);
        QCOMPARE(watcher->messages(alarms).size(), 2);
    }

    // A command published retained would be sent again at every connection: it is never
    // carried out, neither at the start, nor when the station connects again, nor published
    // so while it listens; each time the reply says why. Cleared (an empty retained message),
    // it is gone.
    void retainedCommands() {
        Broker own;
        QVERIFY(own.start(false, true));
        // It must hear the replies that come while it connects again, as the station does.
        Watcher ownWatcher(own.port, "retained-watcher");
        const QString cmd = base + "/pump1/cmd";
        const QString replies = base + "/pump1/reply";
        QVERIFY(waitUntil(
            [&] { return ownWatcher.publish(cmd, R"({"id":"x","cmd":"drain"})", 1, true); }));
        QVERIFY(waitUntil([&] { return !ownWatcher.messages(cmd).isEmpty(); }));
        startStation();
        pump->pump.clearFrames();
        MqttConfig config = localConfig();
        config.port = own.port;
        remote = std::make_unique<RemoteCommands>(*station, RemoteCommands::Options{});
        net = std::make_unique<MqttFrontEnd>(*station, config, remote.get());
        QString error;
        QVERIFY(net->start(error));
        const auto refusals = [&] {
            int count = 0;
            for (const QJsonObject& reply : ownWatcher.objects(replies))
                count += reply["ok"] == false &&
                         reply["error"] == QLatin1String("retained commands are not taken");
            return count;
        };
        QVERIFY(waitUntil([&] { return refusals() == 1; }));
        // The broker ends and comes back with what it kept; the station connects again.
        own.stop();
        QVERIFY(own.launch());
        QVERIFY(waitUntil([&] { return refusals() == 2; }, 15000));
        QVERIFY(ownWatcher.publish(cmd, R"({"id":"y","cmd":"fast_drain"})", 0, true));
        QVERIFY(waitUntil([&] { return refusals() == 3; }));
        QVERIFY(ownWatcher.publish(cmd, QByteArray(), 1, true));
        QVERIFY(ownWatcher.publish(cmd, R"({"id":"z","cmd":"stop"})"));
        QVERIFY(ownWatcher.heardOn(
            replies, [](const QJsonObject& r) { return r["id"] == "z" && r["ok"] == true; }));
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        QCOMPARE(motionFrames(pump->pump), stopFrames);
        QCOMPARE(refusals(), 3);
        QCOMPARE(ownWatcher.messages(replies).size(), 4);
    }

    // The last command taken wins, however close behind each other the commands come: a stop
    // drops every motion queued before it (each told so), and what comes after it runs. The
    // pump answers late, so that the commands pile up behind the one on the wire.
    void lastCommandWins_data() {
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<int>("qos");
        QTest::addColumn<QString>("motion"); // the last on the wire, and in the kept state
        for (int qos : {0, 1}) {
            const auto row = [qos](const char* name) -> QTestData& {
                return QTest::newRow(
                    qPrintable(QStringLiteral("%1, QoS %2").arg(QLatin1String(name)).arg(qos)));
            };
            row("drain drain stop") << QStringList{"drain", "drain", "stop"} << qos << "stop";
            row("drain stop drain") << QStringList{"drain", "stop", "drain"} << qos << "drain";
            row("fast_drain pump zero stop")
                << QStringList{"fast_drain", "pump", "zero", "stop"} << qos << "stop";
            row("stop drain") << QStringList{"stop", "drain"} << qos << "drain";
            row("drain stop stop") << QStringList{"drain", "stop", "stop"} << qos << "stop";
        }
    }
    void lastCommandWins() {
        QFETCH(QStringList, commands);
        QFETCH(int, qos);
        QFETCH(QString, motion);
        startStation();
        startNet();
        QVERIFY(watcher->heardPayload(base + "/online", "true"));
        sim::Faults late;
        late.lateMs = 150;
        pump->pump.setFaults(late);
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        pump->pump.clearFrames();
        const QString replies = base + "/pump1/reply";
        for (int i = 0; i < commands.size(); ++i)
            QVERIFY(watcher->publish(base + "/pump1/cmd",
                                     QJsonDocument(QJsonObject{{"id", i}, {"cmd", commands[i]}})
                                         .toJson(QJsonDocument::Compact),
                                     qos));
        QVERIFY(waitUntil([&] { return watcher->messages(replies).size() >= commands.size(); }));
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        // One reply each: the commands a later stop dropped say so.
        const QList<QJsonObject> answers = watcher->objects(replies);
        QCOMPARE(answers.size(), commands.size());
        const int lastStop = int(commands.lastIndexOf(QStringLiteral("stop")));
        for (const QJsonObject& answer : answers) {
            const int id = answer["id"].toInt();
            QVERIFY2(answer["ok"] == true ||
                         (id < lastStop &&
                          answer["error"] == QLatin1String("dropped: a stop came first")),
                     qPrintable(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
        }
        const QStringList frames = motionFrames(pump->pump);
        if (motion == QLatin1String("stop"))
            QCOMPARE(frames.mid(frames.size() - 2), stopFrames);
        else
            QCOMPARE(frames.last(), drainAt200Frames.last());
        // The state the broker keeps says the same.
        const QString state = base + "/pump1/state";
        QVERIFY(waitUntil([&] {
            const QList<QJsonObject> states = watcher->objects(state);
            return states.last()["motion"] == motion;
        }));
        QTest::qWait(100);
        QCOMPARE(watcher->objects(state).last()["motion"], QJsonValue(motion));
        Watcher later(broker.port);
        QVERIFY(waitUntil([&] { return !later.messages(state).isEmpty(); }));
        const QJsonObject kept = later.objects(state).first();
        QCOMPARE(kept["motion"], QJsonValue(motion));
        QCOMPARE(kept["status"], QJsonValue(motion == QLatin1String("stop") ? "Stop" : "Drain"));
    }

    // 2,000 commands, then a stop: the pump's waiting commands stay few (the rest refused at
    // once), each command is answered once, and the stop reaches the wire within a command's
    // wait of its arrival.
    void floodThenStop() {
        startStation();
        startNet();
        QVERIFY(watcher->heardPayload(base + "/online", "true"));
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        pump->pump.clearFrames();
        const qint64 heldBefore = heldKiB();
        QObject listening;
        QElapsedTimer clock;
        clock.start();
        qint64 stopTaken = -1;
        qint64 stopSent = -1;
        connect(remote.get(), &RemoteCommands::taken, &listening, [&](int, const QString& text) {
            if (text == QLatin1String("Remote: stop"))
                stopTaken = clock.elapsed();
        });
        connect(&station->link(0), &PumpLink::frameSent, &listening, [&](const QByteArray& f) {
            if (stopTaken >= 0 && stopSent < 0 && f.size() >= 2 && uint8_t(f[1]) == 0x15)
                stopSent = clock.elapsed();
        });
        const QString cmd = base + "/pump1/cmd";
        const int flood = 2000;
        for (int i = 0; i < flood; ++i)
            QVERIFY(
                watcher->publish(cmd, R"({"id":)" + QByteArray::number(i) + R"(,"cmd":"drain"})"));
        QVERIFY(watcher->publish(cmd, R"({"id":"stop","cmd":"stop"})"));
        const QString replies = base + "/pump1/reply";
        QVERIFY(waitUntil([&] { return watcher->messages(replies).size() >= flood + 1; }, 30000));
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        QVERIFY(stopSent >= 0);
        QVERIFY2(stopSent - stopTaken < 2000, qPrintable(QString::number(stopSent - stopTaken)));
        QHash<QString, int> told;
        int full = 0;
        int taken = 0;
        for (const QJsonObject& answer : watcher->objects(replies)) {
            ++told[answer["id"].toVariant().toString()];
            const QString error = answer["error"].toString();
            full += error.startsWith(QLatin1String("too many commands wait"));
            taken += answer["ok"] == true || error.startsWith(QLatin1String("dropped"));
        }
        QCOMPARE(told.size(), flood + 1);
        QVERIFY(std::all_of(told.begin(), told.end(), [](int count) { return count == 1; }));
        // At most 16 wait at a time; a few more may have had their answer before the rest came.
        QVERIFY2(taken < 100, qPrintable(QString::number(taken)));
        QCOMPARE(full + taken, flood + 1);
        const QStringList frames = motionFrames(pump->pump);
        QCOMPARE(frames.mid(frames.size() - 2), stopFrames);
        QVERIFY2(heldKiB() - heldBefore < 64 * 1024,
                 qPrintable(QString::number(heldKiB() - heldBefore)));
    }

    // A command whose id came in the last minute (a resend) is answered so and not carried
    // out again.
    void repeatedId() {
        startStation();
        startNet();
        QVERIFY(watcher->heardPayload(base + "/online", "true"));
        pump->pump.clearFrames();
        const QString replies = base + "/pump1/reply";
        for (int i = 0; i < 2; ++i)
            QVERIFY(watcher->publish(base + "/pump1/cmd", R"({"id":"once","cmd":"pump"})"));
        QVERIFY(waitUntil([&] { return watcher->messages(replies).size() == 2; }));
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        const QList<QJsonObject> answers = watcher->objects(replies);
        QCOMPARE(std::count_if(answers.begin(), answers.end(),
                               [](const QJsonObject& r) { return r["ok"] == true; }),
                 1);
        QVERIFY(std::any_of(answers.begin(), answers.end(), [](const QJsonObject& r) {
            return r["error"].toString().contains(QLatin1String("not carried out again"));
        }));
        QCOMPARE(motionFrames(pump->pump),
                 QStringList({"75 18 00 C8 00", "75 19 00 00", "75 12 00 00 90 01"}));
        // One refused was not carried out: it may come again.
        watcher->clear();
        for (const char* command : {R"({"id":"r","cmd":"resume"})", R"({"id":"p","cmd":"pause"})",
                                    R"({"id":"r","cmd":"resume"})"})
            QVERIFY(watcher->publish(base + "/pump1/cmd", command));
        QVERIFY(waitUntil([&] { return watcher->messages(replies).size() == 3; }));
        QStringList told;
        for (const QJsonObject& reply : watcher->objects(replies))
            told << reply["id"].toString() + ": " +
                        (reply["ok"] == true ? QStringLiteral("ok") : reply["error"].toString());
        QCOMPARE(told, QStringList({"r: not paused", "p: ok", "r: ok"}));
        QCOMPARE(watcher->objects(replies).first()["code"], QJsonValue("not_applicable"));
    }

    // The state is the wire's: a move of a set length reads as moving while the pump's counter
    // advances and "stop" once the polls show it standing, never while the pump moves; a move
    // the pump did not answer reads "unknown".
    void stateFollowsWire_data() {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("motion"); // while it moves
        QTest::addColumn<QString>("error");
        QTest::newRow("pump") << QByteArray(R"({"id":1,"cmd":"pump","speed":400})") << false
                              << "pump"
                              << "";
        QTest::newRow("fast pump")
            << QByteArray(R"({"id":1,"cmd":"fast_pump"})") << false << "fast pump"
            << "";
        QTest::newRow("drain, unanswered")
            << QByteArray(R"({"id":1,"cmd":"drain"})") << true << "unknown"
            << "the pump did not answer";
    }
    void stateFollowsWire() {
        QFETCH(QByteArray, command);
        QFETCH(bool, silent);
        QFETCH(QString, motion);
        QFETCH(QString, error);
        startStation();
        startNet();
        const QString state = base + "/pump1/state";
        QVERIFY(watcher->heardOn(state, [](const QJsonObject& s) {
            return s["connection"] == "answering" && s["motion"] == "stop";
        }));
        sim::Faults faults;
        faults.silent = silent;
        pump->pump.setFaults(faults);
        // What the pump does when each state comes.
        std::atomic<int> stopWhileMoving{0};
        const ListenerGuard guard(*watcher, [&](const Watcher::Message& message) {
            if (message.topic == state && object(message.payload)["motion"] == "stop" &&
                pump->pump.state().moving)
                ++stopWhileMoving;
        });
        watcher->clear();
        QVERIFY(watcher->publish(base + "/pump1/cmd", command));
        const QString replies = base + "/pump1/reply";
        QVERIFY(waitUntil([&] { return !watcher->messages(replies).isEmpty(); }));
        QCOMPARE(watcher->objects(replies).first()["error"].toString(), error);
        QVERIFY(
            watcher->heardOn(state, [&](const QJsonObject& s) { return s["motion"] == motion; }));
        if (!silent) {
            QVERIFY(watcher->heardOn(state,
                                     [](const QJsonObject& s) { return s["motion"] == "stop"; }));
            QVERIFY(!pump->pump.state().moving);
        } else {
            QCOMPARE(watcher->objects(state).last()["connection"], QJsonValue("no answer"));
        }
        QCOMPARE(stopWhileMoving.load(), 0);
    }

    // Before the pump was asked anything its connection reads "open", not "no answer".
    void firstState() {
        pump = std::make_unique<SimPort>(1);
        sim::Faults late;
        late.lateMs = 300;
        pump->pump.setFaults(late);
        writeSettingsFile({"COM%20port=1", "type%20pump=4", "speed0=100"});
        station = std::make_unique<PumpStation>(storedSettings());
        startNet();
        const QString state = base + "/pump1/state";
        QVERIFY(watcher->heardOn(
            state, [](const QJsonObject& s) { return s["connection"] == "no port"; }));
        station->start();
        QVERIFY(watcher->heardOn(
            state, [](const QJsonObject& s) { return s["connection"] == "answering"; }));
        QStringList seen;
        for (const QJsonObject& s : watcher->objects(state))
            if (seen.isEmpty() || seen.last() != s["connection"].toString())
                seen.append(s["connection"].toString());
        QCOMPARE(seen, QStringList({"no port", "open", "answering"}));
    }

    // A station that keeps its ports open (the service) tries a missing or lost port again:
    // its connection is published as it changes, commands are refused while it is away, the
    // pump is stopped by the presence test when it is back, and commands are taken again.
    void portsReopened() {
        // A number above the system's own serial ports, which take the lowest free ones.
        writeSettingsFile({"COM%20port=77", "type%20pump=4", "speed0=100"});
        station = std::make_unique<PumpStation>(storedSettings());
        QSignalSpy reopened(station.get(), &PumpStation::portReopened);
        station->keepPortsOpen(100);
        station->start();
        startNet();
        const QString state = base + "/pump1/state";
        const QString cmd = base + "/pump1/cmd";
        const QString replies = base + "/pump1/reply";
        const auto replyTo = [&](const QByteArray& id, const QByteArray& command) {
            watcher->publish(cmd, R"({"id":")" + id + R"(","cmd":")" + command + R"("})");
            QJsonObject found;
            waitUntil([&] {
                for (const QJsonObject& r : watcher->objects(replies))
                    if (r["id"] == QLatin1String(id))
                        found = r;
                return !found.isEmpty();
            });
            return found;
        };
        QVERIFY(watcher->heardOn(
            state, [](const QJsonObject& s) { return s["connection"] == "no port"; }));
        QCOMPARE(replyTo("a", "drain")["error"], QJsonValue("No port open"));
        pump = std::make_unique<SimPort>(77);
        QVERIFY(watcher->heardOn(state, [](const QJsonObject& s) {
            return s["connection"] == "answering" && s["motion"] == "stop";
        }));
        QVERIFY(waitUntil([&] { return reopened.count() == 1; }));
        QCOMPARE(reopened.first().at(1).value<PumpStation::StartOutcome>(),
                 PumpStation::StartOutcome::Answered);
        QCOMPARE(motionFrames(pump->pump), stopFrames);
        QCOMPARE(replyTo("b", "drain")["ok"], QJsonValue(true));
        QVERIFY(
            watcher->heardOn(state, [](const QJsonObject& s) { return s["motion"] == "drain"; }));
        // Lost, and back: stopped again, as it is now nobody's.
        pump->pump.disconnectLine();
        QVERIFY(watcher->heardOn(state,
                                 [](const QJsonObject& s) { return s["connection"] == "lost"; }));
        pump.reset();
        const QString lostError = replyTo("c", "drain")["error"].toString();
        QVERIFY2(lostError.contains(QLatin1String("lost")), qPrintable(lostError));
        watcher->clear();
        pump = std::make_unique<SimPort>(77);
        QVERIFY(watcher->heardOn(state, [](const QJsonObject& s) {
            return s["connection"] == "answering" && s["motion"] == "stop" && s["status"] == "Stop";
        }));
        QVERIFY(waitUntil([&] { return reopened.count() == 2; }));
        QCOMPARE(replyTo("d", "fast_drain")["ok"], QJsonValue(true));
    }

    // A broker that takes the connection and never answers it reads as such, and is tried
    // again.
    void silentBroker() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        QVERIFY(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        // Listening, never accepting: the connection is made, nothing ever answers.
        QVERIFY(::listen(fd, 4) == 0);
        MqttClient::Options options;
        options.host = QStringLiteral("127.0.0.1");
        options.port = ntohs(address.sin_port);
        options.answerTimeoutMs = 300;
        {
            MqttClient client(options);
            QSignalSpy ended(&client, &MqttClient::disconnected);
            QString error;
            QVERIFY(client.start(error));
            QVERIFY(waitUntil([&] { return ended.count() == 1; }));
            QCOMPARE(ended.first().at(0).toString(), QStringLiteral("no answer from the broker"));
            QCOMPARE(ended.first().at(1).toInt(), 1000);
            // Tried again a second later, the connection before it closed.
            const qsizetype files = QDir(QStringLiteral("/proc/self/fd")).count();
            QVERIFY(waitUntil([&] { return ended.count() == 2; }));
            QCOMPARE(ended.last().at(0).toString(), QStringLiteral("no answer from the broker"));
            QCOMPARE(QDir(QStringLiteral("/proc/self/fd")).count(), files);
        }
        ::close(fd);
    }

    // A broker that keeps the connection but takes none of the station's messages: at most
    // MqttClient::maxUnacknowledged wait for it, however much changes (each one stays in the
    // station's memory until taken); once it takes them, they come, and the latest state
    // after them.
    void brokerTakingNothing() {
        startStation();
        MuteBroker mute;
        startNetOn(mute);
        if (QTest::currentTestFailed())
            return;
        const QString stateTopic = base + QStringLiteral("/pump1/state");
        PumpSession& session = station->session(0);
        for (int i = 0; i < 1000; ++i) {
            session.setSpeed(100 + i % 2);
            QCoreApplication::processEvents();
        }
        session.setSpeed(250);
        QTest::qWait(300); // the state held back is tried again meanwhile
        QVERIFY(object(mute.lastPayload(stateTopic))["speed"] != 250);
        mute.setAcknowledging(true);
        QVERIFY(waitUntil([&] { return object(mute.lastPayload(stateTopic))["speed"] == 250; }));
        // "online", the first state, the changes that found room, the latest state.
        QTest::qWait(100);
        QVERIFY2(mute.publishes() <= MqttClient::maxUnacknowledged + 1,
                 qPrintable(QString::number(mute.publishes())));
    }

    // Step rows (and replies) that find the broker behind wait their turn: a run of more steps
    // than may wait for the broker loses none of its rows, and they come in their order once
    // the broker takes them.
    void stepRowsWaitTheirTurn() {
        startStation();
        station->link(0).overridePauses(1);
        MuteBroker mute;
        startNetOn(mute);
        if (QTest::currentTestFailed())
            return;
        const int steps = MqttClient::maxUnacknowledged + 50;
        QStringList lines;
        for (int i = 1; i <= steps; ++i)
            lines.append(QStringLiteral("%1   Stop   0   0   0").arg(i));
        station->runner(0).run(script(lines));
        QVERIFY(waitUntil([&] { return !station->runner(0).running(); }, 30000));
        const QString stepTopic = base + QStringLiteral("/pump1/step");
        QVERIFY(mute.publishesOn(stepTopic) < steps);
        mute.setAcknowledging(true);
        QVERIFY(waitUntil([&] { return mute.publishesOn(stepTopic) == steps; }));
        QCOMPARE(object(mute.lastPayload(stepTopic))["line"], QJsonValue(steps));
    }

    // A run from the network: by name from the scripts folder or as lines, checked before
    // anything moves; while it runs, motions and runs are refused as busy and Stop still acts.
    void runsAndBusy() {
        startStation();
        const QString folder = scripts.filePath(QStringLiteral("remote-scripts"));
        QVERIFY(QDir().mkpath(folder));
        writeScriptFile(folder + QStringLiteral("/long.ssc"),
                        {"1   Drain   0,5   100   50", "2   Stop   0,1   0   0"});
        startNet(folder);
        QVERIFY(watcher->heardPayload(base + "/online", "true"));
        const QString cmd = base + "/pump1/cmd";
        const QString replies = base + "/pump1/reply";
        QVERIFY(watcher->publish(cmd, R"({"id":"r","cmd":"run","script":"long.ssc"})"));
        QVERIFY(watcher->heardOn(replies, [](const QJsonObject& r) { return r["id"] == "r"; }));
        QCOMPARE(watcher->objects(replies).last()["ok"], QJsonValue(true));
        QVERIFY(watcher->heardOn(base + "/pump1/state", [](const QJsonObject& s) {
            const QJsonObject run = s["run"].toObject();
            return run["script"] == "long.ssc" && run["step"] == 1 && run["steps"] == 2 &&
                   run["left"].toDouble() > 30;
        }));
        for (const char* busy : {R"({"id":"b1","cmd":"drain"})",
                                 R"({"id":"b2","cmd":"run","lines":["1   Stop   0,1   0   0"]})"}) {
            const QByteArray payload(busy);
            const QJsonValue id = object(payload)["id"];
            QVERIFY(watcher->publish(cmd, payload));
            QVERIFY(watcher->heardOn(replies, [&](const QJsonObject& r) { return r["id"] == id; }));
            QCOMPARE(watcher->objects(replies).last()["error"], QJsonValue("busy: a script runs"));
            QCOMPARE(watcher->objects(replies).last()["code"], QJsonValue("busy"));
        }
        QVERIFY(watcher->publish(cmd, R"({"id":"end","cmd":"stop_script"})"));
        QVERIFY(watcher->heardOn(
            replies, [](const QJsonObject& r) { return r["id"] == "end" && r["ok"] == true; }));
        QVERIFY(!station->runner(0).running());
        QVERIFY(watcher->heardOn(base + "/pump1/step", [](const QJsonObject& row) {
            return row["line"] == 1 && row["action"] == "Drain" && row["ended by"] == "stop script";
        }));
        // Lines: kept as a script file of their own, run, and recorded.
        QVERIFY(watcher->publish(
            cmd, R"({"id":"l","cmd":"run","lines":["1   Pump   0,005   50   0"]})"));
        QVERIFY(watcher->heardOn(
            replies, [](const QJsonObject& r) { return r["id"] == "l" && r["ok"] == true; }));
        QVERIFY(watcher->heardOn(base + "/pump1/step", [](const QJsonObject& row) {
            return row["action"] == "Pump" && row["ended by"] == "time" &&
                   row["speed (ul/min)"] == 50;
        }));
        QVERIFY(waitUntil([&] { return !station->runner(0).running(); }));
        const QString kept = station->runner(0).script();
        QVERIFY2(kept.contains(QLatin1String("/remote/remote_")), qPrintable(kept));
        QCOMPARE(readScriptFile(kept).lines, QStringList{"1   Pump   0,005   50   0"});
    }

    // A wrong password: told once, however often the front end tries again.
    void wrongPassword() {
        startStation();
        MqttConfig config = localConfig();
        config.password = "wrong";
        remote = std::make_unique<RemoteCommands>(*station, RemoteCommands::Options{});
        net = std::make_unique<MqttFrontEnd>(*station, config, remote.get());
        QSignalSpy problems(net.get(), &MqttFrontEnd::problem);
        QSignalSpy states(net.get(), &MqttFrontEnd::stateTextChanged);
        QString error;
        QVERIFY(net->start(error));
        QVERIFY(waitUntil([&] { return problems.count() == 1; }));
        QVERIFY2(problems.first().first().toString().contains(QLatin1String("refused the login")),
                 qPrintable(problems.first().first().toString()));
        QVERIFY(net->stateText().contains(QLatin1String("refused")));
        // The first try again comes after a second; it is refused too, and not told again.
        QTest::qWait(1600);
        QCOMPARE(problems.count(), 1);
        QVERIFY(watcher->messages(base + "/online").isEmpty());
    }

    // The broker goes away in the middle of a run and comes back: the run goes on unharmed,
    // and the retained state is published again.
    void brokerGoneAndBack() {
        Broker own;
        QVERIFY(own.start());
        Watcher ownWatcher(own.port);
        startStation();
        MqttConfig config = localConfig();
        config.port = own.port;
        remote = std::make_unique<RemoteCommands>(*station, RemoteCommands::Options{});
        net = std::make_unique<MqttFrontEnd>(*station, config, remote.get());
        QString error;
        QVERIFY(net->start(error));
        QVERIFY(ownWatcher.heardPayload(base + "/online", "true"));
        QSignalSpy ended(&station->runner(0), &ScriptRunner::runEnded);
        station->runner(0).run(script({"1   Drain   0,05   100   5", "2   Stop   0,01   0   0"}));
        QVERIFY(waitUntil([&] { return station->runner(0).stepTimerArmed(); }));
        own.stop();
        QVERIFY(waitUntil([&] { return net->stateText().contains(QLatin1String("no broker")); }));
        ownWatcher.clear();
        QVERIFY(own.launch());
        QVERIFY(ownWatcher.heardPayload(base + "/online", "true", 15000));
        QVERIFY(ownWatcher.heardOn(base + "/pump1/state", [](const QJsonObject& s) {
            return s["connection"] == "answering";
        }));
        QVERIFY(net->stateText().contains(QLatin1String("connected")));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 15000));
        QCOMPARE(ended.first().first().value<RunEnd>(), RunEnd::Time);
    }

    // TLS: a broker whose certificate the CA file vouches for is reached; under another CA
    // the front end does not connect, and says so.
    void tls_data() {
        QTest::addColumn<QString>("ca");
        QTest::addColumn<bool>("connects");
        QTest::newRow("its CA") << "ca.crt" << true;
        QTest::newRow("another CA") << "other.crt" << false;
    }
    void tls() {
        QFETCH(QString, ca);
        QFETCH(bool, connects);
        startStation();
        MqttSettings settings;
        settings.url = QStringLiteral("mqtts://localhost:%1").arg(broker.tlsPort);
        settings.topic = base;
        settings.user = QString::fromUtf8(stationUser);
        settings.passwordFile = passwordFile(stationPassword);
        settings.caFile = QString::fromUtf8(broker.path(qPrintable(ca)));
        settings.commands = true;
        QString error;
        const std::optional<MqttConfig> config = checkMqttSettings(settings, error);
        QVERIFY2(config, qPrintable(error));
        remote = std::make_unique<RemoteCommands>(*station, RemoteCommands::Options{});
        net = std::make_unique<MqttFrontEnd>(*station, *config, remote.get());
        QVERIFY(net->start(error));
        if (connects) {
            QVERIFY(watcher->heardPayload(base + "/online", "true"));
            QVERIFY(watcher->publish(base + "/pump1/cmd", R"({"id":"t","cmd":"stop"})"));
            QVERIFY(watcher->heardOn(base + "/pump1/reply",
                                     [](const QJsonObject& r) { return r["ok"] == true; }));
        } else {
            QVERIFY(
                waitUntil([&] { return net->stateText().contains(QLatin1String("no broker")); }));
            QVERIFY(watcher->messages(base + "/online").isEmpty());
        }
    }

    // The programs as processes: the same command through dosix-run --serve and the window
    // program, a drain at the speed it gives; a kill leaves "online" false by the broker's last
    // will, a SIGTERM stops the pump and says "online" false itself, beside each pump's last state,
    // "offline". The service opens a port that was missing at start once it is there.
    void programs_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("portAtStart");
        QTest::newRow("serve, SIGTERM") << "serve" << SIGTERM << true;
        QTest::newRow("serve, SIGKILL") << "serve" << SIGKILL << true;
        QTest::newRow("serve, port missing at start") << "serve" << SIGTERM << false;
        QTest::newRow("window, SIGTERM") << "window" << SIGTERM << true;
        QTest::newRow("window, SIGKILL") << "window" << SIGKILL << true;
    }
    void programs() {
        QFETCH(QString, program);
        QFETCH(int, signal);
        QFETCH(bool, portAtStart);
        // A port missing at start is numbered above the system's own serial ports.
        const int port = portAtStart ? 1 : 77;
        if (portAtStart)
            pump = std::make_unique<SimPort>(port);
        QProcess process;
        startProgram(process, program, port);
        QVERIFY(watcher->heardPayload(base + "/online", "true"));
        const QString state = base + "/pump1/state";
        if (!portAtStart) {
            QVERIFY(watcher->heardOn(
                state, [](const QJsonObject& s) { return s["connection"] == "no port"; }));
            pump = std::make_unique<SimPort>(port);
        }
        QVERIFY(watcher->heardOn(
            state, [](const QJsonObject& s) { return s["connection"] == "answering"; }));
        QVERIFY(waitUntil([&] { return !motionFrames(pump->pump).isEmpty(); }));
        pump->pump.clearFrames();
        // 123, which no step of the speed box gives: both programs drain at it (246 for type 4).
        QVERIFY(watcher->publish(base + "/pump1/cmd", R"({"id":"d","cmd":"drain","speed":123})"));
        QVERIFY(watcher->heardOn(base + "/pump1/reply", [](const QJsonObject& r) {
            return r["id"] == "d" && r["ok"] == true;
        }));
        QCOMPARE(motionFrames(pump->pump),
                 (QStringList{"75 18 00 F6 00", "75 19 00 00", "75 12 00 01 00 00"}));
        QVERIFY(watcher->heardOn(state, [](const QJsonObject& s) {
            return s["speed"] == 123 && s["motion"] == "drain";
        }));
        pump->pump.clearFrames();
        ::kill(pid_t(process.processId()), signal);
        QVERIFY(process.waitForFinished(20000));
        QVERIFY(watcher->heardPayload(base + "/online", "false"));
        // Killed, the program's guardian stops the pump (and holds its port until then).
        QVERIFY(waitUntil([&] { return motionFrames(pump->pump) == stopFrames; }, 15000));
        if (signal == SIGTERM) {
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            // The last state before the goodbye: stopped, and nobody keeps the pump now.
            const QJsonObject last = watcher->objects(state).last();
            QCOMPARE(last["motion"], QJsonValue("stop"));
            QCOMPARE(last["status"], QJsonValue("Stop"));
            QCOMPARE(last["connection"], QJsonValue("offline"));
        }
    }

    // Commands far over the limit never reach the station: the broker is told the largest
    // packet it takes, so that the service's memory does not grow by what it would refuse.
    void serveBigCommand() {
        pump = std::make_unique<SimPort>(1);
        QProcess process;
        startProgram(process, QStringLiteral("serve"));
        QVERIFY(watcher->heardOn(base + "/pump1/state", [](const QJsonObject& s) {
            return s["connection"] == "answering";
        }));
        const qint64 peakBefore = peakKiB(process.processId());
        QVERIFY(peakBefore > 0);
        const QString cmd = base + "/pump1/cmd";
        QVERIFY(watcher->publish(cmd, R"({"id":"big","cmd":"stop","pad":")" +
                                          QByteArray(16 * 1024 * 1024, 'x') + R"("})"));
        QVERIFY(watcher->publish(cmd, R"({"id":"after","cmd":"stop"})"));
        QVERIFY(watcher->heardOn(base + "/pump1/reply",
                                 [](const QJsonObject& r) { return r["id"] == "after"; }));
        const qint64 peakAfter = peakKiB(process.processId());
        QVERIFY2(peakAfter - peakBefore < 8 * 1024,
                 qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(peakBefore).arg(peakAfter)));
        QCOMPARE(watcher->messages(base + "/pump1/reply").size(), 1);
        ::kill(pid_t(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(20000));
    }

    // At the service's end each command still waiting is answered, once: "the station is
    // shutting down".
    void serveEndAnswersEach() {
        pump = std::make_unique<SimPort>(1);
        QProcess process;
        startProgram(process, QStringLiteral("serve"));
        QVERIFY(watcher->heardOn(base + "/pump1/state", [](const QJsonObject& s) {
            return s["connection"] == "answering";
        }));
        sim::Faults late;
        late.lateMs = 300;
        pump->pump.setFaults(late);
        const QString replies = base + "/pump1/reply";
        const int count = 20;
        for (int i = 0; i < count; ++i)
            QVERIFY(watcher->publish(base + "/pump1/cmd",
                                     R"({"id":)" + QByteArray::number(i) + R"(,"cmd":"drain"})"));
        // The commands over the pump's 16 are refused at once: all have come.
        QVERIFY(waitUntil([&] { return watcher->messages(replies).size() >= count - 16; }));
        ::kill(pid_t(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(20000));
        QVERIFY(watcher->heardPayload(base + "/online", "false"));
        QHash<int, int> told;
        int ending = 0;
        for (const QJsonObject& reply : watcher->objects(replies)) {
            ++told[reply["id"].toInt()];
            ending += reply["error"] == QLatin1String("the station is shutting down");
        }
        QCOMPARE(told.size(), count);
        QVERIFY(std::all_of(told.begin(), told.end(), [](int n) { return n == 1; }));
        QVERIFY(ending > 0);
    }

private:
    void startStation(const QStringList& more = {}) {
        pump = std::make_unique<SimPort>(1);
        writeSettingsFile(QStringList{"COM%20port=1", "type%20pump=4", "speed0=100"} + more);
        station = std::make_unique<PumpStation>(storedSettings());
        connect(&station->session(0), &PumpSession::errorOccurred, this,
                [this](const QString& text) { recorder.error(text); });
        QSignalSpy started(station.get(), &PumpStation::started);
        station->start();
        QVERIFY(waitUntil([&] { return started.count() == 1; }));
        QCOMPARE(started.first().at(1).value<PumpStation::StartOutcome>(),
                 PumpStation::StartOutcome::Answered);
        station->session(0).startUpTick();
    }

    // The front end on a broker that takes the connection and acknowledges nothing, every
    // change published at once; returns once the first state has come to it.
    void startNetOn(MuteBroker& mute) {
        QVERIFY(mute.port > 0);
        MqttConfig config = localConfig();
        config.url = QStringLiteral("mqtt://127.0.0.1:%1").arg(mute.port);
        config.port = mute.port;
        net = std::make_unique<MqttFrontEnd>(*station, config, nullptr);
        net->setMinimumGapMs(0);
        QString error;
        QVERIFY2(net->start(error), qPrintable(error));
        QVERIFY(waitUntil(
            [&] { return !mute.lastPayload(base + QStringLiteral("/pump1/state")).isEmpty(); }));
    }

    MqttConfig localConfig(const QString& scriptsDir = QString()) const {
        MqttConfig config = stationConfig(broker, base);
        config.scriptsDir = scriptsDir;
        return config;
    }

    void startNet(const QString& scriptsDir = QString()) {
        remote = std::make_unique<RemoteCommands>(*station, RemoteCommands::Options{scriptsDir});
        net = std::make_unique<MqttFrontEnd>(*station, localConfig(scriptsDir), remote.get());
        net->setMinimumGapMs(20);
        QString error;
        QVERIFY2(net->start(error), qPrintable(error));
    }

    // The program (the window program or dosix-run --serve) for the pump on COM<port>, against
    // the case's broker, commands accepted.
    void startProgram(QProcess& process, const QString& program, int port = 1) {
        const QString password = passwordFile(stationPassword);
        QStringList settings{QStringLiteral("COM%20port=%1").arg(port), "type%20pump=4",
                             "speed0=100"};
        QStringList arguments;
        if (program == QLatin1String("window")) {
            settings << QStringLiteral("mqtt%20url=mqtt://127.0.0.1:%1").arg(broker.port)
                     << "mqtt%20topic=" + base << "mqtt%20user=" + QString::fromUtf8(stationUser)
                     << "mqtt%20password%20file=" + password << "mqtt%20commands=1";
        } else {
            arguments << "--serve"
                      << "--mqtt" << QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port)
                      << "--mqtt-topic" << base << "--mqtt-user" << QString::fromUtf8(stationUser)
                      << "--mqtt-password-file" << password << "--accept-commands";
        }
        writeSettingsFile(settings);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program == QLatin1String("window") ? QStringLiteral(DOSIX_PROGRAM)
                                                         : QStringLiteral(DOSIX_RUN),
                      arguments);
        QVERIFY(process.waitForStarted());
    }

    QString passwordFile(const QByteArray& password) {
        const QString file = scripts.filePath(QStringLiteral("password-%1").arg(caseCount));
        if (!writeFile(file, password + "\n") ||
            !QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner))
            return QString();
        return file;
    }

    QString script(const QStringList& lines) {
        const QString path = scripts.filePath(QStringLiteral("script%1.ssc").arg(caseCount));
        writeScriptFile(path, lines);
        return path;
    }

    Broker broker;
    std::unique_ptr<Watcher> watcher;
    QTemporaryDir scripts;
    QString base;
    int caseCount = 0;
    DialogRecorder recorder;
    std::unique_ptr<SimPort> pump;
    std::unique_ptr<PumpStation> station;
    std::unique_ptr<RemoteCommands> remote;
    std::unique_ptr<MqttFrontEnd> net;
};

DOSIX_CORE_TEST_MAIN(NetTest)
#include "tst_net.moc"
