// Start-up, layout and close of the main window, against real settings files and a
// simulated pump.
#include "app/Settings.h"
#include "device/PortList.h"
#include "scripts/ScriptFormat.h"
#include "support/SessionAccess.h"
#include "support/WindowTest.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"
#include "ui/PumpPanel.h"
#include "ui/QtDialogs.h"
#include "ui/RunChartWindow.h"
#include "ui/ScriptEditor.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <algorithm>
#include <cmath>

using namespace dosixtest;

namespace {

// Compared character for character, with the carriage return and the space after the full stop.
// secondPumpNamedAndItsScript spells the same text out behind its "Pump 2: " prefix, so a change
// of wording has to be made in both places.
const QString notFound = QStringLiteral("Device not found.\r Check device and repeat search.");

} // namespace

// Qt Test runs each private slot as a test, once per row where a slot with the same name and the
// ending _data supplies rows. A test writes the settings file first and builds the window
// afterwards, because the window takes its state from the file while it is constructed. SimPort
// objects are declared before the window: locals are destroyed in reverse order, so the window
// goes while its simulated port still exists. Dialogs end up in the recorder, whose answers have
// to be set before the step that asks for them.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test and again before every data row, so no row sees the settings an
    // earlier one stored. The file titles and modalities are only compared, not taken off the
    // recorder by the tests, so they would pile up from row to row if they were not cleared here.
    void init() {
        clearConfig();
        recorder.fileTitles.clear();
        recorder.modalities.clear();
    }
    // Runs after every row, also after one that failed half-way. A test that expects a message,
    // question or error therefore has to take it off the recorder itself, with takeMessages,
    // takeQuestions or takeErrors, before it returns.
    void cleanup() { recorder.verifyNothingLeft(); }

    // What start-up leads to, from the stored port and what answers there: the poll, or
    // "Device not found" once, or the port window.
    void startUpOutcomes_data() {
        // The column names are the link to startUpOutcomes: QFETCH and QTEST look them up as text,
        // so a renamed column is noticed only when the test runs.
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("portWindow");
        QTest::addColumn<bool>("polls");
        // The test puts its simulated pump on port 3, so a stored 3 finds a pump while the 9 of a
        // later row finds nothing to open.
        QTest::newRow("the pump answers")
            << QStringList{"COM%20port=3"} << false << QStringList() << false << true;
        // Here the port itself opens and only the answer is missing. That is why the message comes
        // without the port window, unlike the row where the port cannot be opened.
        QTest::newRow("the pump is silent")
            << QStringList{"COM%20port=3"} << true << QStringList{notFound} << false << false;
        // One message only: the failing stop command's own error is not shown.
        QTest::newRow("the port does not open")
            << QStringList{"COM%20port=9"} << false << QStringList{notFound} << true << false;
        // With nothing to search on there is no search to fail: the port window comes up without a
        // message.
        QTest::newRow("no port stored") << QStringList() << false << QStringList() << true << false;
    }

    // With two pumps each message names its pump, and the second pump's editor works on the
    // second pump's script file: what it saves is stored as that pump's.
    void secondPumpNamedAndItsScript() {
        // Only port 1 is simulated. Pump 2 is given port 9, which does not exist here, so its
        // start-up fails and produces the one message this test waits for.
        SimPort first(1);
        QTemporaryDir scripts;
        const QString own = scripts.filePath(QStringLiteral("second.ssc"));
        const QString saved = scripts.filePath(QStringLiteral("saved.ssc"));
        // Keys count pumps from 0, and the first pump's port key has no number at all: "COM port1"
        // and "script file1" both belong to the second pump. The %20 is how QSettings writes a
        // space in a key of an INI file.
        writeSettingsFile({"num%20pump=2", "COM%20port=1", "COM%20port1=9", "type%20pump=4",
                           "script%20file0=/x/first.ssc", "script%20file1=" + own});
        auto form = std::make_unique<MainWindow>();
        QVERIFY(waitUntil([&] { return !recorder.messages.isEmpty(); }));
        QCOMPARE(recorder.takeMessages(),
                 QStringList{"Pump 2: Device not found.\r Check device and repeat search."});
        // portWindow also counts from 0, so 1 is the second pump. The pointer is tested first
        // because it can be null when no such window has been made.
        QVERIFY(portWindow(1) && portWindow(1)->isVisible());
        portWindow(1)->hide();

        // Widget names count pumps from 1 and panel() counts from 0, so sbEdit2 opens the editor
        // that panel(1) holds.
        named<QToolButton>(form, "sbEdit2")->click();
        ScriptEditor* editor = form->panel(1).scriptEditor();
        QVERIFY(editor && editor->isVisible());
        QCOMPARE(editor->windowTitle(), QStringLiteral("Pump 2  Edit script"));
        // An action together with a time is enough to change the script, which gives the save
        // something to write.
        named<QComboBox>(editor, "cbAction")->setCurrentIndex(actPause);
        named<MinutesBox>(editor, "seTime")->setValue(3);
        // Set before the action is triggered, because the file dialog is asked for while saving
        // and takes its answer from here.
        recorder.fileAnswers = {saved};
        named<QAction>(editor, "SaveandClose1")->trigger();
        // The panel's editor pointer turns null once the editor has closed. From here on the local
        // editor pointer must not be used.
        QVERIFY(waitUntil([&] { return !form->panel(1).scriptEditor(); }));
        // The preset is the path the dialog was opened with. It has to be the second pump's own
        // file; had the editor worked on the first pump's script, it would be /x/first.ssc.
        QCOMPARE(recorder.filePresets, QStringList{own});
        QCOMPARE(form->station.scriptFile(1), saved);
        // The first pump's path is checked as well, since a save stored under the wrong index
        // would show up here.
        QCOMPARE(form->station.scriptFile(0), QStringLiteral("/x/first.ssc"));
        // The spy is attached before close(), and the settings file is read only after the signal
        // has come, because closing goes on after close() returns.
        QSignalSpy closed(form.get(), &MainWindow::closed);
        form->close();
        QVERIFY(waitUntil([&] { return closed.count() == 1; }));
        QVERIFY(settingsText().contains(QStringLiteral("script%20file1=") + saved));
    }

    // Runs one start-up per row and then compares the messages, the port window and the poll. Only
    // the row that polls goes on to look at the frames the pump received.
    void startUpOutcomes() {
        QFETCH(QStringList, settings);
        QFETCH(bool, silent);
        QFETCH(bool, polls);
        QFETCH(QStringList, messages);
        // Exists in every row, also in those whose settings do not lead to port 3; there it is
        // simply not contacted.
        SimPort sim(3);
        sim::Faults faults;
        faults.silent = silent;
        sim.pump.setFaults(faults);
        writeSettingsFile(settings);
        MainWindow form;
        // Waits for the outcome the row expects. With no messages expected, the second condition
        // holds at once and the wait ends on the poll or the port window. With one expected, the
        // first condition holds at once and the wait ends when the message is in, so a port window
        // that shows up earlier does not end it too soon.
        QVERIFY(waitUntil(
            [&] {
                return (form.session.pollOn() || portWindow() || !messages.isEmpty()) &&
                       recorder.messages.size() >= messages.size();
            },
            5000));
        // The whole list is compared, so a second copy of the message would fail the test too.
        QCOMPARE(recorder.takeMessages(), messages);
        QTEST(portWindow() && portWindow()->isVisible(), "portWindow");
        QCOMPARE(form.session.pollOn(), polls);
        if (!polls)
            return;
        // The presence test: stop, then switch-off.
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        // Only the first two frames are compared, because status polls may already have followed
        // them.
        QCOMPARE(hexFrames(sim.pump.frames()).mid(0, 2), (QStringList{"75 15", "75 19 00 01"}));
        // A second after start the poll settles at 1000 ms and asks for the status.
        QVERIFY(waitUntil(
            [&] { return !PumpSessionTestAccess::startUpTimer(form.session).isActive(); }, 3000));
        QCOMPARE(form.session.pollInterval(), 1000);
        // Four frames are the two of the presence test and two polls. More may have arrived by the
        // time of the comparison, which is why it takes just the third and fourth.
        QVERIFY(waitUntil([&] { return sim.pump.frames().size() >= 4; }, 3000));
        QCOMPARE(hexFrames(sim.pump.frames()).mid(2, 2), (QStringList{"75 17", "75 17"}));
    }

    // The start-up tick comes while the presence test still waits for the pump's answer: the
    // pump is found.
    void slowAnswerAtStartUpIsFound() {
        SimPort sim(3);
        // The answer's first byte comes at once, the rest only when the tick has come.
        sim::Faults faults;
        // With this set, the simulated pump sends the first chunk of a scripted answer and keeps
        // the next one back until release() is called.
        faults.holdChunks = true;
        sim.pump.setFaults(faults);
        // One three-byte answer, 00 33 15, cut after its first byte. The session has begun to
        // receive but cannot complete the command before the second chunk arrives.
        sim.pump.scriptNextAnswer({QByteArray::fromHex("00"), QByteArray::fromHex("3315")});
        writeSettingsFile({"COM%20port=3"});
        MainWindow form;
        // Checked with no event loop in between, so the stop command must have been issued by the
        // constructor itself.
        QVERIFY(form.session.commandInFlight());
        QVERIFY(sim.pump.waitForFrames(1, 5000)); // the rest of the answer is held
        bool waitingAtTheTick = false;
        bool released = false;
        // Notes the session's state at the moment of the tick, since by the time the wait below
        // ends the command is over and the question could no longer be answered. The release
        // happens in the same handler, so the rest of the answer cannot arrive before the tick.
        connect(&PumpSessionTestAccess::startUpTimer(form.session), &QTimer::timeout, this, [&] {
            waitingAtTheTick = form.session.commandInFlight();
            released = sim.pump.release();
        });
        // The tick is brought forward from its second, so that it surely comes in the wait and
        // leaves the answer nearly all of the stop command's time.
        QVERIFY(PumpSessionTestAccess::startUpTimer(form.session).isActive());
        PumpSessionTestAccess::startUpTimer(form.session).start(0);
        QVERIFY(waitUntil([&] { return form.session.idle(); }, 5000));
        // Without this check the test could pass for the wrong reason, with an answer that was
        // complete before the tick.
        QVERIFY(waitingAtTheTick);
        QVERIFY(released);
        QVERIFY(recorder.messages.isEmpty());
        QVERIFY(form.session.pollOn());
    }

    // Each row pairs the lines of a settings file with what the window shows straight after
    // construction. The height and the position are those of the whole window, the other columns
    // belong to the first pump's panel.
    void presentation_data() {
        QTest::addColumn<QStringList>("file");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("buttons");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("speed");
        QTest::addColumn<QString>("drainHint");
        QTest::addColumn<int>("height");
        QTest::addColumn<QPoint>("position");

        // Shown instead of "Ready" while the panel is locked, in the two rows whose buttons column
        // is false.
        const QString reset = QStringLiteral("Press the \"Reset\" !!!");
        QTest::newRow("first run")
            << QStringList() << "Ready" << true << 500 << 100 << "Drain" << 163 << QPoint(1, 1);
        QTest::newRow("type 3") << QStringList{"type%20pump=3", "left=40", "top=50"} << "Ready"
                                << true << 500 << 100 << "Drain" << 163 << QPoint(40, 50);
        // The trailing space in "Drain " is part of the expected hint. It is the hint the control
        // was designed with, while the rows that show "Ready" have "Drain" without the space.
        QTest::newRow("type 5 locks the panel") << QStringList{"type%20pump=5"} << reset << false
                                                << 800 << 100 << "Drain " << 163 << QPoint(1, 1);
        // A second pump makes the window 118 higher: 163 + 118 = 281.
        QTest::newRow("two pumps") << QStringList{"num%20pump=2"} << "Ready" << true << 500 << 100
                                   << "Drain" << 281 << QPoint(1, 1);
        // The box keeps 700 although its limit reads 500, so the limit must not be applied to a
        // stored value. Clamping it on start-up would change the speed the operator had saved.
        QTest::newRow("stored 700 stays under the later limit")
            << QStringList{"speed0=700"} << "Ready" << true << 500 << 700 << "Drain" << 163
            << QPoint(1, 1);
        QTest::newRow("stored 123 is the speed the pump runs")
            << QStringList{"speed0=123"} << "Ready" << true << 500 << 123 << "Drain" << 163
            << QPoint(1, 1);
        // QSettings reads an unquoted comma in an INI value as a list, so this port is not a plain
        // string. Reading then ends with an error: the stored speed of 300 is not used, the box
        // shows 1, and the limit of 800, the height of 281 and the position 0,0 stand, with the
        // panel locked.
        QTest::newRow("non-string COM port")
            << QStringList{"COM%20port=1, 2", "speed0=300"} << reset << false << 800 << 1
            << "Drain " << 281 << QPoint(0, 0);
    }

    void presentation() {
        QFETCH(QStringList, file);
        // For the first run no file is written at all, which is a different case from a file
        // without entries.
        if (!file.isEmpty())
            writeSettingsFile(file);
        MainWindow form;
        // currentDataTag() returns a plain char pointer. Wrapping the other side in QLatin1String
        // makes this compare the text and not two addresses.
        if (QTest::currentDataTag() == QLatin1String("non-string COM port"))
            QCOMPARE(recorder.takeMessages(), QStringList{"Error of Registry reading"});
        QTEST(named<QLabel>(form, "stt1")->text(), "status");
        QFETCH(bool, buttons);
        // These four buttons follow the lock together. Reset is checked apart from them, because
        // it has to work in the locked state too: it is what the status line asks the operator to
        // press.
        for (QToolButton* b :
             {named<QToolButton>(form, "sbPump1"), named<QToolButton>(form, "sbStop1"),
              named<QToolButton>(form, "sbDrain1"), named<QToolButton>(form, "sbFastDrain1")})
            QCOMPARE(b->isEnabled(), buttons);
        QVERIFY(named<QToolButton>(form, "sbReset1")->isEnabled());
        QTEST(named<IntSpinBox>(form, "seSpeed1")->maxValue(), "limit");
        QTEST(named<IntSpinBox>(form, "seSpeed1")->value(), "speed");
        // The session must hold the same speed as the box shows, otherwise the pump would run at a
        // speed other than the one displayed.
        QCOMPARE(form.session.speed(), named<IntSpinBox>(form, "seSpeed1")->value());
        QTEST(named<QToolButton>(form, "sbDrain1")->toolTip(), "drainHint");
        QTEST(form.outerHeight(), "height");
        QTEST(form.pos(), "position");
        QVERIFY(named<QProgressBar>(form, "prb1")->isHidden());
        QCOMPARE(named<ClickLabel>(form, "stVol0")->text(), QString());
        QVERIFY(!named<QCheckBox>(form, "Chb1_1")->isChecked());
        QCOMPARE(form.windowTitle(), QStringLiteral("Pump Control"));
        QVERIFY(portWindow() && portWindow()->isVisible()); // no port stored
    }

    // One row per control, with its geometry relative to its parent widget and not to the window.
    // For instance, the button sbPump1 at 54,15 is measured from the corner of the group it sits
    // in. Hints are compared exactly, so the trailing spaces of "Drain " and "Fast drain " count.
    void controlsArePlaced_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("hint");
        QTest::newRow("sbDrPin") << "sbDrPin" << QRect(1, 1, 25, 21) << "";
        QTest::newRow("btnSetPort") << "btnSetPort" << QRect(332, 3, 63, 21) << "";
        QTest::newRow("sbScript") << "sbScript" << QRect(300, 3, 25, 21) << "Show Script";
        QTest::newRow("grb1") << "grb1" << QRect(4, 25, 319, 107) << "";
        QTest::newRow("grb11") << "grb11" << QRect(0, 20, 319, 45) << "";
        // Starts at x 322 while grb1 is 319 wide, so in the narrow window the script group lies
        // outside its parent, which clips it.
        QTest::newRow("grb12") << "grb12" << QRect(322, 10, 108, 55) << "";
        QTest::newRow("prb1") << "prb1" << QRect(2, 68, 210, 20) << "Position";
        QTest::newRow("Chb1_1") << "Chb1_1" << QRect(218, 68, 48, 17) << "";
        QTest::newRow("stVol0") << "stVol0" << QRect(274, 68, 42, 18) << "Click for zeroize";
        // The lamp's hint follows the port, and this test stores none.
        QTest::newRow("Shape1") << "Shape1" << QRect(8, 20, 9, 13) << "No port open";
        QTest::newRow("sbReset1") << "sbReset1" << QRect(23, 15, 32, 20) << "Fast pump(short-time)";
        QTest::newRow("sbPump1") << "sbPump1" << QRect(54, 15, 32, 20) << "Pump (short-time)";
        QTest::newRow("sbStop1") << "sbStop1" << QRect(86, 15, 32, 20) << "Stop";
        QTest::newRow("sbDrain1") << "sbDrain1" << QRect(118, 15, 32, 20) << "Drain ";
        QTest::newRow("sbFastDrain1") << "sbFastDrain1" << QRect(150, 15, 32, 20) << "Fast drain ";
        QTest::newRow("sbPause1") << "sbPause1" << QRect(188, 15, 24, 20) << "Pause";
        QTest::newRow("seSpeed1") << "seSpeed1" << QRect(218, 12, 60, 26) << "Speed";
        QTest::newRow("Label1") << "Label1" << QRect(282, 19, 29, 13) << "";
        QTest::newRow("sbRun1") << "sbRun1" << QRect(8, 20, 29, 25) << "Run script";
        QTest::newRow("sbStopScript1") << "sbStopScript1" << QRect(40, 20, 29, 25) << "Stop script";
        QTest::newRow("sbEdit1") << "sbEdit1" << QRect(72, 20, 29, 25) << "New/Edit script";
        QTest::newRow("Bevel1") << "Bevel1" << QRect(8, 127, 329, 5) << "";
    }

    void controlsArePlaced() {
        writeSettingsFile({"type%20pump=5"}); // keeps the design hints
        MainWindow form;
        QFETCH(QString, name);
        // Looks the control up by object name, at any depth below the window. The null check has
        // to come first, so that a renamed control fails its own row and does not crash the whole
        // run.
        auto* control = form.findChild<QWidget*>(name);
        QVERIFY(control);
        QTEST(control->geometry(), "geometry");
        QTEST(control->toolTip(), "hint");
    }

    // Goes from narrow to wide and back with the sbScript button, and compares the same six
    // numbers in each state.
    void widthStates() {
        MainWindow form;
        // Reads the widgets anew at each call, so one lambda serves all the states. The order is
        // the window, grb1, stt1 and Bevel1 by width, then stVol0 and sbScript by x; the lists
        // below depend on it.
        const auto widths = [&] {
            return QList<int>{form.outerWidth(),
                              named<QGroupBox>(form, "grb1")->width(),
                              named<QLabel>(form, "stt1")->width(),
                              named<QFrame>(form, "Bevel1")->width(),
                              named<ClickLabel>(form, "stVol0")->x(),
                              named<QToolButton>(form, "sbScript")->x()};
        };
        // The controls do not share one step to the wide state: the window and grb1 grow by 114
        // (334 to 448, 319 to 433), stt1 by 117 and Bevel1 by 108, while stVol0 and sbScript move
        // right by 112.
        const QList<int> narrow{334, 319, 313, 329, 274, 300};
        QCOMPARE(widths(), narrow);
        QCOMPARE(form.outerHeight(), 163);
        // Out of view while narrow.
        QVERIFY(named<QPushButton>(form, "btnSetPort")->mapTo(&form, QPoint(0, 0)).x() >=
                form.width());
        QVERIFY(named<QGroupBox>(form, "grb12")->x() >= named<QGroupBox>(form, "grb1")->width());

        named<QToolButton>(form, "sbScript")->click();
        // The group is 433 wide, not 434: its frame's right edge stays inside the window.
        QCOMPARE(widths(), (QList<int>{448, 433, 430, 437, 386, 412}));
        for (QWidget* control : std::initializer_list<QWidget*>{
                 named<QGroupBox>(form, "grb1"), named<QGroupBox>(form, "grb12"),
                 named<ClickLabel>(form, "stVol0"), named<QLabel>(form, "stt1"),
                 named<QToolButton>(form, "sbScript")}) {
            // The controls sit at different depths, so each corner is first translated into window
            // coordinates. contains() then demands that the whole rectangle fits, not just the
            // corner.
            const QRect placed(control->mapTo(&form, QPoint(0, 0)), control->size());
            QVERIFY2(form.rect().contains(placed), qPrintable(control->objectName()));
        }
        QCOMPARE(named<QToolButton>(form, "sbScript")->toolTip(), QStringLiteral("Hide Script"));
        // Maps the point one pixel past the button's right edge, so a result equal to the window's
        // width still means the button is fully in view.
        QVERIFY(named<QPushButton>(form, "btnSetPort")
                    ->mapTo(&form, QPoint(named<QPushButton>(form, "btnSetPort")->width(), 0))
                    .x() <= form.width());

        named<QToolButton>(form, "sbScript")->click();
        // The way back has to give exactly the starting numbers. A resize that worked by adding
        // and subtracting unequal steps would drift a little with each click.
        QCOMPARE(widths(), narrow);
        QCOMPARE(named<QToolButton>(form, "sbScript")->toolTip(), QStringLiteral("Show Script"));
        QCOMPARE(form.outerHeight(), 163);
    }

    // The button starts out checked while the window does not yet stay on top. The first click
    // unchecks it and leaves the flag off; the second checks it again and only then sets the flag.
    void pinTakesEffectFromTheSecondClick() {
        MainWindow form;
        form.show();
        QVERIFY(named<QToolButton>(form, "sbDrPin")->isChecked());
        QVERIFY(!(form.windowFlags() & Qt::WindowStaysOnTopHint));
        named<QToolButton>(form, "sbDrPin")->click();
        QVERIFY(!(form.windowFlags() & Qt::WindowStaysOnTopHint));
        named<QToolButton>(form, "sbDrPin")->click();
        QVERIFY(form.windowFlags() & Qt::WindowStaysOnTopHint);
        // Qt hides a window when its flags are changed, so it has to be shown again as part of the
        // click.
        QVERIFY(form.isVisible());
    }

    // A stored position that would leave the title bar out of reach puts the window on the
    // screen; one within reach is kept.
    void storedPositionOutOfReach_data() {
        QTest::addColumn<QPoint>("stored");
        QTest::addColumn<bool>("kept");
        QTest::newRow("on the screen") << QPoint(40, 50) << true;
        // The narrow window is 334 wide, so at x -200 a strip of 134 pixels is still on the
        // screen, enough to drag the window by.
        QTest::newRow("partly off, title bar in reach") << QPoint(-200, 10) << true;
        QTest::newRow("far right and down") << QPoint(9000, 7000) << false;
        // At y -500 a window 163 high ends far above the screen's top edge, so nothing of it could
        // be grasped.
        QTest::newRow("above the screen") << QPoint(100, -500) << false;
        QTest::newRow("left of the screen") << QPoint(-5000, 100) << false;
    }

    void storedPositionOutOfReach() {
        QFETCH(QPoint, stored);
        QFETCH(bool, kept);
        writeSettingsFile(
            {QStringLiteral("left=%1").arg(stored.x()), QStringLiteral("top=%1").arg(stored.y())});
        MainWindow form;
        form.show();
        // The position is settled only once the window system has shown the window, so it is not
        // compared before that.
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        if (kept) {
            QCOMPARE(form.pos(), stored);
            return;
        }
        // The available area leaves out task bars and the like, and frameGeometry() includes the
        // title bar and the borders. The window must therefore fit with its frame, not just with
        // its contents.
        const QRect screen = form.screen()->availableGeometry();
        QVERIFY2(screen.contains(form.frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2").arg(form.x()).arg(form.y())));
    }

    // Every control in view has a name of its own for a screen reader, in both widths; the
    // speed box's text is not bold.
    void accessibleNames() {
        writeSettingsFile({"type%20pump=5"});
        MainWindow form;
        form.show();
        // The first pass sees the window as it opens, narrow; the second widens it first. The list
        // of names starts afresh in each pass, since the same controls turn up in both.
        for (bool wide : {false, true}) {
            if (wide)
                named<QToolButton>(form, "sbScript")->click();
            QStringList names;
            // findChildren() also returns groups and the inner parts of compound widgets, such as
            // the line edit in a spin box. Only buttons, spin boxes, labels and progress bars are
            // kept, plus the lamp, which is picked out by its pointer.
            for (QWidget* control : form.findChildren<QWidget*>()) {
                const bool isControl =
                    qobject_cast<QAbstractButton*>(control) ||
                    qobject_cast<QAbstractSpinBox*>(control) || qobject_cast<QLabel*>(control) ||
                    qobject_cast<QProgressBar*>(control) || control == named<Lamp>(form, "Shape1");
                // A control beyond the window's right edge is not hidden as far as Qt is
                // concerned, so its position has to be tested as well. This is what leaves the
                // script buttons out of the narrow pass.
                if (!isControl || control->window() != &form || control->isHidden() ||
                    control->mapTo(&form, QPoint(0, 0)).x() >= form.width())
                    continue;
                QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
                QVERIFY(accessible);
                const QString name = accessible->text(QAccessible::Name);
                QVERIFY2(!name.isEmpty(), qPrintable(control->objectName()));
                QVERIFY2(!names.contains(name), qPrintable(name));
                names.append(name);
            }
            QVERIFY(names.contains(QStringLiteral("Stop")));
            // Guards the filter above: the script button must be missing from the names in the
            // narrow pass and present in the wide one.
            QCOMPARE(names.contains(QStringLiteral("Run script")), wide);
        }
        QVERIFY(!named<IntSpinBox>(form, "seSpeed1")->font().bold());
        QVERIFY(named<QCheckBox>(form, "Chb1_1")->font().bold());
    }

    // A screen reader reads each display as what it shows, kept current: the status line, the
    // volume with its unit, the progress bar's step and time left; the groups are named for
    // what they hold.
    void displaysReadWhatTheyShow() {
        SimPort sim(3);
        writeSettingsFile({"COM%20port=3", "type%20pump=4"});
        MainWindow form;
        // Calls the tick directly, which spares the test the second the start-up timer would take.
        form.session.startUpTick();
        QVERIFY(waitUntil([&] { return form.session.idle(); })); // the presence test
        // Asks the accessibility interface anew each time, as a screen reader would. Without an
        // interface it returns an empty string, so the comparison fails with a readable message
        // and nothing crashes.
        const auto read = [](QWidget* control) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
            return accessible ? accessible->text(QAccessible::Name) : QString();
        };
        QCOMPARE(read(named<QGroupBox>(form, "grb1")), QStringLiteral("Pump"));
        QCOMPARE(read(named<QGroupBox>(form, "grb11")), QStringLiteral("Motion"));
        QCOMPARE(read(named<QGroupBox>(form, "grb12")), QStringLiteral("Script"));
        QCOMPARE(read(named<QLabel>(form, "stt1")), QStringLiteral("Ready"));
        QCOMPARE(read(named<ClickLabel>(form, "stVol0")),
                 QStringLiteral("Volume")); // empty until the first poll

        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        QCOMPARE(read(named<QLabel>(form, "stt1")), QStringLiteral("Drain"));
        // The click's command is finished before the volume is known: the number arrives with a
        // later poll, so it is waited for separately.
        QVERIFY(waitUntil([&] { return !named<ClickLabel>(form, "stVol0")->text().isEmpty(); }));
        // Compared with the label's own text and not with a fixed number, because the volume
        // depends on how long the simulated pump has been running.
        QCOMPARE(read(named<ClickLabel>(form, "stVol0")),
                 named<ClickLabel>(form, "stVol0")->text() + QStringLiteral(" ul"));
        named<ClickLabel>(form, "stVol0")->clicked(); // zeroed
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        QCOMPARE(read(named<ClickLabel>(form, "stVol0")),
                 named<ClickLabel>(form, "stVol0")->text() + QStringLiteral(" ul"));

        QTemporaryDir scripts;
        const QString path = scripts.filePath(QStringLiteral("two.ssc"));
        // Two steps of 0,5 minutes each, written with a decimal comma. Together they make one
        // minute, which is why the progress text below starts from 01:00 and not from 00:30.
        writeScriptFile(path, {"1   Drain   0,5   50   0", "2   Stop   0,5   0   0"});
        recorder.fileAnswers.append(path);
        named<QToolButton>(form, "sbRun1")->click();
        // Waits for the step's timer as well as its number, since the time left starts to count
        // down only with the timer.
        QVERIFY(waitUntil(
            [&] { return form.runner.currentStep() == 1 && form.runner.stepTimerArmed(); }));
        // Allows 00:59 too, because a second may run out between the timer's start and the
        // reading.
        const QRegularExpression progress(QStringLiteral("^Step 1 of 2 · (01:00|00:59) left$"));
        QVERIFY2(progress.match(read(named<QProgressBar>(form, "prb1"))).hasMatch(),
                 qPrintable(read(named<QProgressBar>(form, "prb1"))));
        // Shows that the name moves with the countdown and was not just set once at the start.
        QVERIFY(waitUntil(
            [&] {
                return read(named<QProgressBar>(form, "prb1"))
                    .endsWith(QLatin1String("00:58 left"));
            },
            4000));
        QCOMPARE(read(named<QProgressBar>(form, "prb1")), form.runner.progressText());
        named<QToolButton>(form, "sbStopScript1")->click();
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        QCOMPARE(read(named<QLabel>(form, "stt1")), QStringLiteral("Stop"));
        // The bar is set at most once a second.
        QVERIFY(waitUntil([&] {
            return read(named<QProgressBar>(form, "prb1")) == QStringLiteral("Script progress");
        }));
    }

    // The progress bar's text contrasts with the fill it is drawn over and with the groove.
    void progressTextIsReadableOverBothParts() {
        MainWindow form;
        // The relative luminance of the WCAG contrast rules: each channel is scaled to 0..1, made
        // linear, and weighted by how bright the eye sees it. Black gives 0 and white gives 1.
        const auto luminance = [](const QColor& color) {
            const auto channel = [](double v) {
                v /= 255;
                return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * channel(color.red()) + 0.7152 * channel(color.green()) +
                   0.0722 * channel(color.blue());
        };
        // Puts the brighter colour on top, so the order of the arguments does not matter. Black
        // and white give (1 + 0.05) / (0 + 0.05) = 21, two equal colours give 1. The 4.5 asked for
        // below is the WCAG AA minimum for normal text.
        const auto contrast = [&](const QColor& a, const QColor& b) {
            const double la = luminance(a), lb = luminance(b);
            return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
        };
        const QPalette palette = named<QProgressBar>(form, "prb1")->palette();
        // The part of the text over the fill is judged with the highlight pair, the rest with the
        // plain text colour, against both Base and Window.
        QVERIFY(contrast(palette.color(QPalette::HighlightedText),
                         palette.color(QPalette::Highlight)) >= 4.5);
        QVERIFY(contrast(palette.color(QPalette::Text), palette.color(QPalette::Base)) >= 4.5);
        QVERIFY(contrast(palette.color(QPalette::Text), palette.color(QPalette::Window)) >= 4.5);
    }

    // Esc stops the pump as Stop does, wherever the keyboard focus is in the window.
    void escapeStopsThePump() {
        SimPort sim(3);
        writeSettingsFile({"COM%20port=3", "type%20pump=4"});
        MainWindow form;
        form.session.startUpTick();
        form.show();
        // Keyboard focus takes effect only in an active window, so the key press has to wait for
        // this.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        // The pump must really be running here, or finding it off at the end would prove nothing
        // about Esc.
        QVERIFY(sim.pump.state().moving);
        // Drops the frames of start-up and of the drain command, so the list below holds only what
        // came after this line.
        sim.pump.clearFrames();
        // A spin box handles many keys itself, so it is a demanding place for the focus: Esc has
        // to reach the window's stop in spite of it.
        named<IntSpinBox>(form, "seSpeed1")->setFocus();
        QTest::keyClick(named<IntSpinBox>(form, "seSpeed1"), Qt::Key_Escape);
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        QStringList frames = hexFrames(sim.pump.frames());
        // Status polls go out by timer and can fall anywhere between the commands. With them
        // removed, the stop and the switch-off can be compared as an exact sequence.
        frames.removeAll(QStringLiteral("75 17"));
        QCOMPARE(frames, (QStringList{"75 15", "75 19 00 01"}));
        QVERIFY(!sim.pump.state().on);
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
        QVERIFY(named<QToolButton>(form, "sbStop1")->isChecked());
    }

    // A command from the network is marked in the status line, through the pump's later
    // status changes, until the operator's own next command; the lamp's hint names the broker.
    void networkCommandsAreMarked() {
        SimPort sim(3);
        writeSettingsFile({"COM%20port=3", "type%20pump=4"});
        MainWindow form;
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        form.showNetwork(QStringLiteral("Network: connected to mqtt://127.0.0.1:1883 as lab/a"));
        // Only the end is compared: the network line is added below the lamp's own hint, which
        // still tells about the port.
        QVERIFY(named<Lamp>(form, "Shape1")
                    ->toolTip()
                    .endsWith(QLatin1String("\nNetwork: connected to "
                                            "mqtt://127.0.0.1:1883 as lab/a")));
        // The mark takes both steps in this order: the window is told of the remote command for
        // pump 0, then the session gets the command itself with the remote priority.
        form.showRemoteCommand(0, QStringLiteral("Remote: drain"));
        form.session.drain({}, PumpLink::Priority::Remote);
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Drain (remote)"));
        // The accessible name is checked beside the text, so that a screen reader hears the mark
        // as well.
        QCOMPARE(named<QLabel>(form, "stt1")->accessibleName(), QStringLiteral("Drain (remote)"));
        named<QToolButton>(form, "sbStop1")->click();
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
    }

    // The run chart opens from the top bar; it was made with the window, hidden.
    void runChartOpensFromTheTopBar() {
        MainWindow form;
        QVERIFY(form.chartWindow(0) && !form.chartWindow(0)->isVisible());
        // The window is never shown in this test, so isVisible() would be false for any child.
        // isVisibleTo() tells whether the button would be seen once the window is.
        QVERIFY(named<QPushButton>(form, "btnChart")->isVisibleTo(&form));
        QVERIFY(named<QPushButton>(form, "btnChart")
                    ->mapTo(&form, QPoint(named<QPushButton>(form, "btnChart")->width(), 0))
                    .x() <= form.width()); // in view in the narrow width too
        named<QPushButton>(form, "btnChart")->click();
        QVERIFY(form.chartWindow(0)->isVisible());
        QCOMPARE(form.chartWindow(0)->windowTitle(), QStringLiteral("Run chart"));
    }

    // With several pumps every control says which pump it acts on, the first pump's too; the
    // groups lie evenly spaced; each pump's editor is a window of its own, one per pump, titled
    // with the pump's number; Run's file dialog says whose script it runs and blocks nothing.
    void severalPumpsNameTheirPumps() {
        writeSettingsFile({"num%20pump=3", "type%20pump=4"});
        const auto form = startWindowProgram({noPorts});
        // Pumps without a port may have brought up their port windows. The pointer can be null,
        // hence the test before each is hidden.
        for (int i = 0; i < 3; ++i)
            if (portWindow(i))
                portWindow(i)->hide();
        form->show();
        // Widens the window, so that the script buttons are in view for the checks that follow.
        named<QToolButton>(form, "sbScript")->click();
        for (int i = 1; i <= 3; ++i)
            for (const char* control : {"sbStop", "sbDrain", "sbRun", "sbEdit"}) {
                const auto* button =
                    named<QToolButton>(form, QLatin1String(control) + QString::number(i));
                QVERIFY2(button->accessibleName().endsWith(QStringLiteral(" (pump %1)").arg(i)),
                         qPrintable(button->accessibleName()));
            }
        QCOMPARE(named<QToolButton>(form, "sbStop1")->accessibleName(),
                 QStringLiteral("Stop (pump 1)"));
        QCOMPARE(named<QGroupBox>(form, "grb1")->accessibleName(), QStringLiteral("Pump 1"));
        // The faults are joined into one string and compared with an empty one, so a failure
        // prints every fault at once.
        QCOMPARE(accessibleNameFaults(form.get()).join(QStringLiteral("; ")), QString());
        // The distance from one group's top to the next. It must be the same for both gaps and
        // larger than a group's height, or neighbouring groups would overlap.
        const int band = named(form, "grb2")->y() - named(form, "grb1")->y();
        QCOMPARE(named(form, "grb3")->y() - named(form, "grb2")->y(), band);
        QVERIFY(band > named(form, "grb1")->height());

        QStringList titles;
        // Leaves out pump 2 on purpose: the second editor opened must be titled "Pump 3", which
        // shows that the title follows the pump and not the order of opening.
        for (int i : {1, 3}) {
            named<QToolButton>(form, QStringLiteral("sbEdit%1").arg(i))->click();
            ScriptEditor* editor = form->panel(i - 1).scriptEditor();
            QVERIFY(editor && editor->isVisible() && !editor->isModal());
            titles.append(editor->windowTitle());
        }
        QCOMPARE(titles, (QStringList{"Pump 1  Edit script", "Pump 3  Edit script"}));
        ScriptEditor* first = form->panel(0).scriptEditor();
        named<QToolButton>(form, "sbEdit1")->click(); // the same window, to the front
        // Compares pointers, so a second editor with the same title would not pass.
        QCOMPARE(form->panel(0).scriptEditor(), first);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);

        named<QToolButton>(form, "sbRun3")->click();
        QCOMPARE(recorder.fileTitles, QStringList{"Run script - Pump 3"});
        QCOMPARE(recorder.modalities, QList<Modality>{Modality::None});
    }

    // One pump keeps the editor's title of old, "Pump 0", and Run's dialog its own title.
    void onePumpsEditorAndRun() {
        MainWindow form;
        named<QToolButton>(form, "sbEdit1")->click();
        QCOMPARE(form.panel(0).scriptEditor()->windowTitle(),
                 QStringLiteral("Pump 0  Edit script"));
        named<QToolButton>(form, "sbRun1")->click();
        // A list with one empty title, not an empty list: the dialog was asked for once, and no
        // title of the window's own was handed to it.
        QCOMPARE(recorder.fileTitles, QStringList{QString()});
        QCOMPARE(named<QToolButton>(form, "sbStop1")->accessibleName(), QStringLiteral("Stop"));
    }

    // The close box with an editor open: the pump stops at once, the editor asks about rows it
    // has not saved, and the program ends once the operator let them go (asked again at the next
    // close); a signal's end asks nothing.
    void closeAsksAboutAnEditorsRows_data() {
        QTest::addColumn<bool>("signalled");
        QTest::newRow("close box") << false;
        QTest::newRow("signal") << true;
    }

    // Both rows share the preparation, a running pump and an editor with unsaved rows, and part at
    // the way the window is told to go.
    void closeAsksAboutAnEditorsRows() {
        QFETCH(bool, signalled);
        SimPort sim(2);
        writeSettingsFile({"COM%20port=2", "type%20pump=4"});
        MainWindow form;
        form.show();
        QVERIFY(waitUntil([&] { return form.session.idle(); }));
        QSignalSpy closed(&form, &MainWindow::closed);
        named<QToolButton>(form, "sbDrain1")->click();
        // Waits for both conditions, because the pump can already be moving while the command's
        // exchange is still under way.
        QVERIFY(waitUntil([&] { return sim.pump.state().moving && form.session.idle(); }));
        named<QToolButton>(form, "sbEdit1")->click();
        ScriptEditor* editor = form.panel(0).scriptEditor();
        // Fills in a row without saving it. With no change in the editor there would be nothing to
        // ask about.
        named<QComboBox>(editor, "cbAction")->setCurrentIndex(actPause);
        named<MinutesBox>(editor, "seTime")->setValue(2);
        if (signalled) {
            // No question is taken off the recorder on this path, as none may have been asked.
            form.closeWithoutQuestions();
            QVERIFY(waitUntil([&] { return closed.count() == 1; }));
            QVERIFY(!sim.pump.state().on);
            return;
        }
        form.close(); // No: the rows stay
        QCOMPARE(recorder.takeQuestions(), QStringList{"Discard the changes to the script?"});
        // The refused close has stopped the pump all the same: the stop does not wait for the
        // answer about the rows.
        QVERIFY(waitUntil([&] { return !sim.pump.state().on && form.session.idle(); }));
        // That a signal does not come cannot be waited for by a condition, so the event loop gets
        // a short fixed time in which a late one would show.
        QTest::qWait(50);
        QCOMPARE(closed.count(), 0);
        QVERIFY(form.panel(0).scriptEditor() && editor->isVisible());
        // The answer for the second close must be in place beforehand, because the question is put
        // while close() runs.
        recorder.answers = {true};
        form.close();
        QCOMPARE(recorder.takeQuestions(), QStringList{"Discard the changes to the script?"});
        QVERIFY(waitUntil([&] { return closed.count() == 1; }));
        QVERIFY(!form.panel(0).scriptEditor());
    }

    // The window goes with its boxes, dialogs and questions open, the Qt ones: nothing they do
    // as they go reaches it, and the boxes are counted closed.
    void boxesOpenWhenTheWindowGoes() {
        QtDialogs boxes;
        setDialogBackend(&boxes);
        // Puts the recorder back however the test ends, also when a QVERIFY returns early; a
        // shared_ptr calls its deleter even for a null pointer. It is declared after boxes and
        // before form, so the window goes first, then the backend is switched back, and only then
        // is boxes destroyed.
        const std::shared_ptr<void> restore(nullptr, [&](void*) { setDialogBackend(&recorder); });
        SimPort sim(1);
        writeSettingsFile({"num%20pump=2", "COM%20port=1", "type%20pump=4"});
        auto form = startWindowProgram({noPorts});
        QVERIFY(waitUntil([&] { return form->station.link(0).idle(); }));
        form->show();
        named<QToolButton>(form, "sbDrain2")->click(); // no port: an error about pump 2
        // The box does not block the click, so it is looked for among the program's top-level
        // windows until it is on view.
        QVERIFY(waitUntil([&] {
            const QWidgetList windows = QApplication::topLevelWidgets();
            return std::any_of(windows.begin(), windows.end(), [](QWidget* w) {
                return qobject_cast<QMessageBox*>(w) && w->isVisible();
            });
        }));
        named<QToolButton>(form, "sbEdit1")->click();
        ScriptEditor* editor = form->panel(0).scriptEditor();
        // An action without a time is a row the editor will not accept, which brings up its error
        // box; being unsaved, it also makes Cancel ask. Both stay open for what follows.
        named<QComboBox>(editor, "cbAction")->setCurrentIndex(actStop);
        named<QPushButton>(editor, "bbOk")->click();     // "Data Mismatch ", no time yet
        named<QPushButton>(editor, "bbCancel")->click(); // the question about the rows
        named<QToolButton>(form, "sbRun1")->click();     // Run's file dialog
        form->openChartWindow(0);
        named<QPushButton>(form->chartWindow(0), "openRecord")->click();
        ShowError(QStringLiteral("a box of the whole program"), form.get());
        // Makes sure something is counted as open before the window goes, or the same check
        // afterwards would pass without meaning anything.
        QVERIFY(MessageBoxOpen());
        form.reset();
        // Objects given to deleteLater() are not removed by a plain processEvents() here, so their
        // deletion events are sent explicitly, the null receiver standing for all objects. The
        // processEvents() after it delivers what is still queued, which would now reach a
        // destroyed window if a connection had been left.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        QVERIFY(!MessageBoxOpen());
        // Top-level widgets may still exist at this point, but none may be visible.
        for (QWidget* window : QApplication::topLevelWidgets())
            QVERIFY2(!window->isVisible(), qPrintable(window->objectName()));
    }

    // Close stops the pump and stores what the session changed (the place, the speed, the
    // script, the port), keeping the values it only reads; without a port it stores all the
    // same; a settings file that cannot be written is told once. The program ends in each case.
    void closeStoresAndEnds_data() {
        QTest::addColumn<bool>("withPump");
        QTest::addColumn<bool>("unwritable");
        QTest::addColumn<QStringList>("stored"); // the settings file's lines
        // The lines are in the order QSettings writes them, sorted by key, and are compared as a
        // whole list. Against the file the test wrote, the port went from 2 to 4, the speed from
        // 250 to 300 and the script path changed, while the pump count, the pump type and the
        // sound cues are as before.
        QTest::newRow("with the pump") << true << false << QStringList{"[General]",
                                                                       "COM%20port=4",
                                                                       "left=120",
                                                                       "num%20pump=1",
                                                                       "script%20file0=/a/b c.ssc",
                                                                       "sound%20cues=1",
                                                                       "speed0=300",
                                                                       "top=80",
                                                                       "type%20pump=3"};
        // No file existed before this row, so the values the window only reads must not appear:
        // writing out their defaults would turn them into settings. The port is stored as 0.
        QTest::newRow("without a port")
            << false << false
            << QStringList{"[General]",  "COM%20port=0", "left=120", "script%20file0=/a/b c.ssc",
                           "speed0=300", "top=80"};
        // Nothing is listed as stored, since the test does not read the file in the unwritable
        // rows.
        QTest::newRow("settings unwritable, with the pump") << true << true << QStringList();
        QTest::newRow("settings unwritable, without a port") << false << true << QStringList();
    }

    // Changes the place, the speed and the script in every row, and the port too where there is a
    // pump, then closes and compares the frames, the errors and the file.
    void closeStoresAndEnds() {
        QFETCH(bool, withPump);
        QFETCH(bool, unwritable);
        // Port 2 is the one stored at start-up, port 4 the one the session is moved to, so the
        // close has to stop the pump on the new port.
        SimPort sim(2);
        SimPort other(4);
        if (withPump)
            writeSettingsFile({"COM%20port=2", "type%20pump=3", "num%20pump=1", "speed0=250",
                               "script%20file0=/x/y.ssc", "sound%20cues=1"});
        MainWindow form;
        form.show();
        form.move(120, 80);
        QSignalSpy closed(&form, &MainWindow::closed);
        if (withPump)
            QVERIFY(waitUntil([&] { return form.session.idle(); })); // the presence test
        named<IntSpinBox>(form, "seSpeed1")->setValue(300);
        form.station.setScriptFile(0, QStringLiteral("/a/b c.ssc"));
        if (withPump) {
            form.station.openPort(0, 4);
            // Drops whatever opening the port has sent, leaving only the frames of the close to be
            // compared.
            other.pump.clearFrames();
        }
        if (unwritable) { // a folder where the file should be
            // A file in this place would keep the folder from being made, so it is removed first;
            // if there is none, that is fine too.
            QVERIFY(!QFile::exists(settingsFilePath()) || QFile::remove(settingsFilePath()));
            QVERIFY(QDir().mkpath(settingsFilePath()));
        }
        // close() returns true when the window closes at once, and false when it first has to deal
        // with the pump and ends later with the signal. The next line then demands exactly one
        // closed signal in either case.
        QVERIFY(form.close() || waitUntil([&] { return closed.count() == 1; }));
        QVERIFY(waitUntil([&] { return closed.count() == 1; }));
        // The exact list also shows that no status poll slipped in once the close had begun.
        QCOMPARE(hexFrames(other.pump.frames()),
                 withPump ? (QStringList{"75 15", "75 19 00 01"}) : QStringList());
        QVERIFY(!form.session.pollOn());
        // One error and not one per value: several settings are stored here, but the failure is
        // reported a single time.
        QCOMPARE(recorder.takeErrors().size(), unwritable ? 1 : 0);
        if (unwritable)
            QVERIFY(QDir(settingsFilePath()).removeRecursively());
        else
            QTEST(settingsText().split('\n', Qt::SkipEmptyParts), "stored");
    }

private:
    // One recorder serves all the tests, so what a test leaves in it would reach the next one;
    // init() and cleanup() deal with that. It acts as the dialog backend in every test except
    // boxesOpenWhenTheWindowGoes, which swaps in the Qt dialogs and puts it back.
    DialogRecorder recorder;
};

// The include below it is needed because the class with Q_OBJECT is defined in a .cpp file: its
// generated code has to be compiled here, where the class is known.
DOSIX_TEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
