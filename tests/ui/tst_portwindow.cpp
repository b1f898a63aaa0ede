// The port window: choosing a port, the search for the pump and the service panel, against
// simulated pumps and port entries in a temporary port folder.
#include "app/Settings.h"
#include "device/PortList.h"
#include "device/PortLock.h"
#include "model/Errors.h"
#include "support/SessionAccess.h"
#include "support/WindowTest.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSerialPortInfo>
#include <QSignalSpy>
#include <QTimer>
#include <algorithm>
#include <memory>

using namespace dosixtest;

namespace {

const QString notFound = QStringLiteral("Device not found.\r Check device and repeat search.");
const QString stopFrame = QStringLiteral("75 15");
const QString offFrame = QStringLiteral("75 19 00 01");

// A port entry whose device does not exist.
void registerAbsentPort(int number) {
    QDir().mkpath(portFolder());
    QVERIFY(QFile::link(QStringLiteral("/nonexistent/dosix-device-%1").arg(number),
                        portFolder() + QStringLiteral("/COM%1").arg(number)));
}

void silence(SimPort& port, bool silent = true) {
    sim::Faults faults;
    faults.silent = silent;
    port.pump.setFaults(faults);
}

// The main window as the program starts it with no port stored: the port window opens at
// once. The start-up tick is taken now, so that it cannot cut a test's command wait short.
std::unique_ptr<MainWindow> startProgram(bool serviceMode = false,
                                         PortLister lister = folderPortsOnly) {
    auto form = startWindowProgram({std::move(lister), serviceMode});
    form->session.startUpTick();
    return form;
}

// The operator picks an entry from the list.
void choose(const QString& name) {
    QComboBox* box = named<QComboBox>(portWindow(), "CBoxCOM");
    const int entry = box->findText(name);
    QVERIFY2(entry >= 0, qPrintable(name));
    box->setCurrentIndex(entry);
    emit box->activated(entry);
}

QStringList comboEntries(int pump = 0) {
    QStringList entries;
    for (int i = 0; i < named<QComboBox>(portWindow(pump), "CBoxCOM")->count(); ++i)
        entries.append(named<QComboBox>(portWindow(pump), "CBoxCOM")->itemText(i));
    return entries;
}

// That list, and the error of an entry left out because its name does not convert; this
// platform's list never holds such a name.
QList<PortEntry> listingWithABadName(QString* error) {
    const QList<PortEntry> ports = folderPortsOnly(error);
    *error = QStringLiteral("'X' is not a valid integer value");
    return ports;
}

} // namespace

class PortWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init() { clearConfig(); }
    void cleanup() {
        recorder.whileOpen = nullptr;
        recorder.verifyNothingLeft();
    }

    // The port list as the system gives it, nothing replaced: the port folder's entries in
    // the order of their numbers, leading to their devices, and then each port the system
    // lists that no entry leads to, numbered with the lowest numbers left free, in the order
    // of its device path. Names that are not COM<n> are no entries. Nothing is opened.
    void portListOfTheSystem() {
        SimPort far(10);
        SimPort near(7);
        registerAbsentPort(2);
        for (const char* name : {"COM02", "COMx", "com3", "COM"})
            QVERIFY(QFile::link(far.pump.devicePath(), portFolder() + '/' + QLatin1String(name)));
        QStringList system;
        for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts())
            system.append(port.systemLocation());
        std::sort(system.begin(), system.end());
        // A port of the system that an entry leads to is listed once, under the entry's name.
        QList<PortMapEntry> expected{{"COM2", portFolder() + QStringLiteral("/COM2")}};
        if (!system.isEmpty()) {
            QVERIFY(QFile::link(system.first(), portFolder() + QStringLiteral("/COM4")));
            expected.append({"COM4", QFileInfo(system.takeFirst()).canonicalFilePath()});
        }
        expected.append({{"COM7", near.pump.devicePath()}, {"COM10", far.pump.devicePath()}});
        const QList<int> free{1, 3, 5, 6, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
        QVERIFY(system.size() <= free.size());
        for (int i = 0; i < system.size(); ++i)
            expected.append({QStringLiteral("COM%1").arg(free[i]), system[i]});

        const QList<PortMapEntry> map = systemPortMap();
        QStringList shown, wanted;
        for (const PortMapEntry& entry : map)
            shown.append(entry.name + QStringLiteral(" -> ") + entry.device);
        for (const PortMapEntry& entry : expected)
            wanted.append(entry.name + QStringLiteral(" -> ") + entry.device);
        QCOMPARE(shown, wanted);
        QCOMPARE(portDevice(QStringLiteral("COM7")), near.pump.devicePath());
        QCOMPARE(portDevice(QStringLiteral("COM99")), QStringLiteral("COM99"));

        QStringList listed;
        for (const PortEntry& port : listSerialPorts())
            listed.append(QStringLiteral("%1 %2").arg(port.name).arg(port.number));
        QStringList names;
        for (const PortMapEntry& entry : expected)
            names.append(entry.name + ' ' + entry.name.mid(3));
        QCOMPARE(listed, names);
    }

    // Each name in the list comes with the device behind it, found without writing to any
    // port: in the open list (wide enough for it), the entry's tooltip and accessible text,
    // and the box's tooltip and description for the entry chosen.
    void eachPortShowsItsDevice() {
        SimPort present(1);
        registerAbsentPort(2);
        auto form = startProgram();
        QComboBox* box = named<QComboBox>(portWindow(), "CBoxCOM");
        QCOMPARE(comboEntries(), (QStringList{"Auto", "COM1", "COM2"}));
        const QString device = present.pump.devicePath();
        const QString absent = QStringLiteral("/nonexistent/dosix-device-2 (not present)");
        QCOMPARE(box->itemData(1, Qt::ToolTipRole).toString(), device);
        QCOMPARE(box->itemData(2, Qt::ToolTipRole).toString(), absent);
        QCOMPARE(box->itemData(2, Qt::AccessibleTextRole).toString(),
                 QStringLiteral("COM2, ") + absent);
        // The list opens wide enough for it.
        box->showPopup();
        QTRY_VERIFY(box->view()->isVisible());
        QVERIFY(box->view()->width() >
                box->fontMetrics().horizontalAdvance(QStringLiteral("COM2   ") + absent));
        box->hidePopup();
        choose(QStringLiteral("COM1"));
        QCOMPARE(box->toolTip(), device);
        QCOMPARE(box->accessibleDescription(), device);
        QVERIFY(present.pump.frames().isEmpty());
    }

    void windowAndServicePanel_data() {
        QTest::addColumn<bool>("service");
        QTest::addColumn<int>("height");
        QTest::newRow("plain") << false << 77;
        QTest::newRow("service mode") << true << 142;
    }

    void windowAndServicePanel() {
        QFETCH(bool, service);
        const auto form = startProgram(service);
        QVERIFY(portWindow() && portWindow()->isVisible() && !portWindow()->isModal());
        QCOMPARE(portWindow()->parentWidget(), form.get());
        QVERIFY(portWindow()->isWindow());
        QCOMPARE(portWindow()->windowTitle(), QStringLiteral("SetPort"));
        const Qt::WindowFlags flags = portWindow()->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        const QPoint centre = portWindow()->pos() + QPoint(portWindow()->outerWidth() / 2,
                                                           portWindow()->outerHeight() / 2);
        QVERIFY((centre - portWindow()->screen()->geometry().center()).manhattanLength() <= 2);

        QTEST(portWindow()->outerHeight(), "height");
        // The panel is never hidden: without the service mode it lies below the lower edge.
        QVERIFY(named<QFrame>(portWindow(), "Panel1")->isVisibleTo(portWindow()));
        QCOMPARE(named<QFrame>(portWindow(), "Panel1")->geometry(), QRect(6, 37, 150, 64));
        const QRect client = portWindow()->rect();
        for (QWidget* button : {named<QPushButton>(portWindow(), "btnRead"),
                                named<QPushButton>(portWindow(), "btnWrite")}) {
            const QRect placed(button->mapTo(portWindow(), QPoint(0, 0)), button->size());
            QCOMPARE(client.contains(placed), service);
            // Cut off, it cannot be pressed either, not even through a screen reader.
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
            QVERIFY(accessible);
            QCOMPARE(accessible->state().disabled, !service);
        }
        QVERIFY(client.contains(named<QPushButton>(portWindow(), "btnOk")->geometry()));
    }

    void controlsHaveNames() {
        // In service mode, so that every control is in view.
        const auto form = startProgram(true);
        QCOMPARE(accessibleNameFaults(portWindow()).join(QStringLiteral("; ")), QString());
    }

    // The k the program holds is 0 (no answer of the pump is known to carry it): each Set
    // Port shows it again as the box's lower limit, whatever was typed before.
    void kBoxShowsHeldK() {
        const auto form = startProgram(true);
        named<IntSpinBox>(portWindow(), "seK")->setValue(300);
        form->setPortClicked();
        QCOMPARE(named<IntSpinBox>(portWindow(), "seK")->value(), 1);
    }

    void selectionFollowsComPortNum_data() {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("selected");
        QTest::newRow("none chosen") << 0 << "Auto";
        QTest::newRow("not listed") << 7 << "Auto";
        QTest::newRow("listed") << 6 << "COM6";
    }

    void selectionFollowsComPortNum() {
        QFETCH(int, port);
        // The stored port; it does not open, and the port window comes up.
        writeSettingsFile({QStringLiteral("COM%20port=%1").arg(port)});
        const auto form = startProgram();
        if (port != 0) {
            QVERIFY(waitUntil([&] { return !recorder.messages.isEmpty(); }));
            QCOMPARE(recorder.takeMessages(), QStringList{notFound});
        }
        PortWindow* const window = portWindow();
        QCOMPARE(comboEntries(), QStringList{"Auto"});
        // The close box hides the window; "Set Port" re-reads the list and shows it again.
        window->close();
        QVERIFY(window->isHidden());
        registerAbsentPort(5);
        registerAbsentPort(6);
        form->setPortClicked();
        QCOMPARE(portWindow(), window);
        QVERIFY(window->isVisible());
        QCOMPARE(comboEntries(), (QStringList{"Auto", "COM5", "COM6"}));
        QTEST(named<QComboBox>(window, "CBoxCOM")->currentText(), "selected");
    }

    void okWithoutAChoiceOnlyStartsThePoll_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("port entry shown, not chosen") << QString();
        QTest::newRow("typed text that names no entry") << "COM99";
    }

    void okWithoutAChoiceOnlyStartsThePoll() {
        SimPort sim(2);
        writeSettingsFile({"COM%20port=2"});
        const auto form = startProgram();
        QVERIFY(waitUntil([&] { return form->session.idle(); })); // the presence test
        form->setPortClicked();
        QCOMPARE(named<QComboBox>(portWindow(), "CBoxCOM")->currentText(), QStringLiteral("COM2"));
        QFETCH(QString, typed);
        if (!typed.isEmpty()) {
            named<QComboBox>(portWindow(), "CBoxCOM")->lineEdit()->clear();
            QTest::keyClicks(named<QComboBox>(portWindow(), "CBoxCOM")->lineEdit(), typed);
            QVERIFY(portWindow()->portChosen());
        }
        sim.pump.clearFrames();
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(portWindow()->isVisible());
        QVERIFY(!portWindow()->portChosen());
        QVERIFY(form->session.pollOn());
        QCOMPARE(sim.pump.frames().size(), 0);
        QCOMPARE(form->station.portNumber(0), 2);
    }

    // Ok opens the chosen port, and the pump on it is stopped and switched off first: nobody
    // could steer it while the port was not this program's.
    void manualChoiceStopsThePumpFirst() {
        SimPort first(1);
        SimPort second(2);
        const auto form = startProgram();
        choose("COM2");
        QVERIFY(portWindow()->portChosen());
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(portWindow()->isHidden());
        QCOMPARE(form->station.portNumber(0), 2);
        QVERIFY(form->session.portOpen());
        QCOMPARE(form->session.portName(), QStringLiteral("COM2"));
        QVERIFY(form->session.pollOn());
        QVERIFY(!portWindow()->portChosen());
        QVERIFY(waitUntil([&] { return second.pump.frames().size() >= 2; }));
        QCOMPARE(hexFrames(second.pump.frames()).mid(0, 2), (QStringList{"75 15", "75 19 00 01"}));
        QCOMPARE(first.pump.frames().size(), 0);
        QVERIFY(waitUntil([&] { return named<QLabel>(form, "stt1")->text() == "Stop"; }));
    }

    // Ok takes the chosen port and stops the pump on it first (nobody could steer it while it
    // was not this program's); the poll after it tells on the status line whether the pump
    // answers there, and a later answer replaces that word.
    void okTellsWhetherThePumpAnswers() {
        SimPort answering(1);
        SimPort silent(2);
        silence(silent);
        const auto form = startProgram();
        QSignalSpy answered(&form->session, &PumpSession::pollAnswered);
        choose("COM1");
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(answered.wait(5000));
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
        QCOMPARE(hexFrames(answering.pump.frames()).mid(0, 2),
                 (QStringList{"75 15", "75 19 00 01"}));

        form->setPortClicked();
        choose("COM2");
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(portWindow()->isHidden());
        QVERIFY(waitUntil(
            [&] {
                return named<QLabel>(form, "stt1")->text() ==
                       QStringLiteral("COM2: no answer from the pump");
            },
            5000));

        // Back on the pump: its answer to the stop replaces the word.
        form->setPortClicked();
        choose("COM1");
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(waitUntil([&] { return named<QLabel>(form, "stt1")->text() == "Stop"; }, 5000));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
    }

    // Leaving a port whose pump was moved stops that pump first: Ok on another port, and
    // Auto, send the stop and the switch-off on the old wire before the new port opens.
    void leavingAPortStopsItsPump_data() {
        QTest::addColumn<QString>("choice");
        QTest::newRow("Ok on another port") << "COM2";
        QTest::newRow("Auto") << "Auto";
    }

    void leavingAPortStopsItsPump() {
        QFETCH(QString, choice);
        SimPort old(1);
        SimPort other(2);
        writeSettingsFile({"COM%20port=1", "type%20pump=4"});
        const auto form = startProgram();
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return old.pump.state().moving && form->session.idle(); }));
        old.pump.clearFrames();
        // The search finds the other pump: this one leaves the stop unanswered.
        if (choice == QLatin1String("Auto")) {
            sim::Faults faults;
            faults.silentCodes = {protocol::CodeStop};
            old.pump.setFaults(faults);
        }
        form->setPortClicked();
        choose(choice);
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(waitUntil([&] { return form->session.portName() == other.name(); }));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        // First the stop and the switch-off (then, for Auto, the search's test of the port).
        QCOMPARE(motionFrames(old.pump).mid(0, 2), (QStringList{stopFrame, offFrame}));
        QVERIFY(!old.pump.state().moving);
        QVERIFY(!old.pump.state().on);
        if (choice == QLatin1String("Auto")) {
            QVERIFY(waitUntil([&] { return !recorder.messages.isEmpty(); }));
            QCOMPARE(recorder.takeMessages(), QStringList{"COM 2 was determined"});
        }
    }

    // With two pumps, a port the other pump works on stays with it: Ok says whose it is and
    // closes nothing; the window says which pump's port it sets.
    void anotherPumpsPort() {
        SimPort first(1);
        SimPort second(2);
        writeSettingsFile({"num%20pump=2", "COM%20port=1", "COM%20port1=2", "type%20pump=4"});
        const auto form = startProgram();
        QVERIFY(waitUntil([&] { return form->station.link(1).idle(); }));
        form->openPortWindow(1);
        PortWindow* window = portWindow(1);
        QVERIFY(window && window->isVisible());
        QCOMPARE(named<QLabel>(window, "lbPump")->text(), QStringLiteral("Port of pump 2"));
        QComboBox* box = named<QComboBox>(window, "CBoxCOM");
        box->setCurrentIndex(box->findText(QStringLiteral("COM1")));
        emit box->activated(box->currentIndex());
        named<QPushButton>(window, "btnOk")->click();
        QCOMPARE(recorder.takeErrors(), QStringList{"Pump 2: COM1 is pump 1's port"});
        QVERIFY(form->station.link(0).portOpen());
        QCOMPARE(form->station.link(1).portName(), second.name());
        QVERIFY(form->station.link(1).portOpen());
    }

    // The list marks the ports other pumps of the station hold, for the eye and for a screen
    // reader; the pump's own port is not marked.
    void portsOfOtherPumpsAreMarked() {
        SimPort first(1);
        SimPort second(2);
        SimPort free(3);
        writeSettingsFile({"num%20pump=2", "COM%20port=1", "COM%20port1=2", "type%20pump=4"});
        const auto form = startProgram();
        QVERIFY(waitUntil(
            [&] { return form->station.link(0).idle() && form->station.link(1).idle(); }));
        form->openPortWindow(1);
        QComboBox* box = named<QComboBox>(portWindow(1), "CBoxCOM");
        QCOMPARE(comboEntries(1), (QStringList{"Auto", "COM1", "COM2", "COM3"}));
        QCOMPARE(box->itemData(1, Qt::ToolTipRole).toString(),
                 QStringLiteral("pump 1's port, ") + first.pump.devicePath());
        QCOMPARE(box->itemData(1, Qt::AccessibleTextRole).toString(),
                 QStringLiteral("COM1, pump 1's port, ") + first.pump.devicePath());
        QCOMPARE(box->itemData(2, Qt::ToolTipRole).toString(), second.pump.devicePath());
        QCOMPARE(box->itemData(3, Qt::ToolTipRole).toString(), free.pump.devicePath());
    }

    // A pump whose port was lost: Ok with the port the window shows (the pump's own, not
    // chosen again) opens it once the device is back, or says why it cannot.
    void okReopensTheLostPumpsPort() {
        auto sim = std::make_unique<SimPort>(3);
        writeSettingsFile({"COM%20port=3", "type%20pump=4"});
        const auto form = startProgram();
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        sim->pump.disconnectLine();
        QVERIFY(waitUntil([&] { return !form->session.portOpen(); }));
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        recorder.takeErrors();

        // The device is not back yet: the port's error is told, the window stays.
        sim.reset();
        registerAbsentPort(3);
        form->setPortClicked();
        QCOMPARE(named<QComboBox>(portWindow(), "CBoxCOM")->currentText(), QStringLiteral("COM3"));
        QVERIFY(!portWindow()->portChosen());
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        QVERIFY2(recorder.takeErrors().constFirst().startsWith(QLatin1String("Unable to open")),
                 "the port's own error");
        QVERIFY(portWindow()->isVisible());
        QVERIFY(!form->session.portOpen());

        // Back: Ok opens it.
        QVERIFY(QFile::remove(portFolder() + QStringLiteral("/COM3")));
        sim = std::make_unique<SimPort>(3);
        form->setPortClicked();
        QCOMPARE(named<QComboBox>(portWindow(), "CBoxCOM")->currentText(), QStringLiteral("COM3"));
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(waitUntil([&] { return form->session.portOpen(); }));
        QVERIFY(waitUntil([&] { return portWindow()->isHidden(); }));
        QCOMPARE(form->session.portName(), QStringLiteral("COM3"));
        QVERIFY(form->session.pollOn());
        QVERIFY(waitUntil([&] { return !sim->pump.frames().isEmpty(); }));
    }

    void portHeldByAnotherProgram() {
        SimPort free(1);
        SimPort held(3);
        SerialPort otherProgram;
        otherProgram.setName(held.name());
        otherProgram.open();
        const auto form = startProgram();
        choose("COM1");
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(form->session.portOpen());
        PumpSessionTestAccess::pollTimer(form->session).stop();

        form->setPortClicked();
        choose("COM3");
        named<QPushButton>(portWindow(), "btnOk")->click();
        QCOMPARE(recorder.takeErrors(),
                 QStringList{QStringLiteral("Unable to open com port (Error: %1)\r"
                                            "COM3 is in use by process %2 (%3): lock file %4")
                                 .arg(QString::number(openErrorCode(QSerialPort::PermissionError)),
                                      QString::number(QCoreApplication::applicationPid()),
                                      QCoreApplication::applicationName(),
                                      portLockFile(portDevice(QStringLiteral("COM3"))))});
        QVERIFY(portWindow()->isVisible());
        QCOMPARE(form->station.portNumber(0), 3);
        QVERIFY(portWindow()->portChosen());
        QVERIFY(!form->session.pollOn());
        QVERIFY(!form->session.portOpen()); // the port open before is closed

        // Once the other program lets go, the next Ok on the same entry opens it.
        otherProgram.close();
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(portWindow()->isHidden());
        QVERIFY(form->session.portOpen());
        QCOMPARE(form->session.portName(), QStringLiteral("COM3"));
        QVERIFY(form->session.pollOn());
    }

    void searchOnAnEmptyList() {
        const auto form = startProgram();
        QCOMPARE(comboEntries(), QStringList{"Auto"});
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(waitUntil([&] { return !recorder.messages.isEmpty(); }));
        QCOMPARE(recorder.takeMessages(), QStringList{notFound});
        QVERIFY(portWindow()->isVisible());
        QVERIFY(!form->session.portOpen());
        QCOMPARE(form->session.portName(), QString());
        QCOMPARE(form->station.portNumber(0), 0);
        QVERIFY(!QApplication::overrideCursor());
    }

    void searchFindsTheAnsweringPump() {
        registerAbsentPort(1);
        SimPort silent(2);
        silence(silent);
        SimPort answering(3);
        SimPort other(4);
        const auto form = startProgram();
        QCOMPARE(named<QComboBox>(portWindow(), "CBoxCOM")->currentText(), QStringLiteral("Auto"));

        int cursorDuringSearch = -1;
        QTimer::singleShot(0, portWindow(), [&] {
            if (const QCursor* cursor = QApplication::overrideCursor())
                cursorDuringSearch = cursor->shape();
        });
        named<QPushButton>(portWindow(), "btnOk")->click();

        QVERIFY(waitUntil([&] { return !recorder.messages.isEmpty(); }));
        QCOMPARE(recorder.takeMessages(), QStringList{"COM 3 was determined"});
        QCOMPARE(cursorDuringSearch, int(Qt::ForbiddenCursor));
        QVERIFY(!QApplication::overrideCursor());
        QCOMPARE(form->station.portNumber(0), 3);
        QCOMPARE(named<QComboBox>(portWindow(), "CBoxCOM")->currentText(), QStringLiteral("COM3"));
        QVERIFY(portWindow()->isHidden());
        QVERIFY(form->session.pollOn());
        QCOMPARE(form->session.portName(), QStringLiteral("COM3"));
        QVERIFY(form->session.portOpen());
        QCOMPARE(hexFrames(silent.pump.frames()), (QStringList{stopFrame, offFrame}));
        QCOMPARE(hexFrames(answering.pump.frames()), (QStringList{stopFrame, offFrame}));
        QCOMPARE(other.pump.frames().size(), 0);
    }

    void secondOkDuringASearchRunsAfterIt() {
        SimPort silent(1);
        silence(silent);
        registerAbsentPort(2);
        const auto form = startProgram();

        // The operator clicks Ok again while the first search waits for the silent pump.
        bool clickedInsideAWait = false;
        QTimer::singleShot(0, portWindow(), [&] {
            clickedInsideAWait = form->session.commandInFlight();
            named<QPushButton>(portWindow(), "btnOk")->click();
        });
        // Each search ends in a message; the pump answers from the first one on.
        QList<qsizetype> framesAtMessage;
        QList<int> portAtMessage;
        recorder.whileOpen = [&](const QString&) {
            framesAtMessage.append(silent.pump.frames().size());
            portAtMessage.append(form->station.portNumber(0));
            silence(silent, false);
        };
        named<QPushButton>(portWindow(), "btnOk")->click();

        QVERIFY(waitUntil([&] { return recorder.messages.size() == 2; }, 10000));
        QVERIFY(clickedInsideAWait);
        // Nothing is found first, and the number of the last port tried is kept; then the
        // second search runs whole, after the first.
        QCOMPARE(recorder.takeMessages(), (QStringList{notFound, "COM 1 was determined"}));
        QCOMPARE(portAtMessage, (QList<int>{2, 1}));
        QCOMPARE(framesAtMessage, (QList<qsizetype>{2, 4}));
        QCOMPARE(hexFrames(silent.pump.frames()),
                 (QStringList{stopFrame, offFrame, stopFrame, offFrame}));
        QVERIFY(!QApplication::overrideCursor());
        QVERIFY(portWindow()->isHidden());
    }

    // The close box while Auto waits for a silent pump: the search goes no further, shows
    // nothing, and the program ends with the port it tried stopped.
    void closeDuringASearch() {
        SimPort silent(1);
        silence(silent);
        SimPort answering(2);
        const auto form = startProgram();
        QSignalSpy closed(form.get(), &MainWindow::closed);
        bool closedInsideAWait = false;
        QTimer::singleShot(0, portWindow(), [&] {
            closedInsideAWait = form->session.commandInFlight() &&
                                form->session.portName() == QLatin1String("COM1");
            form->close();
        });
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(waitUntil([&] { return closed.count() == 1; }, 10000));
        QVERIFY(closedInsideAWait);
        QCOMPARE(answering.pump.frames().size(), 0);
        // The search's presence test, cut after its stop by the close (its switch-off is not
        // sent), then the close's stop.
        QCOMPARE(hexFrames(silent.pump.frames()), (QStringList{stopFrame, stopFrame, offFrame}));
        QVERIFY(!QApplication::overrideCursor());
    }

    void listingThatFailsPartWay() {
        const QString conversionError = QStringLiteral("'X' is not a valid integer value");
        registerAbsentPort(1);
        SimPort answering(3);
        const auto form = startProgram(false, listingWithABadName);
        // The bad entry is not offered; every entry offered is its port of the list.
        QCOMPARE(recorder.takeErrors(), QStringList{conversionError});
        QCOMPARE(comboEntries(), (QStringList{"Auto", "COM1", "COM3"}));

        // The search goes on over the ports offered, after the listing's error.
        named<QPushButton>(portWindow(), "btnOk")->click();
        QVERIFY(waitUntil([&] { return !recorder.messages.isEmpty(); }));
        QCOMPARE(recorder.takeErrors(), QStringList{conversionError});
        QCOMPARE(recorder.takeMessages(), QStringList{"COM 3 was determined"});
        QCOMPARE(form->station.portNumber(0), 3);

        PumpSessionTestAccess::link(form->session).closePort();
        form->setPortClicked();
        QCOMPARE(recorder.takeErrors(), QStringList{conversionError});
        choose("COM3");
        answering.pump.clearFrames();
        named<QPushButton>(portWindow(), "btnOk")->click();
        QCOMPARE(form->session.portName(), QStringLiteral("COM3"));
        QVERIFY(form->session.portOpen());
        // The port reached again: its pump is stopped first.
        QVERIFY(waitUntil([&] { return answering.pump.frames().size() >= 2; }));
        QCOMPARE(hexFrames(answering.pump.frames()).mid(0, 2), (QStringList{stopFrame, offFrame}));
    }

    void readAndWriteK() {
        SimPort sim(1);
        const auto form = startProgram(true);
        choose("COM1");
        named<QPushButton>(portWindow(), "btnOk")->click();
        // The stop of a port reached, then only what the service panel sends.
        QVERIFY(waitUntil([&] { return form->session.idle() && sim.pump.frames().size() >= 2; }));
        sim.pump.clearFrames();
        form->setPortClicked();

        named<IntSpinBox>(portWindow(), "seK")->setValue(300);
        named<QPushButton>(portWindow(), "btnRead")->click();
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QCOMPARE(named<IntSpinBox>(portWindow(), "seK")->value(), 1); // the held k, 0
        named<IntSpinBox>(portWindow(), "seK")
            ->setText(QStringLiteral("900")); // typed past the box's range
        QCOMPARE(named<IntSpinBox>(portWindow(), "seK")->value(), 500);
        named<IntSpinBox>(portWindow(), "seK")->setValue(1);
        named<QPushButton>(portWindow(), "btnWrite")->click();
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        QCOMPARE(hexFrames(sim.pump.frames()), (QStringList{"75 17", "75 16 00 00 00"}));
    }

private:
    DialogRecorder recorder;
};

DOSIX_TEST_MAIN(PortWindowTest)
#include "tst_portwindow.moc"
