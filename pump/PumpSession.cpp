/*
 * Turns what views and scripts ask of one pump into jobs on its port's link, and the pump's
 * answers into the state that views read. A manual operation queues a job; the job updates the
 * bookkeeping and sends commands, and a continuation added with then() reads the outcome and
 * settles status, motion and pause. Each commanded motion takes a number from motionCommanded, so
 * a late answer to an older motion cannot overwrite what a newer one shows. The volume is not sent
 * by the pump: polls work it out from the motion's counter and the base taken when the motion
 * started. The saved mode, speed and count let Resume and zeroing send the motion again.
 */
#include "pump/PumpSession.h"

#include <cmath>

namespace {

// To the nearest integer, exact halves to the even one.
int32_t roundHalfEven(double value) {
    // nearbyint follows the current rounding mode, which by default sends halves to the even
    // neighbour: 2.5 gives 2 and 3.5 gives 4.
    return int32_t(std::nearbyint(value));
}

const QString statusDrain = QStringLiteral("Drain");
const QString statusStop = QStringLiteral("Stop");
const QString statusShort = QStringLiteral("10 ul only");

// Callers may leave done out, and calling an empty std::function throws, so outcomes go through
// here.
void tell(const Done& done, const Outcome& outcome) {
    if (done)
        done(outcome);
}

} // namespace

// Only the start-up timer runs from here on. The poll timer is set up but stays off until a
// presence test is answered or an operation switches it on.
PumpSession::PumpSession(PumpLink& link_, int number, uint8_t address, QObject* parent)
    : QObject(parent), link(link_), pumpNumber(number), pumpAddress(address),
      statusText(QStringLiteral("Press the \"Reset\" !!!")) {
    startUpTimer.setInterval(1000);
    startUpTimer.setSingleShot(true);
    pollTimer.setInterval(5000);
    pollTimer.setTimerType(Qt::PreciseTimer);
    connect(&startUpTimer, &QTimer::timeout, this, &PumpSession::startUpTick);
    connect(&pollTimer, &QTimer::timeout, this, &PumpSession::pollTick);
    connect(&link, &PumpLink::errorOccurred, this, &PumpSession::errorOccurred);
    startUpTimer.start();
}

PumpSession::~PumpSession() = default;

// The first rule that applies gives the reason, so the order decides what the user reads: a remote
// Drain during a script on an interlocked pump hears "busy: a script runs", not the interlock. It
// changes nothing, and a motion's job checks the pause again when it runs.
QString PumpSession::refusal(Operation operation, Source source) const {
    using Op = Operation;
    // Ahead of the ending check, so that a stop is still allowed during shutdown.
    if (operation == Op::Stop)
        return {};
    if (ending)
        return QStringLiteral("the station is ending");
    if (operation == Op::StopScript)
        return runningScript ? QString() : QStringLiteral("no script runs");
    const bool remote = source == Source::Remote;
    const PumpLink::State port = link.state();
    // Speed is exempt because setSpeed() only stores a number and needs no port.
    if (remote && operation != Op::Speed &&
        (port == PumpLink::State::NoPort || port == PumpLink::State::Lost))
        return link.stateText();
    const bool moves = operation == Op::FastPump || operation == Op::Pump ||
                       operation == Op::Drain || operation == Op::FastDrain;
    // The operator may move the pump during a script (the next step sends its own motion);
    // a program over the network may not.
    if (remote && (moves || operation == Op::Run) && runningScript)
        return QStringLiteral("busy: a script runs");
    if (moves && pausing)
        return QStringLiteral("paused: resume first");
    // Fast pump is let through because its own job lifts the interlock; refusing it too would
    // leave the operator no move to begin with.
    if (moves && operation != Op::FastPump && interlock)
        return QStringLiteral("interlocked: the first move must be a fast pump");
    if (operation == Op::Pause && !pauseVisible)
        return QStringLiteral("nothing to pause");
    if (operation == Op::Pause && pausing)
        return QStringLiteral("already paused");
    if (operation == Op::Resume && !pausing)
        return QStringLiteral("not paused");
    return {};
}

// Wraps a job so that done hears of the two ends the work itself cannot report: a port error and
// being dropped from the queue. The error handler is set before work runs, so it covers the first
// command too. Work reports the normal end itself.
void PumpSession::submit(std::function<void(LinkJob&)> work, Priority priority, Done done) {
    link.submit(
        [this, work = std::move(work), done](LinkJob& job) {
            job.onError([this, done](const QString& message) {
                emit errorOccurred(message);
                tell(done, Outcome::portError(message));
            });
            work(job);
        },
        priority, [done] { tell(done, Outcome::dropped()); });
}

