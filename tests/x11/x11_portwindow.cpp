// The port window on a real X display with a window manager: the client area its height rule
// leaves, and what the keyboard reaches, with key presses that come through the X server.
#include "app/Settings.h"
#include "device/PortList.h"
#include "support/SessionAccess.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"
#include "ui/Widgets.h"
#include "x11/X11Support.h"

#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <memory>

using namespace dosixtest;

namespace {

// Records every focus and key event, and every press, that reaches the service panel.
class PanelSpy : public QObject {
public:
    explicit PanelSpy(PortWindow* window) {
        auto* k = named<IntSpinBox>(window, "seK");
        auto* read = named<QPushButton>(window, "btnRead");
        auto* write = named<QPushButton>(window, "btnWrite");
        const QList<QWidget*> watched{k, k->findChild<QLineEdit*>(), read, write};
        for (QWidget* widget : watched)
            widget->installEventFilter(this);
        for (QPushButton* button : {read, write})
            connect(button, &QPushButton::pressed, this,
                    [this, button] { seen.append(button->objectName() + " pressed"); });
    }
    QStringList seen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const char* what = event->type() == QEvent::FocusIn            ? "focus"
                           : event->type() == QEvent::ShortcutOverride ? "shortcut"
                           : event->type() == QEvent::KeyPress         ? "key press"
                           : event->type() == QEvent::KeyRelease       ? "key release"
                                                                       : nullptr;
        if (what)
            seen.append(watched->objectName() + QLatin1Char(' ') + QLatin1String(what));
        return false;
    }
};

} // namespace

class PortWindowX11Test : public QObject {
    Q_OBJECT

private slots:
    void init() { clearConfig(); }
    void cleanup() {
        form.reset();
        recorder.verifyNothingLeft();
    }

    void clientArea_data() {
        QTest::addColumn<bool>("service");
        QTest::addColumn<int>("outer");
        QTest::addColumn<int>("client");
        QTest::newRow("plain") << false << 77 << 38;
        QTest::newRow("service mode") << true << 142 << 103;
    }

    void clientArea() {
        QFETCH(bool, service);
        QFETCH(int, client);
        startProgram(service);
        QVERIFY(QTest::qWaitForWindowExposed(portWindow()));
        QTEST(portWindow()->outerHeight(), "outer");
        QCOMPARE(portWindow()->height(), client);
        // What the X server holds, not only what Qt asked for.
        QTRY_COMPARE(x11::clientRect(portWindow()->winId()).height(), client);
        // Without the service mode the panel's controls lie wholly below the lower edge.
        for (QWidget* control : {(QWidget*)named<IntSpinBox>(portWindow(), "seK"),
                                 (QWidget*)named<QPushButton>(portWindow(), "btnRead"),
                                 (QWidget*)named<QPushButton>(portWindow(), "btnWrite")}) {
            const QRect placed(control->mapTo(portWindow(), QPoint(0, 0)), control->size());
            QCOMPARE(portWindow()->rect().contains(placed), service);
            QCOMPARE(portWindow()->rect().intersects(placed), service);
        }
    }

    void keysReachThePanelOnlyInServiceMode_data() {
        QTest::addColumn<bool>("service");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("frames"); // what reaches the pump

        const QStringList nothing;
        for (const char* keys :
             {"Tab Tab space", "Tab Tab Tab space", "Tab Tab Tab Tab space", "Tab Tab Return",
              "Tab Tab Tab Return", "shift+Tab space", "shift+Tab shift+Tab Return",
              "shift+Tab shift+Tab shift+Tab space", "Tab Tab Tab Tab Tab Tab Tab Tab"})
            QTest::addRow("plain, %s", keys) << false << keys << nothing;
        // The same keys do reach the panel when it is in view.
        QTest::newRow("service mode, Write k by the keyboard")
            << true << "Tab Tab Tab Tab space" << QStringList{"75 16 00 00 00"};
    }

