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
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <unistd.h>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};
const QStringList fastPumpFrames{"75 18 00 E8 03", "75 19 00 00", "75 12 00 00 90 01"};
const QStringList drainAt200Frames{"75 18 00 90 01", "75 19 00 00", "75 12 00 01 00 00"};

QJsonObject object(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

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
        QTest::addColumn<QString>("refusal"); // empty: accepted

        QTest::newRow("local broker, commands") << "mqtt://127.0.0.1:1883"
                                                << "" << true << ""
                                                << "";
        QTest::newRow("localhost") << "mqtt://localhost"
                                   << "" << true << "lab/a"
                                   << "";
        QTest::newRow("remote, TLS and user") << "mqtts://broker.lab:8883"
                                              << "st1" << true << ""
                                              << "";
        QTest::newRow("remote, state only") << "mqtt://broker.lab"
                                            << "" << false << ""
                                            << "";
        QTest::newRow("remote commands without TLS") << "mqtt://broker.lab"
                                                     << "st1" << true << ""
                                                     << "only from a broker on this machine";
        QTest::newRow("remote commands without user") << "mqtts://broker.lab"
                                                      << "" << true << ""
                                                      << "only from a broker on this machine";
        QTest::newRow("password in the URL") << "mqtt://st1:secret@127.0.0.1"
                                             << "" << false << ""
                                             << "must not carry a user";
        QTest::newRow("other scheme") << "http://127.0.0.1"
                                      << "" << false << ""
                                      << "not of the form";
        QTest::newRow("no host") << "mqtt://"
                                 << "" << false << ""
                                 << "not of the form";
        QTest::newRow("wildcard topic") << "mqtt://127.0.0.1"
                                        << "" << false << "lab/#"
                                        << "must not be empty or hold + or #";
    }
    void settingsChecks() {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(bool, commands);
        QFETCH(QString, topic);
        QFETCH(QString, refusal);
        MqttSettings settings;
        settings.url = url;
        settings.user = user;
        settings.commands = commands;
        settings.topic = topic;
        QString error;
        const std::optional<MqttConfig> config = checkMqttSettings(settings, error);
        QCOMPARE(bool(config), refusal.isEmpty());
        QVERIFY2(error.contains(refusal), qPrintable(error));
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
    }
    void commands() {
        QFETCH(QString, pumpTopic);
        QFETCH(QByteArray, payload);
        QFETCH(QString, error);
        QFETCH(QStringList, frames);
        startStation();
        writeScriptFile(scripts.filePath(QStringLiteral("good.ssc")),
                        {"1   Drain   0,1   100   0"});
        startNet(scripts.filePath(QStringLiteral("remote-scripts")));
        QVERIFY(watcher->heardPayload(base + "/online", "true"));
        pump->pump.clearFrames();
        const QString replies = base + '/' + pumpTopic + "/reply";
        QVERIFY(watcher->publish(base + '/' + pumpTopic + "/cmd", payload));
        QVERIFY(waitUntil([&] { return !watcher->messages(replies).isEmpty(); }));
        const QJsonObject reply = watcher->objects(replies).first();
        QCOMPARE(reply["ok"].toBool(), error.isEmpty());
        QVERIFY2(reply["error"].toString().contains(error), qPrintable(reply["error"].toString()));
        const QJsonValue sentId = object(payload)["id"];
        QCOMPARE(reply["id"], sentId.isUndefined() ? QJsonValue() : sentId);
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        QCOMPARE(motionFrames(pump->pump), frames);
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
    // program; a kill leaves "online" false by the broker's last will, a SIGTERM stops the pump
    // and says "online" false itself.
    void programs_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("signal");
        QTest::newRow("serve, SIGTERM") << "serve" << SIGTERM;
        QTest::newRow("serve, SIGKILL") << "serve" << SIGKILL;
        QTest::newRow("window, SIGTERM") << "window" << SIGTERM;
        QTest::newRow("window, SIGKILL") << "window" << SIGKILL;
    }
    void programs() {
        QFETCH(QString, program);
        QFETCH(int, signal);
        pump = std::make_unique<SimPort>(1);
        const QString password = passwordFile(stationPassword);
        QStringList settings{"COM%20port=1", "type%20pump=4", "speed0=100"};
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
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program == QLatin1String("window") ? QStringLiteral(DOSIX_PROGRAM)
                                                         : QStringLiteral(DOSIX_RUN),
                      arguments);
        QVERIFY(process.waitForStarted());
        QVERIFY(watcher->heardPayload(base + "/online", "true"));
        QVERIFY(watcher->heardOn(base + "/pump1/state", [](const QJsonObject& s) {
            return s["connection"] == "answering";
        }));
        pump->pump.clearFrames();
        QVERIFY(watcher->publish(base + "/pump1/cmd", R"({"id":"d","cmd":"drain","speed":200})"));
        QVERIFY(watcher->heardOn(base + "/pump1/reply", [](const QJsonObject& r) {
            return r["id"] == "d" && r["ok"] == true;
        }));
        QCOMPARE(motionFrames(pump->pump), drainAt200Frames);
        pump->pump.clearFrames();
        ::kill(pid_t(process.processId()), signal);
        QVERIFY(process.waitForFinished(20000));
        QVERIFY(watcher->heardPayload(base + "/online", "false"));
        // Killed, the program's guardian stops the pump (and holds its port until then).
        QVERIFY(waitUntil([&] { return motionFrames(pump->pump) == stopFrames; }, 15000));
        if (signal == SIGTERM) {
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            // The last state before the goodbye: stopped.
            QVERIFY(watcher->heardOn(base + "/pump1/state", [](const QJsonObject& s) {
                return s["motion"] == "stop" && s["status"] == "Stop";
            }));
        }
    }

private:
    void startStation() {
        pump = std::make_unique<SimPort>(1);
        writeSettingsFile({"COM%20port=1", "type%20pump=4", "speed0=100"});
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
