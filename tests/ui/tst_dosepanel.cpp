// A pump's dose strip, its upkeep's menu and the window's notices, driven through the real
// controls against the simulated pump.
#include "support/WindowTest.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"
#include "ui/PumpPanel.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace dosixtest;

class DosePanelTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<Notice>(); }
    void init() { clearConfig(); }
    void cleanup() {
        form.reset();
        sim.reset();
        recorder.verifyNothingLeft();
    }

    // A dose typed and clicked is counted in the display as "given of asked", drained or
    // pumped as the direction says, and ends with the whole volume given; the display then
    // shows the volume again in its own place.
    void doseCountedInTheDisplay_data() {
        QTest::addColumn<bool>("drains");
        QTest::newRow("drained") << true;
        QTest::newRow("pumped") << false;
    }
    void doseCountedInTheDisplay() {
        QFETCH(bool, drains);
        start();
        form->session.setSpeed(500);
        auto* volumeBox = named<QDoubleSpinBox>(form, "seDose1");
        volumeBox->selectAll();
        QTest::keyClicks(volumeBox, QLocale().toString(12.5, 'f', 1));
        QCOMPARE(volumeBox->value(), 12.5);
        auto* direction = named<QToolButton>(form, "sbDoseDirection1");
        QCOMPARE(direction->text(), QStringLiteral("Drain"));
        if (!drains)
            direction->click();
        QCOMPARE(direction->text(), drains ? QStringLiteral("Drain") : QStringLiteral("Pump"));
        QCOMPARE(direction->accessibleName(),
                 QStringLiteral("Dose direction: ") + direction->text());

        auto* display = named<QLabel>(form, "stVol0");
        const QRect ownPlace = display->geometry();
        QSignalSpy doseChanged(&form->session, &PumpSession::doseChanged);
        QVERIFY(named<QToolButton>(form, "sbDose1")->isEnabled());
        named<QToolButton>(form, "sbDose1")->click();
        QVERIFY(waitUntil([&] { return sim->pump.state().moving; }));
        QVERIFY(form->session.dosing());
        const QString of = QStringLiteral(" of %1 ul").arg(QLocale().toString(12.5, 'g', 10));
        QVERIFY2(display->text().endsWith(of), qPrintable(display->text()));
        QCOMPARE(display->accessibleName(), display->text());
        // The count has room: the display reaches over the fine step, hidden meanwhile.
        QVERIFY(display->width() > ownPlace.width());
        QCOMPARE(display->geometry().right(), ownPlace.right());
        QVERIFY(named<QWidget>(form, "Chb1_1")->isHidden());
        QVERIFY(textFitFaults(form.get()).isEmpty());
        QCOMPARE(named<QLabel>(form, "stt1")->text(),
                 drains ? QStringLiteral("Dose") : QStringLiteral("Dose (pump)"));
        // The frames of a drain (mode 1) or of a pump (the count negative).
        const QString move = motionFrames(sim->pump).value(2);
        QVERIFY2(
            move.startsWith(drains ? QStringLiteral("75 12 00 01") : QStringLiteral("75 12 00 00")),
            qPrintable(move));

        QVERIFY(waitUntil([&] { return !form->session.dosing(); }, 10000));
        QCOMPARE(named<QLabel>(form, "stt1")->text(),
                 QStringLiteral("Dose: %1 ul given").arg(QLocale().toString(12.5, 'f', 1)));
        QCOMPARE(display->geometry(), ownPlace);
        QVERIFY(!display->text().contains(QStringLiteral(" of ")));
        QVERIFY(!named<QWidget>(form, "Chb1_1")->isHidden());
        QVERIFY(doseChanged.count() >= 2);
    }

    // Stop, Esc and Pause reach a dose as any motion: Stop and Esc end it at once with what was
    // given; Pause holds it and Resume gives the rest.
    void stopEscAndPause_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Stop") << "Stop";
        QTest::newRow("Esc") << "Esc";
        QTest::newRow("Pause") << "Pause";
    }
    void stopEscAndPause() {
        QFETCH(QString, how);
        start();
        form->session.setSpeed(100);
        named<QDoubleSpinBox>(form, "seDose1")->setValue(20);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        named<QToolButton>(form, "sbDose1")->click();
        QVERIFY(waitUntil([&] { return sim->pump.state().moving && form->session.idle(); }));
        QVERIFY(waitUntil([&] { return form->session.doseGivenUl() > 0; }));
        if (how == QLatin1String("Stop")) {
            named<QToolButton>(form, "sbStop1")->click();
        } else if (how == QLatin1String("Esc")) {
            named<QWidget>(form, "seDose1")->setFocus();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        } else {
            named<QToolButton>(form, "sbPause1")->click();
            QVERIFY(waitUntil([&] { return form->session.idle() && !sim->pump.state().on; }));
            // Held, not ended: the display still counts it.
            QVERIFY(form->session.dosing());
            QVERIFY(named<QLabel>(form, "stVol0")->text().contains(QStringLiteral(" of ")));
            QVERIFY(!named<QToolButton>(form, "sbDose1")->isEnabled());
            named<QToolButton>(form, "sbPause1")->click();
            QVERIFY(waitUntil([&] { return !form->session.dosing(); }, 15000));
            QCOMPARE(named<QLabel>(form, "stt1")->text(),
                     QStringLiteral("Dose: %1 ul given").arg(QLocale().toString(20.0, 'f', 1)));
            return;
        }
        // Ended by the stop's own job, which goes ahead of every queued step and poll.
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QVERIFY(!form->session.dosing());
        QVERIFY(!sim->pump.state().on);
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
        QVERIFY(!named<QLabel>(form, "stVol0")->text().contains(QStringLiteral(" of ")));
    }

    // What the session's rules refuse, the Dose button refuses, saying why in its hint.
    void refusals_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("why");
        QTest::newRow("the first move must be a fast pump") << "interlocked"
                                                            << "interlocked";
        QTest::newRow("paused") << "paused"
                                << "paused: resume first";
        QTest::newRow("an empty reservoir") << "empty"
                                            << "the reservoir is empty";
    }
    void refusals() {
        QFETCH(QString, state);
        QFETCH(QString, why);
        if (state == QLatin1String("interlocked")) {
            start({"type%20pump=1"});
        } else if (state == QLatin1String("paused")) {
            start();
            named<QToolButton>(form, "sbDrain1")->click();
            QVERIFY(waitUntil([&] { return form->session.idle(); }));
            named<QToolButton>(form, "sbPause1")->click();
            QVERIFY(waitUntil([&] { return form->session.idle(); }));
        } else {
            // 20 ul in the reservoir, empty at 10: a drain stops there.
            start({"type%20pump=4", "reservoir0=0.02", "reservoir%20empty0=0.01"});
            QSignalSpy notices(&form->station, &PumpStation::notice);
            form->session.setSpeed(800);
            named<QToolButton>(form, "sbDrain1")->click();
            QVERIFY(waitUntil([&] { return notices.count() >= 1; }, 8000));
            QVERIFY(waitUntil([&] { return form->session.idle() && !sim->pump.state().moving; }));
        }
        sim->pump.clearFrames();
        QToolButton* dose = named<QToolButton>(form, "sbDose1");
        QVERIFY(!dose->isEnabled());
        QVERIFY2(dose->toolTip().contains(QStringLiteral("refused: ") + why),
                 qPrintable(dose->toolTip()));
        QCOMPARE(dose->accessibleDescription(), dose->toolTip());
        // Clicked all the same (the rules changed since it was drawn): nothing goes out, and
        // the operator is told why in a box that keeps no Stop away.
        dose->setEnabled(true);
        form->panel(0).doseClicked();
        QVERIFY(waitUntil([&] { return !recorder.messages.isEmpty(); }));
        QVERIFY(recorder.takeMessages().first().contains(why));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QCOMPARE(motionFrames(sim->pump), QStringList());
        QVERIFY(!dose->isEnabled());
    }

    // While a script runs its progress bar takes the dose strip's place; the strip comes back
    // with the run's end.
    void runTakesTheStripsPlace() {
        start();
        auto* bar = named<QProgressBar>(form, "prb1");
        QVERIFY(bar->isHidden());
        QVERIFY(!named<QWidget>(form, "sbDose1")->isHidden());
        QSignalSpy ended(&form->runner, &ScriptRunner::runEnded);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("short.ssc"));
        writeScriptFile(path, {"1   Drain   0,02   100   0"});
        form->runner.run(path);
        QVERIFY(waitUntil([&] { return !bar->isHidden(); }));
        for (const char* control : {"seDose1", "sbDoseDirection1", "sbDose1"})
            QVERIFY(named<QWidget>(form, control)->isHidden());
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 10000));
        QVERIFY(bar->isHidden());
        for (const char* control : {"seDose1", "sbDoseDirection1", "sbDose1"})
            QVERIFY(!named<QWidget>(form, control)->isHidden());
    }

    // The upkeep's menu says what the pump moved and may move, and its actions set it right.
    void upkeepMenu() {
        start({"type%20pump=4", "reservoir0=100", "reservoir%20left0=40000", "reservoir%20low0=10%",
               "reservoir%20empty0=2", "tubing0=4500", "tubing%20life0=100", "total0=12300",
               "limit%20time0=60", "limit%20run0=5"});
        const auto text = [&](const char* name) { return named<QAction>(form, name)->text(); };
        const auto ml = [](double value) {
            return QLocale().toString(value, 'f', 1) + QStringLiteral(" ml");
        };
        QCOMPARE(text("upkeepTotal1"), QStringLiteral("Total moved: ") + ml(12.3));
        QCOMPARE(text("upkeepTubing1"),
                 QStringLiteral("Tubing: %1 of %2 (4 %)").arg(ml(4.5), ml(100)));
        QCOMPARE(text("upkeepReservoir1"),
                 QStringLiteral("Reservoir: %1 of %2 left").arg(ml(40), ml(100)));
        QCOMPARE(text("upkeepLevels1"),
                 QStringLiteral("Levels: low at %1, empty at %2").arg(ml(10), ml(2)));
        QCOMPARE(text("upkeepLimits1"),
                 QStringLiteral("Limits: 60 s a drain \u00B7 %1 a run").arg(ml(5)));
        // The group's menu and the volume display's are one.
        QGroupBox* group = named<QGroupBox>(form, "grb1");
        QCOMPARE(group->contextMenuPolicy(), Qt::CustomContextMenu);
        QCOMPARE(named<QLabel>(form, "stVol0")->actions(), group->actions());
        QVERIFY(group->actions().contains(named<QAction>(form, "calibrate1")));

        QVERIFY(named<QAction>(form, "refilled1")->isEnabled());
        QVERIFY(!named<QAction>(form, "acknowledge1")->isEnabled());
        named<QAction>(form, "refilled1")->trigger();
        QCOMPARE(text("upkeepReservoir1"),
                 QStringLiteral("Reservoir: %1 of %2 left").arg(ml(100), ml(100)));
        named<QAction>(form, "tubingChanged1")->trigger();
        QCOMPARE(text("upkeepTubing1"),
                 QStringLiteral("Tubing: %1 of %2 (0 %)").arg(ml(0), ml(100)));
        QCOMPARE(form->station.upkeep(0).values().tubingUl, 0.0);
    }

    // No reservoir: the menu says none is set and "Refilled" waits for one.
    void upkeepMenuWithoutReservoir() {
        start();
        QCOMPARE(named<QAction>(form, "upkeepReservoir1")->text(),
                 QStringLiteral("Reservoir: none set"));
        QVERIFY(!named<QAction>(form, "upkeepLevels1")->isVisible());
        QCOMPARE(named<QAction>(form, "upkeepLimits1")->text(), QStringLiteral("Limits: none set"));
        QVERIFY(!named<QAction>(form, "refilled1")->isEnabled());
    }

    // A limit reached: the pump's status line says it beside the status, the notice line says
    // it once, the motions wait; "Acknowledge" frees them and the notice line says it cleared.
    void limitReachesTheOperator() {
        start({"type%20pump=4", "limit%20time0=1"});
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QSignalSpy notices(&form->station, &PumpStation::notice);
        auto* line = named<QLabel>(form, "stNotice");
        QVERIFY(line->text().isEmpty());
        QCOMPARE(line->focusPolicy(), Qt::NoFocus);
        form->session.setPollInterval(200);
        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return notices.count() == 1; }, 8000));
        QVERIFY(waitUntil([&] { return form->session.idle() && !sim->pump.state().moving; }));
        const Notice limit = notices.first().at(1).value<Notice>();
        auto* status = named<QLabel>(form, "stt1");
        QVERIFY2(status->accessibleName().endsWith(QStringLiteral(" \u00B7 ") + limit.text),
                 qPrintable(status->accessibleName()));
        QCOMPARE(status->toolTip(), status->accessibleName());
        QCOMPARE(line->accessibleName(), limit.text);
        QVERIFY(textFitFaults(form.get()).isEmpty());
        for (const char* motion : {"sbDrain1", "sbFastDrain1", "sbDose1"})
            QVERIFY(!named<QToolButton>(form, motion)->isEnabled());
        QVERIFY(named<QToolButton>(form, "sbStop1")->isEnabled());
        QVERIFY(named<QAction>(form, "acknowledge1")->isEnabled());

        named<QAction>(form, "acknowledge1")->trigger();
        QCOMPARE(notices.count(), 2);
        QCOMPARE(line->accessibleName(),
                 QStringLiteral("Cleared: ") + notices.last().at(1).value<Notice>().text);
        QVERIFY(!status->accessibleName().contains(limit.text));
        QVERIFY(named<QToolButton>(form, "sbDrain1")->isEnabled());
        QVERIFY(named<QToolButton>(form, "sbDose1")->isEnabled());
        QVERIFY(!named<QAction>(form, "acknowledge1")->isEnabled());
        // The line's hint keeps the latest notices.
        QVERIFY(line->toolTip().count(QLatin1Char('\n')) == 1);
    }

    // With two pumps a notice names its pump and stays with it: the other pump's status line,
    // motions and menu are untouched.
    void noticesStayWithTheirPump() {
        sim = std::make_unique<SimPort>(1);
        auto second = std::make_unique<SimPort>(2);
        writeSettingsFile(
            {"num%20pump=2", "COM%20port=1", "COM%20port1=2", "type%20pump=4", "limit%20time1=1"});
        form = std::make_unique<MainWindow>();
        for (int i = 0; i < 2; ++i)
            form->station.session(i).startUpTick();
        QVERIFY(waitUntil(
            [&] { return form->station.session(0).idle() && form->station.session(1).idle(); }));
        QSignalSpy notices(&form->station, &PumpStation::notice);
        form->station.session(1).setPollInterval(200);
        named<QToolButton>(form, "sbDrain2")->click();
        QVERIFY(waitUntil([&] { return notices.count() == 1; }, 8000));
        QCOMPARE(notices.first().at(0).toInt(), 1);
        const Notice limit = notices.first().at(1).value<Notice>();
        QCOMPARE(named<QLabel>(form, "stNotice")->accessibleName(),
                 QStringLiteral("Pump 2: ") + limit.text);
        QVERIFY(named<QLabel>(form, "stt2")->accessibleName().contains(limit.text));
        QVERIFY(!named<QLabel>(form, "stt1")->accessibleName().contains(limit.text));
        QVERIFY(named<QToolButton>(form, "sbDose1")->isEnabled());
        QVERIFY(named<QToolButton>(form, "sbDrain1")->isEnabled());
        QVERIFY(!named<QToolButton>(form, "sbDose2")->isEnabled());
        QVERIFY(!named<QAction>(form, "acknowledge1")->isEnabled());
        QVERIFY(named<QAction>(form, "acknowledge2")->isEnabled());
        named<QAction>(form, "acknowledge2")->trigger();
        QVERIFY(named<QToolButton>(form, "sbDose2")->isEnabled());
        QVERIFY(waitUntil([&] { return form->station.session(1).idle(); }));
        form.reset();
        second.reset();
    }

    // The strip in both widths and with one to eight pumps: inside its group, clear of every
    // other control, its texts fitting, its names each the pump's own.
    void layouts_data() {
        QTest::addColumn<int>("pumps");
        QTest::addColumn<bool>("wide");
        for (int pumps : {1, 2, 8})
            for (bool wide : {false, true})
                QTest::addRow("%d pumps, %s", pumps, wide ? "wide" : "compact") << pumps << wide;
    }
    void layouts() {
        QFETCH(int, pumps);
        QFETCH(bool, wide);
        writeSettingsFile({QStringLiteral("num%20pump=%1").arg(pumps), "type%20pump=4"});
        const auto window = startWindowProgram({noPorts});
        for (int i = 0; i < pumps; ++i)
            if (portWindow(i))
                portWindow(i)->hide();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        if (wide)
            named<QToolButton>(window, "sbScript")->click();
        for (int i = 1; i <= pumps; ++i) {
            auto* group = named<QGroupBox>(window, QStringLiteral("grb%1").arg(i));
            QList<QWidget*> strip;
            for (const char* stem : {"seDose", "sbDoseDirection", "sbDose"})
                strip << named(window, QLatin1String(stem) + QString::number(i));
            for (QWidget* control : strip) {
                QCOMPARE(control->parentWidget(), group);
                QVERIFY(control->isVisibleTo(window.get()));
                QVERIFY(group->rect().contains(control->geometry()));
                QCOMPARE(control->property("Tag").toInt(), i - 1);
                for (QWidget* other : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                    if (other != control && !strip.contains(other) && other->isVisibleTo(group) &&
                        qobject_cast<QFrame*>(other) == nullptr)
                        QVERIFY2(!other->geometry().intersects(control->geometry()),
                                 qPrintable(control->objectName() + " / " + other->objectName()));
                if (pumps > 1)
                    QVERIFY2(
                        control->accessibleName().endsWith(QStringLiteral(" (pump %1)").arg(i)),
                        qPrintable(control->accessibleName()));
            }
            // Tab walks the strip after the speed box, before the fine step.
            const QList<QWidget*> walk = window->panel(i - 1).tabOrder();
            const qsizetype at = walk.indexOf(named(window, QStringLiteral("seSpeed%1").arg(i)));
            QCOMPARE(walk.mid(at + 1, 3), strip);
        }
        QCOMPARE(textFitFaults(window.get()).join(QStringLiteral("; ")), QString());
        QCOMPARE(accessibleNameFaults(window.get()).join(QStringLiteral("; ")), QString());
        QVERIFY(named(window, "stNotice")->geometry().right() <
                (wide ? named(window, "btnSetPort") : named(window, "sbScript"))->x());
    }

private:
    void start(const QStringList& settings = {"type%20pump=4"}) {
        sim = std::make_unique<SimPort>(1);
        writeSettingsFile(QStringList{"COM%20port=1"} + settings);
        form = std::make_unique<MainWindow>();
        form->session.startUpTick(); // no start-up tick in the middle of a test
        QVERIFY(waitUntil([&] { return form->session.idle(); })); // the presence test
        sim->pump.clearFrames();
    }

    DialogRecorder recorder;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<MainWindow> form;
};

DOSIX_TEST_MAIN(DosePanelTest)
#include "tst_dosepanel.moc"
