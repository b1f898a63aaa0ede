// A port kept shut by its lock file: a stale one is taken over, a living holder is named.
// Real lock files in the system's lock folder, for a simulated pump's port.
#include "app/Settings.h"
#include "device/PortList.h"
#include "device/PortLock.h"
#include "device/SerialPort.h"
#include "model/Errors.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

using namespace dosixtest;

namespace {

const QString holdOption = QStringLiteral("--hold-device");

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The number of a process that has ended.
qint64 endedProcess() {
    QProcess process;
    process.start(QStringLiteral("true"), {});
    if (!process.waitForStarted())
        return 0;
    const qint64 pid = process.processId();
    process.waitForFinished();
    return pid;
}

} // namespace

class PortLockTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
#ifndef Q_OS_UNIX
        QSKIP("no port lock files on this system");
#endif
    }

    void init() {
        clearConfig();
        // cleanup() is skipped when init() fails: the old simulator must go before a new one
        // takes its port's name.
        sim.reset();
        sim = std::make_unique<SimPort>(5);
        QSerialPort probe;
        probe.setPortName(portDevice(sim->name()));
        lockFile = portLockFile(probe.portName());
        QVERIFY(!lockFile.isEmpty());
        // A pseudo-terminal's number is reused: a lock naming it was left by a process that
        // ended without closing it (a test that crashed), never by a living holder.
        if (QFile::exists(lockFile))
            QVERIFY2(removeStaleLock(lockFile), qPrintable(lockFile));
        QVERIFY2(!QFile::exists(lockFile), qPrintable(lockFile));
    }

    void cleanup() {
        ports.clear();
        if (holder) {
            holder->kill();
            holder->waitForFinished();
            holder.reset();
        }
        QFile::remove(lockFile); // the ones this test wrote
        QVERIFY(!QFile::exists(lockFile));
        sim.reset();
        recorder.verifyNothingLeft();
    }

    // The file QSerialPort takes while the port is open, and removes when it is closed.
    void lockFileIsTheOneQSerialPortTakes() {
        SerialPort& port = openPort();
        QVERIFY(port.isOpen());
        QCOMPARE(fileBytes(lockFile).split('\n').value(0),
                 QByteArray::number(QCoreApplication::applicationPid()));
        port.close();
        QVERIFY(!QFile::exists(lockFile));
    }

    void staleLockIsTakenOver_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("damaged") << QByteArray("\x01\x02 not a lock\n");
        QTest::newRow("process gone") << QByteArray::number(endedProcess()) + "\n";
    }

    void staleLockIsTakenOver() {
        QFETCH(QByteArray, content);
        QVERIFY(writeLock(content));
        try {
            openPort();
        } catch (const EComPort& e) {
            QFAIL(qPrintable(e.message()));
        }
        SerialPort& port = *ports.back();
        QVERIFY(port.isOpen());
        QCOMPARE(fileBytes(lockFile).split('\n').value(0),
                 QByteArray::number(QCoreApplication::applicationPid()));
        port.close();
        QVERIFY(!QFile::exists(lockFile));
    }

    void livingHolderIsNamed_data() {
        QTest::addColumn<bool>("sameProcess");
        QTest::newRow("another program") << false;
        QTest::newRow("another port in this process") << true;
    }

    void livingHolderIsNamed() {
        QFETCH(bool, sameProcess);
        qint64 pid;
        QString program;
        if (sameProcess) {
            QVERIFY(openPort().isOpen());
            pid = QCoreApplication::applicationPid();
            program = QCoreApplication::applicationName();
        } else {
            holder = std::make_unique<QProcess>();
            holder->start(QStringLiteral("sleep"), {QStringLiteral("60")});
            QVERIFY(holder->waitForStarted());
            pid = holder->processId();
            program = QStringLiteral("sleep");
            // As QSerialPort writes it: the process number, then the program's name.
            QVERIFY(writeLock(QByteArray::number(pid) + "\nsleep\n"));
        }
        const QByteArray lock = fileBytes(lockFile);

        try {
            openPort();
            QFAIL("opened a port that is held");
        } catch (const EComPort& e) {
            QCOMPARE(e.message(),
                     QStringLiteral("Unable to open com port (Error: %1)\r"
                                    "COM5 is in use by process %2 (%3): lock file %4")
                         .arg(QString::number(EBUSY), QString::number(pid), program, lockFile));
        }
        QVERIFY(!ports.back()->isOpen());
        QCOMPARE(fileBytes(lockFile), lock);
        if (sameProcess)
            QVERIFY(ports.front()->isOpen());
    }

    // One device, two programs: this one through the port folder's entry, another (as any
    // program using QSerialPort) on the device's own path. Both take the device's lock file,
    // so whichever comes second is refused.
    void deviceIsLockedWhicheverWayItIsOpened_data() {
        QTest::addColumn<bool>("entryFirst");
        QTest::newRow("port folder first") << true;
        QTest::newRow("device path first") << false;
    }

    void deviceIsLockedWhicheverWayItIsOpened() {
        QFETCH(bool, entryFirst);
        const QString device = sim->pump.devicePath();
        QVERIFY(device.startsWith(QLatin1String("/dev/")));
        // The name other programs look for: LCK.. and the device's name under /dev.
        QCOMPARE(QFileInfo(lockFile).fileName(),
                 QStringLiteral("LCK..") + device.mid(5).replace('/', '_'));
        if (entryFirst) {
            QVERIFY(openPort().isOpen());
            QCOMPARE(fileBytes(lockFile).split('\n').value(0),
                     QByteArray::number(QCoreApplication::applicationPid()));
            QCOMPARE(holdDevice(device), QByteArray("refused"));
            return;
        }
        QCOMPARE(holdDevice(device), QByteArray("open"));
        try {
            openPort();
            QFAIL("opened a device that another program holds");
        } catch (const EComPort& e) {
            QCOMPARE(e.message(),
                     QStringLiteral("Unable to open com port (Error: %1)\r"
                                    "COM5 is in use by process %2 (%3): lock file %4")
                         .arg(QString::number(EBUSY), QString::number(holder->processId()),
                              QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                              lockFile));
        }
        QVERIFY(!ports.back()->isOpen());
        // Once the other program lets go, the entry opens.
        holder->closeWriteChannel();
        QVERIFY(holder->waitForFinished());
        QVERIFY(openPort().isOpen());
    }

