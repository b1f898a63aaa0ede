// Ordinary actions strung together as a working session strings them, on the core alone against
// the simulated pump: the count past the counter's 65,535 and after a stop, zeroing during a
// Pause, the operator's Pause holding a run, ports left and reached again in any step, a Stop
// during the presence test, and the speeds that a run gives back and that a calibration slows.
#include "app/Settings.h"
#include "pump/PumpStation.h"
#include "scripts/ScriptCheck.h"
#include "scripts/ScriptFormat.h"
#include "support/StationFixture.h"

#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cmath>
#include <memory>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};
const QString statusFrame = QStringLiteral("75 17");

// The ul the simulated type 4 pump counted for its current move, as the session reads it.
double countedUl(const sim::PumpSimulator& pump) {
    return pump.state().counter * double(float(1.0 / 105.6));
}

} // namespace

class SequencesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::German)); }

    void init() { clearConfig(); }

    void cleanup() {
        station = nullptr;
        session = nullptr;
        runner = nullptr;
        sim = nullptr;
        fixture.reset();
    }

    // A motion of more than three turns of the 16-bit counter is counted whole, by the
    // display and by the record; the simulated counter runs 25 times the pump's pace, so that
    // three turns take seconds, still far less than half a turn between two polls.
    void countPastTheCountersWraps() {
        start();
        sim::Faults fast;
        fast.counterScale = 25;
        sim->pump.setFaults(fast);
        QSignalSpy ended(runner, &ScriptRunner::runEnded);
        runner->run(script({"1   Fast_Drain   0,16   0   0"}));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 20000));
        QVERIFY2(sim->pump.state().counter > 3 * 65536,
                 qPrintable(QString::number(sim->pump.state().counter)));
        QVERIFY(waitUntil([&] { return session->idle(); }));
        const double counted = countedUl(sim->pump);
        QVERIFY2(std::abs(session->volume() - counted) <= 1,
                 qPrintable(QStringLiteral("%1 shown of %2").arg(session->volume()).arg(counted)));
        QVERIFY(!session->countUncertain());
        const QList<QStringList> rows = readCsv(station->record(0).path());
        QCOMPARE(rows.size(), 3);
        QVERIFY2(std::abs(rows[1][6].toDouble() - counted) <= 1,
                 qPrintable(rows[1][6] + " of " + QString::number(counted)));
    }

    // After Stop the counter is read once more: the volume holds the pump's count up to its
    // stop, not the last poll's.
    void stopReadsTheLastCount() {
        start();
        session->drain();
        QVERIFY(waitUntil([&] { return countedUl(sim->pump) > 4; }));
        sim->pump.clearFrames();
        session->stop();
        QVERIFY(waitUntil(
            [&] { return session->idle() && hexFrames(sim->pump.frames()).size() >= 3; }));
        QCOMPARE(hexFrames(sim->pump.frames()), stopFrames + QStringList{statusFrame});
        QCOMPARE(session->volume(), int(std::nearbyint(countedUl(sim->pump))));
        QVERIFY(!session->pollOn());
    }

    // The display zeroed during a Pause reads 0, and the resumed motion counts from there.
    void zeroingDuringAPause() {
        start();
        session->setPollInterval(200);
        session->drain();
        QVERIFY(waitUntil([&] { return session->volume() >= 3; }));
        session->setPause(true);
        QVERIFY(waitUntil([&] { return session->idle() && !sim->pump.state().moving; }));
        session->zeroVolume();
        QVERIFY(waitUntil([&] { return session->idle(); }));
        QCOMPARE(session->volume(), 0);
        QSignalSpy answered(session, &PumpSession::pollAnswered);
        QVERIFY(waitUntil([&] { return answered.count() >= 2; }));
        QCOMPARE(session->volume(), 0);
        session->setPause(false);
        QVERIFY(waitUntil([&] { return sim->pump.state().moving && countedUl(sim->pump) > 2; }));
        answered.clear();
        QVERIFY(waitUntil([&] { return answered.count() >= 2; }));
        session->stop();
        QVERIFY(waitUntil([&] { return session->idle() && !sim->pump.state().moving; }));
        QCOMPARE(session->volume(), int(std::nearbyint(countedUl(sim->pump))));
    }

    // The operator's Pause during a script holds the run: the pump stops, the step's time and
    // the time left stand still, nothing moves the pump; Resume sends what is left of the step
    // as its length, and the two parts of the step take the step's time. The record shows the
    // part before, the hold and the rest.
    void pauseHoldsARun() {
        start();
        session->drain(); // a motion by hand: the Pause is shown
        QVERIFY(waitUntil([&] { return session->idle() && session->pauseAvailable(); }));
        QSignalSpy ended(runner, &ScriptRunner::runEnded);
        runner->run(script({"1   Drain   0,04   100   0", "2   Stop   0,005   0   0"}));
        QVERIFY(waitUntil([&] { return runner->currentStep() == 1 && runner->stepTimerArmed(); }));
        QTest::qWait(600);
        session->setPause(true);
        QVERIFY(waitUntil([&] { return runner->held() && session->idle(); }));
        QVERIFY(!sim->pump.state().moving);
        const qint64 left = runner->timeLeftMs();
        const int progress = runner->stepProgress();
        QVERIFY2(left > 1000 && left <= 2100, qPrintable(QString::number(left)));
        sim->pump.clearFrames();
        QTest::qWait(int(left) + 300); // longer than the rest of the run
        QCOMPARE(runner->timeLeftMs(), left);
        QCOMPARE(runner->stepProgress(), progress);
        QCOMPARE(runner->currentStep(), 1);
        QVERIFY(motionFrames(sim->pump).isEmpty());
        QVERIFY(ended.isEmpty());

        session->setPause(false);
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 8000));
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::Time);
        const QStringList frames = motionFrames(sim->pump);
        QVERIFY2(frames.size() >= 3, qPrintable(frames.join(" | ")));
        const qint64 restMs = left - 300; // the Stop step's 300 ms came after
        // "75 12 00 01 LL HH": the drain's length, low byte first.
        const int length =
            frames[2].mid(15, 2).toInt(nullptr, 16) * 256 + frames[2].mid(12, 2).toInt(nullptr, 16);
        QVERIFY2(std::abs(length - restMs) <= 1,
                 qPrintable(QStringLiteral("%1 sent for %2 left").arg(frames[2]).arg(restMs)));
        QVERIFY(!session->pauseAvailable());

        const QList<QStringList> rows = readCsv(station->record(0).path());
        QCOMPARE(rows.size(), 6);
        QCOMPARE(rows[1][2] + "/" + rows[1][7], QStringLiteral("Drain/pause"));
        QCOMPARE(rows[2][2] + "/" + rows[2][7], QStringLiteral("Pause/resume"));
        QCOMPARE(rows[3][2] + "/" + rows[3][7], QStringLiteral("Drain/time"));
        QCOMPARE(rows[4][2] + "/" + rows[4][7], QStringLiteral("Stop/time"));
        for (int row = 1; row <= 3; ++row)
            QCOMPARE(rows[row][1], QStringLiteral("1"));
        QVERIFY(std::abs(rows[1][3].toDouble() + rows[3][3].toDouble() - 0.04) < 1e-9);
    }

    // Stop during a hold ends the run as at any other time; so does Stop script.
    void stopDuringAHold_data() {
        QTest::addColumn<bool>("stopScript");
        QTest::addColumn<RunEnd>("end");
        QTest::newRow("Stop") << false << RunEnd::Stop;
        QTest::newRow("Stop script") << true << RunEnd::StopScript;
    }
    void stopDuringAHold() {
        QFETCH(bool, stopScript);
        start();
        session->drain();
        QVERIFY(waitUntil([&] { return session->idle() && session->pauseAvailable(); }));
        QSignalSpy ended(runner, &ScriptRunner::runEnded);
        runner->run(script({"1   Drain   0,05   100   0", "2   Drain   0,05   200   0"}));
        QVERIFY(waitUntil([&] { return runner->currentStep() == 1 && runner->stepTimerArmed(); }));
        session->setPause(true);
        QVERIFY(waitUntil([&] { return runner->held() && session->idle(); }));
        if (stopScript)
            runner->stop();
        else
            session->stop();
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        QTEST(ended.first().at(0).value<RunEnd>(), "end");
        sim->pump.clearFrames();
        QTest::qWait(3300); // past both steps' time
        QVERIFY(motionFrames(sim->pump).isEmpty());
        QVERIFY(!session->paused());
        QVERIFY(!session->pauseAvailable());
        QVERIFY(session->mayRun(PumpSession::Operation::Drain));
    }

    // Set Port during a step moves the pump to the new port and ends the run there, whatever
    // the step: nothing of the script goes to the new port, and the record says why it ended.
    void leavingAPortEndsTheRun_data() {
        QTest::addColumn<QString>("step");
        QTest::newRow("a Pause step") << "Pause   0,05   0";
        QTest::newRow("a Stop step") << "Stop   0,05   0";
        QTest::newRow("a Drain step") << "Drain   0,05   100";
    }
    void leavingAPortEndsTheRun() {
        QFETCH(QString, step);
        start();
        SimPort* other = &fixture.addPort(6);
        QSignalSpy ended(runner, &ScriptRunner::runEnded);
        runner->run(script(
            {"1   " + step + "   0", "2   Pump   0,01   150   0", "3   Drain   0,01   100   0"}));
        QVERIFY(waitUntil([&] { return runner->currentStep() == 1 && runner->stepTimerArmed(); }));
        sim->pump.clearFrames();
        std::optional<QString> error;
        station->choosePort(0, 6, [&](const QString& text) { error = text; });
        QVERIFY(waitUntil([&] { return error.has_value() && session->idle(); }));
        QCOMPARE(*error, QString());
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::PortChanged);
        // The old port: the run ended with a stop before it was left.
        QCOMPARE(motionFrames(sim->pump), stopFrames);
        QTest::qWait(1200); // past the rest of the script
        // The new port: only the stop a port reached gets, and polls.
        QCOMPARE(motionFrames(other->pump), stopFrames);
        QCOMPARE(session->status(), QStringLiteral("Stop"));
        const QList<QStringList> rows = readCsv(station->record(0).path());
        QCOMPARE(rows.last()[2], QStringLiteral("end"));
        QCOMPARE(rows.last()[7], QStringLiteral("port changed"));
    }

    // A pump whose port went away while it drained may drain on: the status says its state is
    // not known until, its port reached again, it answers the stop that goes out first.
    void aPortReachedAgainGetsTheStopFirst() {
        start();
        session->drain();
        QVERIFY(waitUntil([&] { return session->idle() && sim->pump.state().moving; }));
        sim->pump.disconnectLine();
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        recorder.takeErrors();
        QCOMPARE(session->status(), QStringLiteral("Port lost: pump state not known"));
        QCOMPARE(session->motion(), PumpSession::Motion::Unknown);
        // The pump back on its port, still draining for all the program knows.
        sim = &fixture.replacePort(0);
        QStringList statuses;
        connect(session, &PumpSession::statusChanged, this,
                [&](const QString& text) { statuses.append(text); });
        std::optional<QString> error;
        station->choosePort(0, 3, [&](const QString& text) { error = text; });
        QVERIFY(waitUntil([&] { return error.has_value() && session->idle(); }));
        QCOMPARE(*error, QString());
        QCOMPARE(motionFrames(sim->pump), stopFrames);
        QCOMPARE(statuses, (QStringList{"Pump state not known: stopping", "Stop"}));
        QCOMPARE(session->motion(), PumpSession::Motion::Stop);
        QVERIFY(session->pollOn());
    }

    // The service's reopening of a port that came back stops its pump the same way.
    void aPortReopenedGetsTheStopFirst() {
        start();
        sim->pump.disconnectLine();
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        recorder.takeErrors();
        sim = &fixture.replacePort(0);
        QSignalSpy reopened(station, &PumpStation::portReopened);
        station->keepPortsOpen(50);
        QVERIFY(waitUntil([&] { return reopened.count() == 1; }));
        QCOMPARE(reopened.first().at(1).value<PumpStation::StartOutcome>(),
                 PumpStation::StartOutcome::Answered);
        QCOMPARE(motionFrames(sim->pump), stopFrames);
    }

    // A Stop that comes during the presence test drops it, and its own answer tells the start:
    // the pump's start is told once, whatever stopped it.
    void stopDuringThePresenceTest() {
        sim = &fixture.addPort(3);
        sim::Faults late;
        late.lateMs = 150;
        sim->pump.setFaults(late);
        fixture.build({"COM%20port=3", "type%20pump=4"});
        station = &fixture.station();
        QSignalSpy started(station, &PumpStation::started);
        station->start();
        QVERIFY(waitUntil([&] { return station->link(0).commandInFlight(); }));
        station->session(0).stop();
        QVERIFY(waitUntil([&] { return started.count() == 1 && station->session(0).idle(); }));
        QCOMPARE(started.first().at(1).value<PumpStation::StartOutcome>(),
                 PumpStation::StartOutcome::Answered);
        QTest::qWait(300);
        QCOMPARE(started.count(), 1);
        QVERIFY(station->session(0).pollOn());
    }

    // A pump that does not answer at start-up does not read "Ready".
    void silentPumpAtStartUp() {
        sim = &fixture.addPort(3);
        sim::Faults silent;
        silent.silent = true;
        sim->pump.setFaults(silent);
        fixture.build({"COM%20port=3", "type%20pump=4"});
        station = &fixture.station();
        QSignalSpy started(station, &PumpStation::started);
        station->start();
        QVERIFY(waitUntil([&] { return started.count() == 1; }));
        QCOMPARE(started.first().at(1).value<PumpStation::StartOutcome>(),
                 PumpStation::StartOutcome::NoAnswer);
        QCOMPARE(station->session(0).status(), QStringLiteral("Device not found"));
    }

    // A run gives the operator's speed back at its end: the steps' speeds are the script's.
    void aRunGivesTheSpeedBack() {
        start();
        session->setSpeed(300);
        QSignalSpy ended(runner, &ScriptRunner::runEnded);
        runner->run(script({"1   Drain   0,005   100   0"}));
        QVERIFY(waitUntil([&] { return runner->currentStep() == 1; }));
        QCOMPARE(session->speed(), 100);
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        QCOMPARE(session->speed(), 300);
    }

    // With a calibration that lowers the pump's top speed below 500 ul/min, a fast step runs
    // slower: the record gives the speed that ran and the volume that follows from it, and the
    // check names the step.
    void speedsThatACalibrationSlows() {
        start({"calibration0=0.9"});
        QSignalSpy ended(runner, &ScriptRunner::runEnded);
        const QStringList lines{"1   Fast_Drain   0,005   0   0", "2   Drain   0,005   100   0"};
        runner->run(script(lines));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        const QList<QStringList> rows = readCsv(station->record(0).path());
        QCOMPARE(rows[1].mid(2, 4), (QStringList{"Fast_Drain", "0.005", "450", "2.3"}));
        // 100 ul/min true is 111 ul/min sent: 99.9 runs.
        QCOMPARE(rows[2].mid(2, 4), (QStringList{"Drain", "0.005", "99.9", "0.5"}));
        // Each row gives the factor it was counted with.
        QCOMPARE(rows[1][8], QStringLiteral("0.9"));
        QCOMPARE(rows[2][8], QStringLiteral("0.9"));
        const ScriptCheck check = checkScriptLines(lines, session->pumpType());
        QVERIFY(check.runs());
        QCOMPARE(check.problems.size(), 1);
        QCOMPARE(check.problems.first().line, 1);
        QVERIFY(check.problems.first().slowed);
        QCOMPARE(check.problems.first().reason,
                 QStringLiteral("Fast_Drain runs at 450 ul/min, not 500: the pump's calibration "
                                "slows it"));
    }

private:
    // One pump of type 4 on COM3, as start-up leaves it when the pump answered.
    void start(const QStringList& settings = {}) {
        QVERIFY(fixture.start(settings));
        station = &fixture.station();
        session = &fixture.session();
        runner = &fixture.runner();
        sim = &fixture.port();
    }

    QString script(const QStringList& lines) { return fixture.script(lines); }

    StationFixture fixture;
    DialogRecorder& recorder = fixture.recorder;
    SimPort* sim = nullptr;
    PumpStation* station = nullptr;
    PumpSession* session = nullptr;
    ScriptRunner* runner = nullptr;
};

DOSIX_CORE_TEST_MAIN(SequencesTest)
#include "tst_sequences.moc"
