// The Windows programs under Wine against simulated pumps that run on Linux: dosix-run.exe's
// --list-ports, --check, --search, a script run with its record and MQTT over TLS refused
// without a CA file, the guardian after the
// program is killed mid-Drain, and the window program (Auto, Drain, Stop, Esc, its close and
// its settings in the registry), each frame read off the simulator's wire. The runner
// (tests/windows/run-under-wine.sh) maps COM1 and COM2 to the simulators' pseudo-terminals in
// Wine's registry and names the simulators' logs (dosix-sim --verbose) in DOSIX_SIM_LOGS:
// "COM1=Z:/tmp/x/pump1.log;COM2=Z:/tmp/x/pump2.log".
#include "app/Settings.h"
#include "scripts/ScriptFile.h"
#include "support/WindowTest.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <windows.h>

using namespace dosixtest;

namespace {

// The frames a simulator took, as its log lists them ("frame 75 15"), from a mark on.
class SimLog {
public:
    SimLog() = default;
    explicit SimLog(const QString& path_) : path(path_) {}
    QString file() const { return path; }

    QStringList frames() const {
        QFile file(path);
        QStringList result;
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning("%s: %s", qPrintable(path), qPrintable(file.errorString()));
            return result;
        }
        for (const QByteArray& line : file.readAll().split('\n'))
            if (line.startsWith("frame "))
                result.append(QString::fromLatin1(line.mid(6).trimmed()));
        return result;
    }
    // From now on.
    void mark() { start = frames().size(); }
    QStringList sinceMark() const { return frames().mid(start); }
    // The frames since the mark without the volume poll's.
    QStringList motionsSinceMark() const {
        QStringList result = sinceMark();
        result.removeAll(QStringLiteral("75 17"));
        return result;
    }
    // Waits until the frames since the mark hold these, in order, one after another.
    bool waitFor(const QStringList& run, int timeoutMs = 10000) const {
        return waitUntil(
            [&] {
                const QStringList seen = motionsSinceMark();
                for (qsizetype i = 0; i + run.size() <= seen.size(); ++i)
                    if (seen.mid(i, run.size()) == run)
                        return true;
                return false;
            },
            timeoutMs);
    }

private:
    QString path;
    qsizetype start = 0;
};

QMap<QString, SimLog> simLogs() {
    QMap<QString, SimLog> logs;
    for (const QString& entry :
         qEnvironmentVariable("DOSIX_SIM_LOGS").split(QLatin1Char(';'), Qt::SkipEmptyParts))
        logs.insert(entry.section(QLatin1Char('='), 0, 0),
                    SimLog(entry.section(QLatin1Char('='), 1)));
    return logs;
}

QString program(const char* name) {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name) +
           QStringLiteral(".exe");
}

struct Run {
    int code = -1;
    QString out;
    QString err;
};

Run runTool(const QStringList& arguments, int timeoutMs = 30000) {
    QProcess process;
    process.start(program("dosix-run"), arguments);
    Run run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// A registry string of the settings' key; null when it is not a string or not there.
QString storedString(const QString& name) {
    wchar_t data[1024];
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Vantisk\\Morrel-Dosix",
                     reinterpret_cast<LPCWSTR>(name.utf16()), RRF_RT_ANY, &type, data,
                     &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return QString::fromWCharArray(data, int(size / sizeof(wchar_t))).section(QChar(0), 0, 0);
}

// What the programs send, as the Linux tests have them: the stop and the switch-off; a Drain at
// 100 ul/min on pump type 4 (the speed doubled, the switch-on, a move until stopped).
const QStringList stopFrames{"75 15", "75 19 00 01"};
const QStringList drainFrames{"75 18 00 C8 00", "75 19 00 00", "75 12 00 01 00 00"};

} // namespace

class WineProgramsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        logs = simLogs();
        QVERIFY2(logs.contains(QStringLiteral("COM1")) && logs.contains(QStringLiteral("COM2")),
                 "DOSIX_SIM_LOGS names no simulators on COM1 and COM2");
        for (auto log = logs.cbegin(); log != logs.cend(); ++log)
            qInfo("%s: %s, %lld frames so far", qPrintable(log.key()), qPrintable(log->file()),
                  qlonglong(log->frames().size()));
        QVERIFY(scripts.isValid());
    }
    void init() {
        clearConfig();
        writeSettingsFile({"type%20pump=4"});
        for (SimLog& log : logs)
            log.mark();
    }
    void cleanup() { recorder.verifyNothingLeft(); }

    void listsThePorts() {
        const Run run = runTool({QStringLiteral("--list-ports")});
        QCOMPARE(run.code, 0);
        const QStringList names = run.out.split(QRegularExpression(QStringLiteral("\\s+")));
        QVERIFY2(names.contains(QStringLiteral("COM1")) && names.contains(QStringLiteral("COM2")),
                 qPrintable(run.out));
        // Nothing is sent to list them.
        QCOMPARE(logs[QStringLiteral("COM1")].sinceMark(), QStringList());
    }

    void checksAScript() {
        const QString path =
            script("check.ssc", {"1   Drain   2,0   150   300", "2   Pump   1,5   100   150"});
        const Run run = runTool({QStringLiteral("--check"), path});
        QCOMPARE(run.code, 0);
        QVERIFY2(run.out.startsWith(QLatin1String("2 steps")), qPrintable(run.out));
        QVERIFY2(run.out.contains(QLatin1String("pumped 150 ul")), qPrintable(run.out));
    }

    // OpenSSL reads no certificate store on Windows: MQTT over TLS without a CA file is refused
    // at once, saying what to give.
    void tlsBrokerNeedsACaFile() {
        const Run run =
            runTool({QStringLiteral("--serve"), QStringLiteral("--port"), QStringLiteral("COM1"),
                     QStringLiteral("--mqtt"), QStringLiteral("mqtts://127.0.0.1:8883")});
        QCOMPARE(run.code, 2);
        QVERIFY2(run.err.contains(QLatin1String("On Windows a TLS broker needs its certificate "
                                                "authority in a CA file (PEM)")),
                 qPrintable(run.err));
        QCOMPARE(logs[QStringLiteral("COM1")].sinceMark(), QStringList());
    }

    // --search tries the ports in the system's order until the pump answers: the first
    // simulator's.
    void searchFindsThePump() {
        const Run run = runTool({QStringLiteral("--search")});
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out.trimmed(), QStringLiteral("COM1"));
        QCOMPARE(logs[QStringLiteral("COM1")].motionsSinceMark(), stopFrames);
    }

    // A script runs as on Linux, frame by frame, and its record lands in Documents.
    void runsAScriptAndWritesItsRecord() {
        const QString path = script("drain.ssc", {"1   Drain   0,02   100   2"});
        const Run run = runTool({QStringLiteral("--port"), QStringLiteral("COM2"), path});
        QCOMPARE(run.code, 0);
        // Its time's move: 1,200 ms.
        const QStringList move{"75 18 00 C8 00", "75 19 00 00", "75 12 00 01 B0 04"};
        QCOMPARE(logs[QStringLiteral("COM2")].motionsSinceMark(), stopFrames + move + stopFrames);
        // dosix-run tells of the run on its standard error.
        const QRegularExpressionMatch record =
            QRegularExpression(QStringLiteral("^record: (.*)$"),
                               QRegularExpression::MultilineOption)
                .match(run.err);
        QVERIFY2(record.hasMatch(), qPrintable(run.err));
        const QString recordPath = record.captured(1).trimmed();
        QVERIFY2(recordPath.contains(QLatin1String("/Documents/Morrel-Dosix/Records/drain_")),
                 qPrintable(recordPath));
        const QList<QStringList> rows = readCsv(recordPath);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[1].value(2), QStringLiteral("Drain"));
        QCOMPARE(rows[1].value(7), QStringLiteral("time"));
        QCOMPARE(rows[2].value(2), QStringLiteral("end"));
        QCOMPARE(rows[2].value(7), QStringLiteral("end of script"));
    }

    // Killed mid-Drain (as the task manager or taskkill /F do), the program leaves the pump to
    // its guardian, which stops it within a second and ends the run's record.
    void guardianStopsThePumpAfterAKill() {
        SimLog& wire = logs[QStringLiteral("COM2")];
        const QString path = script("long.ssc", {"1   Drain   5   100   500"});
        QProcess run;
        run.start(program("dosix-run"), {QStringLiteral("--port"), QStringLiteral("COM2"), path});
        QVERIFY(run.waitForStarted());
        QVERIFY2(wire.waitFor(drainFrames), qPrintable(wire.sinceMark().join(QLatin1Char(','))));
        QString out;
        QVERIFY(waitUntil([&] {
            out += QString::fromLocal8Bit(run.readAllStandardError());
            return out.contains(QLatin1String("record: "));
        }));
        QVERIFY(waitUntil([&] { return wire.sinceMark().endsWith(QStringLiteral("75 17")); }));
        out += QString::fromLocal8Bit(run.readAllStandardError());
        const QRegularExpressionMatch record =
            QRegularExpression(QStringLiteral("^record: (.*)$"),
                               QRegularExpression::MultilineOption)
                .match(out);
        wire.mark();
        QElapsedTimer sinceKill;
        run.kill(); // TerminateProcess
        sinceKill.start();
        QVERIFY(wire.waitFor({"75 15"}, 5000));
        const qint64 stoppedAfter = sinceKill.elapsed();
        QVERIFY(wire.waitFor(stopFrames, 5000));
        qInfo("the guardian's stop reached the pump %lld ms after the kill", stoppedAfter);
        QVERIFY2(stoppedAfter < 1000, qPrintable(QString::number(stoppedAfter)));
        QVERIFY(run.state() == QProcess::NotRunning || run.waitForFinished(5000));
        QVERIFY2(record.hasMatch(), qPrintable(out));
        const QString recordPath = record.captured(1).trimmed();
        QVERIFY(waitUntil(
            [&] {
                const QList<QStringList> rows = readCsv(recordPath);
                return !rows.isEmpty() &&
                       rows.last().value(7) == QLatin1String("ended: the program died");
            },
            5000));
    }

    // The window: the port window's Auto finds the pump, Drain, Stop and Esc send what they
    // send on Linux, and closing stores the settings in the registry as strings.
    void windowDrainStopEscape() {
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(waitUntil([] { return portWindow() && portWindow()->isVisible(); }));
        auto* box = named<QComboBox>(portWindow(), "CBoxCOM");
        box->setCurrentIndex(0);
        QCOMPARE(box->currentText(), QStringLiteral("Auto"));
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY2(
            waitUntil([&] { return !recorder.messages.isEmpty() && form.session.idle(); }, 20000),
            qPrintable(recorder.errors.join('|')));
        QCOMPARE(form.station.portNumber(0), 1);
        QCOMPARE(recorder.takeMessages(), QStringList{"COM 1 was determined"});
        QCOMPARE(recorder.takeErrors(), QStringList());
        SimLog& wire = logs[QStringLiteral("COM1")];
        QCOMPARE(wire.motionsSinceMark(), stopFrames);

        wire.mark();
        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        QCOMPARE(wire.motionsSinceMark(), drainFrames);
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Drain"));

        wire.mark();
        named<QToolButton>(form, "sbStop1")->click();
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        QCOMPARE(wire.motionsSinceMark(), stopFrames);

        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        wire.mark();
        form.activateWindow();
        QTest::keyClick(named<IntSpinBox>(form, "seSpeed1"), Qt::Key_Escape);
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        QCOMPARE(wire.motionsSinceMark(), stopFrames);
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));

        wire.mark();
        form.close();
        QVERIFY(waitUntil([&] { return !storedString(QStringLiteral("COM port")).isNull(); }));
        QCOMPARE(storedString(QStringLiteral("COM port")), QStringLiteral("1"));
        QCOMPARE(storedString(QStringLiteral("speed0")), QStringLiteral("100"));
        QCOMPARE(storedString(QStringLiteral("left")), QString::number(form.frameGeometry().x()));
        QCOMPARE(storedString(QStringLiteral("type pump")), QStringLiteral("4"));
    }

    // The window program as the operator starts it: its start-up asks the stored port's pump,
    // polls it, and its close (WM_CLOSE, as Windows sends at a logoff) stops the pump and stores
    // the settings.
    void windowProgramStartsAndCloses() {
        writeSettingsFile({"type%20pump=4", "COM%20port=2", "left=120", "top=80"});
        SimLog& wire = logs[QStringLiteral("COM2")];
        QProcess window;
        window.start(program("CalderDosixXE"), {});
        QVERIFY(window.waitForStarted());
        QVERIFY(wire.waitFor(stopFrames, 20000));
        QVERIFY(waitUntil([&] { return wire.sinceMark().contains(QStringLiteral("75 17")); }));
        wire.mark();
        window.terminate(); // WM_CLOSE to its windows
        QVERIFY(window.waitForFinished(20000));
        QCOMPARE(window.exitCode(), 0);
        QCOMPARE(wire.motionsSinceMark(), stopFrames);
        QCOMPARE(storedString(QStringLiteral("COM port")), QStringLiteral("2"));
        QCOMPARE(storedString(QStringLiteral("left")), QStringLiteral("120"));
        QCOMPARE(storedString(QStringLiteral("top")), QStringLiteral("80"));
    }

private:
    QString script(const char* name, const QStringList& lines) {
        const QString path = scripts.filePath(QLatin1String(name));
        writeScriptFile(path, lines);
        return path;
    }

    QMap<QString, SimLog> logs;
    QTemporaryDir scripts;
    DialogRecorder recorder;
};

DOSIX_TEST_MAIN(WineProgramsTest)
#include "tst_wineprograms.moc"
