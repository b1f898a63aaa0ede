// The pump session and the script runner on the core alone, without any widget module, against
// the simulated pump: what reaches the pump and in which order, step timing, halts, and the
// port going away.
#include "app/Settings.h"
#include "device/PumpCommands.h"
#include "model/Errors.h"
#include "pump/PumpStation.h"
#include "scripts/ScriptFormat.h"
#include "support/SessionAccess.h"
#include "support/StationFixture.h"

#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};
const QString endText = QStringLiteral("End of Script. Choose action");
const QString lostText = QStringLiteral("Serial port COM3 lost: the device was disconnected");

} // namespace

class SessionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::German)); }

    void init() {
        clearConfig();
        cueMs = 50;
        statuses.clear();
        cues.clear();
    }

    void cleanup() {
        session = nullptr;
        runner = nullptr;
        fixture.reset();
    }

    // The link tells what happens on the wire: each frame sent, each answer taken or missed,
    // the port lost; its state follows them.
    void linkTellsWhatHappensOnTheWire() {
        start();
        PumpLink& link = PumpSessionTestAccess::link(*session);
        QSignalSpy sent(&link, &PumpLink::frameSent);
        QSignalSpy taken(&link, &PumpLink::answerTaken);
        QSignalSpy missing(&link, &PumpLink::answerMissing);
        QSignalSpy lost(&link, &PumpLink::portLost);
        const auto codes = [](const QSignalSpy& spy) {
            QList<int> result;
            for (const QList<QVariant>& call : spy)
                result.append(call.at(0).value<uint8_t>());
            return result;
        };
        QVERIFY(stop());
        QStringList frames;
        for (const QList<QVariant>& call : sent)
            frames.append(hex(call.at(0).toByteArray()));
        QCOMPARE(frames, stopFrames);
        QCOMPARE(codes(taken), (QList<int>{21, 25}));
        QCOMPARE(link.state(), PumpLink::State::Answering);

        sim::Faults muted;
        muted.silentCodes = {25};
        fixture.pump().setFaults(muted);
        QVERIFY(!stop());
        QCOMPARE(codes(taken), (QList<int>{21, 25, 21}));
        QCOMPARE(codes(missing), QList<int>{25});
        QCOMPARE(link.state(), PumpLink::State::Silent);
        QCOMPARE(link.stateText(), QStringLiteral("COM3: no answer to the last command"));

        fixture.pump().disconnectLine();
        QVERIFY(waitUntil([&] { return lost.count() == 1; }));
        QCOMPARE(lost.first().at(0).toString(), lostText);
        QCOMPARE(recorder.takeErrors(), QStringList{lostText});
        QCOMPARE(link.state(), PumpLink::State::Lost);
        QCOMPARE(sent.count(), 4);
    }

    // A whole run: the frames, the status texts, the cues, the end of the run.
    void runsAScript() {
        start();
        QSignalSpy ended(runner, &ScriptRunner::runEnded);
        QSignalSpy steps(runner, &ScriptRunner::stepEnded);
        runner->run(fixture.script({"1   Pump   0,005   50   0", "2   Pause   0,005   0   0",
                                    "3   Stop   0,005   0   0"}));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        QCOMPARE(frames(), (QStringList{"75 18 00 64 00", "75 19 00 00", "75 12 00 00 2C 01"} +
                            stopFrames + stopFrames + stopFrames));
        QCOMPARE(statuses, (QStringList{"Script - Pump  - 0,005 min", "Script - Pause  - 0,005 min",
                                        "Script - Stop  - 0,005 min", endText}));
        QVERIFY2(QRegularExpression("^a+i$").match(cues).hasMatch(), qPrintable(cues));
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::Time);
        QCOMPARE(steps.count(), 3);
        for (const QList<QVariant>& step : steps)
            QCOMPARE(step.at(0).value<StepReport>().end, RunEnd::Time);
        QCOMPARE(runner->state(), ScriptRunner::State::Idle);
        QVERIFY(runner->runEnabled());
        QVERIFY(!runner->stopScriptEnabled());
        QVERIFY(!fixture.pump().state().moving);
    }

    // Short steps while the status polls wait for a late or missing answer: every step lasts
    // its time on the wire, from its first frame to the next step's.
    void stepsKeepTheirTimeWhilePollsWait_data() {
        QTest::addColumn<bool>("missing");
        QTest::newRow("status answer missing") << true;
        QTest::newRow("every answer late") << false;
    }

    void stepsKeepTheirTimeWhilePollsWait() {
        QFETCH(bool, missing);
        start();
        sim::Faults faults;
        if (missing)
            faults.silentCodes = {23};
        else
            faults.lateMs = 150;
        fixture.pump().setFaults(faults);
        session->setPollInterval(50); // a poll waits nearly all the time
        session->switchPollOn();
        const QList<int> stepMs{60, 600, 60, 600, 60, 600};
        QSignalSpy ended(runner, &ScriptRunner::runEnded);
        runner->run(fixture.script({"1   Pump   0,001   50   0", "2   Drain   0,01   50   0",
                                    "3   Pump   0,001   50   0", "4   Drain   0,01   50   0",
                                    "5   Pump   0,001   50   0", "6   Drain   0,01   50   0"}));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 30000));
        PumpSessionTestAccess::pollTimer(*session).stop();

        // A step begins with its speed; the run ends with the stop after the last step.
        const QStringList wire = hexFrames(fixture.pump().frames());
        const QList<qint64> times = fixture.pump().frameTimes();
        QList<qint64> starts;
        for (int i = 0; i < wire.size(); ++i)
            if (wire[i].startsWith(QLatin1String("75 18")))
                starts.append(times[i]);
        starts.append(times[wire.lastIndexOf(QStringLiteral("75 15"))]);
        QCOMPARE(starts.size(), stepMs.size() + 1);
        // Past its time a step waits for its own three commands and a poll at most (about
        // 0.8 s with every answer late); the rest is room for a loaded machine.
        for (int i = 0; i < stepMs.size(); ++i)
            QVERIFY2(starts[i + 1] - starts[i] >= stepMs[i] &&
                         starts[i + 1] - starts[i] <= stepMs[i] + 2000,
                     qPrintable(QStringLiteral("step %1 lasted %2 ms of %3")
                                    .arg(i + 1)
                                    .arg(starts[i + 1] - starts[i])
                                    .arg(stepMs[i])));
    }

    // The operator's Stop, clicked while a poll waits and a step's tick waits behind it, goes
    // out right after the poll and ends the run: the step behind it never comes.
    void operatorStopComesBeforeAQueuedStep() {
        start();
        runner->run(fixture.script({"1   Pump   0,001   50   0", "2   Drain   0,01   50   0"}));
        QVERIFY(waitUntil([&] { return runner->currentStep() == 1 && runner->stepTimerArmed(); }));
        // The poll gets no answer: only its time-out ends its wait.
        sim::Faults faults;
        faults.silentCodes = {protocol::CodeStatus};
        fixture.pump().setFaults(faults);
        fixture.pump().clearFrames();
        // The click's timer starts after the step's timer and before the poll goes out: due
        // between the step's tick and the poll's time-out, it fires between them however late
        // the loop runs, as timers fire in the order they are due.
        bool tickQueued = false;
        bool pollWaiting = false;
        QTimer click;
        click.setSingleShot(true);
        click.setTimerType(Qt::PreciseTimer);
        connect(&click, &QTimer::timeout, session, [&] {
            tickQueued = !runner->stepTimerArmed();
            pollWaiting = session->commandInFlight();
            session->stop();
        });
        click.start(100);
        session->pollTick(); // the poll; the step's tick comes during its wait
        QVERIFY(session->commandInFlight());
        QVERIFY(runner->stepTimerArmed());
        QVERIFY(waitUntil([&] { return frames(true).size() >= 3 && session->idle(); }));
        QVERIFY(tickQueued);
        QVERIFY(pollWaiting);
        QVERIFY(!runner->running());
        // Nothing more for the rest of the script's time (0.6 s of the Drain step).
        QTest::qWait(700);
        // The stop, then the counter read once more once the pump stands.
        QCOMPARE(frames(true), (QStringList{"75 17"} + stopFrames + QStringList{"75 17"}));
        QCOMPARE(statuses.last(), QStringLiteral("Stop"));
    }

    // A run longer than an hour tells its time left in hours, minutes and seconds.
    void progressTextInHours() {
        start();
        runner->run(fixture.script(
            {"1   Pause   0,01   0   0", "2   Pause   120   0   0", "3   Drain   1,5   100   0"}));
        QVERIFY(waitUntil([&] { return runner->currentStep() == 1 && runner->stepTimerArmed(); }));
        // 0.6 s + 2 h + 90 s, rounded up to the second; 2:01:30 once 0.6 s have gone.
        static const QRegularExpression expected(QStringLiteral("^Step 1 of 3 · 2:01:3[01] left$"));
        QVERIFY2(expected.match(runner->progressText()).hasMatch(),
                 qPrintable(runner->progressText()));
        QVERIFY(waitUntil([&] { return runner->currentStep() == 2; }));
        static const QRegularExpression second(QStringLiteral("^Step 2 of 3 · 2:01:[23]\\d left$"));
        QVERIFY2(second.match(runner->progressText()).hasMatch(),
                 qPrintable(runner->progressText()));
        runner->stop();
        QVERIFY(waitUntil([&] { return session->idle(); }));
    }

    // A time below zero halts the run like a bad time, naming the line, and sends nothing.
    void negativeTimeHalts() {
        start();
        QSignalSpy ended(runner, &ScriptRunner::runEnded);
        runner->run(fixture.script({"1   Pump   0,005   50   0", "2   Drain   -0,05   100   0",
                                    "3   Stop   0,005   0   0"}));
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        QCOMPARE(recorder.takeErrors(),
                 QStringList{"Script error in line # 2.\rThe time -0,05 min is below zero."});
        QTest::qWait(100);
        QCOMPARE(frames(), (QStringList{"75 18 00 64 00", "75 19 00 00", "75 12 00 00 2C 01"}));
        QCOMPARE(runner->state(), ScriptRunner::State::Halted);
        QCOMPARE(statuses.last(), QStringLiteral("Script - Drain  - -0,05 min"));
        QVERIFY(!runner->stepTimerArmed());
        QVERIFY(!runner->runEnabled());
        QVERIFY(runner->stopScriptEnabled());
        QCOMPARE(ended.count(), 1);
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::Error);

        runner->stop();
        QVERIFY(waitUntil([&] { return frames().size() == 5; }));
        QCOMPARE(frames().mid(3), stopFrames);
        QCOMPARE(ended.count(), 1);
    }

    // The start-up tick comes while the presence test waits for the pump's answer: the wait
    // goes on to the answer.
    void startTickDoesNotEndAWait() {
        fixture.addPort(3);
        // The answer's first byte comes at once, the rest only when the tick has come.
        sim::Faults faults;
        faults.holdChunks = true;
        fixture.pump().setFaults(faults);
        fixture.pump().scriptNextAnswer({QByteArray::fromHex("00"), QByteArray::fromHex("3315")});
        fixture.build({"COM%20port=3", "type%20pump=4"});
        session = &fixture.station().session(0);
        QSignalSpy started(&fixture.station(), &PumpStation::started);
        bool waitingAtTheTick = false;
        bool released = false;
        connect(&PumpSessionTestAccess::startUpTimer(*session), &QTimer::timeout, this, [&] {
            waitingAtTheTick = session->commandInFlight();
            released = fixture.pump().release();
        });
        fixture.station().start();
        QVERIFY(session->commandInFlight());
        QVERIFY(fixture.pump().waitForFrames(1, 5000)); // the rest of the answer is held
        // The tick is brought forward from its second, so that it surely comes in the wait and
        // leaves the answer nearly all of the stop command's time.
        QVERIFY(PumpSessionTestAccess::startUpTimer(*session).isActive());
        PumpSessionTestAccess::startUpTimer(*session).start(0);
        QVERIFY(waitUntil([&] { return started.count() == 1; }, 5000));
        QVERIFY(waitingAtTheTick);
        QVERIFY(released);
        QCOMPARE(started.first().at(1).value<PumpStation::StartOutcome>(),
                 PumpStation::StartOutcome::Answered);
        QVERIFY(!PumpSessionTestAccess::startUpTimer(*session).isActive());
        QCOMPARE(session->pollInterval(), 1000);
    }

    // The far end goes away during a script's Drain step: one box, the run halted, nothing
    // more when the step's time is up.
    void portLostDuringADrainStep() {
        start();
        QSignalSpy ended(runner, &ScriptRunner::runEnded);
        runner->run(fixture.script({"1   Drain   0,01   50   0", "2   Stop   0,005   0   0"}));
        QVERIFY(waitUntil([&] { return runner->currentStep() == 1 && runner->stepTimerArmed(); }));
        fixture.pump().disconnectLine();
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        QCOMPARE(recorder.takeErrors(), QStringList{lostText});
        QCOMPARE(runner->state(), ScriptRunner::State::Halted);
        QVERIFY(!runner->stepTimerArmed());
        QCOMPARE(ended.count(), 1);
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::PortLost);
        QCOMPARE(PumpSessionTestAccess::link(*session).state(), PumpLink::State::Lost);
        // The run is over, and Run free as at the end; what the pump does now is not known:
        // nothing could stop it.
        QCOMPARE(statuses.last(), QStringLiteral("Port lost: pump state not known"));
        QCOMPARE(session->motion(), PumpSession::Motion::Unknown);
        QVERIFY(runner->runEnabled());
        QVERIFY(!runner->stopScriptEnabled());
        QTest::qWait(900); // past the step's 600 ms
        QVERIFY(recorder.errors.isEmpty());
        QVERIFY(recorder.messages.isEmpty());
    }

    // The port goes away while a poll waits and the step's tick waits behind it: the halted run
    // is over, and the tick starts no step (which would fail again on the closed port).
    void noStepAfterAPortLossHalt() {
        start();
        QSignalSpy ended(runner, &ScriptRunner::runEnded);
        runner->run(fixture.script({"1   Drain   0,001   50   0", "2   Drain   0,01   50   0"}));
        QVERIFY(waitUntil([&] { return runner->currentStep() == 1 && runner->stepTimerArmed(); }));
        // The poll gets no answer: only its time-out or the loss ends its wait.
        sim::Faults faults;
        faults.silentCodes = {protocol::CodeStatus};
        fixture.pump().setFaults(faults);
        // The line goes just after the step's tick: its timer starts after the step's timer
        // with a longer time, so it fires after the tick however late the loop runs, and
        // leaves the loss most of the poll's wait to be noticed in.
        bool tickQueued = false;
        QTimer unplug;
        unplug.setSingleShot(true);
        unplug.setTimerType(Qt::PreciseTimer);
        connect(&unplug, &QTimer::timeout, this, [&] {
            tickQueued = !runner->stepTimerArmed() && session->commandInFlight();
            fixture.pump().disconnectLine();
        });
        unplug.start(70);
        session->pollTick(); // the step's 60 ms end in its wait
        QVERIFY(session->commandInFlight());
        QVERIFY(runner->stepTimerArmed());
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        QVERIFY(tickQueued);
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::PortLost);
        QVERIFY(waitUntil([&] { return session->idle(); }));
        QTest::qWait(300);
        QCOMPARE(recorder.takeErrors(), QStringList{lostText});
        QCOMPARE(runner->state(), ScriptRunner::State::Halted);
        QCOMPARE(runner->currentStep(), 0);
    }

    // A frame the line does not take raises the port's error instead of a quiet time-out, and
    // does not go out later after other frames.
    void failedWriteRaisesThePortsError() {
        start();
        sim::Faults held;
        held.holdLine = true;
        fixture.pump().setFaults(held);
        QString error;
        QVERIFY(runJob(PumpSessionTestAccess::link(*session), [&](LinkJob& job) {
            job.onError([&](const QString& message) { error = message; });
            sendStop(job, 0);
        }));
        QCOMPARE(error, QStringLiteral("WriteFile function failed (Error: %1)").arg(ETIMEDOUT));
        fixture.pump().setFaults(sim::Faults());
        QTest::qWait(100);
        QCOMPARE(frames(), QStringList());
        QVERIFY(session->portOpen());
        QVERIFY(stop());
        QCOMPARE(frames(), stopFrames);
    }

    // The pump's rules as one table: what each operation meets in each state, from the
    // operator and from the network. One letter an operation, in the order FastPump, Pump,
    // Drain, FastDrain, Stop, Pause, Resume, Zero, Speed, Run, StopScript: "-" it may run,
    // "P" no port, "B" busy, "U" paused, "I" interlocked, "E" ending, "N" nothing to do.
    void refusalTable_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("operator");
        QTest::addColumn<QString>("remote");
        QTest::newRow("ready") << "ready"
                               << "-----NN---N"
                               << "-----NN---N";
        QTest::newRow("waiting for the first Fast pump") << "interlocked"
                                                         << "-IIIINN---N"
                                                         << "-III-NN---N";
        QTest::newRow("paused") << "paused"
                                << "UUUU-N----N"
                                << "UUUU-N----N";
        QTest::newRow("a script runs") << "script"
                                       << "-----NN----"
                                       << "BBBB-NN--B-";
        QTest::newRow("no port") << "no port"
                                 << "-----NN---N"
                                 << "PPPP-PPP-PN";
        QTest::newRow("ending") << "ending"
                                << "EEEE-EEEEEE"
                                << "EEEE-EEEEEE";
    }
    void refusalTable() {
        QFETCH(QString, state);
        if (state == QLatin1String("no port")) {
            fixture.build({"type%20pump=4"});
            session = &fixture.station().session(0);
        } else if (state == QLatin1String("interlocked")) {
            fixture.addPort(3);
            fixture.build({"COM%20port=3", "type%20pump=5"});
            session = &fixture.station().session(0);
            QSignalSpy started(&fixture.station(), &PumpStation::started);
            fixture.station().start();
            QVERIFY(waitUntil([&] { return started.count() == 1 && session->idle(); }));
        } else {
            start();
        }
        if (state == QLatin1String("paused")) {
            session->drain();
            QVERIFY(waitUntil([&] { return session->idle() && session->pauseAvailable(); }));
            session->setPause(true);
            QVERIFY(waitUntil([&] { return session->idle() && session->paused(); }));
        } else if (state == QLatin1String("script")) {
            runner->run(fixture.script({"1   Pause   1   0   0"}));
            QVERIFY(waitUntil([&] { return session->scriptRunning(); }));
        } else if (state == QLatin1String("ending")) {
            session->beginShutDown();
        }
        using Op = PumpSession::Operation;
        using Kind = Refusal::Kind;
        const QList<Op> operations{Op::FastPump, Op::Pump,  Op::Drain,     Op::FastDrain,
                                   Op::Stop,     Op::Pause, Op::Resume,    Op::Zero,
                                   Op::Speed,    Op::Run,   Op::StopScript};
        const auto letters = [&](PumpSession::Source source) {
            QString row;
            for (const Op operation : operations) {
                const Refusal why = session->refusal(operation, source);
                static const QHash<Kind, QChar> letter{
                    {Kind::None, '-'},          {Kind::NoPort, 'P'},         {Kind::Busy, 'B'},
                    {Kind::Paused, 'U'},        {Kind::Interlocked, 'I'},    {Kind::Ending, 'E'},
                    {Kind::NotApplicable, 'N'}, {Kind::SpeedOutOfRange, 'S'}};
                row += letter.value(why.kind, '?');
                // Every refusal says why, in words.
                if (why.refuses() && why.text.isEmpty())
                    row += '!';
            }
            return row;
        };
        QTEST(letters(PumpSession::Source::Operator), "operator");
        QTEST(letters(PumpSession::Source::Remote), "remote");
        if (state == QLatin1String("script")) {
            runner->stop();
            QVERIFY(waitUntil([&] { return !runner->running() && session->idle(); }));
        }
    }

    // The speed a program may give: a whole number within the pump's range, as true ul/min.
    void speedRefusals_data() {
        QTest::addColumn<double>("speed");
        QTest::addColumn<bool>("refused");
        QTest::newRow("lowest") << 1.0 << false;
        QTest::newRow("highest") << 500.0 << false;
        QTest::newRow("past the top") << 501.0 << true;
        QTest::newRow("zero") << 0.0 << true;
        QTest::newRow("a fraction") << 100.5 << true;
        QTest::newRow("negative") << -5.0 << true;
    }
    void speedRefusals() {
        QFETCH(double, speed);
        QFETCH(bool, refused);
        fixture.build({"type%20pump=4"});
        const Refusal why = fixture.station().session(0).speedRefusal(speed);
        QCOMPARE(why.refuses(), refused);
        QCOMPARE(why.kind, refused ? Refusal::Kind::SpeedOutOfRange : Refusal::Kind::None);
        if (refused)
            QCOMPARE(why.text,
                     QStringLiteral("the speed must be a whole number of ul/min from 1 to 500"));
    }