// Goes to the link directly instead of through submit(), so a port error in this job counts as "no
// pump" and the job's handler reports no error. done is called without a check and must not be
// empty.
void PumpSession::testPresence(std::function<void(bool answered)> done) {
    link.submit([this, done](LinkJob& job) {
        // A port that goes away during the test has no pump on it.
        job.onError([done](const QString&) { done(false); });
        sendStop(job, pumpAddress);
        job.then([this, &job, done] {
            const bool answered = job.outcome().answered();
            if (answered)
                switchPollOn();
            done(answered);
        });
    });
}

// Reads the status for its side effect; done runs whether or not the pump answered, and gets no
// result.
void PumpSession::readCoefficient(std::function<void()> done) {
    submit(
        [done = std::move(done)](LinkJob& job) {
            readStatus(job, [done](bool, std::optional<StatusWords>) {
                if (done)
                    done();
            });
        },
        Priority::Operator, {});
}

void PumpSession::writeCoefficient(float k) {
    submit([this, k](LinkJob& job) { sendCoefficient(job, pumpAddress, k); }, Priority::Operator,
           {});
}

void PumpSession::startUpTick() {
    // Only the poll's interval: a command still waiting keeps its own time-out.
    startUpTimer.stop();
    setPollInterval(1000);
}

// The pump counts each move from 0, so the volume reached so far becomes the base: with 100 ul
// shown, a move that has pumped 30 ul reads 100 - 30 = 70. savedSpeed keeps the speed as given,
// before speedOnWire(), because a resume comes through here again and would otherwise convert it
// twice.
void PumpSession::startPump(LinkJob& job, int32_t count, int32_t speed) {
    moveSent();
    modePump = ModePump;
    volBase = currentVol;
    savedMode = modePump;
    savedSpeed = speed;
    savedVolume = count;
    sendSpeed(job, pumpAddress, pumpTypeRules.speedOnWire(speed));
    sendMove(job, pumpAddress, count);
}

// Mirrors startPump() with the other sign: from a base of 100 ul, 30 ul drained reads 130.
void PumpSession::startDrain(LinkJob& job, int32_t count, int32_t speed) {
    moveSent();
    modePump = ModeDrain;
    volBase = currentVol;
    savedMode = modePump;
    savedSpeed = speed;
    savedVolume = count;
    sendSpeed(job, pumpAddress, pumpTypeRules.speedOnWire(speed));
    sendMove(job, pumpAddress, count);
}

// ModeStopped freezes the volume, since poll() recomputes it just for pumping and draining. The
// saved motion becomes a stop as well, so a later resend cannot restart an earlier move.
void PumpSession::stopPump(LinkJob& job) {
    volBase = currentVol;
    modePump = ModeStopped;
    savedMode = modePump;
    savedSpeed = 0;
    savedVolume = 0;
    sendStop(job, pumpAddress);
}

void PumpSession::setSpeed(int speed) {
    if (speed == pumpSpeed)
        return;
    pumpSpeed = speed;
    emit speedChanged(speed);
}

void PumpSession::setCalibration(double factor, const QDate& date) {
    // Set before the early return, so that a new measurement with the same factor still updates
    // its date. A factor of 1 means no calibration and has no date.
    calibratedOn = factor == 1 ? QDate() : date;
    if (factor == pumpTypeRules.calibration())
        return;
    pumpTypeRules = pumpTypeRules.withCalibration(factor);
    emit calibrationChanged(factor);
}

void PumpSession::setStatus(const QString& text) {
    if (text == statusText)
        return;
    statusText = text;
    emit statusChanged(text);
}

void PumpSession::setMotion(Motion motion) {
    if (motion == shownMotion)
        return;
    shownMotion = motion;
    emit motionChanged(motion);
}

// Ties the move going out to the newest commanded motion, which lets poll() judge whether the
// counter stands still. With polls reading 40, 80 and 80 after a move, counterStands becomes true
// at the third.
void PumpSession::moveSent() {
    // A move starts the pump's counter from 0.
    moveSentFor = motionCommanded;
    counterBefore = 0;
    counterStands = false;
}

