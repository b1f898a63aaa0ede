// The window with two pumps on a real X display with a window manager: 281 px high with a
// group per pump, the keyboard reaching both groups, and each group's controls acting on its
// own pump only.
#include "app/Settings.h"
#include "scripts/ScriptFormat.h"
#include "support/WindowTest.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"
#include "ui/QtDialogs.h"
#include "x11/X11Support.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolButton>
#include <memory>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};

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
        for (int i = 0; i < 8; ++i) {
            QVERIFY(x11::pressKeys(QStringLiteral("Tab")));
            walk.append(focusedName());
        }
        QCOMPARE(walk, (QStringList{"sbDrain1", "sbFastDrain1", "seSpeed1", "Chb1_1", "stVol0",
                                    "sbReset2", "sbPump2", "sbStop2"}));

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