private:
    // A session and a runner against a simulated pump of type 4 on COM3, as start-up leaves
    // them when the pump answered.
    void start() {
        if (!fixture.start())
            return;
        session = &fixture.session();
        runner = &fixture.runner();
        runner->setCueRepeatMs(cueMs);
        connect(session, &PumpSession::statusChanged, this,
                [this](const QString& text) { statuses.append(text); });
        connect(runner, &ScriptRunner::cue, this, [this](char letter) { cues += letter; });
    }

    // A stop as the presence test sends it: true when both frames were answered.
    bool stop() {
        std::optional<bool> result;
        if (!runJob(PumpSessionTestAccess::link(*session), [&](LinkJob& job) {
                sendStop(job, 0);
                job.then([&] { result = job.answered(); });
            }))
            return false;
        return result.value_or(false);
    }

    // The frames the pump got, without the status polls unless asked for.
    QStringList frames(bool withPolls = false) {
        QStringList result = hexFrames(fixture.pump().frames());
        if (!withPolls)
            result.removeAll(QStringLiteral("75 17"));
        return result;
    }

    StationFixture fixture;
    DialogRecorder& recorder = fixture.recorder;
    PumpSession* session = nullptr;
    ScriptRunner* runner = nullptr;
    int cueMs = 50;
    QStringList statuses;
    QString cues;
};

DOSIX_CORE_TEST_MAIN(SessionTest)
#include "tst_session.moc"
