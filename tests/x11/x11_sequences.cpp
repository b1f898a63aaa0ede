// A working session with three pumps on a real X display with a window manager, clicked and
// typed as an operator does: a pump brought back after its port was lost gets the stop first,
// Set Port during a script's rest step ends the run there, the operator's Pause holds a run,
// the editor keeps what was not changed, and nothing of a run or a refusal is left standing
// after it.
#include "app/Settings.h"
#include "scripts/ScriptFormat.h"
#include "support/WindowTest.h"
#include "ui/CalibrationWizard.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"
#include "ui/PumpPanel.h"
#include "ui/RunChartWindow.h"
#include "ui/ScriptEditor.h"
#include "ui/Widgets.h"
#include "x11/X11Support.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <cmath>
#include <memory>
#include <vector>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};

QString control(const char* stem, int pump) {
    return QLatin1String(stem) + QString::number(pump + 1);
}

} // namespace

class SequencesX11Test : public QObject {
    Q_OBJECT

private slots:
    void init() { clearConfig(); }

    void cleanup() {
        if (form) {
            for (int i = 0; i < 3; ++i)
                form->station.runner(i).abandon();
        }
        form.reset();
        ports.clear();
        recorder.verifyNothingLeft();
        QLocale::setDefault(QLocale::c());
    }

