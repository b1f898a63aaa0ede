// The desktop's notices on Linux: the window tells each alarm, its clearing and a run's end to
// the freedesktop notification service, once each. The test runs a session bus of its own and a
// small notification service on it; a bus without the service holds nothing up.
#include "support/WindowTest.h"
#include "ui/MainWindow.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace dosixtest;

namespace {

// What a desktop's notification service is told.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One call as received, cut down to what the tests compare. The urgency stays -1 when a call
    // carries no such hint, so a missing hint cannot pass for the 1 or 2 the tests expect.
    struct Told {
        QString app, summary, body;
        int urgency = -1;
    };
    // Calls in order of arrival; the test reads them by index, so `told[1]` is the second notice
    // sent.
    QList<Told> told;

public slots:
    // Exported over D-Bus by its signature: the argument types and their order must stay those of
    // the freedesktop `Notify` call, the unused ones included, or the window's calls would find no
    // matching method.
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout) {
        (void)replaces;
        (void)icon;
        (void)actions;
        (void)timeout;
        told.append({app, summary, body, hints.value(QStringLiteral("urgency"), -1).toInt()});
        // The list's length serves as the notification's id: 1 for the first call, and so not 0,
        // which the protocol does not allow as an id.
        return uint(told.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

} // namespace

class DesktopNoticesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Lets a signal spy keep the notice in a QVariant, from which `value<Notice>()` takes it
        // back.
        qRegisterMetaType<Notice>();
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            QSKIP("no dbus-daemon here");
        // With `--nofork` the daemon stays this process's child, so `cleanupTestCase()` can end
        // it; `--print-address=1` writes the bus address to standard output, where it is read
        // below.
        bus.start(daemon, {"--session", "--nofork", "--print-address=1"});
        QVERIFY(bus.waitForStarted());
        // Waits for a whole line, as a partial read would give a cut-off address.
        QVERIFY(waitUntil([&] { return bus.canReadLine(); }));
        address = QString::fromLocal8Bit(bus.readLine()).trimmed();
        QVERIFY(!address.isEmpty());
        // The window's connection is made with its first notice, on this bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toLocal8Bit());
    }
    void cleanupTestCase() {
        // Where no daemon was found the process was not started, and there is nothing to end.
        if (bus.state() != QProcess::NotRunning) {
            bus.terminate();
            bus.waitForFinished();
        }
    }
    void init() { clearConfig(); }
    void cleanup() {
        // The window goes first, while the simulated port it works with still exists; the dialogs
        // are checked last, so one raised on closing counts too.
        form.reset();
        sim.reset();
        recorder.verifyNothingLeft();
    }

    // No service on the bus: the notice goes nowhere, and the window goes on at once.
    void aBusWithoutTheService() {
        // A drain may last 1 second here, so one click on Drain soon brings the limit's alarm.
        start({"type%20pump=4", "limit%20time0=1"});
        QSignalSpy notices(&form->station, &PumpStation::notice);
        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return notices.count() == 1; }, 8000));
        QVERIFY(waitUntil([&] { return form->session.idle() && !sim->pump.state().moving; }));
        // The alarm holds motions back until it is acknowledged; the drain and stop after it show
        // the window still works the pump.
        named<QAction>(form, "acknowledge1")->trigger();
        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return form->session.idle() && sim->pump.state().moving; }));
        named<QToolButton>(form, "sbStop1")->click();
        QVERIFY(waitUntil([&] { return form->session.idle() && !sim->pump.state().on; }));
    }

    // Each alarm once, urgent; its clearing and a run's end once each, not urgent.
    void oneNotifyPerNotice() {
        // A named connection of its own makes the service a separate client on the bus, apart from
        // the window's connection.
        QDBusConnection serviceBus =
            QDBusConnection::connectToBus(address, QStringLiteral("notification service"));
        QVERIFY(serviceBus.isConnected());
        NotificationService service;
        // The object is exported before the name is claimed, so a caller that sees the name also
        // finds the object.
        QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"),
                                          &service, QDBusConnection::ExportAllSlots));
        QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

        start({"type%20pump=4", "limit%20time0=1"});
        QSignalSpy notices(&form->station, &PumpStation::notice);
        // At one poll in 200 ms, the 600 ms wait below spans about three polls with the alarm
        // still standing.
        form->session.setPollInterval(200);
        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return service.told.size() == 1; }, 8000));
        QCOMPARE(service.told[0].app, QStringLiteral("Pump Control"));
        QCOMPARE(service.told[0].summary, QStringLiteral("Pump 1: alarm (limit)"));
        QCOMPARE(service.told[0].body, notices.first().at(1).value<Notice>().text);
        // In the freedesktop protocol urgency 2 is critical and 1 is normal.
        QCOMPARE(service.told[0].urgency, 2);
        // Polls go on meanwhile: the alarm is not told again.
        QTest::qWait(600);
        QCOMPARE(service.told.size(), 1);

        named<QAction>(form, "acknowledge1")->trigger();
        QVERIFY(waitUntil([&] { return service.told.size() == 2; }));
        QCOMPARE(service.told[1].summary, QStringLiteral("Pump 1: alarm cleared (limit)"));
        QCOMPARE(service.told[1].urgency, 1);

        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("short.ssc"));
        // One step of 0,02 minutes at 100 ul/min: 1.2 seconds and 2 ul.
        writeScriptFile(path, {"1   Drain   0,02   100   0"});
        QSignalSpy ended(&form->runner, &ScriptRunner::runEnded);
        form->runner.run(path);
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 10000));
        QVERIFY(waitUntil([&] { return service.told.size() == 3; }));
        QCOMPARE(service.told[2].summary, QStringLiteral("Pump 1: run ended"));
        QVERIFY(service.told[2].body.contains(QStringLiteral("short.ssc")));
        QCOMPARE(service.told[2].urgency, 1);
        // Leaves time for a late duplicate to arrive before the count is checked again.
        QTest::qWait(200);
        QCOMPARE(service.told.size(), 3);
        serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        // A named connection stays open after its QDBusConnection objects are gone, so it is
        // closed by name.
        QDBusConnection::disconnectFromBus(QStringLiteral("notification service"));
    }

private:
    // The simulated port and the settings file must be in place before the window is built. The
    // start-up tick is run by hand, and the frames sent up to then are dropped, so a test begins
    // with an idle pump and an empty record.
    void start(const QStringList& settings) {
        sim = std::make_unique<SimPort>(1);
        writeSettingsFile(QStringList{"COM%20port=1"} + settings);
        form = std::make_unique<MainWindow>();
        form->session.startUpTick();
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        sim->pump.clearFrames();
    }

    QProcess bus;
    QString address;
    DialogRecorder recorder;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<MainWindow> form;
};

DOSIX_TEST_MAIN(DesktopNoticesTest)
#include "tst_desktopnotices.moc"