// Called when the motion is asked for, not when its job runs, so views show it at once. The number
// returned is a ticket: if Drain gets 5 and Stop then gets 6, Drain's answer finds 5 is no longer
// the latest and leaves Stop shown.
quint64 PumpSession::commandMotion(Motion motion) {
    ++motionCommanded;
    counterStands = false;
    setMotion(motion);
    return motionCommanded;
}

// An unanswered command changes the status text even when a newer motion was commanded since; the
// shown motion changes just for the latest.
void PumpSession::settleMotion(quint64 motion, Motion afterwards, const Outcome& outcome,
                               const QString& name) {
    const bool latest = motion == motionCommanded;
    if (outcome.answered()) {
        if (latest)
            setMotion(afterwards);
        return;
    }
    setStatus(name + QStringLiteral(": no answer from the pump"));
    if (latest)
        setMotion(Motion::Unknown);
}

void PumpSession::showUnanswered(const QString& name) {
    setStatus(name + QStringLiteral(": no answer from the pump"));
    setMotion(Motion::Unknown);
}

// A script's Pause step takes over from the operator's Pause, so pausing and holding are not both
// set. A step that does not hold leaves pausing as it was.
quint64 PumpSession::beginStep(Motion motion, bool hold) {
    holding = hold;
    if (hold)
        pausing = false;
    emit pauseChanged(pauseVisible, pauseDown());
    return commandMotion(motion);
}

// Reacts to a missing answer alone: a dropped or refused step leaves the shown motion as it is.
void PumpSession::settleStep(quint64 step, const Outcome& outcome) {
    if (step != motionCommanded || outcome.kind != Outcome::Kind::NoAnswer)
        return;
    // The step's status stays; only the motion is not taken as made.
    setMotion(Motion::Unknown);
}

// Sends nothing; the caller sends the stop and passes the returned number to settleStep().
quint64 PumpSession::showStopped() {
    holding = false;
    emit pauseChanged(pauseVisible, pauseDown());
    return commandMotion(Motion::Stop);
}

void PumpSession::setPauseShown(bool shown, bool down) {
    pauseVisible = shown;
    pausing = down;
    if (down)
        holding = false;
    emit pauseChanged(shown, pauseDown());
}

void PumpSession::setInterlocked(bool on) {
    if (on == interlock)
        return;
    interlock = on;
    emit interlockedChanged(on);
}

void PumpSession::setScriptRunning(bool running) {
    if (running == runningScript)
        return;
    runningScript = running;
    if (!running)
        holding = false;
    emit scriptRunningChanged(running);
}

// Shared path of the four manual motions. The shown motion changes right away, while the status,
// interlock and poll pace change when the job's turn comes.
void PumpSession::move(Motion motion, int32_t count, int32_t speed, int pollMs, Done done,
                       Priority priority) {
    const Motion before = shownMotion;
    const quint64 commanded = commandMotion(motion);
    const bool fastPump = motion == Motion::FastPump;
    const bool pumps = fastPump || motion == Motion::Pump;
    submit(
        [=](LinkJob& job) {
            switchPollOn();
            // Paused since the click: the motion waits for the resume, as the buttons do.
            if (pausing) {
                // Puts back the motion shown before the click, unless a newer command has replaced
                // it in the meantime.
                if (commanded == motionCommanded)
                    setMotion(before);
                return tell(done, {Outcome::Kind::Refused, QStringLiteral("paused: resume first")});
            }
            if (pumps)
                setStatus(statusShort);
            // Lifted as the move goes out, without waiting for an answer.
            if (fastPump)
                setInterlocked(false);
            setPollInterval(pollMs);
            if (pumps)
                startPump(job, count, speed);
            else
                startDrain(job, count, speed);
            job.then([=, &job] {
                const Outcome outcome = job.outcome();
                QString name = motion == Motion::FastPump ? QStringLiteral("Fast pump")
                               : motion == Motion::Pump   ? QStringLiteral("Pump")
                               : motion == Motion::Drain  ? statusDrain
                                                          : QStringLiteral("Fast Drain");
                if (outcome.answered() && !pumps)
                    setStatus(name);
                // The short fast move ends by itself: no button stays down for it.
                settleMotion(commanded, fastPump ? Motion::None : motion, outcome, name);
                // Drain, Pump and Fast Drain make the Pause button available even if unanswered.
                // Passing pausing keeps a Pause pressed while the move was on the wire.
                if (!fastPump)
                    setPauseShown(true, pausing);
                tell(done, outcome);
            });
        },
        priority, done);
}

void PumpSession::fastPumpShort(Done done, Priority priority) {
    move(Motion::FastPump, -PumpType::shortCounts, PumpType::fastSpeed, 500, std::move(done),
         priority);
}

