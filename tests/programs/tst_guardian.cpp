// The guardian beside the programs, as processes against the simulated pump: what reaches the
// pump when a program ends out of order (killed, crashed) and when it ends in order, a program
// held still, and the guardian's own end.
#include "device/PortList.h"
#include "device/PortLock.h"
#include "scripts/ScriptFormat.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <sys/resource.h>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};
const QString drainFrame = QStringLiteral("75 12 00 01 30 75"); // the Drain step's move
const QStringList drainScript{"1   Drain   0.5   100   0", "2   Stop   0.005   0   0"};

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A process's parent, name and state from /proc/<pid>/stat; the name may hold spaces.
struct ProcessInfo {
    qint64 parent = 0;
    QString name;
    char state = 0;
};

std::optional<ProcessInfo> processInfo(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
    const QList<QByteArray> rest = text.mid(close + 2).split(' ');
    if (open < 0 || close < open || rest.size() < 2)
        return std::nullopt;
    return ProcessInfo{rest[1].toLongLong(),
                       QString::fromLocal8Bit(text.mid(open + 1, close - open - 1)), rest[0].at(0)};
}

// Running, not a zombie that no one has reaped.
bool running(qint64 pid) {
    const auto info = processInfo(pid);
    return info && info->state != 'Z' && info->state != 'X';
}

// The guardians the program started that run now.
QList<qint64> guardiansOf(qint64 program) {
    QList<qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        const auto info = number ? processInfo(pid) : std::nullopt;
        if (info && info->parent == program && info->name == QLatin1String("dosix-guard") &&
            running(pid))
            found.append(pid);
    }
    return found;
}

// True when the process has the device open.
bool holds(qint64 pid, const QString& device) {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        if (fd.symLinkTarget() == device)
            return true;
    return false;
}

} // namespace

class GuardianTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(folder.isValid());
        QVERIFY(QFileInfo(QStringLiteral(DOSIX_GUARD)).isExecutable());
    }

    void init() {
        clearConfig();
        sim = std::make_unique<SimPort>(3);
        writeSettingsFile({"COM%20port=3", "type%20pump=4"});
        errorFile = folder.filePath(QStringLiteral("stderr%1.txt").arg(++count));
    }

    void cleanup() {
        if (program && program->state() != QProcess::NotRunning) {
            program->kill();
            program->waitForFinished();
        }
        program.reset();
        // A guardian still at work on the port would keep the next test's program out.
        QVERIFY(
            waitUntil([&] { return std::none_of(seen.cbegin(), seen.cend(), running); }, 10000));
        seen.clear();
        sim.reset();
    }

    // The program ends out of order: its guardian stops the pump and switches it off within
    // 1 s, releases the port, logs one line and ends the run's record.
    void outOfOrderEnd_data() {
        QTest::addColumn<bool>("window"); // the window program, else dosix-run
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("frame"); // killed once this frame came
        QTest::addColumn<QString>("line");  // or once the program printed this line
        QTest::addColumn<int>("signal");
        // The record's rows before its end: line, action and how each step ended.
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("SIGKILL mid-Drain")
            << false << drainScript << drainFrame << QString() << int(SIGKILL) << QStringList();
        QTest::newRow("SIGSEGV mid-Drain")
            << false << drainScript << drainFrame << QString() << int(SIGSEGV) << QStringList();
        QTest::newRow("SIGKILL in a Pause step")
            << false << QStringList{"1   Pause   0.5   0   0", "2   Stop   0.005   0   0"}
            << QString() << QStringLiteral("cue: pause") << int(SIGKILL) << QStringList();
        QTest::newRow("SIGKILL after three steps")
            << false
            << QStringList{"1   Pump   0.005   50   0", "2   Stop   0.005   0   0",
                           "3   Fast_Pump   0.005   0   0", "4   Drain   0.5   100   0"}
            << drainFrame << QString() << int(SIGKILL)
            << QStringList{"1,Pump,time", "2,Stop,time", "3,Fast_Pump,time"};
        QTest::newRow("SIGKILL, no motion") << true << QStringList() << QStringLiteral("75 17")
                                            << QString() << int(SIGKILL) << QStringList();
    }

    void outOfOrderEnd() {
        QFETCH(bool, window);
        QFETCH(QStringList, script);
        QFETCH(QString, frame);
        QFETCH(QString, line);
        QFETCH(int, signal);
        if (window)
            startProgram(QStringLiteral(DOSIX_PROGRAM), {});
        else
            startProgram(QStringLiteral(DOSIX_RUN), {scriptFile(script)});
        if (!frame.isEmpty())
            QVERIFY(waitForFrame(frame));
        else
            QVERIFY(waitUntil([&] { return errors().contains(line); }, 10000));
        const QList<qint64> guardian = guardians();
        QCOMPARE(guardian.size(), 1);

        sim->pump.clearFrames();
        const qint64 killedAt = steadyMs();
        ::kill(pid_t(program->processId()), signal);
        QVERIFY(waitUntil([&] { return frames().size() >= 2; }, 10000));
        QVERIFY(waitUntil([&] { return !running(guardian.first()); }, 10000));
        QCOMPARE(frames(), stopFrames);
        const qsizetype stop = hexFrames(sim->pump.frames()).indexOf(QStringLiteral("75 15"));
        const qint64 late = sim->pump.frameTimes().at(stop) - killedAt;
        QVERIFY2(late < 1000, qPrintable(QStringLiteral("the stop came %1 ms late").arg(late)));
        QVERIFY(!sim->pump.state().moving);
        QVERIFY(!sim->pump.state().on);
        expectNoLockFile();

        const QString log = errors();
        QCOMPARE(log.count(QLatin1String("ended unexpectedly")), 1);
        QVERIFY2(log.contains(QStringLiteral(": pump stopped and switched off")), qPrintable(log));
        if (!window) {
            const QList<QStringList> rows = readCsv(recordPath(log));
            QVERIFY(rows.size() >= 2);
            QCOMPARE(rows.first().first(), QStringLiteral("started at"));
            QStringList steps;
            for (const QStringList& row : rows.mid(1, rows.size() - 2))
                steps.append(QStringList{row[1], row[2], row[7]}.join(','));
            QTEST(steps, "rows");
            QCOMPARE(rows.last().mid(2, 1), QStringList{"end"});
            QCOMPARE(rows.last()[7], QStringLiteral("ended: the program died"));
        }
    }

    // The program ends in order: its own stop goes out, the guardian ends and adds no frame.
    void orderlyEnd_data() {
        QTest::addColumn<bool>("window");
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("signal"); // 0: the script runs to its end
        QTest::addColumn<int>("code");
        QTest::newRow("window program, SIGTERM") << true << QStringList() << int(SIGTERM) << 0;
        QTest::newRow("dosix-run, to the end")
            << false << QStringList{"1   Drain   0.005   100   0"} << 0 << 0;
        QTest::newRow("dosix-run, SIGINT") << false << drainScript << int(SIGINT) << 130;
    }

    void orderlyEnd() {
        QFETCH(bool, window);
        QFETCH(QStringList, script);
        QFETCH(int, signal);
        if (window)
            startProgram(QStringLiteral(DOSIX_PROGRAM), {});
        else
            startProgram(QStringLiteral(DOSIX_RUN), {scriptFile(script)});
        // The window program handles SIGTERM once it is up: its volume poll runs.
        QVERIFY(waitForFrame(window ? QStringLiteral("75 17") : QStringLiteral("75 12")));
        const QList<qint64> guardian = guardians();
        QCOMPARE(guardian.size(), 1);
        if (signal)
            ::kill(pid_t(program->processId()), signal);
        QVERIFY(program->waitForFinished(20000));
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QTEST(program->exitCode(), "code");
        const QStringList sent = frames();
        QCOMPARE(sent.mid(sent.size() - 2), stopFrames);
        QVERIFY(waitUntil([&] { return !running(guardian.first()); }, 10000));
        QCOMPARE(frames(), sent);
        QVERIFY2(!errors().contains(QLatin1String("dosix-guard")), qPrintable(errors()));
        expectNoLockFile();
    }

    // A program held still is alive: its guardian neither opens the port nor sends a frame,
    // however long the program says nothing; it acts once the program is killed.
    void programHeldStill() {
        startProgram(QStringLiteral(DOSIX_RUN), {scriptFile(drainScript)});
        QVERIFY(waitForFrame(drainFrame));
        const QList<qint64> guardian = guardians();
        QCOMPARE(guardian.size(), 1);
        const pid_t pid = pid_t(program->processId());
        ::kill(pid, SIGSTOP);
        sim->pump.clearFrames();
        // Longer than a guardian takes to act on a death.
        for (int i = 0; i < 15; ++i) {
            QTest::qWait(100);
            QVERIFY(!holds(guardian.first(), sim->pump.devicePath()));
        }
        QCOMPARE(hexFrames(sim->pump.frames()), QStringList());
        QVERIFY(sim->pump.state().moving);
        ::kill(pid, SIGKILL);
        QVERIFY(waitUntil([&] { return !running(guardian.first()); }, 10000));
        QCOMPARE(frames(), stopFrames);
        QVERIFY(!sim->pump.state().moving);
    }

    // The guardian killed first: the program goes on, says so once and starts a new guardian,
    // which knows the port and the record.
    void guardianKilledFirst() {
        startProgram(QStringLiteral(DOSIX_RUN), {scriptFile(drainScript)});
        QVERIFY(waitForFrame(drainFrame));
        const qint64 pid = program->processId();
        const QList<qint64> first = guardians();
        QCOMPARE(first.size(), 1);
        sim->pump.clearFrames();
        ::kill(pid_t(first.first()), SIGKILL);
        const QString lost =
            QStringLiteral("The guardian process ended (it was killed); a new one was started.");
        // Said once the new one runs and has been told the port.
        QVERIFY(waitUntil([&] { return errors().contains(lost); }, 10000));
        const QList<qint64> second = guardians();
        QCOMPARE(second.size(), 1);
        QVERIFY(second != first);
        QCOMPARE(program->state(), QProcess::Running);
        QCOMPARE(frames(), QStringList()); // the Drain goes on
        QVERIFY(sim->pump.state().moving);

        ::kill(pid_t(pid), SIGKILL);
        QVERIFY(waitUntil([&] { return !running(second.first()); }, 10000));
        QCOMPARE(frames(), stopFrames);
        const QString log = errors();
        QCOMPARE(log.count(lost), 1);
        QCOMPARE(readCsv(recordPath(log)).last()[7], QStringLiteral("ended: the program died"));
        expectNoLockFile();
    }

    // No guardian can be started: the program says so and runs without one.
    void noGuardian() {
        startProgram(QStringLiteral(DOSIX_RUN), {scriptFile({"1   Stop   0.005   0   0"})},
                     folder.filePath(QStringLiteral("no-such-guardian")));
        QVERIFY(program->waitForFinished(20000));
        QCOMPARE(program->exitCode(), 0);
        const QString log = errors();
        QCOMPARE(log.count(QLatin1String("The guardian process cannot be started")), 1);
        QCOMPARE(frames().mid(frames().size() - 2), stopFrames);
    }

