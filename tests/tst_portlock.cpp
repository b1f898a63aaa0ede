// A port kept shut by its lock file: a stale one is taken over, a living holder is named.
// Real lock files in the system's lock folder, for a simulated pump's port.
#include "app/Errors.h"
#include "app/UnitDosixVarXE.h"
#include "device/ComPort.h"
#include "device/PortList.h"
#include "device/PortLock.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <cerrno>
#include <memory>
#include <vector>

using namespace dosixtest;

namespace {

// A file that cannot be opened gives the same empty result as an empty one, so a comparison with a
// process number fails on a missing lock file too.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The number of a process that has ended.
qint64 endedProcess() {
    // Runs a short program to its end and returns the number it had, or 0 when it could not be
    // started.
    QProcess process;
    process.start(QStringLiteral("true"), {});
    if (!process.waitForStarted())
        return 0;
    // Read before the wait, because QProcess gives 0 once the process has ended.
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
        // A skip here, before the first test, skips every test of the class.
        QSKIP("no port lock files on this system");
#endif
    }

    void init() {
        resetSharedState();
        clearConfig();
        sim = std::make_unique<SimPort>(5);
        // Never opened: it only turns the device path into the port name from which the lock
        // file's path is made.
        QSerialPort probe;
        probe.setPortName(portDevice(sim->name()));
        lockFile = portLockFile(probe.portName());
        QVERIFY(!lockFile.isEmpty());
        // A file already there would not be this test's own: writeLock would refuse it, and
        // cleanup would delete it.
        QVERIFY2(!QFile::exists(lockFile), qPrintable(lockFile));
    }

    void cleanup() {
        ports.clear();
        if (holder) {
            // The sleep could otherwise run on for up to a minute; its end is awaited before the
            // QProcess is destroyed.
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
        TComPort& port = openPort();
        QVERIFY(port.Connected());
        // The first line is the holder's number: from "4321\nname\n" the split gives "4321" first.
        QCOMPARE(fileBytes(lockFile).split('\n').value(0),
                 QByteArray::number(QCoreApplication::applicationPid()));
        port.Close();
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
            // The returned reference would end with the try block, so the port is fetched from the
            // list below.
            openPort();
        } catch (const EComPort& e) {
            QFAIL(qPrintable(e.message()));
        }
        TComPort& port = *ports.back();
        QVERIFY(port.Connected());
        QCOMPARE(fileBytes(lockFile).split('\n').value(0),
                 QByteArray::number(QCoreApplication::applicationPid()));
        port.Close();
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
            // This first port takes the lock for the test's own process, so the second open below
            // meets a living holder.
            QVERIFY(openPort().Connected());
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
        // Kept to show afterwards that the refused open left the holder's file as it was.
        const QByteArray lock = fileBytes(lockFile);

        try {
            openPort();
            QFAIL("opened a port that is held");
        } catch (const EComPort& e) {
            // All four values go into one arg call, so a percent sign in the program's name or the
            // path is not filled in again. On Linux EBUSY is 16, giving "(Error: 16)".
            QCOMPARE(e.message(),
                     QStringLiteral("Unable to open com port (Error: %1)\r"
                                    "COM5 is in use by process %2 (%3): lock file %4")
                         .arg(QString::number(EBUSY), QString::number(pid), program, lockFile));
        }
        // openPort lists a port before opening it, so the last one is the port whose open threw.
        QVERIFY(!ports.back()->Connected());
        QCOMPARE(fileBytes(lockFile), lock);
        if (sameProcess)
            QVERIFY(ports.front()->Connected());
    }

private:
    // A new port object on the simulated pump's port, opened; it lives until cleanup.
    TComPort& openPort() {
        // Held by pointer, so references returned earlier stay valid when the list grows.
        ports.push_back(std::make_unique<TComPort>());
        ports.back()->setPort(sim->name());
        ports.back()->Open();
        return *ports.back();
    }

    bool writeLock(const QByteArray& content) {
        QFile file(lockFile);
        // NewOnly fails on an existing file, so no lock is overwritten. Empty content passes, as 0
        // bytes written equals its size.
        return file.open(QIODevice::WriteOnly | QIODevice::NewOnly) &&
               file.write(content) == content.size() && file.flush();
    }

    std::unique_ptr<SimPort> sim;
    std::vector<std::unique_ptr<TComPort>> ports;
    std::unique_ptr<QProcess> holder;
    QString lockFile;
    DialogRecorder recorder;
};

DOSIX_CORE_TEST_MAIN(PortLockTest)
#include "tst_portlock.moc"