void PumpSession::pumpShort(Done done, Priority priority) {
    move(Motion::Pump, -PumpType::shortCounts, pumpSpeed, 1000, std::move(done), priority);
}

// A count of 0 sets no length: the drain runs until a stop.
void PumpSession::drain(Done done, Priority priority) {
    move(Motion::Drain, 0, pumpSpeed, 1000, std::move(done), priority);
}

void PumpSession::fastDrain(Done done, Priority priority) {
    move(Motion::FastDrain, 0, PumpType::fastSpeed, 500, std::move(done), priority);
}

void PumpSession::stop(Done done, Priority priority) {
    stopAfter(false, std::move(done), priority);
}

void PumpSession::stopCounted(Done done, Priority priority) {
    stopAfter(true, std::move(done), priority);
}

// The order matters: the script is told first so that it queues no further step, then the waiting
// jobs are dropped, then the stop takes a new motion number, so a move still on the wire cannot
// show itself as current when its answer arrives.
void PumpSession::stopAfter(bool pollFirst, Done done, Priority priority) {
    // What is not on the wire yet goes: nothing of it follows the stop.
    emit stopRequested();
    link.dropPending();
    const quint64 commanded = commandMotion(Motion::Stop);
    submit(
        [=](LinkJob& job) {
            // Nothing in this job switches the poll back on; the next move or resume does.
            pollTimer.stop();
            setPollInterval(1000);
            // The poll's answer is in before the stop takes the volume as its base.
            if (pollFirst) {
                poll(job);
                // Inside then() because stopPump() copies currentVol at once. If 120 ul was shown
                // and the last poll finds 127, the base must become 127.
                job.then([this, &job] { stopPump(job); });
            } else {
                stopPump(job);
            }
            job.then([=, &job] {
                const Outcome outcome = job.outcome();
                if (outcome.answered())
                    setStatus(statusStop);
                settleMotion(commanded, Motion::Stop, outcome, statusStop);
                setPauseShown(false, false);
                tell(done, outcome);
            });
        },
        priority, done);
}

void PumpSession::setPause(bool down, Done done, Priority priority) {
    submit(
        [this, down, done](LinkJob& job) {
            // A Pause that a Stop before it has taken away does nothing: the pause has one state.
            if (!pauseVisible) {
                // Nothing has changed, but the signal lets a view whose button already went down
                // show the real state again.
                emit pauseChanged(pauseVisible, pauseDown());
                return tell(done, {Outcome::Kind::Refused, QStringLiteral("nothing to pause")});
            }
            setPollInterval(1000);
            setPauseShown(pauseVisible, down);
            if (down) {
                // Directly: the motion to resume stays saved.
                sendStop(job, pumpAddress);
                // modePump and volBase are untouched too, so polls during the pause still work out
                // the volume from the same base.
                job.then([this, &job, done] {
                    setStatus(QStringLiteral("Pause"));
                    tell(done, job.outcome());
                });
                return;
            }
            pollTimer.stop();
            // Copied now, because by the time the answer comes the saved mode may belong to
            // another motion.
            const uint8_t resumed = savedMode;
            const quint64 commanded = motionCommanded;
            resumeSavedMotion(job);
            job.then([this, &job, resumed, commanded, done] {
                const Outcome outcome = job.outcome();
                const QString status = resumed == ModeDrain     ? statusDrain
                                       : resumed == ModePump    ? QStringLiteral("Pump")
                                       : resumed == ModeStopped ? statusStop
                                                                : QString();
                // The status is empty when no motion was ever saved; nothing was sent then, so
                // there is no answer to report.
                if (!status.isEmpty() && outcome.answered()) {
                    setStatus(status);
                    // After a resume that went unanswered no button is down; this one is.
                    if (commanded == motionCommanded && shownMotion == Motion::Unknown)
                        setMotion(resumed == ModeDrain  ? Motion::Drain
                                  : resumed == ModePump ? Motion::Pump
                                                        : Motion::Stop);
                } else if (!status.isEmpty()) {
                    showUnanswered(status);
                }
                switchPollOn();
                tell(done, outcome);
            });
        },
        priority, done);
}

