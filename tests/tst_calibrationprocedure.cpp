// The calibration's procedure on the core alone, as the network or any view can run it: a timed
// drain stopped when its time is over and counted up to its stop, the runs weighed, the
// factor taken; what ends a run unkept, and what keeps one from starting.
#include "app/Settings.h"
#include "pump/Calibration.h"
#include "pump/PumpStation.h"
#include "scripts/ScriptFormat.h"
#include "support/TestSupport.h"

#include <QDate>
#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cmath>
#include <memory>

using namespace dosixtest;

class CalibrationProcedureTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::German)); }
    void init() { clearConfig(); }
    void cleanup() {
        procedure.reset();
        station.reset();
        sim.reset();
    }

    // Two runs weighed: each counted up to its stop, the factor their mean, the pump's
    // calibration from then on, dated today.
    void runsWeighedAndTaken() {
        start();
        procedure->setPlan(300, 2); // 10 ul nominal in 2 s
        QCOMPARE(procedure->planRefusal(), QString());
        QCOMPARE(procedure->plannedNominalUl(), 10.0);
        QSignalSpy ended(procedure.get(), &Calibration::runEnded);
        for (const double weighed : {10.5, 10.3}) {
            ended.clear();
            QCOMPARE(procedure->start(), QString());
            QVERIFY(procedure->running());
            QVERIFY(waitUntil([&] { return ended.count() == 1; }, 8000));
            QVERIFY2(ended.first().at(0).toBool(), qPrintable(ended.first().at(1).toString()));
            // The stop's last count: what the pump made up to its stop.
            const double counted = sim->pump.state().counter * double(float(1.0 / 105.6));
            QVERIFY2(std::abs(procedure->countedNominalUl() - counted) < 0.01,
                     qPrintable(QString::number(procedure->countedNominalUl())));
            QVERIFY(std::abs(counted - 10) < 0.5);
            QVERIFY(procedure->take(weighed));
            procedure->forgetRun();
        }
        QCOMPARE(procedure->runs().size(), 2);
        const double mean = (procedure->runs()[0].factor + procedure->runs()[1].factor) / 2;
        QCOMPARE(procedure->meanFactor(), mean);
        QVERIFY(procedure->accept());
        QCOMPARE(session->calibration(), std::round(mean * 10000) / 10000);
        QCOMPARE(session->calibrationDate(), QDate::currentDate());
        QCOMPARE(session->speed(), 100); // the speed it borrowed, given back
        QVERIFY(procedure->reset());
        QCOMPARE(session->calibration(), 1.0);
    }

    // What ends a run before its time, unkept; the pump is stopped where it may still drain.
    void runEndedUnkept_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("why");
        QTest::newRow("the operator's stop") << "stop"
                                             << "the run was stopped before its time was over";
        QTest::newRow("another drain") << "drain"
                                       << "the pump was given another command";
        QTest::newRow("the display zeroed") << "zero"
                                            << "the pump was given another command";
        QTest::newRow("paused") << "pause"
                                << "the pump was paused";
        QTest::newRow("the port gone") << "lost"
                                       << "the pump stopped answering: ";
    }
    void runEndedUnkept() {
        QFETCH(QString, action);
        QFETCH(QString, why);
        start();
        procedure->setPlan(300, 30);
        QSignalSpy ended(procedure.get(), &Calibration::runEnded);
        QCOMPARE(procedure->start(), QString());
        QVERIFY(waitUntil([&] { return session->idle() && sim->pump.state().moving; }));
        QTest::qWait(100); // the drain answered: its time counts
        if (action == "stop")
            procedure->stop();
        else if (action == "drain")
            session->drain();
        else if (action == "zero")
            session->zeroVolume();
        else if (action == "pause")
            session->setPause(true);
        else
            sim->pump.disconnectLine();
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        QCOMPARE(ended.first().at(0).toBool(), false);
        QVERIFY2(ended.first().at(1).toString().startsWith(why),
                 qPrintable(ended.first().at(1).toString()));
        QVERIFY(!procedure->runDone());
        QVERIFY(!procedure->take(10));
    }

    // What keeps a run from starting: the plan, no port, a script, the pump's own rules.
    void startRefused() {
        start();
        procedure->setLeastToWeigh(30, 50);
        procedure->setPlan(300, 20);
        QCOMPARE(procedure->start(), QStringLiteral("A run under 30 s is too little to weigh."));
        procedure->setPlan(900, 60);
        QCOMPARE(procedure->start(),
                 QStringLiteral("The speed is outside the pump's range, 1 to 500 ul/min."));
        procedure->setPlan(300, 60);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("long.ssc"));
        writeScriptFile(path, {"1   Pause   1   0   0"});
        station->runner(0).run(path);
        QVERIFY(waitUntil([&] { return session->scriptRunning(); }));
        QCOMPARE(procedure->start(), QStringLiteral("A script runs on the pump: stop it first."));
        station->runner(0).stop();
        QVERIFY(waitUntil([&] { return !session->scriptRunning() && session->idle(); }));
        station->link(0).closePort();
        QCOMPARE(procedure->start(),
                 QStringLiteral("The pump's port is not open: set the port first."));
        QVERIFY(!procedure->running());
    }

private:
    void start() {
        sim = std::make_unique<SimPort>(3);
        writeSettingsFile({"COM%20port=3", "type%20pump=4", "speed0=100"});
        station = std::make_unique<PumpStation>(storedSettings());
        session = &station->session(0);
        QSignalSpy started(station.get(), &PumpStation::started);
        station->start();
        QVERIFY(waitUntil([&] { return started.count() == 1 && session->idle(); }));
        session->startUpTick();
        procedure = std::make_unique<Calibration>(*session);
        procedure->setLeastToWeigh(1, 1);
    }

    std::unique_ptr<SimPort> sim;
    std::unique_ptr<PumpStation> station;
    PumpSession* session = nullptr;
    std::unique_ptr<Calibration> procedure;
};

DOSIX_CORE_TEST_MAIN(CalibrationProcedureTest)
#include "tst_calibrationprocedure.moc"
