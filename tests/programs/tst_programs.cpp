// The programs as processes: dosix-run against the simulated pump (its frames, exit statuses,
// messages and record), dosix-plot, and the ending signals given to the window program and to
// the simulator.
#include "app/Settings.h"
#include "device/PortList.h"
#include "device/PortLock.h"
#include "pump/RunRecord.h"
#include "scripts/ScriptFormat.h"
#include "support/MqttSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSerialPort>
#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};
const QStringList pumpFrames{"75 18 00 64 00", "75 19 00 00", "75 12 00 00 2C 01"};

struct ProgramEnd {
    int code = -1;
    QString out;
    QString err;
};

// The children read their numbers with a decimal point.
QProcessEnvironment childEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

ProgramEnd finish(QProcess& process, int timeoutMs = 20000) {
    ProgramEnd outcome;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return outcome;
    }
    outcome.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

void start(QProcess& process, const QString& program, const QStringList& arguments) {
    process.setProcessEnvironment(childEnvironment());
    process.start(program, arguments);
}

ProgramEnd runTool(const QStringList& arguments) {
    QProcess process;
    start(process, QStringLiteral(DOSIX_RUN), arguments);
    return finish(process);
}

ProgramEnd runPlot(const QStringList& arguments) {
    QProcess process;
    start(process, QStringLiteral(DOSIX_PLOT), arguments);
    return finish(process);
}

// What happens to a running dosix-run during its Drain step, in the table of runOutcomes.
enum class During { Nothing, LineLost, Signal };

// The record's path from dosix-run's "record: <path>" line.
QString recordPath(const QString& err) {
    static const QRegularExpression line(QStringLiteral("^record: (.+)$"),
                                         QRegularExpression::MultilineOption);
    return line.match(err).captured(1);
}

} // namespace

Q_DECLARE_METATYPE(During)

class ProgramsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(scripts.isValid()); }

    void init() {
        clearConfig();
        sim = std::make_unique<SimPort>(3);
        writeSettingsFile({"COM%20port=3", "type%20pump=4"});
    }

    void cleanup() {
        sim.reset();
        recorder.verifyNothingLeft();
    }

    // A three-step script runs to its end: the presence test, every step's frames, the stop at
    // the end, exit 0, and a record of three steps.
    void runsAScript() {
        const ProgramEnd run =
            runTool({script({"1   Pump   0.005   50   0", "2   Pause   0.005   0   0",
                             "3   Stop   0.005   0   0"})});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        QCOMPARE(frames(), stopFrames + pumpFrames + stopFrames + stopFrames + stopFrames);
        for (const char* line :
             {"step 1 of 3: Pump 0.005 min at 50 ul/min", "step 2 of 3: Pause 0.005 min",
              "step 3 of 3: Stop 0.005 min", "cue: pause", "cue: stop"})
            QVERIFY2(run.err.contains(QLatin1String(line)), qPrintable(run.err));
        const QString path = recordPath(run.err);
        const QRegularExpression named(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(qEnvironmentVariable("XDG_DATA_HOME") +
                                       QStringLiteral("/Vantisk/Morrel-Dosix/runs/script")) +
            QStringLiteral("\\d+_\\d{8}-\\d{6}\\.csv")));
        QVERIFY2(named.match(path).hasMatch(), qPrintable(run.err));
        const QList<QStringList> rows = readCsv(path);
        QCOMPARE(rows.size(), 5);
        QCOMPARE(rows[0].join(','), QStringLiteral("started at,line,action,time (min),speed "
                                                   "(ul/min),volume commanded (ul),volume "
                                                   "counted (ul),ended by,calibration"));
        // What describes the run stands beside it.
        const QJsonObject description = readJson(RunRecord::descriptionPath(path));
        QCOMPARE(description["pump"].toInt(), 1);
        QCOMPARE(description["end"].toString(), QStringLiteral("end of script"));
        QCOMPARE(rows[1].mid(1, 3), (QStringList{"1", "Pump", "0.005"}));
        QCOMPARE(rows[3].mid(1, 2), (QStringList{"3", "Stop"}));
        QCOMPARE(rows[4][7], QStringLiteral("end of script"));
        QVERIFY(!sim->pump.state().on);
        expectNoLockFile();
    }

    // What dosix-run prints of a run, each message once, and how the run ends: its exit
    // status, its closing line and the record's reason. In the expected lines SCRIPT stands
    // for the script's path, RECORD for the record's, TIME for how long the run took and
    // VOLUME for what the record's rows counted.
    void runOutcomes_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<During>("during");
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("printed");
        QTest::addColumn<QString>("endedBy");
        QTest::addColumn<int>("rows"); // the record's, with its header and its end
        const QString closing = QStringLiteral("run ended (%1): %2 of %3 steps done in TIME; "
                                               "VOLUME; record RECORD");
        QTest::newRow("to its end, a Pause's cue repeated")
            << QStringList{"1   Pump   0.005   50   0", "2   Fast_Drain   0.005   0   0",
                           "3   Pause   0.04   0   0", "4   Fast_Pump   0.005   0   0"}
            << QStringList() << During::Nothing << 0 << 0
            << QStringList{"record: RECORD",
                           "step 1 of 4: Pump 0.005 min at 50 ul/min",
                           "step 2 of 4: Fast_Drain 0.005 min at 500 ul/min",
                           "step 3 of 4: Pause 0.04 min",
                           "cue: pause",
                           "step 4 of 4: Fast_Pump 0.005 min at 500 ul/min",
                           closing.arg("end of script").arg(4).arg(4)}
            << "end of script" << 6;
        QTest::newRow("a time that is not a number")
            << QStringList{"1   Drain   0.005   100   0", "2   Drain   2x5   100   0"}
            << QStringList() << During::Nothing << 0 << 6
            << QStringList{"record: RECORD", "step 1 of 2: Drain 0.005 min at 100 ul/min",
                           "SCRIPT:2: '2x5 ' is not a valid floating point value",
                           closing.arg("error").arg(1).arg(2)}
            << "error: '2x5 ' is not a valid floating point value" << 4;
        QTest::newRow("an unknown action, quiet")
            << QStringList{"1   Stop   0.005   0   0", "2   Flush   0.005   0   0"}
            << QStringList{"--quiet"} << During::Nothing << 0 << 6
            << QStringList{"SCRIPT:2: Script error. Command -1 for pump # 1 not found"}
            << "error: Script error. Command -1 for pump # 1 not found" << 4;
        QTest::newRow("a line numbered wrong")
            << QStringList{"7   Stop   0.005   0   0"} << QStringList() << During::Nothing << 0 << 0
            << QStringList{"record: RECORD", "SCRIPT:1: Script error in line # 1",
                           "step 1 of 1: Stop 0.005 min", "cue: stop",
                           closing.arg("end of script").arg(1).arg(1)}
            << "end of script" << 3;
        QTest::newRow("the port lost")
            << QStringList{"1   Drain   0.5   100   0", "2   Stop   0.005   0   0"} << QStringList()
            << During::LineLost << 0 << 7
            << QStringList{"record: RECORD", "step 1 of 2: Drain 0.5 min at 100 ul/min",
                           "SCRIPT:1: Serial port COM3 lost: the device was disconnected",
                           closing.arg("port lost").arg(0).arg(2)}
            << "port lost: Serial port COM3 lost: the device was disconnected" << 3;
        // SIGTERM, Ctrl-C or a hang-up: the stop and the switch-off go out, and the exit status
        // tells the signal.
        for (const auto& [name, signal] :
             {std::pair{"SIGTERM", SIGTERM}, std::pair{"Ctrl-C", SIGINT},
              std::pair{"SIGHUP", SIGHUP}})
            QTest::newRow(name) << QStringList{"1   Drain   0.5   100   0",
                                               "2   Stop   0.005   0   0"}
                                << QStringList() << During::Signal << signal << 128 + signal
                                << QStringList{"record: RECORD",
                                               "step 1 of 2: Drain 0.5 min at 100 ul/min",
                                               QStringLiteral("dosix-run: %1: stopping the pump")
                                                   .arg(QString::fromLocal8Bit(strsignal(signal))),
                                               closing.arg("interrupted").arg(0).arg(2)}
                                << "interrupted" << 3;
    }

    void runOutcomes() {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, options);
        QFETCH(During, during);
        QFETCH(QStringList, printed);
        const QString path = script(lines);
        const QDir records(RunRecord::folder());
        const QStringList before = records.entryList(QDir::Files);

        QProcess process;
        start(process, QStringLiteral(DOSIX_RUN), options + QStringList{path});
        if (during != During::Nothing) {
            QVERIFY(waitForFrame(QStringLiteral("75 12 00 01 30 75"))); // the Drain
            QVERIFY(sim->pump.state().moving);
            sim->pump.clearFrames();
            if (during == During::LineLost) {
                sim->pump.disconnectLine();
            } else {
                QFETCH(int, signal);
                QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
            }
        }
        const ProgramEnd run = finish(process);
        QTEST(run.code, "code");
        if (during == During::Signal)
            QCOMPARE(frames(), stopFrames); // nothing but the stop after the signal

        // The one record of this run: every step's row and the end's give the same reason.
        QStringList added = records.entryList({QStringLiteral("*.csv")}, QDir::Files);
        for (const QString& name : before)
            added.removeOne(name);
        QCOMPARE(added.size(), 1);
        const QString record = records.filePath(added.first());
        const QList<QStringList> rows = readCsv(record);
        QTEST(int(rows.size()), "rows");
        QTEST(rows.last()[7], "endedBy");
        QFETCH(QString, endedBy);
        if (endedBy != QLatin1String("end of script"))
            QCOMPARE(rows[rows.size() - 2][7], endedBy);

        // The closing line counts what the record's rows counted.
        qint64 pumped = 0;
        qint64 drained = 0;
        bool counted = false;
        for (const QStringList& row : rows.mid(1, rows.size() - 2)) {
            if (row[6].isEmpty())
                continue;
            counted = true;
            (row[2].contains(QLatin1String("Drain")) ? drained : pumped) += row[6].toLongLong();
        }
        const QString volume =
            counted ? QStringLiteral("counted %1 ul pumped, %2 ul drained").arg(pumped).arg(drained)
                    : QStringLiteral("no volume counted");
        static const QRegularExpression took(QStringLiteral("in \\d\\d:\\d\\d;"));
        QStringList shown = run.err.split('\n', Qt::SkipEmptyParts);
        for (QString& line : shown)
            line.replace(path, QStringLiteral("SCRIPT"))
                .replace(record, QStringLiteral("RECORD"))
                .replace(took, QStringLiteral("in TIME;"))
                .replace(volume, QStringLiteral("VOLUME"));
        QCOMPARE(shown, printed);
        if (during != During::LineLost) {
            QCOMPARE(frames().mid(frames().size() - 2), stopFrames);
            QVERIFY(!sim->pump.state().moving);
            QVERIFY(!sim->pump.state().on);
        }
        expectNoLockFile();
    }

    // --dose gives the volume to the count without a script: moves whose lengths add up to the
    // volume's counts (700 ul of type 4: 73,920 counts, 65,535 and 8,385), then the stop and
    // the switch-off, exit 0 and what was given. The simulated counter runs fast.
    void doseGiven() {
        sim::Faults fast;
        fast.counterScale = 20;
        sim->pump.setFaults(fast);
        const ProgramEnd run =
            runTool({QStringLiteral("--dose"), QStringLiteral("700"), QStringLiteral("--speed"),
                     QStringLiteral("500"), QStringLiteral("--direction"), QStringLiteral("pump")});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        QCOMPARE(frames().filter(QRegularExpression(QStringLiteral("^75 12 "))),
                 (QStringList{"75 12 00 00 FF FF", "75 12 00 00 C1 20"}));
        QCOMPARE(frames().mid(frames().size() - 2), stopFrames);
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.first(), QStringLiteral("dose: 700 ul pumped at 500 ul/min"));
        QVERIFY2(QRegularExpression(QStringLiteral("^dose given: 700\\.0 of 700 ul given in "
                                                   "\\d\\d:\\d\\d$"))
                     .match(lines.last())
                     .hasMatch(),
                 qPrintable(run.err));
        QVERIFY(!sim->pump.state().on);
        expectNoLockFile();
    }

    // What ends a dose before it is given: a signal (the stop, the count read after it, the
    // signal's status) or a limit (its alarm told once, the stop, status 8); each tells what
    // was given.
    void doseEnded_data() {
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<int>("signal"); // 0: none
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("alarm"); // the alarm's line, up to its end; empty: none
        QTest::newRow("SIGTERM") << QStringList() << SIGTERM << 143 << "interrupted"
                                 << "";
        QTest::newRow("SIGINT") << QStringList() << SIGINT << 130 << "interrupted"
                                << "";
        QTest::newRow("a limit") << QStringList{"limit%20run0=0.01"} << 0 << 8 << "limit: "
                                 << "alarm (limit): Limit: ";
    }
    void doseEnded() {
        QFETCH(QStringList, settings);
        QFETCH(int, signal);
        QFETCH(QString, how);
        QFETCH(QString, alarm);
        writeSettingsFile(QStringList{"COM%20port=3", "type%20pump=4"} + settings);
        QProcess process;
        start(process, QStringLiteral(DOSIX_RUN),
              {QStringLiteral("--dose"), QStringLiteral("100"), QStringLiteral("--speed"),
               QStringLiteral("300")});
        QVERIFY(waitForFrame(QStringLiteral("75 12 00 01 40 29"))); // 10,560 counts
        if (signal) {
            // Under way: some of it given.
            QTest::qWait(500);
            sim->pump.clearFrames();
            QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
        }
        const ProgramEnd run = finish(process);
        QTEST(run.code, "code");
        if (signal)
            QCOMPARE(frames(), stopFrames); // nothing but the stop after the signal
        QVERIFY(!sim->pump.state().on);
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        static const QRegularExpression ended(QStringLiteral(
            "^dose ended \\((.+)\\): ([0-9]+\\.[0-9]) of 100 ul given in \\d\\d:\\d\\d$"));
        const QRegularExpressionMatch match = ended.match(lines.last());
        QVERIFY2(match.hasMatch() && match.captured(1).startsWith(how), qPrintable(run.err));
        const double given = match.captured(2).toDouble();
        QVERIFY2(given > 0 && given < 100, qPrintable(run.err));
        QCOMPARE(lines.filter(QStringLiteral("alarm (")).size(), alarm.isEmpty() ? 0 : 1);
        if (!alarm.isEmpty())
            QVERIFY2(lines.filter(QStringLiteral("alarm (")).first().startsWith(alarm),
                     qPrintable(run.err));
        expectNoLockFile();
    }

    // --help lists every exit status.
    void helpListsTheExitStatuses() {
        const ProgramEnd run = runTool({QStringLiteral("--help")});
        QCOMPARE(run.code, 0);
        const QString statuses = run.out.section(QStringLiteral("Exit statuses:\n"), 1);
        QStringList codes;
        for (const QString& line : statuses.split('\n', Qt::SkipEmptyParts))
            codes.append(line.simplified().section(' ', 0, 0));
        QCOMPARE(codes, (QStringList{"0", "1", "2", "3", "4", "5", "6", "7", "8", "128+N"}));
    }

    // --quiet prints nothing of a run that goes well.
    void quietRun() {
        const ProgramEnd run =
            runTool({QStringLiteral("--quiet"), script({"1   Stop   0.005   0   0"})});
        QCOMPARE(run.code, 0);
        QCOMPARE(run.err, QString());
    }

    // --check reads the script, sends nothing, and tells whether it can run.
    void check_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("problems");
        QTest::addColumn<QString>("summary");
        QTest::newRow("runnable") << QStringList{"1   Pump   1.0   50   0",
                                                 "2   Drain   2.5   100   0",
                                                 "3   Pause   0.5   0   0"}
                                  << 0 << QStringList()
                                  << "3 steps · 4 min · pumped 50 ul · drained 250 ul";
        QTest::newRow("bad lines")
            << QStringList{"1   Flush   1.0   50   0", "2   Drain   abc   100   0",
                           "3   Drain   -0.5   100   0", "5   Stop   0.5   0   0"}
            << 1
            << QStringList{":1: unknown action \"Flush\"",
                           ":2: 'abc ' is not a valid floating point value",
                           ":3: the time -0.5 min is below zero",
                           ":4: warning: numbered 5; the run shows \"Script error in line # 4\" "
                           "and goes on"}
            << "0 steps · 0 min · pumped 0 ul · drained 0 ul · 4 lines will not run (the run "
               "halts at line 1)";
        // A run stops at the first line that cannot run: the good lines after it do not run.
        QTest::newRow("a bad line after good ones")
            << QStringList{"1   Pump   1.0   50   0", "2   Drain   2x5   100   0",
                           "3   Stop   0.5   0   0"}
            << 1 << QStringList{":2: '2x5 ' is not a valid floating point value"}
            << "1 step · 1 min · pumped 50 ul · drained 0 ul · 2 lines will not run (the run "
               "halts at line 2)";
    }

    void check() {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, problems);
        const QString path = script(lines);
        const ProgramEnd run = runTool({QStringLiteral("--check"), path});
        QTEST(run.code, "code");
        QStringList expected;
        for (const QString& problem : problems)
            expected.append(path + problem);
        QCOMPARE(run.err.split('\n', Qt::SkipEmptyParts), expected);
        QTEST(run.out.trimmed(), "summary");
        QCOMPARE(frames(), QStringList());
    }

    // --pump 2 runs on the second pump's port, not the first's (COM9 is no port).
    void secondPumpsSettings() {
        writeSettingsFile(
            {"num%20pump=2", "COM%20port=9", "COM%20port1=3", "type%20pump=4", "speed1=300"});
        QProcess process;
        start(process, QStringLiteral(DOSIX_RUN),
              {QStringLiteral("--pump"), QStringLiteral("2"), QStringLiteral("--quiet"),
               script({"1   Stop   0.005   0   0"})});
        const ProgramEnd run = finish(process);
        QCOMPARE(run.code, 0);
        QCOMPARE(frames(), stopFrames + stopFrames + stopFrames); // presence, step, end
    }

    // No run without a pump: a port that does not exist, none at all, a pump that is silent.
    void noPump_data() {
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("port that does not exist")
            << QStringList{"COM%20port=3"} << QStringList{"--port", "COM9"} << 3
            << QStringLiteral("dosix-run: COM9: Unable to open com port (Error: %1)").arg(ENOENT);
        QTest::newRow("no port stored, none given")
            << QStringList() << QStringList() << 3
            << "dosix-run: no port given and none stored; give one with --port COM<n> "
               "(dosix-run --search finds the pump's port)";
        QTest::newRow("silent pump") << QStringList{"COM%20port=3"} << QStringList() << 4
                                     << "dosix-run: Device not found: the pump on COM3 does not "
                                        "answer.";
    }

    void noPump() {
        QFETCH(QStringList, settings);
        QFETCH(QStringList, options);
        writeSettingsFile(settings);
        if (QTest::currentDataTag() == QLatin1String("silent pump")) {
            sim::Faults silent;
            silent.silent = true;
            sim->pump.setFaults(silent);
        }
        const QString settingsBefore = settingsText();
        const ProgramEnd run = runTool(options + QStringList{script({"1   Stop   0.005   0   0"})});
        QTEST(run.code, "code");
        QTEST(run.err.trimmed(), "message");
        QCOMPARE(settingsText(), settingsBefore); // never written
        if (QTest::currentDataTag() != QLatin1String("silent pump"))
            QCOMPARE(frames(), QStringList());
    }

    // A wrong command line is told with a hint, exit 2, before the pump is touched.
    void wrongCommandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown option")
            << QStringList{"--fast", "SCRIPT"} << "Unknown option 'fast'.";
        QTest::newRow("no script") << QStringList() << "no script given";
        QTest::newRow("two scripts") << QStringList{"SCRIPT", "SCRIPT"} << "one script at a time";
        QTest::newRow("--pump 9") << QStringList{"--pump", "9", "SCRIPT"}
                                  << "--pump needs a pump from 1 to 8";
        QTest::newRow("--port COM0")
            << QStringList{"--port", "COM0", "SCRIPT"} << "--port needs a port such as COM3";
        QTest::newRow("--type x") << QStringList{"--type", "x", "SCRIPT"}
                                  << "--type needs a pump type such as 4";
        QTest::newRow("--port without its value")
            << QStringList{"SCRIPT", "--port"} << "Missing value after '--port'.";
        // An option that cannot apply is named, not dropped.
        QTest::newRow("--check --port") << QStringList{"--check", "--port", "COM3", "SCRIPT"}
                                        << "--port does not apply to --check";
        QTest::newRow("--check --pump") << QStringList{"--check", "--pump", "2", "SCRIPT"}
                                        << "--pump does not apply to --check";
        QTest::newRow("--search --type")
            << QStringList{"--search", "--type", "3"} << "--type does not apply to --search";
        QTest::newRow("--search with a script")
            << QStringList{"--search", "SCRIPT"} << "--search takes no script";
        QTest::newRow("--list-ports --mqtt")
            << QStringList{"--list-ports", "--mqtt", "mqtt://127.0.0.1"}
            << "--mqtt does not apply to --list-ports";
        QTest::newRow("--check --search") << QStringList{"--check", "--search", "SCRIPT"}
                                          << "--check and --search do not go together";
        QTest::newRow("--serve --pump without --port")
            << QStringList{"--serve", "--pump", "1", "--mqtt", "mqtt://127.0.0.1"}
            << "--pump with --serve needs --port: every pump of the settings is served, and "
               "--pump names the one --port is for";
        QTest::newRow("--serve --pump beyond the settings' pumps")
            << QStringList{"--serve", "--pump", "2", "--port", "COM3", "--mqtt", "mqtt://127.0.0.1"}
            << "--pump 2: the settings have 1 pump (\"num pump\")";
        QTest::newRow("--mqtt-password-file without --mqtt-user")
            << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-password-file", "PASSWORD",
                           "SCRIPT"}
            << "--mqtt-password-file needs --mqtt-user: a password is of a user";
        QTest::newRow("--mqtt-ca with mqtt://")
            << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "PASSWORD", "SCRIPT"}
            << "--mqtt-ca applies to a TLS broker (mqtts://) only";
        QTest::newRow("--dose with a script")
            << QStringList{"--dose", "5", "SCRIPT"} << "--dose runs no script";
        QTest::newRow("--dose of no number")
            << QStringList{"--dose", "much"} << "--dose needs a volume in ul, such as 250";
        QTest::newRow("--dose of less than a count")
            << QStringList{"--dose", "0.001"}
            << "--dose: the volume must be from 0.00947 to 10000000 ul";
        QTest::newRow("--dose too fast") << QStringList{"--dose", "5", "--speed", "501"}
                                         << "--dose: the speed must be a whole number of ul/min "
                                            "from 1 to 500";
        QTest::newRow("--dose --speed not whole") << QStringList{"--dose", "5", "--speed", "2.5"}
                                                  << "--speed needs a whole number of ul/min";
        QTest::newRow("--dose in no direction")
            << QStringList{"--dose", "5", "--direction", "up"} << "--direction needs drain or pump";
        QTest::newRow("--speed without --dose")
            << QStringList{"--speed", "100", "SCRIPT"} << "--speed needs --dose";
        QTest::newRow("--check --direction")
            << QStringList{"--check", "--direction", "pump", "SCRIPT"}
            << "--direction does not apply to --check";
        QTest::newRow("--serve --dose")
            << QStringList{"--serve", "--dose", "5"} << "--serve and --dose do not go together";
        QTest::newRow("--scripts without --accept-commands")
            << QStringList{"--mqtt", "mqtt://127.0.0.1", "--scripts", "/tmp", "SCRIPT"}
            << "--scripts needs --accept-commands or --http: it is where a network \"run\" finds "
               "its script";
    }

    void wrongCommandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const QString path = script({"1   Stop   0.005   0   0"});
        arguments.replaceInStrings(QStringLiteral("SCRIPT"), path);
        arguments.replaceInStrings(QStringLiteral("PASSWORD"), passwordFile("x"));
        const ProgramEnd run = runTool(arguments);
        QCOMPARE(run.code, 2);
        QCOMPARE(run.err, QStringLiteral("dosix-run: %1\nTry 'dosix-run --help'.\n").arg(message));
        QCOMPARE(frames(), QStringList());
    }

    // --type sends the speed as that type wants it, whatever type the settings hold: 50 ul/min
    // goes out doubled (100 = 64 00) for type 4 only.
    void pumpTypeGiven_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("speedFrame");
        QTest::newRow("3") << "3"
                           << "75 18 00 32 00";
        QTest::newRow("4") << "4"
                           << "75 18 00 64 00";
        // As the setting takes it: the low 8 bits.
        QTest::newRow("260 is 4") << "260"
                                  << "75 18 00 64 00";
    }

    void pumpTypeGiven() {
        QFETCH(QString, type);
        writeSettingsFile({"COM%20port=3", "type%20pump=3"});
        const ProgramEnd run = runTool({QStringLiteral("--type"), type, QStringLiteral("--quiet"),
                                        script({"1   Pump   0.005   50   0"})});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        QFETCH(QString, speedFrame);
        const QStringList pump{speedFrame, "75 19 00 00", "75 12 00 00 2C 01"};
        QCOMPARE(frames(), stopFrames + pump + stopFrames);
    }

    // --port onto the port a running dosix-run holds: exit 3, the port's error and who holds
    // it; the running one goes on undisturbed.
    void portInUse() {
        QProcess first;
        start(first, QStringLiteral(DOSIX_RUN),
              {script({"1   Drain   0.5   100   0", "2   Stop   0.005   0   0"})});
        // Ended in order however the test ends: a killed one's guardian would stop the next
        // test's pump.
        const auto ending = qScopeGuard([&] {
            first.terminate();
            first.waitForFinished();
        });
        QVERIFY(waitForFrame(QStringLiteral("75 12 00 01 30 75")));
        sim->pump.clearFrames();
        writeSettingsFile({"COM%20port=5", "type%20pump=4"});
        const ProgramEnd second = runTool(
            {QStringLiteral("--port"), QStringLiteral("COM3"), script({"1   Stop   0   0   0"})});
        QCOMPARE(second.code, 3);
        QSerialPort probe;
        probe.setPortName(portDevice(sim->name()));
        QCOMPARE(second.err,
                 QStringLiteral("dosix-run: COM3: Unable to open com port (Error: %1) COM3 is in "
                                "use by process %2 (dosix-run): lock file %3\n")
                     .arg(EBUSY)
                     .arg(first.processId())
                     .arg(portLockFile(probe.portName())));
        QCOMPARE(frames(), QStringList());
        QVERIFY(sim->pump.state().moving);
        first.terminate();
        QCOMPARE(finish(first).code, 143);
        QVERIFY(!sim->pump.state().moving);
        expectNoLockFile();
    }

    // A script that cannot be read is told before the pump is touched.
    void unreadableScript() {
        const ProgramEnd run = runTool({scripts.filePath(QStringLiteral("missing.ssc"))});
        QCOMPARE(run.code, 5);
        QVERIFY2(run.err.startsWith(QLatin1String("dosix-run: Cannot open file")),
                 qPrintable(run.err));
        QCOMPARE(frames(), QStringList());
    }

    // --search finds the pump as the port window's Auto does.
    void search() {
        const ProgramEnd run = runTool({QStringLiteral("--search")});
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out.trimmed(), QStringLiteral("COM3"));
        QCOMPARE(frames(), stopFrames);
    }

    // --search with no port that opens ends at once with "Device not found", as with no pump.
    void searchWithNoPortThatOpens() {
        sim.reset();
        QDir().mkpath(portFolder());
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/dosix-device"),
                            portFolder() + QStringLiteral("/COM3")));
        const ProgramEnd run = runTool({QStringLiteral("--search")});
        QCOMPARE(run.code, 3);
        QVERIFY2(run.err.contains(QLatin1String("Device not found")), qPrintable(run.err));
    }

    // dosix-run x.ssc 2>&1 | head -1: standard error closed by its reader after the first line.
    // The run goes on to its end and dosix-run stops the pump itself: the record ends as the
    // script did, not as the guardian ends the record of a program that died.
    void closedPipe() {
        // Standard error is a pipe of the test's own: QProcess would go on reading its own.
        int pipeEnds[2];
        QCOMPARE(::pipe2(pipeEnds, O_CLOEXEC), 0);
        const int readEnd = pipeEnds[0];
        const int writeEnd = pipeEnds[1];
        QProcess process;
        process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
        start(process, QStringLiteral(DOSIX_RUN),
              {script({"1   Drain   0.01   100   0", "2   Pause   0.005   0   0",
                       "3   Stop   0.005   0   0"})});
        ::close(writeEnd);
        QByteArray first;
        char c = 0;
        while (!first.endsWith('\n') && ::read(readEnd, &c, 1) == 1)
            first += c;
        ::close(readEnd); // head -1 has its line
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QList<QStringList> rows = readCsv(recordPath(QString::fromUtf8(first)));
        QCOMPARE(rows.size(), 5);
        QCOMPARE(rows.last()[7], QStringLiteral("end of script"));
        QCOMPARE(frames().mid(frames().size() - 2), stopFrames);
        QVERIFY(!sim->pump.state().on);
        expectNoLockFile();
    }

    // A record that cannot be created is told once, no "record:" line names it, and the run
    // goes on to its end without it.
    void recordNotCreated() {
        const QString folder = RunRecord::folder();
        QVERIFY(blockFolder(folder));
        const auto unblock = qScopeGuard([&] { QFile::remove(folder); });
        const ProgramEnd run = runTool({script({"1   Stop   0.005   0   0"})});
        QCOMPARE(run.code, 0);
        QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        static const QRegularExpression took(QStringLiteral("in \\d\\d:\\d\\d;"));
        static const QRegularExpression named(
            QStringLiteral("runs/script\\d+_\\d{8}-\\d{6}\\.csv"));
        lines.replaceInStrings(took, QStringLiteral("in TIME;"))
            .replaceInStrings(named, QStringLiteral("runs/RECORD.csv"));
        QCOMPARE(lines,
                 (QStringList{QStringLiteral("dosix-run: Cannot create file \"%1/RECORD.csv\". The "
                                             "folder cannot be created The run goes on without its "
                                             "record.")
                                  .arg(folder),
                              "step 1 of 1: Stop 0.005 min", "cue: stop",
                              "run ended (end of script): 1 of 1 steps done in TIME; no volume "
                              "counted; no record"}));
    }

    // A login the broker refuses is told once, in one wording, however often it is tried.
    void refusedLoginToldOnce() {
        Broker broker;
        QVERIFY(broker.start());
        QProcess process;
        start(process, QStringLiteral(DOSIX_RUN),
              {QStringLiteral("--serve"), QStringLiteral("--mqtt"),
               QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port),
               QStringLiteral("--mqtt-user"), QString::fromUtf8(stationUser),
               QStringLiteral("--mqtt-password-file"), passwordFile("wrong")});
        // The first try and the one a second later are both refused.
        QVERIFY(waitForFrame(QStringLiteral("75 19 00 01")));
        QTest::qWait(1800);
        process.terminate();
        const ProgramEnd run = finish(process);
        QCOMPARE(run.code, 0);
        const QStringList refusals =
            run.err.split('\n', Qt::SkipEmptyParts).filter(QStringLiteral("refused"));
        QCOMPARE(refusals,
                 QStringList{QStringLiteral("dosix-run: The broker mqtt://127.0.0.1:%1 refused the "
                                            "login (Not authorized): check "
                                            "the user name and the password file")
                                 .arg(broker.port)});
    }

    // --serve --port serves the pump on that port, not the settings' one (COM9 is no port).
    void servePortGiven() {
        writeSettingsFile({"COM%20port=9", "type%20pump=4"});
        QProcess process;
        // No broker listens there: the pumps are served while the network tries again.
        start(process, QStringLiteral(DOSIX_RUN),
              {QStringLiteral("--serve"), QStringLiteral("--port"), QStringLiteral("COM3"),
               QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1:1")});
        QString told;
        QVERIFY(waitUntil(
            [&] {
                process.waitForReadyRead(50);
                told += QString::fromUtf8(process.readAllStandardError());
                return told.contains(QLatin1String("pump 1: the pump on COM3 answers\n"));
            },
            10000));
        QCOMPARE(frames(), stopFrames); // the presence test
        sim->pump.clearFrames();
        process.terminate();
        QCOMPARE(finish(process).code, 0);
        QCOMPARE(frames(), stopFrames);
    }

    // --list-ports names each port of the port folder with the device behind it, and one
    // leading nowhere as not present; nothing is written to any port.
    void listPorts() {
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/dosix-device"),
                            portFolder() + QStringLiteral("/COM7")));
        const ProgramEnd run = runTool({QStringLiteral("--list-ports")});
        QCOMPARE(run.code, 0);
        QCOMPARE(run.err, QString());
        const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
        const QString device =
            QFileInfo(portFolder() + QStringLiteral("/COM3")).canonicalFilePath();
        QVERIFY(device.startsWith(QLatin1String("/dev/pts/")));
        QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^COM[37]\t"))),
                 (QStringList{QStringLiteral("COM3\t") + device,
                              "COM7\t/nonexistent/dosix-device (not present)"}));
        QCOMPARE(frames(), QStringList());
        QCOMPARE(sim->pump.frames().size(), 0);
        expectNoLockFile();
    }

    // A wrong command line of dosix-plot is status 2, as its manual page says; --help and
    // --version answer.
    void plotCommandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("printed"); // the first line, of standard error for status 2
        QTest::newRow("unknown option")
            << QStringList{"--bogus"} << 2 << "dosix-plot: Unknown option 'bogus'.";
        QTest::newRow("-o without its value")
            << QStringList{"RECORD", "-o"} << 2 << "dosix-plot: Missing value after '-o'.";
        QTest::newRow("no record")
            << QStringList{"-o", "x.svg"} << 2
            << "dosix-plot: usage: dosix-plot RECORD.csv -o FILE.svg|png|pdf";
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "dosix-plot " DOSIX_VERSION;
        QTest::newRow("--help") << QStringList{"--help"} << 0
                                << "Usage: " DOSIX_PLOT " [options] RECORD.csv";
    }

    void plotCommandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        arguments.replaceInStrings(QStringLiteral("RECORD"), scripts.filePath("x.csv"));
        const ProgramEnd plot = runPlot(arguments);
        QCOMPARE(plot.code, code);
        const QString text = code == 0 ? plot.out : plot.err;
        QStringList lines = text.split('\n', Qt::SkipEmptyParts);
        lines.removeIf(
            [](const QString& line) { return line.startsWith(QLatin1String("QStandardPaths:")); });
        QVERIFY(!lines.isEmpty());
        QTEST(lines.first(), "printed");
    }

    // dosix-plot draws the record of a real run as SVG, PNG and PDF without a display, and
    // tells a file that is not a record, an unknown picture type and an unwritable picture.
    void plotOfARecord() {
        const ProgramEnd run =
            runTool({script({"1   Drain   0.005   100   0", "2   Pump   0.005   50   0",
                             "3   Stop   0.005   0   0"})});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        const QString record = recordPath(run.err);
        QVERIFY2(QFile::exists(record), qPrintable(run.err));
        const QList<QPair<QString, QByteArray>> kinds{
            {"svg", "<svg"}, {"png", "PNG"}, {"pdf", "%PDF"}};
        for (const auto& [suffix, magic] : kinds) {
            const QString picture = scripts.filePath(QStringLiteral("run.") + suffix);
            const ProgramEnd plot = runPlot({record, QStringLiteral("-o"), picture});
            QVERIFY2(plot.code == 0, qPrintable(plot.err));
            QFile file(picture);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(picture));
            const QByteArray content = file.readAll();
            QVERIFY2(content.size() > 1000, qPrintable(picture));
            QVERIFY2(content.left(200).contains(magic), qPrintable(picture));
        }

        // The record as a crash leaves it: its last step's row cut short, and the guardian's
        // end row after it. The rows before are drawn, and the cut is told.
        const QString cut = scripts.filePath(QStringLiteral("cut.csv"));
        {
            QFile original(record);
            QVERIFY(original.open(QIODevice::ReadOnly));
            QByteArray content = original.readAll();
            content.truncate(content.lastIndexOf("\r\n", content.size() - 3) + 2); // no end row
            content += "2026-12-14T09:30:00+01:00,3,St\r\n" +
                       RunRecord::endRow(QStringLiteral("ended: the program died"));
            QFile file(cut);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), content.size());
        }
        const QString picture = scripts.filePath(QStringLiteral("cut.svg"));
        ProgramEnd drawn = runPlot({cut, QStringLiteral("-o"), picture});
        QVERIFY2(drawn.code == 0, qPrintable(drawn.err));
        QVERIFY2(
            drawn.err.contains(QStringLiteral("dosix-plot: \"%1\": its last row was cut short (the "
                                              "program ended while writing it); the rows "
                                              "before it are drawn\n")
                                   .arg(cut)),
            qPrintable(drawn.err));
        QFile svg(picture);
        QVERIFY(svg.open(QIODevice::ReadOnly));
        const QByteArray drawing = svg.readAll();
        QVERIFY2(drawing.contains("ended by: ended: the program died · its last row was cut short"),
                 drawing.left(2000).constData());

        const QString notRecord = script({"1   Drain   0.005   100   0"});
        ProgramEnd plot = runPlot({notRecord, QStringLiteral("-o"), scripts.filePath("x.svg")});
        QCOMPARE(plot.code, 1);
        QCOMPARE(plot.err.trimmed().split(QLatin1Char('\n')).last(),
                 QStringLiteral("dosix-plot: \"%1\" is not a run record: its first line is not "
                                "the header of one")
                     .arg(notRecord));
        QVERIFY(!QFile::exists(scripts.filePath("x.svg")));
        plot = runPlot({record, QStringLiteral("-o"), scripts.filePath("x.gif")});
        QCOMPARE(plot.code, 1);
        QVERIFY2(plot.err.contains(QLatin1String("a picture is saved as .png, .svg or .pdf")),
                 qPrintable(plot.err));
        for (const char* suffix : {"svg", "png", "pdf"}) {
            plot = runPlot({record, QStringLiteral("-o"),
                            scripts.filePath(QStringLiteral("missing/x.") + suffix)});
            QCOMPARE(plot.code, 1);
            QVERIFY2(plot.err.contains(QLatin1String("Cannot create file")), qPrintable(plot.err));
        }
        plot = runPlot({record});
        QCOMPARE(plot.code, 2);
    }

    // SIGTERM, SIGINT or SIGHUP to the window program ends it as the close box does: the
    // pump stopped and switched off, the settings stored, the port released.
    void windowProgramEndsOnSigterm_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void windowProgramEndsOnSigterm() {
        QFETCH(int, signal);
        QProcess process;
        start(process, QStringLiteral(DOSIX_PROGRAM), {});
        // The volume poll runs once the window is up.
        QVERIFY(waitUntil([&] { return hexFrames(sim->pump.frames()).contains("75 17"); }, 10000));
        sim->pump.clearFrames();
        QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
        const ProgramEnd run = finish(process);
        QCOMPARE(run.code, 0);
        QCOMPARE(frames(), stopFrames);
        QVERIFY(!sim->pump.state().on);
        QStringList stored = settingsText().split('\n', Qt::SkipEmptyParts);
        static const QRegularExpression place(QStringLiteral("^(left|top)=-?\\d+$"));
        QCOMPARE(stored.size(), 7);
        QVERIFY2(place.match(stored[2]).hasMatch() && place.match(stored[5]).hasMatch(),
                 qPrintable(settingsText()));
        stored.removeAt(5);
        stored.removeAt(2);
        QCOMPARE(stored, (QStringList{"[General]", "COM%20port=3", "script%20file0=*.ssc",
                                      "speed0=100", "type%20pump=4"}));
        expectNoLockFile();
    }

    // SIGTERM while "Device not found" is still open at start-up ends the program as the close
    // box does: the box closed, the settings stored, the port released.
    void windowProgramEndsOnSigtermWithTheStartUpBoxOpen() {
        sim::Faults faults;
        faults.silent = true;
        sim->pump.setFaults(faults);
        QProcess process;
        start(process, QStringLiteral(DOSIX_PROGRAM), {});
        // The presence test goes unanswered: stop and switch-off, 1.2 s and 0.4 s of waiting.
        QVERIFY(waitForFrame(QStringLiteral("75 19 00 01")));
        QTest::qWait(1200); // the box is open by now
        process.terminate();
        const ProgramEnd run = finish(process);
        QCOMPARE(run.code, 0);
        QVERIFY2(settingsText().contains(QLatin1String("left=")), qPrintable(settingsText()));
        expectNoLockFile();
    }

    // The simulator ends on SIGHUP as on Ctrl-C, and removes its port entry.
    void simulatorEndsOnHangUp() {
        QProcess process;
        start(process, QStringLiteral(DOSIX_SIM), {QStringLiteral("--com"), QStringLiteral("7")});
        QVERIFY(process.waitForReadyRead(5000));
        const QString entry = portFolder() + QStringLiteral("/COM7");
        QVERIFY(QFileInfo(entry).isSymLink());
        ::kill(pid_t(process.processId()), SIGHUP);
        QCOMPARE(finish(process).code, 0);
        QVERIFY(!QFileInfo(entry).isSymLink());
    }

private:
    // A password file only its owner can read.
    QString passwordFile(const QByteArray& password) {
        const QString path = scripts.filePath(QStringLiteral("password%1").arg(++scriptCount));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(password) != password.size())
            return {};
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return path;
    }

    QString script(const QStringList& lines) {
        const QString path = scripts.filePath(QStringLiteral("script%1.ssc").arg(++scriptCount));
        writeScriptFile(path, lines);
        return path;
    }

    QStringList frames() const {
        QStringList result = hexFrames(sim->pump.frames());
        result.removeAll(QStringLiteral("75 17"));
        return result;
    }

    bool waitForFrame(const QString& frame) {
        return waitUntil([&] { return frames().contains(frame); }, 10000);
    }

    void expectNoLockFile() {
        QSerialPort probe;
        probe.setPortName(portDevice(sim->name()));
        const QString lock = portLockFile(probe.portName());
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
    }

    DialogRecorder recorder;
    QTemporaryDir scripts;
    int scriptCount = 0;
    std::unique_ptr<SimPort> sim;
};

DOSIX_CORE_TEST_MAIN(ProgramsTest)
#include "tst_programs.moc"
