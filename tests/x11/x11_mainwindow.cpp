// The main window on a real X display with a window manager: where its frame goes, what the
// keyboard reaches, and Stop, Stop script and the close box during a long Pause step, with
// clicks and keys that come through the X server.
#include "app/Settings.h"
#include "device/PortList.h"
#include "scripts/ScriptFormat.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"
#include "x11/X11Support.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <memory>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};

} // namespace

class MainWindowX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QLocale::setDefault(QLocale(QLocale::German));
        QVERIFY(scripts.isValid());
    }

    void init() { clearConfig(); }

    void cleanup() {
        form.reset();
        sim.reset();
        recorder.fileAnswers.clear();
        recorder.verifyNothingLeft();
    }

    // The frame, title bar included, goes where the settings say, and closing stores where the
    // frame is; a place out of reach puts the whole window on the screen.
    void frameGoesToTheStoredPlace_data() {
        QTest::addColumn<QPoint>("stored");
        QTest::addColumn<bool>("kept");
        QTest::newRow("the first run's 1, 1") << QPoint(1, 1) << true;
        QTest::newRow("inside the screen") << QPoint(300, 200) << true;
        QTest::newRow("a monitor gone") << QPoint(5000, -3000) << false;
    }

    void frameGoesToTheStoredPlace() {
        QFETCH(QPoint, stored);
        QFETCH(bool, kept);
        writeSettingsFile(
            {QStringLiteral("left=%1").arg(stored.x()), QStringLiteral("top=%1").arg(stored.y())});
        // Every place the window manager shows the frame at, from the first on.
        const auto frameOf = [](x11::Window id) {
            return x11::clientRect(id).marginsAdded(x11::frameExtents(id));
        };
        QList<QPoint> places;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&] {
            if (!form || !form->testAttribute(Qt::WA_WState_Created))
                return;
            const x11::Window id = form->winId();
            if (!x11::managed(id) || x11::frameExtents(id).isNull())
                return;
            const QPoint place = frameOf(id).topLeft();
            if (places.isEmpty() || places.constLast() != place)
                places.append(place);
        });
        sampler.start(1);
        start(false);
        const auto frame = [&] { return frameOf(form->winId()); };
        if (kept) {
            QVERIFY(waitUntil([&] { return !places.isEmpty(); }));
            QCOMPARE(frame().topLeft(), stored);
        } else {
            const QRect screen = form->screen()->geometry();
            QVERIFY(waitUntil([&] { return screen.contains(frame()); }));
        }
        const QPoint placed = frame().topLeft();
        QTest::qWait(300);
        // Framed in its place from the start, and nothing moves it afterwards: a window that
        // jumps puts its title bar under a pointer that was aiming at its controls.
        QCOMPARE(places, QList<QPoint>{placed});

        QSignalSpy closed(form.get(), &MainWindow::closed);
        form->close();
        QVERIFY(waitUntil([&] { return closed.count() == 1; }));
        QVERIFY(settingsText().contains(QStringLiteral("left=%1").arg(placed.x())));
        QVERIFY(settingsText().contains(QStringLiteral("top=%1").arg(placed.y())));
    }

    // Tab walks the visible controls, motion buttons first, then the top bar from left to
    // right; what is out of view takes no focus; Space and Enter press the focused button; Esc
    // stops the pump.
    void keyboard() {
        start(true);
        QCOMPARE(focusedName(), QStringLiteral("sbStop1"));
        QStringList walk;
        for (int i = 0; i < 13; ++i) {
            QVERIFY(x11::pressKeys(QStringLiteral("Tab")));
            walk.append(focusedName());
        }
        QCOMPARE(walk, (QStringList{"sbDrain1", "sbFastDrain1", "seSpeed1", "seDose1",
                                    "sbDoseDirection1", "sbDose1", "Chb1_1", "stVol0", "sbDrPin",
                                    "btnChart", "sbScript", "sbReset1", "sbPump1"}));

        // Space on Drain drains; Enter on Stop stops.
        QVERIFY(x11::pressKeys(QStringLiteral("Tab Tab space")));
        QCOMPARE(focusedName(), QStringLiteral("sbDrain1"));
        QVERIFY(waitUntil([&] { return sim->pump.state().moving; }));
        QVERIFY(x11::pressKeys(QStringLiteral("shift+Tab Return")));
        QCOMPARE(focusedName(), QStringLiteral("sbStop1"));
        QVERIFY(waitUntil([&] { return !sim->pump.state().on; }));

        // Arrows move along the motion buttons without pressing them.
        sim->pump.clearFrames();
        QVERIFY(x11::pressKeys(QStringLiteral("Right Right Left")));
        QCOMPARE(focusedName(), QStringLiteral("sbDrain1"));
        QTest::qWait(100);
        QCOMPARE(frames(), QStringList());
        QVERIFY(named<QToolButton>(form, "sbStop1")->isChecked());

        // In the wide state the script buttons and Set Port join the walk.
        named<QToolButton>(form, "sbScript")->click();
        QVERIFY(x11::activate(form.get()));
        named<ClickLabel>(form, "stVol0")->setFocus();
        QStringList wide;
        for (int i = 0; i < 6; ++i) {
            QVERIFY(x11::pressKeys(QStringLiteral("Tab")));
            wide.append(focusedName());
        }
        QCOMPARE(wide, (QStringList{"sbRun1", "sbEdit1", "sbDrPin", "btnChart", "btnSetPort",
                                    "sbScript"}));

        // Esc from the speed box stops a drain.
        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return sim->pump.state().moving && form->session.idle(); }));
        sim->pump.clearFrames();
        named<IntSpinBox>(form, "seSpeed1")->setFocus();
        QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        QVERIFY(waitUntil([&] { return frames() == stopFrames && form->session.idle(); }));
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
    }

    // Drain clicked with the mouse on a pump that does not take the switch-on: the status says
    // so and no motion button stays pressed.
    void unansweredDrainNotShownPressed() {
        start(true);
        sim::Faults muted;
        muted.silentCodes = {25};
        sim->pump.setFaults(muted);
        QToolButton* drain = named<QToolButton>(form, "sbDrain1");
        QVERIFY(x11::clickOn(drain));
        QVERIFY(waitUntil([&] { return !frames().isEmpty() && form->session.idle(); }));
        QCOMPARE(named<QLabel>(form, "stt1")->text(),
                 QStringLiteral("Drain: no answer from the pump"));
        QVERIFY(!drain->isChecked());
        QCOMPARE(named<QButtonGroup>(form, "motionGroup1")->checkedButton(), nullptr);
        QVERIFY(!drain->isDown());
    }

    // Clicked as an operator clicks, against a pump that answers 400 ms late: Stop during a
    // drain's first command leaves no switch-on and no move after it on the wire; Drain 0.3 s
    // after Fast pump leaves Drain pressed, as the pump ends draining.
    void clicksDuringLateAnswers_data() {
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<QStringList>("wire");
        QTest::addColumn<QString>("pressed");
        QTest::newRow("Stop during a drain's first command")
            << QStringList{"sbDrain1", "sbStop1"}
            << QStringList{"75 18 00 C8 00", "75 15", "75 19 00 01"} << "sbStop1";
        QTest::newRow("Drain after Fast pump")
            << QStringList{"sbReset1", "sbDrain1"}
            << QStringList{"75 18 00 E8 03", "75 19 00 00", "75 12 00 00 90 01",
                           "75 18 00 C8 00", "75 19 00 00", "75 12 00 01 00 00"}
            << "sbDrain1";
    }

    void clicksDuringLateAnswers() {
        QFETCH(QStringList, clicks);
        start(true);
        sim::Faults late;
        late.lateMs = 400;
        sim->pump.setFaults(late);
        // The second click must come within the first command's late answer: both points are
        // taken while the window stands still, before the first click.
        const auto screenPoint = [&](const QString& name) {
            auto* button = named<QToolButton>(form, name);
            const QPoint point = button->mapTo(form.get(), button->rect().center());
            return x11::waitUntilShownAt(form->winId(), point) ? x11::toScreen(form->winId(), point)
                                                               : QPoint(-1, -1);
        };
        const QPoint first = screenPoint(clicks[0]);
        const QPoint second = screenPoint(clicks[1]);
        QVERIFY(first.x() >= 0 && second.x() >= 0);
        QVERIFY(x11::clickAt(first));
        QVERIFY(waitUntil([&] { return form->session.commandInFlight(); }));
        QTest::qWait(300);
        QVERIFY(x11::clickAt(second));
        QVERIFY(waitUntil([&] { return form->session.idle(); }, 10000));
        QTEST(frames(), "wire");
        QFETCH(QString, pressed);
        QCOMPARE(named<QButtonGroup>(form, "motionGroup1")->checkedButton(),
                 named<QAbstractButton>(form, pressed));
        named<QToolButton>(form, "sbStop1")->click();
        QVERIFY(waitUntil([&] { return form->session.idle(); }, 5000));
    }

    // During a 12 s Pause step, Stop and Stop script clicked with the mouse and the close box
    // act within the current cue pass: the stop is on the wire within 1.7 s, and the next step
    // never starts.
    void operatorDuringAPauseStep_data() {
        QTest::addColumn<QString>("control");
        QTest::newRow("Stop") << "sbStop1";
        QTest::newRow("Esc") << "Escape";
        QTest::newRow("Stop script") << "sbStopScript1";
        QTest::newRow("close box") << "close";
    }

    void operatorDuringAPauseStep() {
        QFETCH(QString, control);
        start(true);
        named<QToolButton>(form, "sbScript")->click(); // the script buttons in view
        QVERIFY(x11::activate(form.get()));
        QSignalSpy closed(form.get(), &MainWindow::closed);
        const QString path = scripts.filePath(QStringLiteral("pause.ssc"));
        writeScriptFile(path, {"1   Pause   0,2   0   0", "2   Drain   0,01   50   0"});
        recorder.fileAnswers.append(path);
        QSignalSpy cues(&form->runner, &ScriptRunner::cue);
        named<QToolButton>(form, "sbRun1")->click();
        // Into the second cue pass.
        QVERIFY(waitUntil([&] { return cues.count() >= 2; }, 10000));
        QVERIFY(form->runner.pauseCueActive());
        sim->pump.clearFrames();
        QElapsedTimer clock;
        clock.start();
        if (control == QLatin1String("close")) {
            // The window manager's close, as its close box gives it; the key is its own.
            QVERIFY(x11::sendKeys(QStringLiteral("alt+F4")));
        } else if (control == QLatin1String("Escape")) {
            QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        } else {
            auto* button = form->findChild<QToolButton*>(control);
            QVERIFY(x11::clickOn(button));
        }
        QVERIFY(waitUntil([&] { return frames().size() >= 2; }, 3000));
        QVERIFY2(clock.elapsed() < 1700, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(frames().mid(0, 2), stopFrames);
        if (control == QLatin1String("close"))
            QVERIFY(waitUntil([&] { return closed.count() == 1; }));
        else {
            // Stop ends the run as Stop script does.
            QVERIFY(!form->runner.pauseCueActive());
            QVERIFY(!form->runner.running());
            // The window shows what Stop shows, and Stop script is done.
            QVERIFY(waitUntil(
                [&] { return named<QLabel>(form, "stt1")->text() == QStringLiteral("Stop"); }));
            QVERIFY(named<QToolButton>(form, "sbStop1")->isChecked());
            QVERIFY(!named<QToolButton>(form, "sbStopScript1")->isEnabled());
            QVERIFY(named<QToolButton>(form, "sbRun1")->isEnabled());
        }
        QTest::qWait(300);
        QCOMPARE(frames(), stopFrames);
    }

private:
    // The main window shown and given the keyboard, against a simulated pump of type 4 on
    // COM3, or with no port stored.
    void start(bool withPump) {
        if (withPump) {
            sim = std::make_unique<SimPort>(3);
            writeSettingsFile({"COM%20port=3", "type%20pump=4"});
        }
        // Without a port, no port of this machine either.
        form = startWindowProgram({withPump ? PortLister() : noPorts});
        form->session.startUpTick();
        if (portWindow())
            portWindow()->hide();
        form->show();
        QVERIFY(x11::activate(form.get()));
        if (sim) {
            QVERIFY(waitUntil([&] { return form->session.idle(); })); // the presence test
            sim->pump.clearFrames();
        }
    }

    QStringList frames() const {
        QStringList result = hexFrames(sim->pump.frames());
        result.removeAll(QStringLiteral("75 17"));
        return result;
    }

    DialogRecorder recorder;
    QTemporaryDir scripts;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<MainWindow> form;
};

DOSIX_X11_TEST_MAIN(MainWindowX11Test)
#include "x11_mainwindow.moc"
