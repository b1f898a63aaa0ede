// The control panel and the volume display, driven through the real buttons against the
// simulated pump.
#include "app/Settings.h"
#include "support/SessionAccess.h"
#include "support/WindowTest.h"
#include "ui/MainWindow.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <cerrno>

using namespace dosixtest;

namespace {

// A status answer carrying this counter in bytes 5-6.
QByteArray statusWith(int counter) {
    QByteArray answer = QByteArray::fromHex("3317000000000000000000000000000000");
    answer[5] = char(counter & 0xFF);
    answer[6] = char(counter >> 8);
    return answer;
}

const QStringList stopFrames{"75 15", "75 19 00 01"};

// Counts the paint events of the widgets it watches.
struct PaintCounter : QObject {
    QHash<QObject*, int> counts;
    int count(QObject* widget) const { return counts.value(widget); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++counts[watched];
        return false;
    }
};

} // namespace

class ControlPanelTest : public QObject {
    Q_OBJECT

private slots:
    void init() { clearConfig(); }
    void cleanup() {
        form.reset();
        sim.reset();
        recorder.verifyNothingLeft();
    }

    void motionButtons_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("frames");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("pauseShown");
        QTest::addColumn<int>("mode");

        // Type 4: the speed on the wire is doubled (100 -> C8 00, 500 -> E8 03).
        QTest::newRow("Fast pump")
            << "sbReset1" << QStringList{"75 18 00 E8 03", "75 19 00 00", "75 12 00 00 90 01"}
            << "10 ul only" << 500 << false << 3;
        QTest::newRow("Pump") << "sbPump1"
                              << QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 00 90 01"}
                              << "10 ul only" << 1000 << true << 3;
        QTest::newRow("Drain") << "sbDrain1"
                               << QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 01 00 00"}
                               << "Drain" << 1000 << true << 1;
        QTest::newRow("Fast drain")
            << "sbFastDrain1" << QStringList{"75 18 00 E8 03", "75 19 00 00", "75 12 00 01 00 00"}
            << "Fast Drain" << 500 << true << 1;
        QTest::newRow("Stop") << "sbStop1" << stopFrames << "Stop" << 1000 << false << 4;
    }

    void motionButtons() {
        QFETCH(QString, button);
        QFETCH(QStringList, frames);
        QFETCH(int, mode);
        startWithPump();
        setVolume(7);
        click(button);
        QCOMPARE(motionFrames(sim->pump), frames);
        QTEST(named<QLabel>(form, "stt1")->text(), "status");
        QTEST(form->session.pollInterval(), "interval");
        QCOMPARE(form->session.pollOn(), button != QLatin1String("sbStop1"));
        QTEST(!named<QToolButton>(form, "sbPause1")->isHidden(), "pauseShown");
        QCOMPARE(int(PumpSessionTestAccess::mode(form->session)), mode);
        QCOMPARE(int(form->session.savedMotion()), mode);
        QCOMPARE(PumpSessionTestAccess::volumeBase(form->session), 7);
        // Fast pump lifts itself; the others stay down.
        QCOMPARE(named<QButtonGroup>(form, "motionGroup1")->checkedButton(),
                 button == QLatin1String("sbReset1") ? nullptr
                                                     : form->findChild<QAbstractButton*>(button));

        // A second click runs the handler again.
        sim->pump.clearFrames();
        setVolume(9);
        click(button);
        QCOMPARE(motionFrames(sim->pump), frames);
        QCOMPARE(PumpSessionTestAccess::volumeBase(form->session), 9);
    }

    void pauseAndResume_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("resumeFrames");
        QTest::addColumn<QString>("resumeStatus");
        QTest::newRow("Fast drain resumes as a drain")
            << "sbFastDrain1" << QStringList{"75 18 00 E8 03", "75 19 00 00", "75 12 00 01 00 00"}
            << "Drain";
        QTest::newRow("Pump resumes its whole move")
            << "sbPump1" << QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 00 90 01"}
            << "Pump";
    }

    void pauseAndResume() {
        QFETCH(QString, button);
        startWithPump();
        click(button);
        sim->pump.clearFrames();

        click("sbPause1");
        QCOMPARE(motionFrames(sim->pump), stopFrames);
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Pause"));
        for (QToolButton* b :
             {named<QToolButton>(form, "sbReset1"), named<QToolButton>(form, "sbPump1"),
              named<QToolButton>(form, "sbDrain1"), named<QToolButton>(form, "sbFastDrain1")})
            QVERIFY(!b->isEnabled());
        QVERIFY(named<QToolButton>(form, "sbStop1")->isEnabled());
        QVERIFY(form->session.pollOn());

        // While paused the motion buttons send nothing.
        sim->pump.clearFrames();
        named<QToolButton>(form, "sbDrain1")->setEnabled(true);
        click("sbDrain1");
        named<QToolButton>(form, "sbDrain1")->setEnabled(false);
        QCOMPARE(motionFrames(sim->pump), QStringList());

        click("sbPause1");
        QTEST(motionFrames(sim->pump), "resumeFrames");
        QTEST(named<QLabel>(form, "stt1")->text(), "resumeStatus");
        QVERIFY(named<QToolButton>(form, "sbFastDrain1")->isEnabled());
        QVERIFY(form->session.pollOn());
    }

    void stopWhilePaused() {
        startWithPump();
        click("sbDrain1");
        click("sbPause1");
        sim->pump.clearFrames();
        click("sbStop1");
        QCOMPARE(motionFrames(sim->pump), stopFrames);
        QVERIFY(!named<QToolButton>(form, "sbPause1")->isChecked());
        QVERIFY(named<QToolButton>(form, "sbPause1")->isHidden());
        QCOMPARE(int(form->session.savedMotion()), 4);
        QVERIFY(named<QToolButton>(form, "sbDrain1")->isEnabled());
    }

    // Stop clicked while a drain's first command or a poll waits for a late answer: the
    // command in flight gets its answer, Stop goes out right after it (what is left of the
    // drain is dropped), and the pump ends stopped with the poll off, its counter read once more
    // after the stop.
    void stopDuringAWait_data() {
        QTest::addColumn<bool>("poll"); // else the drain's command
        QTest::addColumn<QString>("waiting");
        QTest::addColumn<QStringList>("frames");
        // The rest of the drain is dropped: no switch-on and no move follow the click.
        QTest::newRow("a drain's command")
            << false << "75 18 00 C8 00" << QStringList{"75 18 00 C8 00", "75 15", "75 19 00 01"};
        QTest::newRow("a poll while draining")
            << true << "75 17" << (QStringList{"75 17"} + stopFrames + QStringList{"75 17"});
    }

    void stopDuringAWait() {
        QFETCH(bool, poll);
        QFETCH(QString, waiting);
        QFETCH(QStringList, frames);
        startWithPump();
        if (poll)
            click("sbDrain1");
        sim::Faults faults;
        faults.lateMs = 300;
        sim->pump.setFaults(faults);
        sim->pump.clearFrames();
        // A poll's frames, or the motion's without the polls of the drain's long wait.
        const auto wire = [&] {
            return poll ? hexFrames(sim->pump.frames()) : motionFrames(sim->pump);
        };
        bool inWait = false;
        QTimer::singleShot(20, form.get(), [&] {
            inWait = form->session.commandInFlight() && wire() == QStringList{waiting};
            named<QToolButton>(form, "sbStop1")->click();
        });
        if (poll)
            form->session.pollTick();
        else
            named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return wire().size() == frames.size(); }));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QVERIFY(inWait);
        QCOMPARE(wire(), frames);
        QVERIFY(!sim->pump.state().moving);
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
        QVERIFY(!form->session.pollOn());
    }

    // The pressed button is the pump's motion as commanded and answered, whatever order the
    // clicks' answers come in: Fast pump, then Drain while Fast pump's commands still wait for
    // a late pump, leave Drain down; so does Stop clicked while a motion goes unanswered.
    void pressedButtonIsThePumpsMotion_data() {
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<QList<int>>("silent"); // codes the pump leaves unanswered
        QTest::addColumn<int>("sent");          // the second click once this many frames went
        QTest::addColumn<QString>("pressed");
        QTest::addColumn<QString>("status");
        QTest::newRow("Drain after Fast pump")
            << QStringList{"sbReset1", "sbDrain1"} << QList<int>() << 1 << "sbDrain1"
            << "Drain";
        QTest::newRow("Stop while a drain's move goes unanswered")
            << QStringList{"sbDrain1", "sbStop1"} << QList<int>{18} << 3 << "sbStop1"
            << "Stop";
    }

    void pressedButtonIsThePumpsMotion() {
        QFETCH(QStringList, clicks);
        QFETCH(QList<int>, silent);
        startWithPump();
        sim::Faults faults;
        faults.lateMs = 400;
        faults.silentCodes = silent;
        sim->pump.setFaults(faults);
        QFETCH(int, sent);
        // The second click comes while a command of the first one waits for its answer.
        named<QAbstractButton>(form, clicks[0])->click();
        QVERIFY(waitUntil([&] { return sim->pump.frames().size() >= sent; }));
        QVERIFY(form->session.commandInFlight());
        named<QAbstractButton>(form, clicks[1])->click();
        QVERIFY(waitUntil([&] { return form->session.idle(); }, 10000));
        QFETCH(QString, pressed);
        QCOMPARE(named<QButtonGroup>(form, "motionGroup1")->checkedButton(),
                 named<QAbstractButton>(form, pressed));
        QTEST(named<QLabel>(form, "stt1")->text(), "status");
    }

    // A motion or a stop the pump did not answer is not shown as made: the status names it and
    // no motion button is down; the bookkeeping stays as the motion set it. The next answered
    // click shows its motion again.
    void unansweredMotion_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QList<int>>("muted");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("answeredStatus");
        const QList<int> switchOnOff{25};
        const QList<int> move{18};
        const QList<int> stop{21};
        QTest::newRow("Drain, no switch-on")
            << ""
            << "sbDrain1" << switchOnOff << "Drain: no answer from the pump" << 1 << "Drain";
        QTest::newRow("Fast drain, no move")
            << ""
            << "sbFastDrain1" << move << "Fast Drain: no answer from the pump" << 1 << "Fast Drain";
        QTest::newRow("Pump, no move")
            << ""
            << "sbPump1" << move << "Pump: no answer from the pump" << 3 << "10 ul only";
        QTest::newRow("Fast pump, no switch-on")
            << ""
            << "sbReset1" << switchOnOff << "Fast pump: no answer from the pump" << 3
            << "10 ul only";
        QTest::newRow("Stop, no stop")
            << "sbDrain1"
            << "sbStop1" << stop << "Stop: no answer from the pump" << 4 << "Stop";
        QTest::newRow("Stop, no switch-off")
            << "sbDrain1"
            << "sbStop1" << switchOnOff << "Stop: no answer from the pump" << 4 << "Stop";
        QTest::newRow("resumed drain, no move")
            << "sbDrain1,sbPause1"
            << "sbPause1" << move << "Drain: no answer from the pump" << 1 << "Drain";
    }

    void unansweredMotion() {
        QFETCH(QString, before);
        QFETCH(QString, button);
        QFETCH(QList<int>, muted);
        startWithPump();
        for (const QString& name : before.split(',', Qt::SkipEmptyParts))
            click(name);
        setVolume(7);
        sim::Faults faults;
        faults.silentCodes = muted;
        sim->pump.setFaults(faults);
        click(button);
        QTEST(named<QLabel>(form, "stt1")->text(), "status");
        QCOMPARE(form->session.motion(), PumpSession::Motion::Unknown);
        QCOMPARE(named<QButtonGroup>(form, "motionGroup1")->checkedButton(), nullptr);
        QTEST(int(PumpSessionTestAccess::mode(form->session)), "mode");
        QTEST(int(form->session.savedMotion()), "mode");
        QCOMPARE(PumpSessionTestAccess::volumeBase(form->session), 7);

        sim->pump.setFaults({});
        if (button == QLatin1String("sbPause1"))
            click(button); // paused again; the next click resumes
        click(button);
        QTEST(named<QLabel>(form, "stt1")->text(), "answeredStatus");
        QCOMPARE(named<QButtonGroup>(form, "motionGroup1")->checkedButton(),
                 button == QLatin1String("sbReset1")   ? nullptr
                 : button == QLatin1String("sbPause1") ? named<QToolButton>(form, "sbDrain1")
                                                       : form->findChild<QAbstractButton*>(button));
    }

    // Esc stops the pump in every state, and leaves the Reset interlock as it was.
    void escapeLeavesTheInterlock() {
        startWithPump({"type%20pump=5"});
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QTest::keyClick(form.get(), Qt::Key_Escape);
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QCOMPARE(motionFrames(sim->pump), stopFrames);
        for (QToolButton* b :
             {named<QToolButton>(form, "sbPump1"), named<QToolButton>(form, "sbStop1"),
              named<QToolButton>(form, "sbDrain1"), named<QToolButton>(form, "sbFastDrain1")})
            QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
        QVERIFY(named<QToolButton>(form, "sbReset1")->isEnabled());
    }

    // The volume keeps counting while Run's file dialog is open.
    void volumeCountsWhileRunsDialogIsOpen() {
        startWithPump();
        click("sbDrain1");
        sim->pump.clearFrames();
        int pollsDuringTheDialog = -1;
        recorder.whileFileDialogOpen = [&] {
            const auto polls = [&] { return hexFrames(sim->pump.frames()).count("75 17"); };
            const int before = polls();
            waitUntil([&] { return polls() >= before + 2; }, 3000);
            pollsDuringTheDialog = polls() - before;
        };
        named<QToolButton>(form, "sbRun1")->click(); // cancelled: starts nothing
        recorder.whileFileDialogOpen = nullptr;
        QVERIFY2(pollsDuringTheDialog >= 2, qPrintable(QString::number(pollsDuringTheDialog)));
        QCOMPARE(motionFrames(sim->pump), QStringList());
    }

    // Stop and then Pause, both clicked while a command waits: the pause that Stop took away
    // does nothing, and the panel shows what Stop did.
    void pauseAfterAStopInOneWait() {
        startWithPump();
        click("sbDrain1");
        QVERIFY(named<QToolButton>(form, "sbPause1")->isVisibleTo(form.get()));
        sim::Faults late;
        late.lateMs = 200;
        sim->pump.setFaults(late);
        form->session.pollTick(); // a poll waits for its late answer
        QVERIFY(form->session.commandInFlight());
        named<QToolButton>(form, "sbStop1")->click();
        named<QToolButton>(form, "sbPause1")->click();
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
        QVERIFY(!named<QToolButton>(form, "sbPause1")->isChecked());
        QVERIFY(!named<QToolButton>(form, "sbPause1")->isVisibleTo(form.get()));
        QVERIFY(!form->session.paused());
        for (QToolButton* b :
             {named<QToolButton>(form, "sbReset1"), named<QToolButton>(form, "sbPump1"),
              named<QToolButton>(form, "sbDrain1"), named<QToolButton>(form, "sbFastDrain1")})
            QVERIFY2(b->isEnabled(), qPrintable(b->objectName()));
    }

    void resetInterlock() {
        startWithPump({"type%20pump=5"});
        for (QToolButton* b :
             {named<QToolButton>(form, "sbPump1"), named<QToolButton>(form, "sbStop1"),
              named<QToolButton>(form, "sbDrain1"), named<QToolButton>(form, "sbFastDrain1")})
            QVERIFY(!b->isEnabled());
        click("sbReset1");
        // Type 5 sends the speed as it is: 500 = F4 01.
        QCOMPARE(motionFrames(sim->pump),
                 (QStringList{"75 18 00 F4 01", "75 19 00 00", "75 12 00 00 90 01"}));
        for (QToolButton* b :
             {named<QToolButton>(form, "sbPump1"), named<QToolButton>(form, "sbStop1"),
              named<QToolButton>(form, "sbDrain1"), named<QToolButton>(form, "sbFastDrain1")})
            QVERIFY(b->isEnabled());
    }

    void speedBox_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("stored");
        QTest::addColumn<QStringList>("operations");
        QTest::addColumn<QList<int>>("values");

        QStringList ups;
        QList<int> upValues;
        for (int v : {2,  3,  4,  5,  6,  7,  8,  9,  10, 15, 20, 25,  30,  35, 40,
                      45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100, 150, 200}) {
            ups << "+";
            upValues << v;
        }
        QTest::newRow("upwards from 1") << 3 << 1 << ups << upValues;
        QStringList downs;
        QList<int> downValues;
        for (int v : {100, 95, 90, 85, 80, 75, 70, 65, 60, 55, 50, 45, 40, 35, 30,
                      25,  20, 15, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  1}) {
            downs << "-";
            downValues << v;
        }
        QTest::newRow("downwards from 150") << 3 << 150 << downs << downValues;
        QTest::newRow("turn at 100 reached upwards")
            << 3 << 90 << QStringList{"+", "+", "-"} << QList<int>{95, 100, 50};
        QTest::newRow("turn at 10 reached upwards")
            << 3 << 8 << QStringList{"+", "+", "-"} << QList<int>{9, 10, 5};
        QTest::newRow("turn at 10 reached downwards")
            << 3 << 20 << QStringList{"-", "-", "+", "+"} << QList<int>{15, 10, 10, 15};
        QTest::newRow("paste 1200 with the limit 800")
            << 5 << 100 << QStringList{"=1200", "+"} << QList<int>{800, 800};
        QTest::newRow("paste 1200 with the limit 500")
            << 4 << 100 << QStringList{"=1200"} << QList<int>{500};
        QTest::newRow("text that is no number counts as 1")
            << 3 << 100 << QStringList{"=", "+"} << QList<int>{1, 2};
        QTest::newRow("fine steps, then back to coarse")
            << 3 << 20 << QStringList{"check", "+", "+", "uncheck", "+", "+"}
            << QList<int>{20, 21, 22, 20, 20, 25};
        QTest::newRow("unchecking rounds to tens")
            << 3 << 20 << QStringList{"check", "+", "+", "+", "+", "+", "uncheck"}
            << QList<int>{20, 21, 22, 23, 24, 25, 20};
        QTest::newRow("35 rounds up, 4 clamps to 1")
            << 3 << 35 << QStringList{"check", "uncheck", "check", "=4", "uncheck"}
            << QList<int>{35, 40, 40, 4, 1};
    }

    void speedBox() {
        QFETCH(int, type);
        QFETCH(int, stored);
        QFETCH(QStringList, operations);
        QFETCH(QList<int>, values);
        writeSettingsFile(
            {QStringLiteral("type%20pump=%1").arg(type), QStringLiteral("speed0=%1").arg(stored)});
        form = std::make_unique<MainWindow>();
        for (int i = 0; i < operations.size(); ++i) {
            const QString& op = operations[i];
            if (op == QLatin1String("+"))
                named<IntSpinBox>(form, "seSpeed1")->stepBy(1);
            else if (op == QLatin1String("-"))
                named<IntSpinBox>(form, "seSpeed1")->stepBy(-1);
            else if (op == QLatin1String("check") || op == QLatin1String("uncheck"))
                named<QCheckBox>(form, "Chb1_1")->click();
            else
                named<IntSpinBox>(form, "seSpeed1")->setText(op.mid(1));
            QCOMPARE(named<IntSpinBox>(form, "seSpeed1")->value(), values[i]);
            QCOMPARE(form->session.speed(), values[i]);
        }
    }

    // The box shows the stored speed as the pump will run it; the arrows go on from it.
    void storedSpeedIsShownAsItIs() {
        writeSettingsFile({"speed0=123"});
        form = std::make_unique<MainWindow>();
        QCOMPARE(named<IntSpinBox>(form, "seSpeed1")->value(), 123);
        QCOMPARE(form->session.speed(), 123);
        named<IntSpinBox>(form, "seSpeed1")->stepBy(1);
        QCOMPARE(named<IntSpinBox>(form, "seSpeed1")->value(), 150);
        QCOMPARE(form->session.speed(), 150);
    }

    void volume_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("base");
        QTest::addColumn<int>("counter");
        QTest::addColumn<QString>("shown");
        QTest::newRow("drain from 12") << 1 << 12 << 1000 << "21";
        QTest::newRow("pump from 0") << 3 << 0 << 400 << "-4";
        QTest::newRow("stopped keeps the volume") << 4 << 12 << 1000 << "5";
        QTest::newRow("no motion yet") << 0 << 12 << 1000 << "5";
    }

    void volume() {
        QFETCH(int, mode);
        QFETCH(int, base);
        QFETCH(int, counter);
        startWithPump();
        PumpSessionTestAccess::setVolumeState(form->session, uint8_t(mode), base, 5);
        sim->pump.scriptNextAnswer({statusWith(counter)});
        poll();
        QTEST(named<ClickLabel>(form, "stVol0")->text(), "shown");
    }

    // The volume is told when a poll finds it changed, and by the first poll, which fills the
    // display emptied at start; a poll that finds it as it was tells nothing. A counter that
    // went back without a move (the pump counted anew) keeps what was counted, as the least the
    // pump moved.
    void volumeIsToldWhenItChanges() {
        startWithPump();
        PumpSessionTestAccess::pollTimer(form->session).stop(); // the test's polls only
        QSignalSpy told(&form->session, &PumpSession::volumeChanged);
        QSignalSpy answered(&form->session, &PumpSession::pollAnswered);
        PumpSessionTestAccess::setVolumeState(form->session, 1, 12, 12); // a drain from 12
        for (const int counter : {0, 0, 1000, 1000, 0}) {
            sim->pump.scriptNextAnswer({statusWith(counter)});
            poll();
        }
        QCOMPARE(answered.count(), 5);
        QList<int> volumes;
        for (const QList<QVariant>& call : told)
            volumes.append(call.at(0).toInt());
        QCOMPARE(volumes, (QList<int>{12, 21, 21}));
        QCOMPARE(named<ClickLabel>(form, "stVol0")->text(), QStringLiteral("\u226521"));
        QCOMPARE(named<ClickLabel>(form, "stVol0")->accessibleName(),
                 QStringLiteral("at least 21 ul"));
    }

    void zeroing_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QStringList>("frames");
        QTest::newRow("before any motion") << "" << stopFrames;
        QTest::newRow("after a pump move, the move again")
            << "sbPump1"
            << stopFrames + QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 00 90 01"};
        QTest::newRow("while paused, no motion") << "sbDrain1,sbPause1" << stopFrames;
    }

    void zeroing() {
        QFETCH(QString, before);
        startWithPump();
        for (const QString& button : before.split(',', Qt::SkipEmptyParts))
            click(button);
        setVolume(33);
        sim->pump.clearFrames();
        QTest::mouseClick(named<ClickLabel>(form, "stVol0"), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QTEST(motionFrames(sim->pump), "frames");
        QCOMPARE(named<ClickLabel>(form, "stVol0")->text(), QStringLiteral("0"));
        QCOMPARE(form->session.volume(), 0);
        QCOMPARE(PumpSessionTestAccess::volumeBase(form->session), 0);
        QCOMPARE(named<ClickLabel>(form, "stVol0")->palette().color(QPalette::Window),
                 QColor(Qt::white));
        QVERIFY(form->session.pollOn());
    }

    // The volume display as the operator reaches it: a click, or Space or Enter with the focus
    // on it, zeroes it; a press that leaves the display before the release, another button or
    // a key with a modifier does not.
    void volumeDisplayInput_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("zeroes");
        QTest::newRow("click") << "click" << true;
        QTest::newRow("Space") << "Space" << true;
        QTest::newRow("Return") << "Return" << true;
        QTest::newRow("keypad Enter") << "Enter" << true;
        QTest::newRow("press inside, release outside") << "drag out" << false;
        QTest::newRow("right click") << "right click" << false;
        QTest::newRow("Ctrl+Space") << "Ctrl+Space" << false;
        QTest::newRow("a letter") << "A" << false;
    }

    void volumeDisplayInput() {
        QFETCH(QString, input);
        QFETCH(bool, zeroes);
        startWithPump();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        setVolume(33);
        QLabel* display = named<ClickLabel>(form, "stVol0");
        const QString shownBefore = display->text();
        const QPoint inside = display->rect().center();
        if (input == QLatin1String("click")) {
            QTest::mouseClick(display, Qt::LeftButton, {}, inside);
        } else if (input == QLatin1String("drag out")) {
            QTest::mousePress(display, Qt::LeftButton, {}, inside);
            QTest::mouseRelease(display, Qt::LeftButton, {},
                                QPoint(display->width() + 5, inside.y()));
        } else if (input == QLatin1String("right click")) {
            QTest::mouseClick(display, Qt::RightButton, {}, inside);
        } else {
            display->setFocus(Qt::TabFocusReason);
            QVERIFY(display->hasFocus());
            const QKeyCombination key = input == QLatin1String("Enter")
                                            ? QKeyCombination(Qt::KeypadModifier, Qt::Key_Enter)
                                            : QKeySequence(input)[0];
            QTest::keyClick(display, key.key(), key.keyboardModifiers());
        }
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QCOMPARE(motionFrames(sim->pump), zeroes ? stopFrames : QStringList());
        QCOMPARE(display->text(), zeroes ? QStringLiteral("0") : shownBefore);
        QCOMPARE(form->session.volume(), zeroes ? 0 : 33);
    }

    void displayFollowsADrain() {
        startWithPump();
        named<IntSpinBox>(form, "seSpeed1")->setValue(100);
        click("sbDrain1");
        // 100 ul/min is 5 ul in 3 s; the display follows the polls.
        QVERIFY(waitUntil([&] { return named<ClickLabel>(form, "stVol0")->text().toInt() >= 3; },
                          10000));
        click("sbStop1");
        const int stopped = form->session.volume();
        QVERIFY(!sim->pump.state().moving);
        poll();
        poll();
        QCOMPARE(form->session.volume(), stopped);
        QCOMPARE(named<ClickLabel>(form, "stVol0")->text(), QString::number(stopped));
    }

    // The lamp's rim and tooltip tell the connection as the wire shows it; its fill is white
    // between commands.
    void lampTellsTheConnection() {
        writeSettingsFile({"type%20pump=4"});
        form = std::make_unique<MainWindow>();
        QCOMPARE(named<Lamp>(form, "Shape1")->rimColor(), QColor(Qt::gray));
        QCOMPARE(named<Lamp>(form, "Shape1")->toolTip(), QStringLiteral("No port open"));
        form.reset();

        startWithPump();
        QCOMPARE(named<Lamp>(form, "Shape1")->rimColor(), QColor(0x2E, 0x9E, 0x2E));
        QCOMPARE(named<Lamp>(form, "Shape1")->toolTip(), QStringLiteral("COM1: pump answering"));
        QCOMPARE(named<Lamp>(form, "Shape1")->color(), QColor(Qt::white));

        sim::Faults muted;
        muted.silentCodes = {21, 25};
        sim->pump.setFaults(muted);
        click("sbStop1");
        QCOMPARE(named<Lamp>(form, "Shape1")->rimColor(), QColor(0xFF, 0xBF, 0x00));
        QCOMPARE(named<Lamp>(form, "Shape1")->toolTip(),
                 QStringLiteral("COM1: no answer to the last command"));

        sim->pump.disconnectLine();
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        QCOMPARE(recorder.takeErrors(),
                 QStringList{"Serial port COM1 lost: the device was disconnected"});
        QCOMPARE(named<Lamp>(form, "Shape1")->rimColor(), QColor(0x8B, 0x00, 0x00));
        QCOMPARE(named<Lamp>(form, "Shape1")->toolTip(),
                 QStringLiteral("COM1 lost: the device was disconnected"));
        QCOMPARE(named<Lamp>(form, "Shape1")->color(), QColor(Qt::white));
    }

    // The lamp turns red and white with every poll: a new colour repaints the lamp alone, not
    // the group boxes under it, and the window looks as it does painted whole, also after the
    // group around the lamp has moved.
    void lampRepaintsAlone() {
        startWithPump();
        PumpSessionTestAccess::pollTimer(form->session).stop(); // the test's colours only
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        Lamp* lamp = named<Lamp>(form, "Shape1");
        const auto looksAsPaintedWhole = [&] {
            QVERIFY(lamp->paintsAlone());
            const QImage alone = form->grab().toImage();
            QEvent styleChange(QEvent::StyleChange);
            QCoreApplication::sendEvent(lamp, &styleChange);
            QVERIFY(!lamp->paintsAlone());
            QCOMPARE(form->grab().toImage(), alone);
        };
        lamp->setColor(Qt::red);
        looksAsPaintedWhole();

        PaintCounter paints;
        for (QWidget* widget : std::initializer_list<QWidget*>{
                 lamp, named<QGroupBox>(form, "grb11"), named<QGroupBox>(form, "grb1")})
            widget->installEventFilter(&paints);
        lamp->setColor(Qt::white); // takes what lies behind the lamp
        QVERIFY(waitUntil([&] { return paints.count(lamp) == 1; }));
        paints.counts.clear();
        lamp->setColor(Qt::red);
        QVERIFY(waitUntil([&] { return paints.count(lamp) == 1; }));
        lamp->setRimColor(Qt::darkRed);
        QVERIFY(waitUntil([&] { return paints.count(lamp) == 2; }));
        QCOMPARE(paints.count(named<QGroupBox>(form, "grb11")), 0);
        QCOMPARE(paints.count(named<QGroupBox>(form, "grb1")), 0);
        looksAsPaintedWhole();

        lamp->setColor(Qt::white);
        named<QGroupBox>(form, "grb11")
            ->move(named<QGroupBox>(form, "grb11")->pos() -
                   QPoint(0, 30)); // the lamp over the group's title
        lamp->setColor(Qt::red);
        looksAsPaintedWhole();
    }

    void portNotOpenShowsOneError() {
        writeSettingsFile({"type%20pump=4"});
        form = std::make_unique<MainWindow>();
        form->session.startUpTick();
        click("sbDrain1");
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        QCOMPARE(recorder.takeErrors(),
                 QStringList{QStringLiteral("PurgeComm function failed (Error: %1)").arg(EBADF)});
        QCOMPARE(int(PumpSessionTestAccess::mode(form->session)),
                 1); // set before the command failed
        QVERIFY(form->session.pollOn());
        // Poll ticks on a port that is not open add nothing.
        QSignalSpy ticks(&PumpSessionTestAccess::pollTimer(form->session), &QTimer::timeout);
        QVERIFY(waitUntil([&] { return ticks.count() >= 2; }));
        QVERIFY(recorder.errors.isEmpty());
        click("sbStop1");
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        QTest::qWait(50);
        QCOMPARE(recorder.takeErrors().size(), 1);
    }

