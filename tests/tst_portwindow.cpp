// The port window: choosing a port, the search for the pump and the service panel, against
// simulated pumps and port entries in a temporary port folder.
#include "app/Errors.h"
#include "app/Settings.h"
#include "device/PortList.h"
#include "device/PortLock.h"
#include "support/WindowTest.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"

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
std::unique_ptr<MainWindow> startProgram() {
    auto form = std::make_unique<MainWindow>();
    form->session.startUpTick();
    return form;
}

// The operator picks an entry from the list.
void choose(const QString& name) {
    QComboBox* box = FPortSet->CBoxCOM;
    const int entry = box->findText(name);
    QVERIFY2(entry >= 0, qPrintable(name));
    box->setCurrentIndex(entry);
    emit box->activated(entry);
}

QStringList comboEntries() {
    QStringList entries;
    for (int i = 0; i < FPortSet->CBoxCOM->count(); ++i)
        entries.append(FPortSet->CBoxCOM->itemText(i));
    return entries;
}

// The port list as the program builds it, without this machine's own serial ports: the
// tests must not send frames to whatever is attached to them.
void folderPortsOnly() {
    listSerialPorts();
    const QStringList entries =
        QDir(portFolder()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    comPorts.removeIf([&](const PortEntry& port) { return !entries.contains(port.name); });
}

// That list, followed by the error the lister throws after leaving out an entry whose name
// does not convert; this platform's list never holds such a name.
void listingWithABadName() {
    folderPortsOnly();
    throw EConvertError(QStringLiteral("'X' is not a valid integer value"));
}

} // namespace

class PortWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        resetSharedState();
        clearConfig();
        PortWindow::listComPorts = folderPortsOnly;
    }
    void cleanup() {
        PortWindow::listComPorts = listSerialPorts;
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

        listSerialPorts();
        QStringList listed;
        for (const PortEntry& port : comPorts)
            listed.append(QStringLiteral("%1 %2").arg(port.name).arg(port.number));
        QStringList names;
        for (const PortMapEntry& entry : expected)
            names.append(entry.name + ' ' + entry.name.mid(3));
        QCOMPARE(listed, names);
    }

    void windowAndServicePanel_data() {
        QTest::addColumn<bool>("service");
        QTest::addColumn<int>("height");
        QTest::newRow("plain") << false << 77;
        QTest::newRow("service mode") << true << 142;
    }

    void windowAndServicePanel() {
        QFETCH(bool, service);
        debugMode = service;
        const auto form = startProgram();
        QVERIFY(FPortSet && FPortSet->isVisible() && !FPortSet->isModal());
        QCOMPARE(FPortSet->parentWidget(), form.get());
        QVERIFY(FPortSet->isWindow());
        QCOMPARE(FPortSet->windowTitle(), QStringLiteral("SetPort"));
        const Qt::WindowFlags flags = FPortSet->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        const QPoint centre =
            FPortSet->pos() + QPoint(FPortSet->outerWidth() / 2, FPortSet->outerHeight() / 2);
        QVERIFY((centre - FPortSet->screen()->geometry().center()).manhattanLength() <= 2);

        QTEST(FPortSet->outerHeight(), "height");
        // The panel is never hidden: without the service mode it lies below the lower edge.
        QVERIFY(FPortSet->Panel1->isVisibleTo(FPortSet));
        QCOMPARE(FPortSet->Panel1->geometry(), QRect(6, 37, 150, 64));
        const QRect client = FPortSet->rect();
        for (QWidget* button : {FPortSet->btnRead, FPortSet->btnWrite}) {
            const QRect placed(button->mapTo(FPortSet, QPoint(0, 0)), button->size());
            QCOMPARE(client.contains(placed), service);
            // Cut off, it cannot be pressed either, not even through a screen reader.
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
            QVERIFY(accessible);
            QCOMPARE(accessible->state().disabled, !service);
        }
        QVERIFY(client.contains(FPortSet->btnOk->geometry()));
    }

    void controlsHaveNames() {
        // In service mode, so that every control is in view.
        debugMode = true;
        const auto form = startProgram();
        QCOMPARE(accessibleNameFaults(FPortSet).join(QStringLiteral("; ")), QString());
    }

    void kBoxShowsCoefK_data() {
        QTest::addColumn<float>("k");
        QTest::addColumn<int>("shown");
        QTest::newRow("0.0 clamps to 1") << 0.0f << 1;
        QTest::newRow("250.5 ties to even") << 250.5f << 250;
        QTest::newRow("251.5 ties to even") << 251.5f << 252;
        QTest::newRow("1000 clamps to 500") << 1000.0f << 500;
        QTest::newRow("negative clamps to 1") << -3.0f << 1;
    }

    void kBoxShowsCoefK() {
        const auto form = startProgram();
        QFETCH(float, k);
        coefK = k;
        form->btnSetPortClick();
        QTEST(FPortSet->seK->value(), "shown");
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
        if (port != 0)
            QCOMPARE(recorder.takeMessages(), QStringList{notFound});
        PortWindow* const window = FPortSet;
        QCOMPARE(comboEntries(), QStringList{"Auto"});
        // The close box hides the window; "Set Port" re-reads the list and shows it again.
        window->close();
        QVERIFY(window->isHidden());
        registerAbsentPort(5);
        registerAbsentPort(6);
        form->btnSetPortClick();
        QCOMPARE(FPortSet, window);
        QVERIFY(window->isVisible());
        QCOMPARE(comboEntries(), (QStringList{"Auto", "COM5", "COM6"}));
        QTEST(window->CBoxCOM->currentText(), "selected");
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
        QVERIFY(waitUntil([&] { return form->session.link.idle(); })); // the presence test
        form->btnSetPortClick();
        QCOMPARE(FPortSet->CBoxCOM->currentText(), QStringLiteral("COM2"));
        QFETCH(QString, typed);
        if (!typed.isEmpty()) {
            FPortSet->CBoxCOM->lineEdit()->clear();
            QTest::keyClicks(FPortSet->CBoxCOM->lineEdit(), typed);
            QVERIFY(FPortSet->portChosen);
        }
        sim.pump.clearFrames();
        FPortSet->btnOk->click();
        QVERIFY(FPortSet->isVisible());
        QVERIFY(!FPortSet->portChosen);
        QVERIFY(form->session.pollTimer.isActive());
        QCOMPARE(sim.pump.frames().size(), 0);
        QCOMPARE(form->station.portNumber(0), 2);
    }

    void manualChoiceOpensWithoutATest() {
        SimPort first(1);
        SimPort second(2);
        const auto form = startProgram();
        choose("COM2");
        QVERIFY(FPortSet->portChosen);
        FPortSet->btnOk->click();
        QVERIFY(FPortSet->isHidden());
        QCOMPARE(form->station.portNumber(0), 2);
        QVERIFY(form->session.link.portOpen());
        QCOMPARE(form->session.link.portName(), QStringLiteral("COM2"));
        QVERIFY(form->session.pollTimer.isActive());
        QVERIFY(!FPortSet->portChosen);
        // A command would have waited for its answer, so it would be on the wire by now.
        QCOMPARE(first.pump.frames().size() + second.pump.frames().size(), 0);
    }

    // Ok takes the chosen port untested; the poll after it tells on the status line whether
    // the pump answers there, and a later answer replaces that word.
    void okTellsWhetherThePumpAnswers() {
        SimPort answering(1);
        SimPort silent(2);
        silence(silent);
        const auto form = startProgram();
        const QString before = form->stt1->text();
        QSignalSpy answered(&form->session, &PumpSession::pollAnswered);
        choose("COM1");
        FPortSet->btnOk->click();
        QVERIFY(answered.wait(5000));
        QCOMPARE(form->stt1->text(), before);

        form->btnSetPortClick();
        choose("COM2");
        FPortSet->btnOk->click();
        QVERIFY(FPortSet->isHidden());
        QVERIFY(waitUntil(
            [&] { return form->stt1->text() == QStringLiteral("COM2: no answer from the pump"); },
            5000));

        form->btnSetPortClick();
        choose("COM1");
        FPortSet->btnOk->click();
        QVERIFY(waitUntil(
            [&] { return form->stt1->text() == QStringLiteral("COM1: pump answering"); }, 5000));
        QVERIFY(waitUntil([&] { return form->session.link.idle(); }));
    }

    void portHeldByAnotherProgram() {
        SimPort free(1);
        SimPort held(3);
        SerialPort otherProgram;
        otherProgram.setName(held.name());
        otherProgram.open();
        const auto form = startProgram();
        choose("COM1");
        FPortSet->btnOk->click();
        QVERIFY(form->session.link.portOpen());
        form->session.pollTimer.stop();

        form->btnSetPortClick();
        choose("COM3");
        FPortSet->btnOk->click();
        QCOMPARE(recorder.takeErrors(),
                 QStringList{QStringLiteral("Unable to open com port (Error: %1)\r"
                                            "COM3 is in use by process %2 (%3): lock file %4")
                                 .arg(QString::number(openErrorCode(QSerialPort::PermissionError)),
                                      QString::number(QCoreApplication::applicationPid()),
                                      QCoreApplication::applicationName(),
                                      portLockFile(portDevice(QStringLiteral("COM3"))))});
        QVERIFY(FPortSet->isVisible());
        QCOMPARE(form->station.portNumber(0), 3);
        QVERIFY(FPortSet->portChosen);
        QVERIFY(!form->session.pollTimer.isActive());
        QVERIFY(!form->session.link.portOpen()); // the port open before is closed

        // Once the other program lets go, the next Ok on the same entry opens it.
        otherProgram.close();
        FPortSet->btnOk->click();
        QVERIFY(FPortSet->isHidden());
        QVERIFY(form->session.link.portOpen());
        QCOMPARE(form->session.link.portName(), QStringLiteral("COM3"));
        QVERIFY(form->session.pollTimer.isActive());
    }

    void searchOnAnEmptyList() {
        const auto form = startProgram();
        QCOMPARE(comboEntries(), QStringList{"Auto"});
        FPortSet->btnOk->click();
        QVERIFY(waitUntil([&] { return !recorder.messages.isEmpty(); }));
        QCOMPARE(recorder.takeMessages(), QStringList{notFound});
        QVERIFY(FPortSet->isVisible());
        QVERIFY(!form->session.link.portOpen());
        QCOMPARE(form->session.link.portName(), QString());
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
        QCOMPARE(FPortSet->CBoxCOM->currentText(), QStringLiteral("Auto"));

        int cursorDuringSearch = -1;
        QTimer::singleShot(0, FPortSet, [&] {
            if (const QCursor* cursor = QApplication::overrideCursor())
                cursorDuringSearch = cursor->shape();
        });
        FPortSet->btnOk->click();

        QVERIFY(waitUntil([&] { return !recorder.messages.isEmpty(); }));
        QCOMPARE(recorder.takeMessages(), QStringList{"COM 3 was determined"});
        QCOMPARE(cursorDuringSearch, int(Qt::ForbiddenCursor));
        QVERIFY(!QApplication::overrideCursor());
        QCOMPARE(form->station.portNumber(0), 3);
        QCOMPARE(FPortSet->CBoxCOM->currentText(), QStringLiteral("COM3"));
        QVERIFY(FPortSet->isHidden());
        QVERIFY(form->session.pollTimer.isActive());
        QCOMPARE(form->session.link.portName(), QStringLiteral("COM3"));
        QVERIFY(form->session.link.portOpen());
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
        QTimer::singleShot(0, FPortSet, [&] {
            clickedInsideAWait = form->session.link.commandInFlight();
            FPortSet->btnOk->click();
        });
        // Each search ends in a message; the pump answers from the first one on.
        QList<qsizetype> framesAtMessage;
        QList<int> portAtMessage;
        recorder.whileOpen = [&](const QString&) {
            framesAtMessage.append(silent.pump.frames().size());
            portAtMessage.append(form->station.portNumber(0));
            silence(silent, false);
        };
        FPortSet->btnOk->click();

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
        QVERIFY(FPortSet->isHidden());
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
        QTimer::singleShot(0, FPortSet, [&] {
            closedInsideAWait = form->session.link.commandInFlight() &&
                                form->session.link.portName() == QLatin1String("COM1");
            form->close();
        });
        FPortSet->btnOk->click();
        QVERIFY(waitUntil([&] { return closed.count() == 1; }, 10000));
        QVERIFY(closedInsideAWait);
        QCOMPARE(answering.pump.frames().size(), 0);
        // The search's presence test, then the close's stop.
        QCOMPARE(hexFrames(silent.pump.frames()),
                 (QStringList{stopFrame, offFrame, stopFrame, offFrame}));
        QVERIFY(!QApplication::overrideCursor());
    }

    void listingThatFailsPartWay() {
        PortWindow::listComPorts = listingWithABadName;
        const QString conversionError = QStringLiteral("'X' is not a valid integer value");
        registerAbsentPort(1);
        SimPort answering(3);
        comPortNum = 0;
        const auto form = startProgram();
        // The bad entry is not offered; every entry offered is its port of comPorts.
        QCOMPARE(recorder.takeErrors(), QStringList{conversionError});
        QCOMPARE(comboEntries(), (QStringList{"Auto", "COM1", "COM3"}));

        // The search goes on over the ports offered, after the listing's error.
        FPortSet->btnOk->click();
        QVERIFY(waitUntil([&] { return !recorder.messages.isEmpty(); }));
        QCOMPARE(recorder.takeErrors(), QStringList{conversionError});
        QCOMPARE(recorder.takeMessages(), QStringList{"COM 3 was determined"});
        QCOMPARE(form->station.portNumber(0), 3);

        form->session.link.closePort();
        form->btnSetPortClick();
        QCOMPARE(recorder.takeErrors(), QStringList{conversionError});
        choose("COM3");
        answering.pump.clearFrames();
        FPortSet->btnOk->click();
        QCOMPARE(form->session.link.portName(), QStringLiteral("COM3"));
        QVERIFY(form->session.link.portOpen());
        QCOMPARE(answering.pump.frames().size(), 0);
    }

    void readAndWriteK() {
        debugMode = true; // the panel in view
        SimPort sim(1);
        const auto form = startProgram();
        choose("COM1");
        FPortSet->btnOk->click();
        form->btnSetPortClick();

        FPortSet->seK->setValue(300);
        FPortSet->btnRead->click();
        QVERIFY(waitUntil([&] { return form->session.link.idle(); }));
        QCOMPARE(FPortSet->seK->value(), 1);           // coefK is still 0.0
        FPortSet->seK->setText(QStringLiteral("900")); // typed past the box's range
        QCOMPARE(FPortSet->seK->value(), 500);
        FPortSet->seK->setValue(1);
        FPortSet->btnWrite->click();
        QVERIFY(waitUntil([&] { return form->session.link.idle(); }));
        QCOMPARE(hexFrames(sim.pump.frames()), (QStringList{"75 17", "75 16 00 00 00"}));
    }

private:
    DialogRecorder recorder;
};

DOSIX_TEST_MAIN(PortWindowTest)
#include "tst_portwindow.moc"
