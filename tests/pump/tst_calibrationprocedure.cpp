// The calibration's procedure on the core alone, as the network or any view can run it: a timed
// drain stopped when its time is over and counted up to its stop, the runs weighed, the
// factor taken; what ends a run unkept, and what keeps one from starting.
#include "app/Settings.h"
#include "pump/Calibration.h"
#include "pump/PumpStation.h"
#include "scripts/ScriptFormat.h"
#include "support/StationFixture.h"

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
        fixture.recorder.takeErrors();
        fixture.reset();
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

    // Runs at three speeds make three points: between them a motion takes the factor
    // interpolated at its speed, outside them the nearest point's; the speed sent for a true
    // speed is the one whose run comes nearest to it.
    void pointsAtSeveralSpeeds() {
        start();
        for (const auto& [speed, factor] :
             {std::pair{100, 1.1}, std::pair{200, 1.0}, std::pair{400, 0.9}}) {
            procedure->setPlan(speed, 1);
            QSignalSpy ended(procedure.get(), &Calibration::runEnded);
            QCOMPARE(procedure->start(), QString());
            QVERIFY(waitUntil([&] { return ended.count() == 1; }, 8000));
            QVERIFY(ended.first().at(0).toBool());
            QVERIFY(procedure->take(procedure->countedNominalUl() * factor));
            procedure->forgetRun();
        }
        QVERIFY(procedure->accept());
        const CalibrationCurve& curve = session->calibrationCurve();
        QCOMPARE(curve.size(), 3);
        const PumpType& type = session->pumpType();
        QVERIFY(std::abs(type.factorAt(300) - 0.95) < 1e-4);
        QVERIFY(std::abs(type.factorAt(150) - 1.05) < 1e-4);
        QVERIFY(std::abs(type.factorAt(50) - 1.1) < 1e-4);  // held flat below
        QVERIFY(std::abs(type.factorAt(500) - 0.9) < 1e-4); // and above
        QCOMPARE(type.speedSent(285), 300);                 // 300 x 0.95
        QCOMPARE(type.highestSpeed(), 450);                 // 500 x 0.9
        // A drain at 285 ul/min true: 300 sent (600 on the wire for type 4), its counts worth
        // 0.95 each.
        sim->pump.clearFrames();
        const int before = session->volume();
        session->setSpeed(285);
        session->drain();
        QVERIFY(waitUntil([&] { return session->idle() && sim->pump.state().moving; }));
        QCOMPARE(motionFrames(sim->pump).first(), QStringLiteral("75 18 00 58 02"));
        QTest::qWait(1200);
        session->stop();
        QVERIFY(waitUntil([&] { return session->idle(); }));
        const double counted = sim->pump.state().counter * double(float(1.0 / 105.6)) * 0.95;
        QVERIFY2(
            std::abs(session->volume() - before - counted) <= 0.5 + 1e-9,
            qPrintable(QStringLiteral("%1 of %2").arg(session->volume() - before).arg(counted)));
        // The station keeps the points for the settings.
        const Settings now = station->settingsNow();
        QCOMPARE(now.pumps[0].calibrationPoints.size(), 3);
        QCOMPARE(calibrationPointsText(now.pumps[0].calibrationPoints),
                 QStringLiteral("100:1.1 200:1 400:0.9"));
    }

    // Points in the settings are read as they were written; one that does not read leaves the
    // one factor beside them, as an older program would take it.
    void pointsFromTheSettings_data() {
        QTest::addColumn<QString>("points");
        QTest::addColumn<int>("size");
        QTest::newRow("three") << "100:1.1 200:1 400:0.9" << 3;
        QTest::newRow("a factor out of the limits") << "100:1.1 200:3" << 0;
        QTest::newRow("six points") << "1:1 2:1 3:1 4:1 5:1 6:1" << 0;
        QTest::newRow("no speed") << ":1.1 200:1" << 0;
    }
    void pointsFromTheSettings() {
        QFETCH(QString, points);
        QFETCH(int, size);
        writeSettingsFile(
            {"type%20pump=4", "calibration0=0.97", "calibration%20points0=" + points});
        const Settings read = storedSettings();
        QCOMPARE(read.pumps[0].calibrationPoints.size(), size);
        QCOMPARE(read.pumps[0].curve().size(), size ? size : 1);
        if (!size)
            QCOMPARE(read.pumps[0].calibration, 0.97);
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
        station->runner(0).run(fixture.script({"1   Pause   1   0   0"}));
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
        QVERIFY(fixture.start({"speed0=100"}));
        station = &fixture.station();
        session = &fixture.session();
        sim = &fixture.port();
        procedure = std::make_unique<Calibration>(*session);
        procedure->setLeastToWeigh(1, 1);
    }

    StationFixture fixture;
    SimPort* sim = nullptr;
    PumpStation* station = nullptr;
    PumpSession* session = nullptr;
    std::unique_ptr<Calibration> procedure;
};

DOSIX_CORE_TEST_MAIN(CalibrationProcedureTest)
#include "tst_calibrationprocedure.moc"