    // The top bar's menus of the pumps (Set Port, Run chart) are shown, not run in a loop of
    // their own: with one open, one click on a pump's Stop stops it, and a pump chosen in the
    // chart's menu gets its chart.
    void aMenuOfThePumpsKeepsNoStopAway() {
        startThree();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbScript")));
        QVERIFY(waitUntil([&] { return x11::clientRect(form->winId()).width() == form->width(); }));
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbDrain2")));
        QVERIFY(waitUntil([&] { return pump(1).state().moving && form->station.link(1).idle(); }));
        pump(1).clearFrames();
        QVERIFY(x11::clickOpeningPopup(named<QPushButton>(form, "btnSetPort")));
        QVERIFY(waitUntil([&] {
            return QApplication::activePopupWidget() &&
                   QApplication::activePopupWidget()->objectName() == QLatin1String("portMenu");
        }));
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbStop2")));
        QVERIFY(waitUntil([&] { return !pump(1).state().moving && form->station.link(1).idle(); }));
        QCOMPARE(motionFrames(pump(1)), stopFrames);
        QVERIFY(waitUntil([&] { return !QApplication::activePopupWidget(); }));
        // Esc with the menu open closes it and stops every pump, as Esc in the main window.
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbDrain3")));
        QVERIFY(waitUntil([&] { return pump(2).state().moving && form->station.link(2).idle(); }));
        QVERIFY(x11::clickOpeningPopup(named<QPushButton>(form, "btnSetPort")));
        QVERIFY(waitUntil([&] { return QApplication::activePopupWidget() != nullptr; }));
        QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        QVERIFY(waitUntil([&] { return !pump(2).state().moving && form->station.link(2).idle(); }));
        QVERIFY(waitUntil([&] { return !QApplication::activePopupWidget(); }));

        // A pump group's own menu (its upkeep) lets the other pumps' Stop through too.
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbDrain2")));
        QVERIFY(waitUntil([&] { return pump(1).state().moving && form->station.link(1).idle(); }));
        QVERIFY(x11::clickOpeningPopup(named<QLabel>(form, "stt1"), 3)); // a right click
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbStop2")));
        QVERIFY(waitUntil([&] { return !pump(1).state().moving && form->station.link(1).idle(); }));
        QVERIFY(waitUntil([&] { return !QApplication::activePopupWidget(); }));

        QVERIFY(x11::clickOpeningPopup(named<QPushButton>(form, "btnChart")));
        QMenu* menu = nullptr;
        QVERIFY(waitUntil([&] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu && menu->objectName() == QLatin1String("chartMenu");
        }));
        QCOMPARE(menu->actions().size(), 3);
        QVERIFY(x11::clickAt(menu->mapToGlobal(menu->actionGeometry(menu->actions()[2]).center())));
        QVERIFY(waitUntil([&] {
            return form->chartWindow(2)->isVisible() && !QApplication::activePopupWidget();
        }));
    }

    // Pump 2 drains when its port goes away; the row says its state is not known. The pump
    // back on its port, Set Port, the port typed, Ok: the stop and the switch-off go out
    // before anything else, and only the pump's answer makes the row read "Stop" again.
    void aLostPumpBroughtBackIsStoppedFirst() {
        startThree();
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbDrain2")));
        QVERIFY(waitUntil([&] { return pump(1).state().moving && form->station.link(1).idle(); }));
        pump(1).disconnectLine();
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        recorder.takeErrors();
        QVERIFY(waitUntil([&] {
            return named<QLabel>(form, "stt2")->text() ==
                   QStringLiteral("Port lost: pump state not known");
        }));
        QVERIFY(!named<QToolButton>(form, "sbStop2")->isChecked());

        // Still draining, for all the program knows, on a new line of the same port.
        ports[1].reset(); // its port's name gone before the new one takes it
        ports[1] = std::make_unique<SimPort>(2);
        QStringList statuses;
        connect(&form->station.session(1), &PumpSession::statusChanged, this,
                [&](const QString& text) { statuses.append(text); });
        form->openPortWindow(1); // Set Port's menu, "Pump 2 (COM2)"
        typePortAndOk(1, QStringLiteral("COM2"));
        if (QTest::currentTestFailed())
            return;
        const bool stopped = waitUntil([&] {
            return named<QLabel>(form, "stt2")->text() == QStringLiteral("Stop") &&
                   form->station.link(1).idle();
        });
        QVERIFY2(stopped,
                 qPrintable(named<QLabel>(form, "stt2")->text() + " after " + statuses.join(" | ") +
                            "; boxes " + (recorder.errors + recorder.messages).join(" | ")));
        QCOMPARE(motionFrames(pump(1)), stopFrames);
        QCOMPARE(statuses, (QStringList{"Pump state not known: stopping", "Stop"}));
        QVERIFY(named<QToolButton>(form, "sbStop2")->isChecked());
        for (int other : {0, 2})
            QCOMPARE(motionFrames(pump(other)), QStringList());
    }

    // Set Port during a script's Pause or Stop step ends the run on the port it leaves: the
    // new port gets the stop a port reached gets, nothing of the script's later steps, and
    // the record says why the run ended.
    void setPortInARestStep_data() {
        QTest::addColumn<QString>("step");
        QTest::newRow("a Pause step") << "Pause";
        QTest::newRow("a Stop step") << "Stop";
    }

    void setPortInARestStep() {
        QFETCH(QString, step);
        startThree();
        ports.push_back(std::make_unique<SimPort>(6));
        SimPort& other = *ports.back();
        QSignalSpy ended(&form->station.runner(0), &ScriptRunner::runEnded);
        runScript(0, {"1   " + step + "   0,05   0   0", "2   Pump   0,01   150   0",
                      "3   Drain   0,01   100   0"});
        if (QTest::currentTestFailed())
            return;
        pump(0).clearFrames();
        form->openPortWindow(0);
        typePortAndOk(0, other.name());
        if (QTest::currentTestFailed())
            return;
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::PortChanged);
        QVERIFY(waitUntil([&] { return form->station.session(0).portName() == other.name(); }));
        QCOMPARE(motionFrames(pump(0)), stopFrames);
        QTest::qWait(1500); // past the rest of the script
        QCOMPARE(motionFrames(other.pump), stopFrames);
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
        QVERIFY(named<QToolButton>(form, "sbRun1")->isEnabled());
        const QList<QStringList> rows = readCsv(form->station.record(0).path());
        QCOMPARE(rows.last()[2], QStringLiteral("end"));
        QCOMPARE(rows.last()[7], QStringLiteral("port changed"));
    }

    // The operator's Pause, clicked during a run's moving step, holds the run: the pump
    // stops, the bar and the step stand still, nothing moves the pump; Pause clicked again
    // sends the rest of the step and the run goes on to its end. Then Pause is up and hidden
    // and the motion buttons take clicks.
    void pauseHoldsTheRun() {
        startThree();
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbDrain3"))); // Pause shows
        QVERIFY(waitUntil([&] { return pump(2).state().moving && form->station.link(2).idle(); }));
        QSignalSpy ended(&form->station.runner(2), &ScriptRunner::runEnded);
        runScript(2, {"1   Drain   0,04   100   0", "2   Stop   0,005   0   0"});
        if (QTest::currentTestFailed())
            return;
        auto* pause = named<QToolButton>(form, "sbPause3");
        QVERIFY(pause->isVisible());
        QTest::qWait(500);
        QVERIFY(x11::clickOn(pause));
        QVERIFY(waitUntil([&] {
            return form->station.runner(2).held() && form->station.link(2).idle() &&
                   !pump(2).state().moving;
        }));
        QVERIFY(pause->isChecked());
        auto* bar = named<QProgressBar>(form, "prb3");
        const int value = bar->value();
        const QString text = bar->format();
        pump(2).clearFrames();
        QTest::qWait(2600); // longer than the rest of the run
        QCOMPARE(bar->value(), value);
        QCOMPARE(bar->format(), text);
        QCOMPARE(motionFrames(pump(2)), QStringList());
        QVERIFY(ended.isEmpty());

        QVERIFY(x11::clickOn(pause));
        QVERIFY(waitUntil([&] { return pump(2).state().moving; }));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 8000));
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::Time);
        QVERIFY(waitUntil([&] { return form->station.link(2).idle(); }));
        QVERIFY(!pause->isVisible());
        QVERIFY(!pause->isChecked());
        for (const char* motion : {"sbReset3", "sbPump3", "sbDrain3", "sbFastDrain3"})
            QVERIFY2(named<QToolButton>(form, motion)->isEnabled(), motion);
        QStringList ends;
        for (const QStringList& row : readCsv(form->station.record(2).path()))
            ends.append(row.value(2) + '/' + row.value(7));
        QVERIFY2(ends.contains("Drain/pause") && ends.contains("Pause/resume") &&
                     ends.contains("Drain/time"),
                 qPrintable(ends.join(' ')));
        pump(2).clearFrames();
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbDrain3")));
        QVERIFY(waitUntil([&] { return pump(2).state().moving; }));
    }

    // In pump 1's editor a row read from a file, its speed typed anew: the time stays as the
    // file had it, and Save writes the locale's one separator throughout.
    void theEditorKeepsWhatWasNotChanged() {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        startThree();
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mixed.ssc"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray text = "1   Drain   1,25   100   125\r\n2   Pause   0.5   0   0\r\n";
        QCOMPARE(file.write(text), text.size());
        file.close();

        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbScript")));
        QVERIFY(waitUntil([&] { return x11::clientRect(form->winId()).width() == form->width(); }));
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbEdit1")));
        ScriptEditor* editor = nullptr;
        QVERIFY(waitUntil([&] {
            editor = form->panel(0).scriptEditor();
            return editor && editor->isVisible();
        }));
        QVERIFY(x11::activate(editor));
        recorder.fileAnswers = {path};
        QVERIFY(x11::clickOn(named<QToolButton>(editor, "sbOpen1")));
        QVERIFY(waitUntil([&] { return editor->cell(3, 2) == QStringLiteral("0"); }));

        // The first row chosen in the grid, its speed typed over.
        auto* grid = named<QTableView>(editor, "strg");
        const QRect cell = grid->visualRect(grid->model()->index(0, 2));
        QVERIFY(x11::clickAt(grid->viewport()->mapToGlobal(cell.center())));
        QVERIFY(waitUntil([&] {
            return named<QComboBox>(editor, "cbAction")->currentText() == QStringLiteral("Drain");
        }));
        auto* speed = named<IntSpinBox>(editor, "seSpeed");
        QCOMPARE(speed->value(), 100);
        QVERIFY(x11::clickOn(speed));
        QVERIFY(waitUntil([&] { return speed->hasFocus(); }));
        QVERIFY(x11::pressKeys(QStringLiteral("ctrl+a")));
        QVERIFY(x11::typeText(QStringLiteral("110")));
        QVERIFY(x11::pressKeys(QStringLiteral("Tab")));
        QCOMPARE(editor->cell(2, 1), QStringLiteral("1,25"));
        QCOMPARE(editor->cell(3, 1), QStringLiteral("110"));
        const QString volume = editor->cell(4, 1);

        const QString saved = dir.filePath(QStringLiteral("saved.ssc"));
        recorder.fileAnswers = {saved};
        QVERIFY(x11::clickOn(named<QPushButton>(editor, "bbOk")));
        QVERIFY(waitUntil([&] { return QFile::exists(saved); }));
        QFile written(saved);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLatin1(written.readAll()),
                 QStringLiteral("1   Drain   1,25   110   %1\r\n2   Pause   0,5   0   0\r\n")
                     .arg(volume));
    }

    // What a run or a refusal left must not stand: a motion by hand empties the bar of the
    // run before, the operator's speed comes back after a run, a pump silent at start-up does
    // not read "Ready", and the calibration window's refusal for a running script goes when
    // the script is stopped; an accepted calibration shows its true volume at once.
    void nothingIsLeftStanding() {
        ports.push_back(std::make_unique<SimPort>(1));
        ports.push_back(std::make_unique<SimPort>(2));
        ports.push_back(std::make_unique<SimPort>(3));
        sim::Faults silent;
        silent.silent = true;
        pump(1).setFaults(silent);
        startWindow();
        QVERIFY(waitUntil([&] {
            return named<QLabel>(form, "stt2")->text() == QStringLiteral("Device not found");
        }));
        QCOMPARE(named<Lamp>(form, "Shape2")->rimColor(), QColor(0xFF, 0xBF, 0x00));
        QVERIFY(waitUntil([&] { return recorder.messages.size() + recorder.errors.size() == 1; }));
        QCOMPARE((recorder.takeMessages() + recorder.takeErrors()).value(0).left(24),
                 QStringLiteral("Pump 2: Device not found"));
        if (portWindow(1))
            portWindow(1)->hide();

        // The operator's speed, typed; a run at another speed; the typed speed after it.
        auto* speed = named<IntSpinBox>(form, "seSpeed1");
        QVERIFY(x11::clickOn(speed));
        QVERIFY(waitUntil([&] { return speed->hasFocus(); }));
        QVERIFY(x11::pressKeys(QStringLiteral("ctrl+a")));
        QVERIFY(x11::typeText(QStringLiteral("300")));
        QVERIFY(x11::pressKeys(QStringLiteral("Return")));
        QVERIFY(waitUntil([&] { return form->station.session(0).speed() == 300; }));
        QSignalSpy ended(&form->station.runner(0), &ScriptRunner::runEnded);
        runScript(0, {"1   Drain   0,03   100   0"});
        if (QTest::currentTestFailed())
            return;
        QVERIFY(waitUntil([&] { return ended.count() == 1 && form->station.link(0).idle(); }));
        auto* bar = named<QProgressBar>(form, "prb1");
        QVERIFY(bar->value() > 0);
        QCOMPARE(speed->value(), 300);
        pump(0).clearFrames();
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbDrain1")));
        QVERIFY(waitUntil([&] { return pump(0).state().moving && form->station.link(0).idle(); }));
        QCOMPARE(bar->value(), 0);
        QCOMPARE(motionFrames(pump(0)).value(0), QStringLiteral("75 18 00 58 02")); // 300, doubled
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbStop1")));
        QVERIFY(waitUntil([&] { return !pump(0).state().moving && form->station.link(0).idle(); }));

        // Start in the calibration window while a script runs: refused, until Stop script.
        runScript(0, {"1   Pause   0,2   0   0", "2   Stop   0,01   0   0"});
        if (QTest::currentTestFailed())
            return;
        QVERIFY(x11::activate(form.get()));
        named<QToolButton>(form, "sbStop1")->setFocus();
        QVERIFY(x11::pressKeys(QStringLiteral("ctrl+k")));
        CalibrationWizard* wizard = nullptr;
        QVERIFY(
            waitUntil([&] { return (wizard = form->panel(0).calibrationWizard()) != nullptr; }));
        QVERIFY(waitUntil([&] { return QApplication::activeWindow() == wizard; }));
        wizard->setLeastToWeigh(1, 1);
        QVERIFY(x11::pressKeys(QStringLiteral("Tab ctrl+a")));
        QVERIFY(x11::typeText(QStringLiteral("6")));
        QVERIFY(x11::pressKeys(QStringLiteral("Return")));
        QCOMPARE(wizard->currentId(), int(CalibrationWizard::RunPage));
        auto* runText = named<QLabel>(wizard, "calibrationRunText");
        QVERIFY(x11::pressKeys(QStringLiteral("alt+r")));
        QVERIFY(waitUntil([&] {
            return runText->text().startsWith(QStringLiteral("Refused: A script runs on the pump"));
        }));
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbStopScript1")));
        QVERIFY(waitUntil([&] { return !form->station.runner(0).running(); }));
        QVERIFY(waitUntil([&] { return runText->text().startsWith(QStringLiteral("Tare")); }));

        // The run, weighed and accepted: the display shows the true volume at once. The
        // display zeroed first, so that it shows the calibration's run alone.
        QVERIFY(x11::activate(form.get()));
        auto* display = named<QLabel>(form, "stVol0");
        QVERIFY(x11::clickOn(display));
        QVERIFY(waitUntil([&] { return display->text() == QStringLiteral("0"); }));
        QVERIFY(x11::activate(wizard));
        QSignalSpy runEnded(wizard, &CalibrationWizard::runEnded);
        QVERIFY(x11::pressKeys(QStringLiteral("alt+r")));
        QVERIFY(waitUntil([&] { return runEnded.count() == 1; }, 8000));
        QVERIFY2(runEnded.first().at(0).toBool(), qPrintable(runEnded.first().at(1).toString()));
        const double nominal = wizard->countedNominalUl();
        QVERIFY(x11::pressKeys(QStringLiteral("alt+m")));
        QVERIFY(x11::typeText(QStringLiteral("8")));
        QVERIFY(x11::pressKeys(QStringLiteral("Return Return")));
        QVERIFY(waitUntil([&] { return !form->panel(0).calibrationWizard(); }));
        const double factor = form->station.session(0).calibration();
        QVERIFY(std::abs(factor - 8 / nominal) < 1e-3);
        // The true volume differs from the nominal one in what the display shows.
        QVERIFY(std::lround(nominal * factor) != std::lround(nominal));
        QVERIFY(waitUntil(
            [&] { return display->text() == QString::number(std::lround(nominal * factor)); }));
    }