private:
    // Starts another program that opens the device by its path with QSerialPort and keeps it
    // until its input closes; returns what it said: "open" or "refused".
    QByteArray holdDevice(const QString& device) {
        holder = std::make_unique<QProcess>();
        holder->start(QCoreApplication::applicationFilePath(), {holdOption, device});
        if (!holder->waitForStarted() || !holder->waitForReadyRead())
            return "did not answer: " + holder->readAllStandardError();
        return holder->readLine().trimmed();
    }

    // A new port object on the simulated pump's port, opened; it lives until cleanup.
    SerialPort& openPort() {
        ports.push_back(std::make_unique<SerialPort>());
        ports.back()->setName(sim->name());
        ports.back()->open();
        return *ports.back();
    }

    bool writeLock(const QByteArray& content) {
        QFile file(lockFile);
        return file.open(QIODevice::WriteOnly | QIODevice::NewOnly) &&
               file.write(content) == content.size() && file.flush();
    }

    std::unique_ptr<SimPort> sim;
    std::vector<std::unique_ptr<SerialPort>> ports;
    std::unique_ptr<QProcess> holder;
    QString lockFile;
    DialogRecorder recorder;
};

// The other program of deviceIsLockedWhicheverWayItIsOpened: this test run with
// holdOption and a device path.
int holdDeviceMain(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QSerialPort port;
    port.setPortName(QString::fromLocal8Bit(argv[2]));
    const bool opened = port.open(QIODevice::ReadWrite);
    std::puts(opened ? "open" : "refused");
    std::fflush(stdout);
    if (opened)
        while (std::getchar() != EOF) {
        }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && holdOption == QLatin1String(argv[1]))
        return holdDeviceMain(argc, argv);
    dosixtest::useTemporaryConfig();
    QCoreApplication app(argc, argv);
    PortLockTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_portlock.moc"
