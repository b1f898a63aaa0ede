// The calibration window on a real X display with a window manager: opened from the pump's
// group by its key and from the volume display's menu by the Menu key and by the mouse, driven
// by keys to a factor that Accept stores, and the main window's Esc and Stop stopping its run
// while it is open.
#include "app/Settings.h"
#include "ui/CalibrationWizard.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"
#include "ui/PumpPanel.h"
#include "x11/X11Support.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <cmath>
#include <memory>

using namespace dosixtest;

class CalibrationX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale::c()); }

    void init() { clearConfig(); }

    void cleanup() {
        if (form) {
            QSignalSpy closed(form.get(), &MainWindow::closed);
            QVERIFY(form->close() || waitUntil([&] { return closed.count() == 1; }));
        }
        form.reset();
        sim.reset();
        recorder.verifyNothingLeft();
    }

    // Ctrl+K in the pump's group, the Menu key on the volume display and a right click on it
    // open the pump's calibration window, which takes the keyboard; Esc closes it untouched.
    void opened_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("Ctrl+K") << "key";
        QTest::newRow("the Menu key") << "menu key";
        QTest::newRow("a right click") << "mouse";
    }
    void opened() {
        QFETCH(QString, way);
        start();
        QLabel* volume = named<QLabel>(form, "stVol0");
        // The menu holds the pointer while it is open: what is done in it is done from a timer.
        QStringList menuItems;
        QTimer inMenu;
        inMenu.setInterval(20);
        connect(&inMenu, &QTimer::timeout, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menuItems.isEmpty())
                return;
            for (QAction* action : menu->actions())
                menuItems.append(action->text());
            if (way == "mouse")
                x11::clickAt(
                    menu->mapToGlobal(menu->actionGeometry(menu->actions().first()).center()));
            else
                x11::sendKeys(QStringLiteral("Down Return"));
        });
        if (way == "key") {
            QVERIFY(x11::pressKeys(QStringLiteral("ctrl+k")));
        } else if (way == "menu key") {
            volume->setFocus();
            inMenu.start();
            QVERIFY(x11::sendKeys(QStringLiteral("Menu")));
        } else {
            const QPoint inside(8, 8);
            QVERIFY(x11::waitUntilShownAt(form->winId(), volume->mapTo(form.get(), inside)));
            inMenu.start();
            x11::clickAt(volume->mapToGlobal(inside), 3);
        }
        QVERIFY(waitUntil([&] { return form->panel(0).calibrationWizard() != nullptr; }));
        QPointer<CalibrationWizard> wizard = form->panel(0).calibrationWizard();
        QVERIFY(waitUntil([&] { return QApplication::activeWindow() == wizard; }));
        QCOMPARE(x11::title(wizard->winId()), QStringLiteral("Calibrate pump 1"));
        // Calibrate first, the pump's upkeep after it.
        if (way != "key") {
            QCOMPARE(menuItems.value(0), QStringLiteral("Calibrate..."));
            QVERIFY(menuItems.contains(QStringLiteral("Refilled")));
        }
        // A right click zeroes nothing: the volume display's click is the left button's.
        QVERIFY(sim->pump.frames().isEmpty() ||
                !hexFrames(sim->pump.frames()).contains(QStringLiteral("75 15")));
        QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        QVERIFY(waitUntil([&] { return !wizard; }));
        QCOMPARE(form->session.calibration(), 1.0);
    }

    // The whole sequence by keys: the time typed, Enter for Next, Alt+R for Start, Alt+M to
    // the mass, Enter for Next and Enter for Accept.
    void byKeys() {
        start();
        QVERIFY(x11::pressKeys(QStringLiteral("ctrl+k")));
        QVERIFY(waitUntil([&] { return form->panel(0).calibrationWizard() != nullptr; }));
        CalibrationWizard* wizard = form->panel(0).calibrationWizard();
        QVERIFY(waitUntil([&] { return QApplication::activeWindow() == wizard; }));
        wizard->setLeastToWeigh(1, 1);
        QCOMPARE(focusedName(), QStringLiteral("calibrationSpeed"));
        QVERIFY(x11::pressKeys(QStringLiteral("Tab ctrl+a")));
        QCOMPARE(focusedName(), QStringLiteral("calibrationTime"));
        QVERIFY(x11::typeText(QStringLiteral("2")));
        QCOMPARE(named<QSpinBox>(wizard, "calibrationTime")->value(), 2);
        QVERIFY(x11::pressKeys(QStringLiteral("Return")));
        QCOMPARE(wizard->currentId(), int(CalibrationWizard::RunPage));

        QSignalSpy ended(wizard, &CalibrationWizard::runEnded);
        QVERIFY(x11::pressKeys(QStringLiteral("alt+r")));
        // A mnemonic's click comes once the button has shown itself pressed.
        QVERIFY(waitUntil([&] { return wizard->running(); }));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 8000));
        QVERIFY2(ended.first().at(0).toBool(), qPrintable(ended.first().at(1).toString()));
        QVERIFY(x11::pressKeys(QStringLiteral("alt+m")));
        QCOMPARE(focusedName(), QStringLiteral("calibrationMass"));
        QVERIFY(x11::typeText(QStringLiteral("3")));
        const double factor = 3 / wizard->countedNominalUl();
        QVERIFY(wizard->weighedFactor());
        QVERIFY(x11::pressKeys(QStringLiteral("Return")));
        QCOMPARE(wizard->currentId(), int(CalibrationWizard::ResultPage));
        QVERIFY(x11::pressKeys(QStringLiteral("Return")));
        QVERIFY(waitUntil([&] { return !form->panel(0).calibrationWizard(); }));
        QCOMPARE(form->session.calibration(), std::round(factor * 10000) / 10000);
    }

    // The window keeps the main window free: its Esc, and a click on its Stop, stop the pump
    // and end the run unkept; Esc in the calibration window stops the run and closes it.
    void stoppedFromTheMainWindow() {
        start();
        QVERIFY(x11::pressKeys(QStringLiteral("ctrl+k")));
        QVERIFY(waitUntil([&] { return form->panel(0).calibrationWizard() != nullptr; }));
        QPointer<CalibrationWizard> wizard = form->panel(0).calibrationWizard();
        QVERIFY(waitUntil([&] { return QApplication::activeWindow() == wizard; }));
        QVERIFY(x11::pressKeys(QStringLiteral("Return")));
        QSignalSpy ended(wizard, &CalibrationWizard::runEnded);
        const auto startRun = [&] {
            QVERIFY(x11::activate(wizard));
            QVERIFY(x11::pressKeys(QStringLiteral("alt+r")));
            QVERIFY(waitUntil([&] {
                return form->session.motion() == PumpSession::Motion::Drain &&
                       form->session.idle() && sim->pump.state().moving;
            }));
        };
        const auto refused = [&] {
            QVERIFY(waitUntil([&] { return ended.count() == 1; }));
            QVERIFY(!ended.takeFirst().at(0).toBool());
            QVERIFY(waitUntil([&] { return !sim->pump.state().moving; }));
        };

        startRun();
        QVERIFY(x11::activate(form.get()));
        QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        refused();
        QVERIFY(wizard);
        QVERIFY(named<QLabel>(wizard, "calibrationRunText")->text().startsWith("Refused: "));

        startRun();
        QToolButton* stop = named<QToolButton>(form, "sbStop1");
        const QPoint middle(stop->width() / 2, stop->height() / 2);
        QVERIFY(x11::waitUntilShownAt(form->winId(), stop->mapTo(form.get(), middle)));
        QVERIFY(x11::clickAt(stop->mapToGlobal(middle)));
        refused();

        startRun();
        QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        refused();
        QVERIFY(waitUntil([&] { return !wizard; }));
        QCOMPARE(form->session.calibration(), 1.0);
    }

private:
    void start() {
        sim = std::make_unique<SimPort>(3);
        writeSettingsFile({"COM%20port=3", "type%20pump=4"});
        form = startWindowProgram({noPorts});
        form->session.startUpTick();
        form->show();
        QVERIFY(x11::activate(form.get()));
        QVERIFY(waitUntil([&] { return form->session.idle(); })); // the presence test
        sim->pump.clearFrames();
    }

    DialogRecorder recorder;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<MainWindow> form;
};

DOSIX_X11_TEST_MAIN(CalibrationX11Test)
#include "x11_calibration.moc"