private:
    sim::PumpSimulator& pump(int index) { return ports[size_t(index)]->pump; }

    // Three pumps on COM1, COM2 and COM3, each answering, the main window active.
    void startThree() {
        for (int i = 0; i < 3; ++i)
            ports.push_back(std::make_unique<SimPort>(i + 1));
        startWindow();
        QVERIFY(waitUntil([&] {
            for (int i = 0; i < 3; ++i)
                if (!form->station.link(i).idle() ||
                    named<QLabel>(form, control("stt", i))->text() != QStringLiteral("Ready"))
                    return false;
            return true;
        }));
        for (auto& port : ports)
            port->pump.clearFrames();
    }

    void startWindow() {
        writeSettingsFile(
            {"num%20pump=3", "COM%20port=1", "COM%20port1=2", "COM%20port2=3", "type%20pump=4"});
        form = startWindowProgram({folderPortsOnly});
        form->show();
        QVERIFY(x11::activate(form.get()));
    }

    // Run clicked in a pump's group, the script of these lines chosen in its file dialog; back
    // once the run's first step has begun.
    void runScript(int pump, const QStringList& lines) {
        const QString path = scripts.filePath(QStringLiteral("run%1.ssc").arg(++scriptCount));
        writeScriptFile(path, lines);
        if (!named<QToolButton>(form, "sbScript")->isChecked()) {
            QVERIFY(x11::clickOn(named<QToolButton>(form, "sbScript")));
            QVERIFY(
                waitUntil([&] { return x11::clientRect(form->winId()).width() == form->width(); }));
        }
        recorder.fileAnswers.append(path);
        QVERIFY(x11::clickOn(named<QToolButton>(form, control("sbRun", pump))));
        QVERIFY(waitUntil([&] {
            return form->station.runner(pump).currentStep() == 1 &&
                   form->station.runner(pump).stepTimerArmed();
        }));
        recorder.filePresets.clear();
        recorder.fileTitles.clear();
        recorder.modalities.clear();
    }

    // The operator types the port's name into a pump's port window and clicks Ok.
    void typePortAndOk(int pump, const QString& name) {
        QVERIFY(waitUntil([&] { return portWindow(pump) && portWindow(pump)->isVisible(); }));
        QVERIFY(x11::activate(portWindow(pump)));
        auto* box = named<QComboBox>(portWindow(pump), "CBoxCOM");
        box->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), box);
        QVERIFY(x11::pressKeys(QStringLiteral("ctrl+a")));
        QVERIFY(x11::typeText(name));
        QTRY_VERIFY(portWindow(pump)->portChosen());
        QVERIFY(x11::clickOn(named<QPushButton>(portWindow(pump), "btnOk")));
    }

    DialogRecorder recorder;
    QTemporaryDir scripts;
    int scriptCount = 0;
    std::vector<std::unique_ptr<SimPort>> ports;
    std::unique_ptr<MainWindow> form;
};

DOSIX_X11_TEST_MAIN(SequencesX11Test)
#include "x11_sequences.moc"
