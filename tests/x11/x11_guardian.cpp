// The X server ends under the window program mid-Drain, as when a remote desktop or a
// forwarded X session drops: the program exits at once, and its guardian stops the pump. This
// test ends the server that run-under-x11.sh started; it has no X connection of Qt's itself,
// so that it outlives the server.
#include "device/PortList.h"
#include "device/PortLock.h"
#include "x11/X11Support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSerialPort>
#include <chrono>
#include <csignal>
#include <memory>
#include <unistd.h>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The X server that run-under-x11.sh started beside this test; 0 when not found.
qint64 xServer() {
    const QString harness = QString::number(::getppid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state parent ..."
        const QList<QByteArray> fields = stat.readAll().split(' ');
        if (fields.size() > 3 && fields[1] == "(Xvfb)" && fields[3] == harness.toLatin1())
            return entry.toLongLong();
    }
    return 0;
}

} // namespace

class GuardianX11Test : public QObject {
    Q_OBJECT

private slots:
    void xServerEndsMidDrain() {
        const qint64 server = xServer();
        QVERIFY(server > 0);
        SimPort sim(3);
        writeSettingsFile({"COM%20port=3", "type%20pump=4"});
        QProcess program;
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(DOSIX_PROGRAM), {});
        QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));

        x11::Window window = 0;
        QVERIFY(waitUntil(
            [&] {
                for (const x11::ClientWindow& client : x11::clientWindows())
                    if (client.pid == program.processId())
                        window = client.id;
                return window != 0;
            },
            20000));
        // Stop has the focus at start; Tab leads to Drain. A synthetic key may be lost on a
        // busy machine: a second try is harmless.
        const auto draining = [&] { return sim.pump.state().moving; };
        for (int attempt = 0; attempt < 2 && !draining(); ++attempt) {
            QVERIFY(x11::activate(window));
            QVERIFY(x11::sendKeys(QStringLiteral("Tab space")));
            waitUntil(draining, 5000);
        }
        QVERIFY(draining());

        // No X request from here on: the connection would end this test too.
        sim.pump.clearFrames();
        const qint64 endedAt = steadyMs();
        QCOMPARE(::kill(pid_t(server), SIGTERM), 0);
        QVERIFY(program.waitForFinished(10000));
        const auto sent = [&] {
            QStringList frames = hexFrames(sim.pump.frames());
            frames.removeAll(QStringLiteral("75 17")); // a volume poll on the wire at the end
            return frames;
        };
        QVERIFY(waitUntil([&] { return sent().size() >= 2; }, 10000));
        QCOMPARE(sent(), stopFrames);
        const qint64 late = sim.pump.frameTimes().at(
                                hexFrames(sim.pump.frames()).indexOf(QStringLiteral("75 15"))) -
                            endedAt;
        QVERIFY2(late < 1000, qPrintable(QStringLiteral("the stop came %1 ms late").arg(late)));
        QVERIFY(!sim.pump.state().moving);
        QVERIFY(!sim.pump.state().on);

        // The guardian has released the port: the lock file is gone.
        QSerialPort probe;
        probe.setPortName(portDevice(sim.name()));
        const QString lock = portLockFile(probe.portName());
        QVERIFY(waitUntil([&] { return !QFile::exists(lock); }, 10000));
    }
};

// Not DOSIX_X11_TEST_MAIN: the test must outlive the X server it ends.
int main(int argc, char** argv) {
    useTemporaryConfig();
    QCoreApplication app(argc, argv);
    GuardianX11Test test;
    return QTest::qExec(&test, argc, argv);
}
#include "x11_guardian.moc"
