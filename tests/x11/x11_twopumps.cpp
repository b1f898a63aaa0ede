// The window with two pumps on a real X display with a window manager: 281 px high with a
// group per pump, the keyboard reaching both groups, and each group's controls acting on its
// own pump only.
#include "app/Settings.h"
#include "scripts/ScriptFormat.h"
#include "support/WindowTest.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"
#include "ui/PumpPanel.h"
#include "ui/QtDialogs.h"
#include "ui/RunChartWindow.h"
#include "ui/ScriptEditor.h"
#include "x11/X11Support.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <memory>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};

// The newest visible window of a kind among the program's windows.
template <typename W> W* shownWindow(const QWidget* other = nullptr) {
    W* found = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* shown = qobject_cast<W*>(window); shown && shown->isVisible() && shown != other)
            found = shown;
    return found;
}

// Where a control is on the screen.
QRect onScreen(const QWidget* control) {
    return QRect(control->mapToGlobal(QPoint()), control->size());
}

} // namespace

class TwoPumpsX11Test : public QObject {
    Q_OBJECT

private slots:
    void init() { clearConfig(); }

    void cleanup() {
        form.reset();
        first.reset();
        second.reset();
        recorder.verifyNothingLeft();
    }

    void twoGroupsEachOnItsPump() {
        first = std::make_unique<SimPort>(1);
        second = std::make_unique<SimPort>(2);
        writeSettingsFile({"num%20pump=2", "COM%20port=1", "COM%20port1=2", "type%20pump=4"});
        form = std::make_unique<MainWindow>();
        form->show();
        QVERIFY(x11::activate(form.get()));
        QVERIFY(waitUntil(
            [&] { return form->station.link(0).idle() && form->station.link(1).idle(); }));
        QVERIFY(!portWindow()); // both pumps answered
        first->pump.clearFrames();
        second->pump.clearFrames();

        // The window's height for two pumps, the second group whole in the band under the
        // first, both groups in view.
        QCOMPARE(form->outerHeight(), 281);
        const QRect client = x11::clientRect(form->winId());
        QCOMPARE(client.height(), form->height());
        for (const char* group : {"grb1", "grb2"}) {
            QVERIFY(named(form, group)->isVisible());
            QVERIFY(form->rect().contains(named(form, group)->geometry()));
        }
        QVERIFY(!named<QGroupBox>(form, "grb1")
                     ->geometry()
                     .intersects(named<QGroupBox>(form, "grb2")->geometry()));
        QCOMPARE(named<QLabel>(form, "stt2")->text(), QStringLiteral("Ready"));

        // Tab walks from the first group's motion buttons into the second's.
        named<QToolButton>(form, "sbStop1")->setFocus();
        QStringList walk;
        for (int i = 0; i < 11; ++i) {
            QVERIFY(x11::pressKeys(QStringLiteral("Tab")));
            walk.append(focusedName());
        }
        QCOMPARE(walk,
                 (QStringList{"sbDrain1", "sbFastDrain1", "seSpeed1", "seDose1", "sbDoseDirection1",
                              "sbDose1", "Chb1_1", "stVol0", "sbReset2", "sbPump2", "sbStop2"}));

        // A click on the second group's Drain drains the second pump only.
        QToolButton* drain = named<QToolButton>(form, "sbDrain2");
        QVERIFY(x11::clickOn(drain));
        QVERIFY(waitUntil([&] { return second->pump.state().moving; }));
        QVERIFY(waitUntil([&] { return form->station.link(1).idle(); }));
        QCOMPARE(motionFrames(second->pump),
                 (QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 01 00 00"}));
        QCOMPARE(motionFrames(first->pump), QStringList());
        QCOMPARE(named<QLabel>(form, "stt2")->text(), QStringLiteral("Drain"));
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Ready"));
        QVERIFY(named<QToolButton>(form, "sbDrain2")->isChecked());
        QVERIFY(named<QToolButton>(form, "sbStop1")->isChecked());
        saveScreenshot(QStringLiteral("twopumps-drain.png"));

        // The first group's Fast drain moves the first pump; Esc stops both.
        QToolButton* fastDrain = named<QToolButton>(form, "sbFastDrain1");
        QVERIFY(x11::clickOn(fastDrain));
        QVERIFY(
            waitUntil([&] { return first->pump.state().moving && form->station.link(0).idle(); }));
        first->pump.clearFrames();
        second->pump.clearFrames();
        QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        QVERIFY(waitUntil([&] {
            return motionFrames(first->pump) == stopFrames &&
                   motionFrames(second->pump) == stopFrames && form->station.link(0).idle() &&
                   form->station.link(1).idle();
        }));
        QVERIFY(!first->pump.state().on);
        QVERIFY(!second->pump.state().on);
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
        QCOMPARE(named<QLabel>(form, "stt2")->text(), QStringLiteral("Stop"));

        // In the wide layout a script runs on the second pump: its own bar tells its run.
        named<QToolButton>(form, "sbScript")->click();
        QVERIFY(waitUntil([&] { return x11::clientRect(form->winId()).width() == form->width(); }));
        QTemporaryDir scripts;
        const QString path = scripts.filePath(QStringLiteral("drain.ssc"));
        writeScriptFile(path, {"1   Drain   0,05   150   0", "2   Stop   0,01   0   0"});
        recorder.fileAnswers.append(path);
        QToolButton* run = named<QToolButton>(form, "sbRun2");
        QVERIFY(x11::clickOn(run));
        QVERIFY(
            waitUntil([&] { return named<QProgressBar>(form, "prb2")->isTextVisible(); }, 3000));
        QCOMPARE(recorder.filePresets.size(), 1);
        QVERIFY(
            named<QProgressBar>(form, "prb2")->format().startsWith(QStringLiteral("Step 1 of 2")));
        QVERIFY(!named<QProgressBar>(form, "prb1")->isVisible());
        QTest::qWait(1200);
        saveScreenshot(QStringLiteral("twopumps-run.png"));
        form->station.runner(1).stop();
        QVERIFY(waitUntil([&] { return form->station.link(1).idle(); }));
    }

    // A box about one pump keeps no pump's Stop from the operator: with the error of pump 2's
    // Drain (no port) open as the program shows it, pump 1's Drain and Stop, clicked with the
    // mouse, reach pump 1's wire.
    void aBoxAboutOnePumpBlocksNoStop() {
        QtDialogs boxes;
        setDialogBackend(&boxes);
        const std::shared_ptr<void> restore(nullptr, [&](void*) { setDialogBackend(&recorder); });
        first = std::make_unique<SimPort>(1);
        writeSettingsFile({"num%20pump=2", "COM%20port=1", "type%20pump=4"});
        form = startWindowProgram({noPorts});
        if (portWindow(1))
            portWindow(1)->hide();
        form->show();
        QVERIFY(x11::activate(form.get()));
        QVERIFY(waitUntil([&] { return form->station.link(0).idle(); }));
        first->pump.clearFrames();
        const auto click = [&](const char* name) {
            return x11::clickOn(named<QToolButton>(form, name));
        };
        QVERIFY(click("sbDrain2"));
        QMessageBox* box = nullptr;
        QVERIFY(waitUntil([&] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (auto* shown = qobject_cast<QMessageBox*>(window); shown && shown->isVisible())
                    box = shown;
            return box != nullptr;
        }));
        QVERIFY2(box->text().startsWith(QStringLiteral("Pump 2: PurgeComm function failed")),
                 qPrintable(box->text()));
        // Where the window manager put it, as the operator would drag it off the window.
        box->move(form->frameGeometry().right() + 20, form->frameGeometry().top());
        QVERIFY(waitUntil([&] { return !box->frameGeometry().intersects(form->frameGeometry()); }));
        QVERIFY(click("sbDrain1"));
        QVERIFY(waitUntil([&] { return first->pump.state().moving; }));
        QVERIFY(waitUntil([&] { return form->station.link(0).idle(); }));
        QVERIFY(click("sbStop1"));
        QVERIFY(
            waitUntil([&] { return !first->pump.state().moving && form->station.link(0).idle(); }));
        QCOMPARE(motionFrames(first->pump),
                 (QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 01 00 00", "75 15",
                              "75 19 00 01"}));
        QVERIFY(box->isVisible());
        box->close();
    }