    void keysReachThePanelOnlyInServiceMode() {
        QFETCH(bool, service);
        QFETCH(QString, keys);
        SimPort sim(1);
        // The port is the simulated pump's, open, so that whatever the panel would send
        // reaches it; the port window stays open on it.
        startProgram(service);
        form->station.openPort(0, sim.number);
        form->setPortClicked();
        QCOMPARE(named<QComboBox>(portWindow(), "CBoxCOM")->currentText(), sim.name());
        // Ok, which some of the keys press, starts the poll: it stays quiet while the test
        // looks at the wire.
        PumpSessionTestAccess::pollTimer(form->session).setInterval(3600 * 1000);

        QVERIFY(x11::activate(portWindow()));
        named<QComboBox>(portWindow(), "CBoxCOM")->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), named<QComboBox>(portWindow(), "CBoxCOM"));
        sim.pump.clearFrames();
        PanelSpy spy(portWindow());

        QVERIFY2(x11::pressKeys(keys), qPrintable(keys));
        QTest::qWait(50); // what a key sent is queued at once
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QTEST(hexFrames(sim.pump.frames()), "frames");
        if (!service)
            QCOMPARE(spy.seen.join(QStringLiteral(", ")), QString());
    }

    // Ok on a chosen port opens it without a test; the next poll tells whether a pump answers
    // there, in the status line, typed and clicked as an operator does.
    void okOnASilentPortSaysSo() {
        SimPort silent(2);
        sim::Faults faults;
        faults.silent = true;
        silent.pump.setFaults(faults);
        startProgram();
        typePortAndOk(QStringLiteral("COM2"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(waitUntil([&] { return portWindow()->isHidden(); }));
        QVERIFY(waitUntil(
            [&] {
                return named<QLabel>(form, "stt1")->text() ==
                       QStringLiteral("COM2: no answer from the pump");
            },
            5000));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
    }

    // Set Port while the pump drains, clicked and typed as an operator does: before the link
    // leaves the old port, that pump gets the stop and the switch-off; the new port opens.
    void setPortWhileDraining() {
        SimPort old(1);
        SimPort other(2);
        writeSettingsFile({"COM%20port=1", "type%20pump=4"});
        form = startWindowProgram({folderPortsOnly});
        form->show();
        QVERIFY(x11::activate(form.get()));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbDrain1")));
        QVERIFY(waitUntil([&] { return old.pump.state().moving && form->session.idle(); }));
        old.pump.clearFrames();
        // Set Port is in the wide layout's top bar.
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbScript")));
        QTRY_VERIFY(named<QToolButton>(form, "sbScript")->isChecked());
        QTRY_COMPARE(x11::clientRect(form->winId()).width(), form->width());
        QVERIFY(x11::clickOn(named<QPushButton>(form, "btnSetPort")));
        QTRY_VERIFY(portWindow() && portWindow()->isVisible());
        typePortAndOk(QStringLiteral("COM2"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(waitUntil([&] { return form->session.portName() == other.name(); }));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QCOMPARE(hexFrames(old.pump.frames()).mid(0, 2), (QStringList{"75 15", "75 19 00 01"}));
        QVERIFY(!old.pump.state().moving);
        QVERIFY(!old.pump.state().on);
    }

private:
    // The operator types the port's name into the port window's box and clicks Ok.
    void typePortAndOk(const QString& name) {
        QVERIFY(x11::activate(portWindow()));
        named<QComboBox>(portWindow(), "CBoxCOM")->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), named<QComboBox>(portWindow(), "CBoxCOM"));
        QVERIFY(x11::pressKeys(QStringLiteral("ctrl+a")));
        QVERIFY(x11::typeText(name));
        QTRY_VERIFY(portWindow()->portChosen());
        QVERIFY(x11::clickOn(named<QPushButton>(portWindow(), "btnOk")));
    }

    // The main window as the program starts it with no port stored: the port window opens.
    void startProgram(bool serviceMode = false) {
        form = startWindowProgram({folderPortsOnly, serviceMode});
        form->show();
        // The window manager gives the newest window the focus: only once it has, a window
        // that the test activates keeps it.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->session.startUpTick();
        QVERIFY(portWindow() && portWindow()->isVisible());
    }

    DialogRecorder recorder;
    std::unique_ptr<MainWindow> form;
};

DOSIX_X11_TEST_MAIN(PortWindowX11Test)
#include "x11_portwindow.moc"
