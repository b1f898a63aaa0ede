// The script runner: script files run step by step against a simulated pump, through the
// main window's Run and Stop script buttons and the recorder behind the file dialog.
#include "app/Settings.h"
#include "device/PortList.h"
#include "scripts/ScriptFormat.h"
#include "support/SessionAccess.h"
#include "support/WindowTest.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"

#include <QButtonGroup>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <functional>
#include <memory>

using namespace dosixtest;

namespace {

const QString endText = QStringLiteral("End of Script. Choose action");
const QStringList stopFrames{"75 15", "75 19 00 01"};
const QString notOpen = QStringLiteral("PurgeComm function failed (Error: 9)");
const QString stopLine = QStringLiteral("2   Stop   0   0   0");

// Runs act once, from a timer, as soon as ready() holds. A step runs inside event loops of its
// own (the command waits, the pause loop) where a test's own wait does not get control back,
// so whatever has to happen during a step is done from here.
void whenReady(QTimer& timer, const std::function<bool()>& ready,
               const std::function<void()>& act) {
    QObject::connect(&timer, &QTimer::timeout, &timer, [&timer, ready, act] {
        if (!ready())
            return;
        timer.stop();
        act();
    });
    timer.start(2);
}

} // namespace

class RunnerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QLocale::setDefault(QLocale(QLocale::German));
        QVERIFY(scripts.isValid());
    }

    void init() {
        clearConfig();
        cueMs = 50;
        cues.clear();
        cueTimes.clear();
        lowestCueFrame = ~quintptr(0);
        highestCueFrame = 0;
        clock.start();
    }

    void cleanup() {
        form.reset();
        sim.reset();
        recorder.fileAnswers.clear();
        recorder.filePresets.clear();
        recorder.verifyNothingLeft();
    }

    // Each action's step: its frames (type 4 doubles the speed on the wire), status text,
    // pressed button, speed box and progress bar; then Stop script ends the run.
    void actionRows_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("stepMs");
        QTest::addColumn<QStringList>("frames");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("button"); // pressed in the motion group
        QTest::addColumn<int>("speed");      // shown in the speed box
        QTest::addColumn<int>("progress");   // the bar's maximum; -1: left as it was
        QTest::addColumn<QString>("cue");

        QTest::newRow("Fast_Drain")
            << "1   Fast_Drain   2,5   500   0" << 150000
            << QStringList{"75 18 00 E8 03", "75 19 00 00", "75 12 00 01 00 00"}
            << "Script - Fast_Drain  - 2,5 min"
            << "sbFastDrain1" << 500 << 150 << "";
        // 150000 counts do not fit the move's 16 bits: the drain goes without a set length (and
        // is stopped when its time is over).
        QTest::newRow("Drain") << "1   Drain   2,5   150   0" << 150000
                               << QStringList{"75 18 00 2C 01", "75 19 00 00", "75 12 00 01 00 00"}
                               << "Script - Drain  - 2,5 min"
                               << "sbDrain1" << 150 << 150 << "";
        // -60000 counts: the pump direction, 0xEA60.
        QTest::newRow("Fast_Pump")
            << "1   Fast_Pump   1,0   500   0" << 60000
            << QStringList{"75 18 00 E8 03", "75 19 00 00", "75 12 00 00 60 EA"}
            << "Script - Fast_Pump  - 1,0 min"
            << "sbReset1" << 500 << -1 << "";
        QTest::newRow("Pump") << "1   Pump   0,5   50   0" << 30000
                              << QStringList{"75 18 00 64 00", "75 19 00 00", "75 12 00 00 30 75"}
                              << "Script - Pump  - 0,5 min"
                              << "sbPump1" << 50 << 30 << "";
        QTest::newRow("Stop") << "1   Stop   2,5   0   0" << 150000 << stopFrames
                              << "Script - Stop  - 2,5 min"
                              << "sbStop1" << 100 << 150 << "i";
        // During a Pause step the pump rests: no motion button is down.
        QTest::newRow("Pause") << "1   Pause   2,5   0   0" << 150000 << stopFrames
                               << "Script - Pause  - 2,5 min"
                               << "" << 100 << 150 << "a";
    }

    void actionRows() {
        QFETCH(QString, line);
        QFETCH(int, stepMs);
        QFETCH(QString, cue);
        start();
        // Drain pressed, Pause down, and a bar from an earlier step.
        form->session.beginStep(PumpSession::Motion::Drain, true);
        named<QProgressBar>(form, "prb1")->setRange(0, 77);
        named<QProgressBar>(form, "prb1")->setValue(7);

        QStringList framesSeen;
        QString statusSeen, buttonSeen, cuesSeen;
        bool pauseSeen = false, progressTicking = false, barVisible = false;
        int speedSeen = 0, maximumSeen = 0, positionSeen = 0;
        QTimer probe;
        whenReady(
            probe, [&] { return form->runner.armedMs() == stepMs; },
            [&] {
                framesSeen = frames();
                statusSeen = named<QLabel>(form, "stt1")->text();
                QAbstractButton* pressed =
                    named<QButtonGroup>(form, "motionGroup1")->checkedButton();
                buttonSeen = pressed ? pressed->objectName() : QString();
                pauseSeen = named<QToolButton>(form, "sbPause1")->isChecked();
                speedSeen = named<IntSpinBox>(form, "seSpeed1")->value();
                maximumSeen = named<QProgressBar>(form, "prb1")->maximum();
                positionSeen = named<QProgressBar>(form, "prb1")->value();
                barVisible = !named<QProgressBar>(form, "prb1")->isHidden();
                progressTicking = form->runner.progressTicking();
                cuesSeen = cues;
                named<QToolButton>(form, "sbStopScript1")->click();
            });
        run({line, stopLine});
        QVERIFY(waitUntil([&] { return !probe.isActive(); }));

        QTEST(framesSeen, "frames");
        QTEST(statusSeen, "status");
        QTEST(buttonSeen, "button");
        QCOMPARE(pauseSeen, QTest::currentDataTag() == QLatin1String("Pause"));
        QTEST(speedSeen, "speed");
        QFETCH(int, progress);
        if (progress < 0) {
            QCOMPARE(maximumSeen, 77);
            QCOMPARE(positionSeen, 7);
            QVERIFY(!progressTicking);
        } else {
            QCOMPARE(maximumSeen, progress);
            QCOMPARE(positionSeen, 0);
            QVERIFY(barVisible);
            QVERIFY(progressTicking);
        }
        QCOMPARE(cuesSeen.isEmpty(), cue.isEmpty());
        QCOMPARE(QString(cuesSeen).remove(cue), QString());

        // Stop script: the pump stopped, Run enabled. The window shows what Stop shows and
        // disables Stop script as at the end of a script (a mend: it used to keep showing the
        // step, as if the pump still ran it, and Stop script enabled).
        QVERIFY(waitUntil([&] { return !form->runner.pauseCueActive() && form->session.idle(); }));
        QCOMPARE(frames(), framesSeen + stopFrames);
        expectPumpStopped();
        QVERIFY(!form->runner.stepTimerArmed());
        QVERIFY(!form->runner.progressTicking());
        QVERIFY(named<QToolButton>(form, "sbRun1")->isEnabled());
        QVERIFY(!named<QToolButton>(form, "sbStopScript1")->isEnabled());
        QVERIFY(!form->runner.running());
        QVERIFY(form->runner.lines().isEmpty());
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
        QCOMPARE(named<QButtonGroup>(form, "motionGroup1")->checkedButton(),
                 named<QToolButton>(form, "sbStop1"));
        QVERIFY(!named<QToolButton>(form, "sbPause1")->isChecked());
    }

    // Pump, Pause and Stop one after the other: the pause's cue loop, the next step after the
    // pause's time, the "i" cue of the Stop step, the end of the script.
    void pumpPauseStop() {
        start();
        const QString path = run(
            {"1   Pump   0,005   50   0", "2   Pause   0,005   0   0", "3   Stop   0,005   0   0"});
        QVERIFY(waitUntil([&] {
            return named<QLabel>(form, "stt1")->text() == endText && form->session.idle();
        }));
        QCOMPARE(frames(), (QStringList{"75 18 00 64 00", "75 19 00 00", "75 12 00 00 2C 01"} +
                            stopFrames + stopFrames + stopFrames));
        expectPumpStopped();
        QVERIFY2(QRegularExpression("^a+i$").match(cues).hasMatch(), qPrintable(cues));
        // The Stop step (its cue comes when it has started) follows the pause's 300 ms, late
        // by at most a cue pass and the commands around it.
        const qint64 pause = cueTimes.last() - cueTimes.first();
        QVERIFY2(pause >= 300 && pause < 300 + cueMs + 1000, qPrintable(QString::number(pause)));
        QVERIFY(named<QToolButton>(form, "sbRun1")->isEnabled());
        QVERIFY(!named<QToolButton>(form, "sbStopScript1")->isEnabled());
        QVERIFY(!form->runner.stepTimerArmed());
        QVERIFY(!form->runner.running());
        QVERIFY(!form->runner.progressTicking()); // the bar is left as it ended
        QCOMPARE(recorder.filePresets, QStringList{"*.ssc"});
        QCOMPARE(form->station.scriptFile(0), path);
    }

    // A step longer than the move's 16-bit length (65.535 s) moves for its whole time: its
    // move goes without a set length, and the stop comes when its time is over. The pump's own
    // count matches what the step commands. (The pump stopped after 4,664 counts, 26 s, when
    // the length was cut to 16 bits.) Long by nature: skipped where the suite must be quick.
    void longStepMovesForItsWholeTime() {
        if (qEnvironmentVariableIsSet("DOSIX_SKIP_LONG_TESTS"))
            QSKIP("a step of 70 s");
        start();
        QSignalSpy ended(&form->runner, &ScriptRunner::runEnded);
        run({"1   Drain   1,17   100   0", "2   Stop   0,01   0   0"});
        QElapsedTimer took;
        took.start();
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 80000));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        const QStringList wire = frames();
        QCOMPARE(wire.mid(0, 3),
                 (QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 01 00 00"}));
        QCOMPARE(wire.mid(3), stopFrames + stopFrames); // the step's end, then the script's
        QVERIFY(took.elapsed() >= 70200);
        const QList<QStringList> rows = readCsv(form->record.path());
        // 100 ul/min for 1.17 min: 117 ul.
        QCOMPARE(rows[1].mid(2, 4), (QStringList{"Drain", "1.17", "100", "117"}));
        QVERIFY2(std::abs(rows[1][6].toDouble() - 117) <= 1, qPrintable(rows[1][6]));
    }

    // A step whose move goes without a set length is stopped when its time is over even when
    // the next line halts the run. (A length of 4095 counts goes out as 0, as a step of 4,095
    // ms shows, as quickly as a step longer than 65.5 s.)
    void unboundedStepBeforeABadLineStops() {
        start();
        QSignalSpy ended(&form->runner, &ScriptRunner::runEnded);
        run({"1   Drain   0,06825   100   0", "2   Drain   x   100   0"});
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 10000));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QCOMPARE(frames(),
                 (QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 01 00 00"} + stopFrames));
        expectPumpStopped();
        QCOMPARE(recorder.takeErrors(), QStringList{"'x ' is not a valid floating point value"});
    }

    // A Drain or Pump step faster or slower than the pump takes is a bad line: the run halts
    // there with a message naming it, and nothing is sent for it.
    void speedOutsideThePumpsRangeHalts_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("error");
        QTest::newRow("drain too fast for type 4")
            << "1   Drain   0,05   99999   5"
            << "Script error in line # 1.\rThe speed 99999 ul/min is outside the pump's range, 1 "
               "to 500 ul/min.";
        QTest::newRow("pump at 0")
            << "1   Pump   0,05   0   0"
            << "Script error in line # 1.\rThe speed 0 ul/min is outside the pump's range, 1 to "
               "500 ul/min.";
    }

    void speedOutsideThePumpsRangeHalts() {
        QFETCH(QString, line);
        start();
        QSignalSpy ended(&form->runner, &ScriptRunner::runEnded);
        run({line, "2   Stop   0,01   0   0"});
        QVERIFY(waitUntil([&] { return ended.count() == 1 && !recorder.errors.isEmpty(); }));
        QTEST(recorder.takeErrors().value(0), "error");
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::Error);
        QCOMPARE(frames(), QStringList());
        QVERIFY(named<QToolButton>(form, "sbStopScript1")->isEnabled()); // halted on the line
        form->runner.stop();
    }

    // A script run after Stop is polled as its motions' buttons are, and its record counts
    // every step that moves the pump (the poll stayed off after Stop).
    void scriptAfterStopIsPolled() {
        start();
        named<QToolButton>(form, "sbStop1")->click();
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QVERIFY(!form->session.pollOn());
        QSignalSpy ended(&form->runner, &ScriptRunner::runEnded);
        QSignalSpy polls(&form->session, &PumpSession::pollAnswered);
        run({"1   Drain   0,025   100   0", "2   Fast_Drain   0,02   500   0",
             "3   Stop   0,01   0   0"});
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 10000));
        QVERIFY(polls.count() >= 3);
        const QList<QStringList> rows = readCsv(form->record.path());
        for (int step = 1; step <= 2; ++step)
            QVERIFY2(!rows[step][6].isEmpty(), qPrintable(rows[step].join(',')));
    }

    // A step that cannot run halts the run until Stop script.
    void halts_data() {
        QTest::addColumn<bool>("port");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("next"); // nextLineNo while halted

        QTest::newRow("unknown action")
            << true << "1   Flush   0,005   0   0"
            << QStringList{"Script error.\rCommand -1 for pump # 1 not found"} << QStringList()
            << "Script - Flush  - 0,005 min" << 2;
        QTest::newRow("time not a number")
            << true << "1   Pump   abc   50   0" << QStringList()
            << QStringList{"'abc ' is not a valid floating point value"}
            << "Script - Pump  - abc min" << 1;
        QTest::newRow("port not open") << false << "1   Pump   0,005   50   0" << QStringList()
                                       << QStringList{notOpen} << "Script - Pump  - 0,005 min" << 2;
    }

    void halts() {
        QFETCH(bool, port);
        QFETCH(QString, line);
        start(port);
        run({line, stopLine});
        QVERIFY(
            waitUntil([&] { return !recorder.messages.isEmpty() || !recorder.errors.isEmpty(); }));
        QTest::qWait(50); // would be the next step, were the timer armed
        QTEST(recorder.takeMessages(), "messages");
        QTEST(recorder.takeErrors(), "errors");
        QTEST(named<QLabel>(form, "stt1")->text(), "status");
        QTEST(form->runner.nextLineNumber(), "next");
        QVERIFY(!form->runner.stepTimerArmed());
        QVERIFY(!named<QToolButton>(form, "sbRun1")->isEnabled());
        QVERIFY(named<QToolButton>(form, "sbStopScript1")->isEnabled());
        if (port)
            QCOMPARE(frames(), QStringList());

        named<QToolButton>(form, "sbStopScript1")->click();
        QVERIFY(named<QToolButton>(form, "sbRun1")->isEnabled());
        QVERIFY(!form->runner.stepTimerArmed());
        QVERIFY(!form->runner.running());
        if (port) {
            QVERIFY(waitUntil([&] { return frames().size() == 2; }));
            QCOMPARE(frames(), stopFrames);
            expectPumpStopped();
        } else {
            QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
            QCOMPARE(recorder.takeErrors(), QStringList{notOpen}); // the stop fails as well
        }
    }

    // A run halted after a step leaves that step's bar to fill up, as it did; then its tick
    // stops, so that the bar is not painted again and again with nothing changed.
    void haltedRunStopsTheTickWithTheBarFull() {
        start();
        run({"1   Drain   0,005   50   0", "2   Flush   0,005   0   0"});
        QVERIFY(waitUntil([&] { return !recorder.messages.isEmpty(); }));
        QCOMPARE(recorder.takeMessages(),
                 QStringList{"Script error.\rCommand -1 for pump # 1 not found"});
        QVERIFY(form->runner.progressTicking());
        QVERIFY(waitUntil([&] { return !form->runner.progressTicking(); }, 3000));
        QCOMPARE(named<QProgressBar>(form, "prb1")->maximum(), 1);
        // The bar shows the last tick within a second (it is painted at most once a second).
        QVERIFY(waitUntil([&] { return named<QProgressBar>(form, "prb1")->value() == 1; }));
        named<QToolButton>(form, "sbStopScript1")->click();
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        expectPumpStopped();
    }

    // A one-line script leaves Run and Stop script as they are during its step.
    void oneLineScript() {
        start();
        bool runEnabled = false, stopEnabled = true;
        QTimer probe;
        whenReady(
            probe, [&] { return form->runner.armedMs() == 300; },
            [&] {
                runEnabled = named<QToolButton>(form, "sbRun1")->isEnabled();
                stopEnabled = named<QToolButton>(form, "sbStopScript1")->isEnabled();
            });
        run({"1   Pump   0,005   50   0"});
        QVERIFY(waitUntil([&] {
            return named<QLabel>(form, "stt1")->text() == endText && form->session.idle();
        }));
        QVERIFY(!probe.isActive());
        QVERIFY(runEnabled);
        QVERIFY(!stopEnabled);
        QCOMPARE(frames(),
                 (QStringList{"75 18 00 64 00", "75 19 00 00", "75 12 00 00 2C 01"} + stopFrames));
        expectPumpStopped();
        QVERIFY(named<QToolButton>(form, "sbRun1")->isEnabled());
        QVERIFY(!named<QToolButton>(form, "sbStopScript1")->isEnabled());
    }

    // Stop script clicked while the first step's command still waits for the late pump: what is
    // left of the step is dropped, the stop goes out after the command on the wire, and the run
    // stays stopped.
    void stopScriptDuringACommand() {
        start();
        sim::Faults late;
        late.lateMs = 100;
        sim->pump.setFaults(late);
        bool clickedInWait = false;
        QTimer probe;
        whenReady(
            probe,
            [&] {
                return form->runner.nextLineNumber() == 2 && !form->runner.stepTimerArmed() &&
                       form->session.commandInFlight();
            },
            [&] {
                clickedInWait = true;
                named<QToolButton>(form, "sbStopScript1")->click();
            });
        run({"1   Pump   0,005   50   0", "2   Drain   0,005   50   0",
             "3   Stop   0,005   0   0"});
        QVERIFY(waitUntil(
            [&] { return clickedInWait && named<QToolButton>(form, "sbRun1")->isEnabled(); }));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QTest::qWait(500); // past the first step's 300 ms
        const QStringList wire = frames();
        QCOMPARE(wire.first(), QStringLiteral("75 18 00 64 00"));
        QCOMPARE(wire.mid(wire.size() - 2), stopFrames);
        QCOMPARE(wire.filter(QStringLiteral("75 12")), QStringList()); // no move after the click
        expectPumpStopped();
        QVERIFY(!form->runner.stepTimerArmed());
        QVERIFY(!form->runner.running());
        QCOMPARE(named<QLabel>(form, "stt1")->text(),
                 QStringLiteral("Stop")); // what Stop shows (a mend)
    }

    // The device goes away during a Pause step: the run ends with the port and its cue loop
    // with it, and the window shows what Stop shows, with Stop script disabled as at the end
    // of a script (a mend: Stop script stayed enabled, the step still shown, and had to end
    // the cue loop).
    void portLostEndsThePause() {
        start();
        QTimer unplug, probe, guard;
        bool pausingAfterLoss = true;
        bool stopScriptEnabled = true;
        whenReady(
            unplug, [&] { return form->runner.pauseCueActive() && form->runner.stepTimerArmed(); },
            [&] { sim->pump.disconnectLine(); });
        // The cue must not go on after the loss.
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &guard,
                         [&] { pausingAfterLoss = form->runner.pauseCueActive(); });
        whenReady(
            probe, [&] { return !recorder.errors.isEmpty(); },
            [&] {
                stopScriptEnabled = named<QToolButton>(form, "sbStopScript1")->isEnabled();
                guard.start(300);
            });
        run({"1   Pause   2,5   0   0", stopLine});
        QVERIFY(waitUntil([&] { return !probe.isActive() && !guard.isActive(); }));
        const QStringList errors = recorder.takeErrors();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QLatin1String("Serial port COM3 lost")),
                 qPrintable(errors.first()));
        QVERIFY2(!pausingAfterLoss, "the cue loop went on after the loss");
        QVERIFY(!stopScriptEnabled);
        QVERIFY(named<QToolButton>(form, "sbRun1")->isEnabled());
        QVERIFY(!form->runner.stepTimerArmed());
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
        QCOMPARE(named<QButtonGroup>(form, "motionGroup1")->checkedButton(),
                 named<QToolButton>(form, "sbStop1"));
    }

    // The bar's text during a three-step run: the step and the whole run's time left, falling
    // with the steps; no text once the script has ended.
    void progressTextShowsStepAndTimeLeft() {
        start();
        QStringList texts;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, &sampler, [&] {
            const QString text = named<QProgressBar>(form, "prb1")->isTextVisible()
                                     ? named<QProgressBar>(form, "prb1")->format()
                                     : QString();
            if (!text.isEmpty() && (texts.isEmpty() || texts.last() != text))
                texts.append(text);
        });
        sampler.start(20);
        run({"1   Drain   0,05   100   0", "2   Pump   0,02   50   0", "3   Stop   0,01   0   0"});
        QVERIFY(waitUntil(
            [&] { return named<QLabel>(form, "stt1")->text() == endText && form->session.idle(); },
            10000));
        sampler.stop();
        // The bar's end is shown within a second (it is painted at most once a second).
        QVERIFY(waitUntil([&] { return !named<QProgressBar>(form, "prb1")->isTextVisible(); }));

        static const QRegularExpression pattern(
            QStringLiteral("^Step (\\d) of 3 · (\\d\\d):(\\d\\d) left$"));
        QList<int> steps, seconds;
        for (const QString& text : texts) {
            const QRegularExpressionMatch match = pattern.match(text);
            QVERIFY2(match.hasMatch(), qPrintable(text));
            steps.append(match.captured(1).toInt());
            seconds.append(match.captured(2).toInt() * 60 + match.captured(3).toInt());
        }
        QCOMPARE(seconds.first(), 5); // 3 + 1.2 + 0.6 s, rounded up
        QVERIFY2(std::is_sorted(steps.begin(), steps.end()), qPrintable(texts.join(" | ")));
        QVERIFY2(std::is_sorted(seconds.rbegin(), seconds.rend()), qPrintable(texts.join(" | ")));
        QCOMPARE(QSet<int>(steps.begin(), steps.end()), (QSet<int>{1, 2, 3}));
    }

    // A record that cannot be written is shown once; the run goes to its end and stops the
    // pump.
    void recordThatCannotBeWrittenIsShownOnce() {
        start();
        QVERIFY(blockFolder(RunRecord::folder()));
        run({"1   Pump   0,005   50   0", "2   Stop   0,005   0   0"});
        QVERIFY(waitUntil([&] {
            return named<QLabel>(form, "stt1")->text() == endText && form->session.idle();
        }));
        const QStringList errors = recorder.takeErrors();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QLatin1String("Cannot create file")),
                 qPrintable(errors.first()));
        QCOMPARE(frames().mid(frames().size() - 2), stopFrames);
        expectPumpStopped();
        QVERIFY(QFile::remove(RunRecord::folder()));
    }

    // Stop script or the close box during a long Pause step: the pump is stopped and switched
    // off at once, within the cue's pass, the run ends, and the next step never starts.
    void endingAPauseStep_data() {
        QTest::addColumn<bool>("close"); // else Stop script
        QTest::addColumn<RunEnd>("end");
        QTest::newRow("Stop script") << false << RunEnd::StopScript;
        QTest::newRow("the close box") << true << RunEnd::Closed;
    }

    void endingAPauseStep() {
        QFETCH(bool, close);
        cueMs = 1700;
        start();
        QSignalSpy ended(&form->runner, &ScriptRunner::runEnded);
        QSignalSpy closed(form.get(), &MainWindow::closed);
        run({"1   Pause   0,2   0   0", "2   Drain   0,01   50   0"});
        QVERIFY(waitUntil([&] { return form->runner.pauseCueActive(); }));
        QTest::qWait(300);
        sim->pump.clearFrames();
        QElapsedTimer clock;
        clock.start();
        if (close)
            form->close();
        else
            named<QToolButton>(form, "sbStopScript1")->click();
        // The program ends once the pump is stopped.
        QVERIFY(
            waitUntil([&] { return frames().size() == 2 && closed.count() == int(close); }, 3000));
        QVERIFY2(clock.elapsed() < cueMs, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(frames(), stopFrames);
        // The run ends once the stop's last count is in.
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        QTEST(ended.first().at(0).value<RunEnd>(), "end");
        QVERIFY(!form->runner.pauseCueActive());
        QTest::qWait(200);
        QCOMPARE(frames(), stopFrames);
    }

    // The longest script the runner takes ends as any other: its last line is followed by the
    // end of the script. The run is moved on to that line at once.
    void longestScriptEnds() {
        start();
        constexpr int lastLine = 65535;
        QStringList lines;
        for (int i = 1; i < lastLine; ++i)
            lines.append(QStringLiteral("%1   Stop   0   0   0").arg(i));
        lines.append(QStringLiteral("%1   Pump   0,005   50   0").arg(lastLine));
        QTimer skip;
        whenReady(
            skip,
            [&] {
                return form->runner.nextLineNumber() >= 1 &&
                       form->runner.lines().size() == lastLine;
            },
            [&] { form->runner.skipTo(lastLine); });
        run(lines);
        QVERIFY(waitUntil([&] {
            return (named<QLabel>(form, "stt1")->text() == endText && form->session.idle()) ||
                   recorder.filePresets.size() > 1;
        }));
        QCOMPARE(recorder.filePresets.size(), 1); // no second file dialog
        QCOMPARE(named<QLabel>(form, "stt1")->text(), endText);
        QCOMPARE(frames().mid(frames().size() - 5),
                 (QStringList{"75 18 00 64 00", "75 19 00 00", "75 12 00 00 2C 01"} + stopFrames));
        expectPumpStopped();
    }

    // Without a script to run, nothing starts and the pump is not talked to.
    void runDoesNotStart_data() {
        QTest::addColumn<QString>("answer"); // the file chosen; none: cancelled
        QTest::addColumn<int>("lines");      // written into it; -1: no such file
        QTest::addColumn<QString>("error");
        QTest::newRow("dialog cancelled") << QString() << 0 << QString();
        QTest::newRow("file missing") << "missing.ssc" << -1 << "Cannot open file";
        QTest::newRow("more lines than 16 bits count") << "long.ssc" << 65536 << "Cannot open file";
    }

    void runDoesNotStart() {
        QFETCH(QString, answer);
        QFETCH(int, lines);
        QFETCH(QString, error);
        start();
        if (!answer.isNull()) {
            const QString path = scripts.filePath(answer);
            if (lines >= 0)
                writeScriptFile(path, QStringList(lines, QStringLiteral("1   Stop   0   0   0")));
            recorder.fileAnswers.append(path);
        }
        named<QToolButton>(form, "sbRun1")->click();
        QCOMPARE(recorder.filePresets, QStringList{"*.ssc"});
        const int expected = error.isNull() ? 0 : 1;
        QVERIFY(waitUntil([&] { return recorder.errors.size() == expected; }));
        QTest::qWait(200); // past the tick that reads the file
        const QStringList errors = recorder.takeErrors();
        QCOMPARE(errors.size(), error.isNull() ? 0 : 1);
        if (!errors.isEmpty())
            QVERIFY2(errors.first().startsWith(error), qPrintable(errors.first()));
        QTest::qWait(50);
        QCOMPARE(frames(), QStringList());
        QVERIFY(named<QToolButton>(form, "sbRun1")->isEnabled());
        QVERIFY(!named<QToolButton>(form, "sbStopScript1")->isEnabled());
        QVERIFY(!form->runner.stepTimerArmed());
        QCOMPARE(form->runner.nextLineNumber(), 0);
        QVERIFY(!form->runner.running());
    }

    void emptyFileEndsAtOnce() {
        start();
        run({});
        QVERIFY(waitUntil([&] {
            return named<QLabel>(form, "stt1")->text() == endText && form->session.idle();
        }));
        QCOMPARE(frames(), stopFrames);
        expectPumpStopped();
        QVERIFY(named<QToolButton>(form, "sbRun1")->isEnabled());
        QVERIFY(!named<QToolButton>(form, "sbStopScript1")->isEnabled());
        QVERIFY(!form->runner.stepTimerArmed());
    }

    void progressCountsTheSeconds() {
        start();
        QTimer probe;
        whenReady(
            probe, [&] { return named<QProgressBar>(form, "prb1")->value() == 1; },
            [&] { named<QToolButton>(form, "sbStopScript1")->click(); });
        run({"1   Drain   2,5   150   0", stopLine});
        QVERIFY(waitUntil([&] { return !probe.isActive() && frames().size() == 5; }, 4000));
        QCOMPARE(named<QProgressBar>(form, "prb1")->maximum(), 150);
        QVERIFY(!form->runner.progressTicking());
        QCOMPARE(frames().mid(3), stopFrames);
    }

    // Consecutive Pause steps share one cue loop: the stack stays as deep as for one step.
    void manyPauses() {
        // Every Pause step stops the pump: both pauses are shortened to keep this quick.
        cueMs = 1;
        start();
        PumpSessionTestAccess::link(form->session).overridePauses(0);
        constexpr int steps = 5000;
        QStringList lines;
        for (int i = 1; i <= steps; ++i)
            lines.append(QStringLiteral("%1   Pause   0   0   0").arg(i));
        run(lines);
        QVERIFY(waitUntil(
            [&] { return named<QLabel>(form, "stt1")->text() == endText && form->session.idle(); },
            120000));
        QCOMPARE(frames().size(), 2 * steps + 2);
        QCOMPARE(frames().mid(2 * steps), stopFrames);
        QVERIFY(cues.count(QLatin1Char('a')) >= steps);
        QVERIFY2(highestCueFrame - lowestCueFrame < 64 * 1024,
                 qPrintable(QString::number(highestCueFrame - lowestCueFrame)));
        QVERIFY(named<QToolButton>(form, "sbRun1")->isEnabled());
        QVERIFY(!form->runner.stepTimerArmed());
    }

    // The sound cues as the settings give them: with "sound cues" 1, the Stop step plays slot
    // 4's file and every pass of a Pause step slot 5's, through the window's player; a slot
    // whose file is missing, or "sound cues" other than 1, plays nothing.
    void soundCuesFromTheSettings_data() {
        QTest::addColumn<QString>("enabled");
        QTest::addColumn<bool>("pauseFileThere");
        QTest::addColumn<QStringList>("played");
        QTest::newRow("on, both files") << "1" << true << QStringList{"pause.wav", "stop.wav"};
        QTest::newRow("on, the Pause's file missing") << "1" << false << QStringList{"stop.wav"};
        QTest::newRow("off") << "0" << true << QStringList();
    }

    void soundCuesFromTheSettings() {
        QFETCH(QString, enabled);
        QFETCH(bool, pauseFileThere);
        const QString stopWav = scripts.filePath(QStringLiteral("stop.wav"));
        const QString pauseWav = scripts.filePath(QStringLiteral("pause.wav"));
        QFile::remove(pauseWav);
        QVERIFY(writeWave(stopWav));
        if (pauseFileThere)
            QVERIFY(writeWave(pauseWav));
        start(true,
              {"sound%20cues=" + enabled, "sound%20file4=" + stopWav, "sound%20file5=" + pauseWav});
        QStringList played;
        const std::function<void(const QString&)> player = form->playCue;
        form->playCue = [&](const QString& file) {
            if (played.isEmpty() || played.last() != QFileInfo(file).fileName())
                played.append(QFileInfo(file).fileName());
            player(file);
            // The cues' module, loaded from beside the program (the test's copy of it).
            QVERIFY2(form->cuePlayer, "no sound cues' module beside the test");
            QCOMPARE(form->cuePlayer->property("source").toUrl(), QUrl::fromLocalFile(file));
        };
        run({"1   Pause   0,005   0   0", "2   Stop   0,005   0   0"});
        QVERIFY(waitUntil([&] {
            return named<QLabel>(form, "stt1")->text() == endText && form->session.idle();
        }));
        QTEST(played, "played");
    }

private:
    // A short silent wave file.
    static bool writeWave(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        const quint32 samples = 800; // 0.1 s of 8 kHz, 8 bits, mono
        QByteArray wave("RIFF");
        const auto le32 = [&](quint32 v) {
            for (int i = 0; i < 4; ++i)
                wave.append(char((v >> (8 * i)) & 0xFF));
        };
        const auto le16 = [&](quint16 v) {
            wave.append(char(v & 0xFF));
            wave.append(char(v >> 8));
        };
        le32(36 + samples);
        wave.append("WAVEfmt ");
        le32(16);
        le16(1);    // PCM
        le16(1);    // mono
        le32(8000); // samples per second
        le32(8000); // bytes per second
        le16(1);    // block
        le16(8);    // bits
        wave.append("data");
        le32(samples);
        wave.append(QByteArray(int(samples), char(0x80)));
        return file.write(wave) == wave.size() && file.flush();
    }

    // The main window against a simulated pump of type 4 on COM3, or with no port stored.
    void start(bool withPort = true, const QStringList& settings = {}) {
        if (withPort) {
            sim = std::make_unique<SimPort>(3);
            writeSettingsFile(QStringList{"COM%20port=3", "type%20pump=4"} + settings);
        } else {
            writeSettingsFile({"type%20pump=4"});
        }
        // Without a port, no port of this machine either.
        form = startWindowProgram({withPort ? PortLister() : noPorts});
        form->session.startUpTick();
        form->runner.setCueRepeatMs(cueMs);
        if (sim) {
            // The presence test has had its answer.
            QVERIFY(waitUntil([&] { return form->session.idle(); }));
            sim->pump.clearFrames();
        }
        if (!settings.isEmpty())
            return;
        // The cues "i" and "a", noted with where and when they came.
        SoundCues sounds;
        sounds.enabled = true;
        sounds.files[4] = QStringLiteral("i");
        sounds.files[5] = QStringLiteral("a");
        form->runner.setSoundCues(sounds);
        form->playCue = [this](const QString& file) {
            cues += file;
            cueTimes.append(clock.elapsed());
            const auto frame = reinterpret_cast<quintptr>(__builtin_frame_address(0));
            lowestCueFrame = std::min(lowestCueFrame, frame);
            highestCueFrame = std::max(highestCueFrame, frame);
        };
    }

    // Writes the script and runs it: Run, and the dialog answered with its file.
    QString run(const QStringList& lines) {
        const QString path = scripts.filePath(QStringLiteral("script%1.ssc").arg(++scriptCount));
        writeScriptFile(path, lines);
        recorder.fileAnswers.append(path);
        named<QToolButton>(form, "sbRun1")->click();
        return path;
    }

    // The frames the pump got, without the volume poll's status requests.
    QStringList frames() const {
        QStringList result = hexFrames(sim->pump.frames());
        result.removeAll(QStringLiteral("75 17"));
        return result;
    }

    void expectPumpStopped() {
        const sim::PumpState pump = sim->pump.state();
        QVERIFY(!pump.on);
        QVERIFY(!pump.moving);
    }

    DialogRecorder recorder;
    QTemporaryDir scripts;
    int scriptCount = 0;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<MainWindow> form;
    QString cues;
    QList<qint64> cueTimes;
    QElapsedTimer clock;
    quintptr lowestCueFrame = ~quintptr(0);
    quintptr highestCueFrame = 0;
    int cueMs = 50;
};

DOSIX_TEST_MAIN(RunnerTest)
#include "tst_runner.moc"