    // No window of the program stands between the operator and any pump's Stop, Esc or the
    // close box. With pump 1's editor open, or one of the file dialogs, Save As's question
    // before a file is replaced or an editor's box: nothing covers a Stop; pump 2's Stop
    // clicked and Esc pressed each put the stop on pump 2's wire within 0.3 s while it stays
    // open; the close box stops the pumps at once and ends the program, once the operator has
    // said what becomes of the editor's rows.
    void nothingStandsBeforeStop_data() {
        QTest::addColumn<QString>("open");
        for (const char* open : {"editor", "editor's Open", "Save As", "replace question",
                                 "editor's box", "Run's Open", "record's Open", "picture's Save"})
            QTest::newRow(open) << open;
    }

    void nothingStandsBeforeStop() {
        QFETCH(QString, open);
        QtDialogs boxes;
        setDialogBackend(&boxes);
        const std::shared_ptr<void> restore(nullptr, [&](void*) { setDialogBackend(&recorder); });
        std::vector<std::unique_ptr<SimPort>> ports;
        for (int i = 0; i < 3; ++i)
            ports.push_back(std::make_unique<SimPort>(i + 1));
        QTemporaryDir scripts;
        const QString kept = scripts.filePath(QStringLiteral("kept.ssc"));
        writeScriptFile(kept, {"1   Pause   1,0   0   0"});
        writeSettingsFile({"num%20pump=3", "COM%20port=1", "COM%20port1=2", "COM%20port2=3",
                           "type%20pump=4", "script%20file0=" + kept});
        form = std::make_unique<MainWindow>();
        form->show();
        QVERIFY(x11::activate(form.get()));
        const auto idle = [&] {
            for (int i = 0; i < 3; ++i)
                if (!form->station.link(i).idle())
                    return false;
            return true;
        };
        QVERIFY(waitUntil(idle));
        named<QToolButton>(form, "sbScript")->click(); // the script buttons in view
        QVERIFY(waitUntil([&] { return x11::clientRect(form->winId()).width() == form->width(); }));

        // What stands open, opened with the mouse as the operator opens it.
        QWidget* shown = nullptr;
        ScriptEditor* editor = nullptr;
        if (!open.startsWith(QLatin1String("Run")) && !open.startsWith(QLatin1String("record")) &&
            !open.startsWith(QLatin1String("picture"))) {
            QVERIFY(x11::clickOn(named<QToolButton>(form, "sbEdit1")));
            QVERIFY(waitUntil([&] {
                editor = form->panel(0).scriptEditor();
                return editor && editor->isVisible();
            }));
            QCOMPARE(editor->windowTitle(), QStringLiteral("Pump 1  Edit script"));
            // Rows the operator has not saved.
            named<QComboBox>(editor, "cbAction")->setCurrentIndex(actPause);
            named<MinutesBox>(editor, "seTime")->setValue(2);
            shown = editor;
        }
        RunChartWindow* chart = nullptr;
        if (open.startsWith(QLatin1String("record")) || open.startsWith(QLatin1String("picture"))) {
            form->openChartWindow(0);
            chart = form->chartWindow(0);
            QVERIFY(QTest::qWaitForWindowExposed(chart));
        }
        if (open == QLatin1String("editor's Open")) {
            QVERIFY(x11::clickOn(named<QToolButton>(editor, "sbOpen1")));
        } else if (open == QLatin1String("Save As") || open == QLatin1String("replace question")) {
            QVERIFY(x11::clickOn(named<QPushButton>(editor, "bbOk")));
        } else if (open == QLatin1String("editor's box")) {
            named<QPushButton>(editor, "bbNext")->click();
            named<QComboBox>(editor, "cbAction")->setCurrentIndex(actStop); // no time yet
            QVERIFY(x11::clickOn(named<QPushButton>(editor, "bbOk")));
        } else if (open == QLatin1String("Run's Open")) {
            QVERIFY(x11::clickOn(named<QToolButton>(form, "sbRun1")));
        } else if (chart) {
            QVERIFY(x11::clickOn(named<QPushButton>(
                chart, open.startsWith(QLatin1String("record")) ? "openRecord" : "savePicture")));
        }
        if (open == QLatin1String("editor's box")) {
            QVERIFY(waitUntil([&] { return (shown = shownWindow<QMessageBox>()) != nullptr; }));
            QCOMPARE(qobject_cast<QMessageBox*>(shown)->text(), QStringLiteral("Data Mismatch "));
        } else if (open != QLatin1String("editor")) {
            QVERIFY(waitUntil([&] { return (shown = shownWindow<QFileDialog>()) != nullptr; }));
        }
        if (open == QLatin1String("Run's Open")) // it says whose script it runs
            QCOMPARE(shown->windowTitle(), QStringLiteral("Run script - Pump 1"));
        if (open == QLatin1String("replace question")) {
            auto* dialog = qobject_cast<QFileDialog*>(shown);
            dialog->selectFile(kept);
            QMetaObject::invokeMethod(dialog, "accept"); // as Enter in its name field
            QVERIFY(waitUntil([&] { return (shown = shownWindow<QMessageBox>()) != nullptr; }));
            QVERIFY2(shown->isModal() && shown->windowModality() == Qt::WindowModal,
                     qPrintable(qobject_cast<QMessageBox*>(shown)->text()));
            QVERIFY(dialog->isVisible());
        }
        // Modal to the window that asked, when that is not the main window; else to nothing.
        QCOMPARE(QApplication::activeModalWidget() == nullptr ||
                     QApplication::activeModalWidget()->windowModality() == Qt::WindowModal,
                 true);
        QVERIFY(!shown->isModal() || shown->windowModality() == Qt::WindowModal);
        QVERIFY(QTest::qWaitForWindowExposed(shown));
        for (int i = 1; i <= 3; ++i) {
            QToolButton* stop = named<QToolButton>(form, QStringLiteral("sbStop%1").arg(i));
            QVERIFY2(!shown->frameGeometry().intersects(onScreen(stop)),
                     qPrintable(QStringLiteral("%1 covers sbStop%2").arg(open).arg(i)));
        }

        saveScreenshot(QStringLiteral("open-%1.png").arg(QString(open).replace(' ', '-')));

        // Pump 2 drains; its Stop clicked, then Esc, each stop it at once.
        for (const char* how : {"Stop", "Esc"}) {
            QVERIFY(x11::clickOn(named<QToolButton>(form, "sbDrain2")));
            QVERIFY(waitUntil(
                [&] { return ports[1]->pump.state().moving && form->station.link(1).idle(); }));
            ports[1]->pump.clearFrames();
            QElapsedTimer clock;
            if (how == QLatin1String("Stop")) {
                QToolButton* stop = named<QToolButton>(form, "sbStop2");
                const QPoint point = stop->mapTo(form.get(), stop->rect().center());
                QVERIFY(x11::waitUntilShownAt(form->winId(), point));
                clock.start();
                QVERIFY(x11::clickAt(x11::toScreen(form->winId(), point)));
            } else {
                clock.start();
                QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
            }
            QVERIFY(waitUntil([&] { return motionFrames(ports[1]->pump).mid(0, 2) == stopFrames; },
                              3000));
            QVERIFY2(clock.elapsed() < 300,
                     qPrintable(QStringLiteral("%1: %2 ms").arg(how).arg(clock.elapsed())));
            QVERIFY(shown->isVisible());
        }

        // The close box: the pumps stop at once; unsaved rows are asked about; then the end.
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbDrain3")));
        QVERIFY(waitUntil(
            [&] { return ports[2]->pump.state().moving && form->station.link(2).idle(); }));
        ports[2]->pump.clearFrames();
        QSignalSpy closed(form.get(), &MainWindow::closed);
        x11::closeWindow(form->winId());
        QVERIFY(waitUntil([&] { return motionFrames(ports[2]->pump).mid(0, 2) == stopFrames; }));
        if (editor) {
            QMessageBox* question = nullptr;
            QVERIFY(waitUntil([&] {
                question = shownWindow<QMessageBox>(shown);
                return question &&
                       question->text() == QStringLiteral("Discard the changes to the script?");
            }));
            QVERIFY(x11::clickOn(question->button(QMessageBox::Yes)));
        }
        QVERIFY(waitUntil([&] { return closed.count() == 1; }));
        QVERIFY(settingsText().contains(QStringLiteral("left=")));
        QVERIFY(!shownWindow<QFileDialog>());
        form.reset();
    }