// Stops the pump and sends its motion again, so that its counter restarts at 0 along with the
// volume. The zeroing takes place whether or not the pump answered.
void PumpSession::zeroVolume(Done done, Priority priority) {
    submit(
        [this, done](LinkJob& job) {
            pollTimer.stop();
            sendStop(job, pumpAddress);
            // While paused, the motion waits for the resume, as the motion buttons do.
            job.then([this, &job] {
                if (!pausing)
                    resumeSavedMotion(job);
            });
            job.then([this, &job, done] {
                // Must follow the resend, which sets the base to the old volume: from 250 ul, a
                // drain's next 5 ul would otherwise read 255 instead of 5. toldVol is set along
                // with it so the next poll does not announce the same 0 again.
                volBase = 0;
                switchPollOn();
                statusWords.counter = 0;
                currentVol = 0;
                toldVol = 0;
                emit volumeZeroed();
                emit volumeChanged(0);
                tell(done, job.outcome());
            });
        },
        priority, done);
}

// Goes through the start methods, so the base is taken anew from the current volume. With no
// motion saved yet, nothing is sent.
void PumpSession::resumeSavedMotion(LinkJob& job) {
    switch (savedMode) {
    case ModeDrain:
        startDrain(job, savedVolume, savedSpeed);
        break;
    case ModePump:
        startPump(job, savedVolume, savedSpeed);
        break;
    case ModeStopped:
        stopPump(job);
        break;
    default:
        break;
    }
}

void PumpSession::pollTick() {
    // A tick while the pump is being talked to, or while a view holds the poll, or with no
    // port to ask, is skipped: the next one comes soon enough.
    if (!link.idle() || (pollGate && !pollGate()) || !link.portOpen())
        return;
    submit(
        [this](LinkJob& job) {
            poll(job);
            job.then([this] { switchPollOn(); });
        },
        PumpLink::Priority::Automatic, {});
}

// Adds a status read to a job; the volume is current once that read has ended, so code that needs
// it belongs in a later then().
void PumpSession::poll(LinkJob& job) {
    readStatus(job, [this](bool answered, std::optional<StatusWords> words) {
        if (words)
            statusWords = *words;
        // Until the newest motion's move has gone out, the counter still belongs to an older one
        // and says nothing about it.
        if (answered && moveSentFor == motionCommanded) {
            counterStands = statusWords.counter == counterBefore;
            counterBefore = statusWords.counter;
        }
        if (answered) {
            // Computed from the whole counter each time, so rounding does not add up: draining
            // from 100 with 2.4 and then 4.8 ul counted gives 102 and 105, where adding rounded
            // steps would give 104.
            const int32_t moved = roundHalfEven(pumpTypeRules.ulOfCounts(statusWords.counter));
            if (modePump == ModeDrain)
                currentVol = moved + volBase;
            else if (modePump == ModePump)
                currentVol = volBase - moved;
        }
        // toldVol is empty before the first poll and so differs from every number, even 0.
        if (toldVol != currentVol) {
            toldVol = currentVol;
            emit volumeChanged(currentVol);
        }
        if (answered)
            emit pollAnswered();
        else
            emit pollMissed();
    });
}

// Starting a running QTimer restarts its wait, so frequent calls would keep pushing the next tick
// away. The ending check keeps a late answer from reviving the poll during shutdown.
void PumpSession::switchPollOn() {
    if (!ending && !pollTimer.isActive())
        pollTimer.start();
}

void PumpSession::setPollInterval(int ms) {
    if (pollTimer.interval() != ms)
        pollTimer.setInterval(ms);
}

// ending is not cleared again: from here refusal() turns down everything but Stop.
void PumpSession::beginShutDown() {
    ending = true;
    pollTimer.stop();
}

void PumpSession::shutDown(std::function<void()> done) {
    beginShutDown();
    emit stopRequested();
    link.dropPending();
    // Taken before the job is queued, since a failure may change the port's state by the time the
    // error handler asks.
    const bool portOpen = link.portOpen();
    // Bypasses submit() so that the handler can keep quiet when no port was open, and still run
    // done.
    link.submit([this, portOpen, done](LinkJob& job) {
        job.onError([this, portOpen, done](const QString& message) {
            if (portOpen)
                emit errorOccurred(message);
            if (done)
                done();
        });
        // What the pump is left as, for the views that outlast the end (the network's last
        // state).
        stopPump(job);
        job.then([this, &job, done] {
            setMotion(Motion::Stop);
            // Cleared by hand because setPauseShown() clears it just when the pause goes down.
            holding = false;
            setPauseShown(false, false);
            if (job.outcome().answered())
                setStatus(statusStop);
            else
                showUnanswered(statusStop);
            if (done)
                done();
        });
    });
}