private:
    void startProgram(const QString& path, const QStringList& arguments,
                      const QString& guardian = QString()) {
        program = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // In a sanitizer build the program dies of SIGSEGV as elsewhere, without a report first.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) +
                               QStringLiteral(":handle_segv=0"));
        if (!guardian.isEmpty())
            environment.insert(QStringLiteral("DOSIX_GUARD"), guardian);
        program->setProcessEnvironment(environment);
        // The guardian writes its line where the program's messages go: a file, which outlives
        // the program.
        program->setStandardErrorFile(errorFile);
        // A crash leaves no core file behind.
        program->setChildProcessModifier([] {
            const rlimit none{0, 0};
            ::setrlimit(RLIMIT_CORE, &none);
        });
        program->start(path, arguments);
        QVERIFY(program->waitForStarted());
    }

    // The guardians of the program that run now; each is waited for at the test's end.
    QList<qint64> guardians() {
        const QList<qint64> found = guardiansOf(program->processId());
        for (const qint64 pid : found)
            if (!seen.contains(pid))
                seen.append(pid);
        return found;
    }

    QString errors() const {
        QFile file(errorFile);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The record's path from dosix-run's "record: <path>" line.
    static QString recordPath(const QString& err) {
        static const QRegularExpression line(QStringLiteral("^record: (.+)$"),
                                             QRegularExpression::MultilineOption);
        return line.match(err).captured(1);
    }

    // Named with a space, so that the record's name has one too.
    QString scriptFile(const QStringList& lines) {
        const QString path = folder.filePath(QStringLiteral("run %1.ssc").arg(count));
        writeScriptFile(path, lines);
        return path;
    }

    QStringList frames() const {
        QStringList result = hexFrames(sim->pump.frames());
        result.removeAll(QStringLiteral("75 17")); // the volume polls
        return result;
    }

    bool waitForFrame(const QString& frame) {
        return waitUntil(
            [&] {
                const QStringList sent = hexFrames(sim->pump.frames());
                return std::any_of(sent.cbegin(), sent.cend(),
                                   [&](const QString& one) { return one.startsWith(frame); });
            },
            10000);
    }

    void expectNoLockFile() {
        QSerialPort probe;
        probe.setPortName(portDevice(sim->name()));
        const QString lock = portLockFile(probe.portName());
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
    }

    QTemporaryDir folder;
    QList<qint64> seen; // guardians
    QString errorFile;
    int count = 0;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<QProcess> program;
};

DOSIX_CORE_TEST_MAIN(GuardianTest)
#include "tst_guardian.moc"