    // Three pumps: three groups whole in the window, Tab through all of them, each group's
    // Drain moving its own pump only, Esc stopping all.
    void threePumps() {
        std::vector<std::unique_ptr<SimPort>> ports;
        for (int i = 0; i < 3; ++i)
            ports.push_back(std::make_unique<SimPort>(i + 1));
        writeSettingsFile(
            {"num%20pump=3", "COM%20port=1", "COM%20port1=2", "COM%20port2=3", "type%20pump=4"});
        form = std::make_unique<MainWindow>();
        form->show();
        QVERIFY(x11::activate(form.get()));
        QVERIFY(waitUntil([&] {
            return form->station.link(0).idle() && form->station.link(1).idle() &&
                   form->station.link(2).idle();
        }));
        QCOMPARE(form->outerHeight(), 163 + 2 * 118);
        QCOMPARE(x11::clientRect(form->winId()).height(), form->height());
        for (const char* group : {"grb1", "grb2", "grb3"})
            QVERIFY(form->rect().contains(named(form, group)->geometry()));
        for (auto& port : ports)
            port->pump.clearFrames();

        // Tab reaches every group's controls in turn.
        named<QToolButton>(form, "sbStop1")->setFocus();
        QStringList walk;
        for (int i = 0; i < 30; ++i) {
            QVERIFY(x11::pressKeys(QStringLiteral("Tab")));
            walk.append(focusedName());
        }
        for (const char* control : {"sbReset2", "stVol1", "sbReset3", "stVol2"})
            QVERIFY2(walk.contains(QLatin1String(control)), qPrintable(walk.join(' ')));

        for (int i = 0; i < 3; ++i) {
            auto* drain = named<QToolButton>(form, QStringLiteral("sbDrain%1").arg(i + 1));
            QVERIFY(x11::clickOn(drain));
            QVERIFY(waitUntil([&] { return ports[size_t(i)]->pump.state().moving; }));
            QVERIFY(waitUntil([&] { return form->station.link(i).idle(); }));
            for (int other = 0; other < 3; ++other)
                QCOMPARE(motionFrames(ports[size_t(other)]->pump).size(), other <= i ? 3 : 0);
        }
        saveScreenshot(QStringLiteral("threepumps-drain.png"));
        QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        QVERIFY(waitUntil([&] {
            for (int i = 0; i < 3; ++i)
                if (ports[size_t(i)]->pump.state().on || !form->station.link(i).idle())
                    return false;
            return true;
        }));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(motionFrames(ports[size_t(i)]->pump).mid(3), stopFrames);
        form.reset();
    }

private:
    // With DOSIX_SCREENSHOTS set, the screen as the operator sees it, for a person to look at.
    void saveScreenshot(const QString& name) const {
        const QString folder = qEnvironmentVariable("DOSIX_SCREENSHOTS");
        if (folder.isEmpty())
            return;
        QTest::qWait(200);
        QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(folder + '/' + name));
    }

    DialogRecorder recorder;
    std::unique_ptr<SimPort> first;
    std::unique_ptr<SimPort> second;
    std::unique_ptr<MainWindow> form;
};

DOSIX_X11_TEST_MAIN(TwoPumpsX11Test)
#include "x11_twopumps.moc"