private:
    void startWithPump(const QStringList& settings = {"type%20pump=4"}) {
        sim = std::make_unique<SimPort>(1);
        writeSettingsFile(QStringList{"COM%20port=1"} + settings);
        form = std::make_unique<MainWindow>();
        form->session.startUpTick(); // no start-up tick in the middle of a test
        QVERIFY(waitUntil([&] { return form->session.idle(); })); // the presence test
        sim->pump.clearFrames();
    }

    // Clicks the button and waits until what it sent has been answered.
    void click(const QString& name) {
        auto* button = form->findChild<QAbstractButton*>(name);
        QVERIFY2(button, qPrintable(name));
        button->click();
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
    }

    // One volume poll, answered or not.
    void poll() {
        QVERIFY(runJob(PumpSessionTestAccess::link(form->session),
                       [&](LinkJob& job) { form->session.poll(job); }));
    }

    // The volume as a display would show it now, the motion left as it is.
    void setVolume(int32_t volume) {
        PumpSessionTestAccess::setVolumeState(
            form->session, PumpSessionTestAccess::mode(form->session),
            PumpSessionTestAccess::volumeBase(form->session), volume);
    }

    DialogRecorder recorder;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<MainWindow> form;
};

DOSIX_TEST_MAIN(ControlPanelTest)
#include "tst_pumppanel.moc"
