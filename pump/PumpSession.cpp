#include "pump/PumpSession.h"

#include <QLocale>
#include <cmath>
#include <cstdlib>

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
// Nobody could steer the pump while its port was away: it may still be moving.
const QString statusLost = QStringLiteral("Port lost: pump state not known");
const QString statusReaching = QStringLiteral("Pump state not known: stopping");

// Callers may leave done out, and calling an empty std::function throws, so outcomes go through
// here.
void tell(const Done& done, const Outcome& outcome) {
    if (done)
        done(outcome);
}

// Half the counter's range: between two readings closer than this in counts, the counter's
// way round is plain.
constexpr double halfCounterRange = 32768;

// The length a move of count goes out with (its 16 bits; 4095 as "until stopped", 0).
int32_t lengthSent(int32_t count) {
    const int32_t length = int32_t(std::llabs(int64_t(count)) & 0xFFFF);
    return length == int32_t(protocol::LengthSentAsZero) ? 0 : length;
}

} // namespace

PumpSession::PumpSession(PumpLink& link_, int number, const PumpType& type, uint8_t address,
                         QObject* parent)
    : QObject(parent), link(link_), pumpNumber(number), pumpAddress(address), pumpTypeRules(type),
      statusText(QStringLiteral("Press the \"Reset\" !!!")) {
    motionFactor = pumpTypeRules.calibration();
    // The type decides how the pump starts: waiting for its first Fast pump, or ready.
    if (type.startsInterlocked())
        interlock = true;
    else
        statusText = QStringLiteral("Ready");
    startUpTimer.setInterval(1000);
    startUpTimer.setSingleShot(true);
    pollTimer.setInterval(5000);
    pollTimer.setTimerType(Qt::PreciseTimer);
    connect(&startUpTimer, &QTimer::timeout, this, &PumpSession::startUpTick);
    connect(&pollTimer, &QTimer::timeout, this, &PumpSession::pollTick);
    connect(&link, &PumpLink::errorOccurred, this, &PumpSession::errorOccurred);
    connect(&link, &PumpLink::lampChanged, this, &PumpSession::lampChanged);
    connect(&link, &PumpLink::stateChanged, this, &PumpSession::linkStateChanged);
    connect(&link, &PumpLink::portLost, this, [this](const QString& message) {
        emit portLost(message);
        onPortLost(message);
    });
    doseTimer.setSingleShot(true);
    doseTimer.setTimerType(Qt::PreciseTimer);
    connect(&doseTimer, &QTimer::timeout, this, &PumpSession::pollTick);
    startUpTimer.start();
}

PumpSession::~PumpSession() = default;

Refusal PumpSession::refusal(Operation operation, Source source) const {
    using Op = Operation;
    using Kind = Refusal::Kind;
    const bool remote = source == Source::Remote;
    // Stopping is always safe; only the operator's Stop button waits for the first Fast pump,
    // as the other motion buttons do (Esc and the network's stop never wait).
    if (operation == Op::Stop)
        return interlock && !remote
                   ? Refusal{Kind::Interlocked,
                             QStringLiteral("interlocked: the first move must be a fast pump")}
                   : Refusal{};
    if (ending)
        return {Kind::Ending, QStringLiteral("the station is ending")};
    if (operation == Op::StopScript)
        return runningScript ? Refusal{}
                             : Refusal{Kind::NotApplicable, QStringLiteral("no script runs")};
    const PumpLink::State port = link.state();
    if (remote && operation != Op::Speed &&
        (port == PumpLink::State::NoPort || port == PumpLink::State::Lost))
        return {Kind::NoPort, link.stateText()};
    const bool moves = operation == Op::FastPump || operation == Op::Pump ||
                       operation == Op::Drain || operation == Op::FastDrain;
    // The operator may move the pump during a script (the next step sends its own motion);
    // a program over the network may not.
    if (remote && (moves || operation == Op::Run) && runningScript)
        return {Kind::Busy, QStringLiteral("busy: a script runs")};
    if (moves && pausing)
        return {Kind::Paused, QStringLiteral("paused: resume first")};
    if (moves && operation != Op::FastPump && interlock)
        return {Kind::Interlocked,
                QStringLiteral("interlocked: the first move must be a fast pump")};
    // An alarm that waits for the operator keeps new motions back (Stop and Pause are free).
    if ((moves || operation == Op::Run) && motionGate)
        if (const Refusal why = motionGate())
            return why;
    if (operation == Op::Pause && !pauseVisible)
        return {Kind::NotApplicable, QStringLiteral("nothing to pause")};
    if (operation == Op::Pause && pausing)
        return {Kind::NotApplicable, QStringLiteral("already paused")};
    if (operation == Op::Resume && !pausing)
        return {Kind::NotApplicable, QStringLiteral("not paused")};
    // Zeroing resends the motion from its start: a dose counts on instead.
    if (operation == Op::Zero && doseUnderWay)
        return {Kind::NotApplicable, QStringLiteral("a dose runs: it counts on")};
    return {};
}

Refusal PumpSession::speedRefusal(double speed) const {
    if (pumpTypeRules.speedInRange(int64_t(speed)) && speed == std::floor(speed))
        return {};
    return {Refusal::Kind::SpeedOutOfRange,
            QStringLiteral("the speed must be a whole number of ul/min from %1 to %2")
                .arg(lowestSpeed())
                .arg(highestSpeed())};
}

// What one job of the session's owes its caller: the first outcome told is the job's, every
// later one is dropped. The link keeps it as long as the job lives, so that the job's
// callbacks refer to it without owning it (and without a copy of their own each).
struct PumpSession::Owed {
    Work work;
    Done done;
    bool reportsErrors = true;
    Done finish; // tells done, once

    void tell(const Outcome& outcome) {
        if (Done told = std::exchange(done, nullptr))
            told(outcome);
    }
};

void PumpSession::submit(Work work, Priority priority, Done done, bool reportsErrors) {
    auto owed = std::make_shared<Owed>();
    Owed* raw = owed.get();
    raw->work = std::move(work);
    raw->done = std::move(done);
    raw->reportsErrors = reportsErrors;
    raw->finish = [raw](const Outcome& outcome) { raw->tell(outcome); };
    link.submit(
        [this, raw](LinkJob& job) {
            job.onError([this, raw](const QString& message) {
                endDose(Outcome::portError(message));
                if (raw->reportsErrors)
                    emit errorOccurred(message);
                raw->tell(Outcome::portError(message));
            });
            raw->work(job, raw->finish);
            // After every step the work added, however deep: its commands' outcome.
            job.then([&job, raw] { raw->tell(Outcome::ofCommands(job.answered())); });
        },
        priority, [raw] { raw->tell(Outcome::dropped()); }, std::move(owed));
}

void PumpSession::testPresence(std::function<void(bool answered)> done) {
    submit([this](LinkJob& job, const Done&) { sendStop(job, pumpAddress); }, Priority::Operator,
           [this, done](const Outcome& outcome) {
               // A stop of the operator's or the network's dropped it: that stop's answer
               // tells whether the pump is there.
               if (outcome.kind == Outcome::Kind::Dropped) {
                   afterStop.push_back(
                       [done](const Outcome& stopped) { done(stopped.answered()); });
                   return;
               }
               if (outcome.answered())
                   switchPollOn();
               else if (outcome.kind == Outcome::Kind::NoAnswer)
                   setStatus(QStringLiteral("Device not found"));
               done(outcome.answered());
           },
           false); // a port that goes away during the test has no pump on it
}

void PumpSession::tellStopped(const Outcome& outcome) {
    if (afterStop.empty())
        return;
    const std::vector<Done> waiting = std::move(afterStop);
    afterStop.clear();
    if (outcome.answered())
        switchPollOn();
    for (const Done& done : waiting)
        done(outcome);
}

void PumpSession::reachPort(Done done) {
    const quint64 commanded = commandMotion(Motion::Unknown);
    setStatus(statusReaching);
    submit(
        [this, commanded](LinkJob& job, const Done&) {
            // The counter of the port reached is no count of this pump's motion.
            countingMode = ModeNone;
            stopPump(job);
            job.then([this, &job, commanded] {
                const Outcome outcome = Outcome::ofCommands(job.answered());
                if (outcome.answered())
                    setStatus(statusStop);
                settleMotion(commanded, Motion::Stop, outcome, statusStop);
                setPauseShown(false, false);
                switchPollOn();
            });
        },
        Priority::Operator, std::move(done));
}

void PumpSession::foundByStop() {
    countingMode = ModeNone;
    modePump = ModeStopped;
    savedMode = ModeStopped;
    savedSpeed = 0;
    savedVolume = 0;
    commandMotion(Motion::Stop);
    setStatus(statusStop);
    setPauseShown(false, false);
    switchPollOn();
}

void PumpSession::onPortLost(const QString& message) {
    endDose(Outcome::portError(message));
    // A pump told to move may go on moving: nothing can stop it from here.
    if (!moving())
        return;
    setStatus(statusLost);
    setPauseShown(false, false);
    commandMotion(Motion::Unknown);
}

void PumpSession::readCoefficient(std::function<void()> done) {
    submit([](LinkJob& job, const Done&) { readStatus(job, {}); }, Priority::Operator,
           [done = std::move(done)](const Outcome&) {
               if (done)
                   done();
           });
}

void PumpSession::writeCoefficient(float k) {
    submit([this, k](LinkJob& job, const Done&) { sendCoefficient(job, pumpAddress, k); },
           Priority::Operator);
}

void PumpSession::startUpTick() {
    // Only the poll's interval: a command still waiting keeps its own time-out.
    startUpTimer.stop();
    setPollInterval(1000);
}

void PumpSession::moveSent(bool continuing) {
    // A move starts the pump's counter from 0, and its count from the volume shown now; the
    // next move of a dose counts on from the ones before.
    moveSentFor = motionCount;
    if (continuing) {
        carriedCounts += movedCounts;
    } else {
        countBase = currentVol;
        carriedCounts = 0;
        reportedCounts = 0;
        zeroedAt = 0;
        uncertainCount = false;
    }
    counterStands = false;
    movedCounts = 0;
    lastCounter = 0;
    lastCounterAt.start();
    emit moveStarted();
}

void PumpSession::startPump(LinkJob& job, int32_t count, int32_t speed, bool continuing) {
    moveSent(continuing);
    moveLength = lengthSent(count);
    modePump = ModePump;
    countingMode = ModePump;
    volBase = currentVol;
    savedMode = modePump;
    savedSpeed = speed;
    savedVolume = count;
    takeSpeed(speed);
    sendSpeed(job, pumpAddress, pumpTypeRules.speedOnWire(speed));
    sendMove(job, pumpAddress, count);
}

void PumpSession::startDrain(LinkJob& job, int32_t count, int32_t speed, bool continuing) {
    moveSent(continuing);
    moveLength = lengthSent(count);
    modePump = ModeDrain;
    countingMode = ModeDrain;
    volBase = currentVol;
    savedMode = modePump;
    savedSpeed = speed;
    savedVolume = count;
    takeSpeed(speed);
    sendSpeed(job, pumpAddress, pumpTypeRules.speedOnWire(speed));
    sendMove(job, pumpAddress, count);
}

void PumpSession::takeSpeed(int32_t speed) {
    motionSpeedSent = pumpTypeRules.speedSent(speed);
    countsPerSecond = int32_t(pumpTypeRules.countsPerSecond(motionSpeedSent));
    motionFactor = pumpTypeRules.factorAt(motionSpeedSent);
}

// ModeStopped freezes the volume, since poll() recomputes it just for pumping and draining. The
// saved motion becomes a stop as well, so a later resend cannot restart an earlier move.
void PumpSession::stopPump(LinkJob& job) {
    // The counter keeps what the pump made up to its stop, and the volume goes on counting it
    // from the motion's start (a poll after the stop reads its last counts) until the next
    // move starts it from 0.
    volBase = currentVol;
    modePump = ModeStopped;
    savedMode = modePump;
    savedSpeed = 0;
    savedVolume = 0;
    sendStop(job, pumpAddress);
}

bool PumpSession::moving() const {
    if (pausing || holding || (modePump != ModeDrain && modePump != ModePump))
        return false;
    // A move without a length runs until a stop; one with a length until the polls find that
    // its counter reached it.
    return savedVolume == 0 || movedCounts < std::abs(int64_t(savedVolume));
}

int32_t PumpSession::motionVolume() const {
    if (countingMode != ModeDrain && countingMode != ModePump)
        return 0;
    return std::abs(roundHalfEven(ulOf(countedSinceMove())));
}

int PumpSession::pollPace(Motion motion) {
    return motion == Motion::FastDrain || motion == Motion::FastPump ? 500 : 1000;
}

void PumpSession::setSpeed(int speed) {
    if (speed == pumpSpeed)
        return;
    pumpSpeed = speed;
    emit speedChanged(speed);
}

void PumpSession::setCalibration(double factor, const QDate& date) {
    setCalibration(CalibrationCurve(factor), date);
}

void PumpSession::setCalibration(const CalibrationCurve& curve, const QDate& date) {
    calibratedOn = curve.none() ? QDate() : date;
    if (curve == pumpTypeRules.calibrationCurve())
        return;
    pumpTypeRules = pumpTypeRules.withCalibration(curve);
    // The motion's counts are worth the new factor at the speed the pump was sent.
    motionFactor = pumpTypeRules.factorAt(motionSpeedSent);
    // What the current motion counted is worth the new factor from now on: the display shows
    // a true volume at once, not the last poll's.
    const int32_t before = currentVol;
    recountVolume();
    if (currentVol != before && toldVol) {
        toldVol = currentVol;
        emit volumeChanged(currentVol);
    }
    emit calibrationChanged(curve.factor());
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

quint64 PumpSession::commandMotion(Motion motion) {
    ++motionCount;
    counterStands = false;
    setMotion(motion);
    return motionCount;
}

void PumpSession::settleMotion(quint64 motion, Motion afterwards, const Outcome& outcome,
                               const QString& name) {
    const bool latest = motion == motionCount;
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

void PumpSession::settleStep(quint64 step, const Outcome& outcome) {
    if (step != motionCount || outcome.kind != Outcome::Kind::NoAnswer)
        return;
    // The step's status stays; only the motion is not taken as made.
    setMotion(Motion::Unknown);
}

quint64 PumpSession::showStopped() {
    holding = false;
    setPauseShown(false, false);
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

void PumpSession::setRunHold(std::function<void()> held, std::function<bool(LinkJob&)> resume) {
    runHeld = std::move(held);
    runResume = std::move(resume);
}

bool PumpSession::refusedAtStart(quint64 commanded, Motion before, const Done& finish) {
    // Paused since the click: the motion waits for the resume, as the buttons do; an alarm
    // that came since keeps it back.
    const Refusal why = pausing
                            ? Refusal{Refusal::Kind::Paused, QStringLiteral("paused: resume first")}
                        : motionGate ? motionGate()
                                     : Refusal{};
    if (!why)
        return false;
    if (commanded == motionCount)
        setMotion(before);
    finish(Outcome::refused(why));
    return true;
}

void PumpSession::move(Motion motion, int32_t count, int32_t speed, Done done, Priority priority) {
    // A dose under way ends here: the operator's motion replaces it.
    endDose({Outcome::Kind::Dropped, QStringLiteral("another motion came first")});
    emit motionBegun();
    const Motion before = shownMotion;
    const quint64 commanded = commandMotion(motion);
    const bool fastPump = motion == Motion::FastPump;
    const bool pumps = fastPump || motion == Motion::Pump;
    submit(
        [=](LinkJob& job, const Done& finish) {
            switchPollOn();
            if (refusedAtStart(commanded, before, finish))
                return;
            if (pumps)
                setStatus(statusShort);
            if (fastPump)
                setInterlocked(false);
            setPollInterval(pollPace(motion));
            if (pumps)
                startPump(job, count, speed);
            else
                startDrain(job, count, speed);
            job.then([=, &job] {
                const Outcome outcome = Outcome::ofCommands(job.answered());
                QString name = motion == Motion::FastPump ? QStringLiteral("Fast pump")
                               : motion == Motion::Pump   ? QStringLiteral("Pump")
                               : motion == Motion::Drain  ? statusDrain
                                                          : QStringLiteral("Fast Drain");
                if (outcome.answered() && !pumps)
                    setStatus(name);
                // The short fast move ends by itself: no button stays down for it.
                settleMotion(commanded, fastPump ? Motion::None : motion, outcome, name);
                if (!fastPump)
                    setPauseShown(true, pausing);
            });
        },
        priority, std::move(done));
}

void PumpSession::fastPumpShort(Done done, Priority priority) {
    move(Motion::FastPump, -PumpType::shortCounts, PumpType::fastSpeed, std::move(done), priority);
}

void PumpSession::pumpShort(Done done, Priority priority) {
    move(Motion::Pump, -PumpType::shortCounts, pumpSpeed, std::move(done), priority);
}

int64_t PumpSession::countsOf(double ul, int32_t speed) const {
    return std::llround(ul / pumpTypeRules.ulOfCounts(1, pumpTypeRules.speedSent(speed)));
}

Refusal PumpSession::doseRefusal(double volumeUl, double speed) const {
    if (const Refusal why = speedRefusal(speed))
        return why;
    if (std::isfinite(volumeUl) && volumeUl <= largestDoseUl &&
        countsOf(volumeUl, int32_t(speed)) >= 1)
        return {};
    const int32_t sent = pumpTypeRules.speedSent(int32_t(speed));
    return {Refusal::Kind::VolumeOutOfRange,
            QStringLiteral("the volume must be from %1 to %2 ul")
                .arg(QLocale::c().toString(pumpTypeRules.ulOfCounts(1, sent), 'g', 3))
                .arg(QLocale::c().toString(largestDoseUl, 'f', 0))};
}

double PumpSession::doseGivenUl() const {
    if (!doseUnderWay)
        return 0;
    return ulOf(doseUnderWay->doneCounts + (doseUnderWay->moveLength > 0 ? movedCounts : 0));
}

void PumpSession::dose(double volumeUl, int32_t speed, bool drains, DoseDone done,
                       Priority priority) {
    endDose({Outcome::Kind::Dropped, QStringLiteral("another motion came first")});
    emit motionBegun();
    const Motion motion = drains ? Motion::Drain : Motion::Pump;
    const Motion before = shownMotion;
    const quint64 commanded = commandMotion(motion);
    // Told here when the dose never began (refused, dropped); else by the dose's end.
    auto waiting = std::make_shared<DoseDone>(std::move(done));
    submit(
        [=](LinkJob& job, const Done& finish) {
            switchPollOn();
            if (refusedAtStart(commanded, before, finish))
                return;
            beginDose(job, volumeUl, speed, drains, std::exchange(*waiting, nullptr));
            job.then([=, &job] {
                settleMotion(commanded, motion, Outcome::ofCommands(job.answered()),
                             drains ? QStringLiteral("Dose") : QStringLiteral("Dose (pump)"));
                setPauseShown(true, pausing);
            });
        },
        priority,
        [this, waiting, volumeUl](const Outcome& outcome) {
            if (outcome.answered())
                return; // the dose goes on
            if (*waiting)
                (*waiting)({outcome, volumeUl, 0});
            else
                endDose(outcome);
        });
}

void PumpSession::beginDose(LinkJob& job, double volumeUl, int32_t speed, bool drains,
                            DoseDone done) {
    endDose({Outcome::Kind::Dropped, QStringLiteral("another motion came first")});
    setPollInterval(pollPace(drains ? Motion::Drain : Motion::Pump));
    switchPollOn();
    doseUnderWay = Dose{countsOf(volumeUl, speed), 0, 0, speed, drains, volumeUl, std::move(done)};
    setStatus(drains ? QStringLiteral("Dose") : QStringLiteral("Dose (pump)"));
    nextDoseMove(job);
    emit doseChanged();
}

void PumpSession::nextDoseMove(LinkJob& job) {
    Dose& dose = *doseUnderWay;
    const int64_t left = dose.targetCounts - dose.doneCounts;
    int32_t length = int32_t(std::min<int64_t>(left, 0xFFFF));
    // A length of 4095 goes out as "until stopped": one count less now, the rest after.
    if (length == int32_t(protocol::LengthSentAsZero))
        length -= 1;
    dose.moveLength = length;
    const bool continuing = dose.doneCounts > 0;
    if (dose.drains)
        startDrain(job, length, dose.speed, continuing);
    else
        startPump(job, -length, dose.speed, continuing);
    job.then([this, &job] {
        if (doseUnderWay && !job.answered())
            endDose(Outcome::ofCommands(false));
    });
}

void PumpSession::followDose(LinkJob& job) {
    Dose& dose = *doseUnderWay;
    // Paused: what is left goes out with the resume.
    if (pausing || dose.moveLength == 0)
        return;
    if (movedCounts < dose.moveLength) {
        // A poll when the move should reach its length, if that comes before the next one.
        if (countsPerSecond > 0) {
            const qint64 ms = (dose.moveLength - movedCounts) * 1000 / countsPerSecond + 30;
            if (ms < pollTimer.interval())
                doseTimer.start(int(ms));
        }
        emit doseChanged();
        return;
    }
    // The pump stopped at the move's length: its counts are the dose's, the next move follows.
    dose.doneCounts += movedCounts;
    dose.moveLength = 0;
    if (dose.doneCounts >= dose.targetCounts) {
        endDose(Outcome{});
        return;
    }
    nextDoseMove(job);
    emit doseChanged();
}

void PumpSession::resumeDose(LinkJob& job) {
    // The counts the pump made up to the Pause's stop, then what is left.
    poll(job, false);
    job.then([this, &job] {
        if (!doseUnderWay)
            return;
        Dose& dose = *doseUnderWay;
        if (dose.moveLength > 0)
            dose.doneCounts += movedCounts;
        dose.moveLength = 0;
        if (dose.doneCounts >= dose.targetCounts) {
            endDose(Outcome{});
            return;
        }
        commandMotion(dose.drains ? Motion::Drain : Motion::Pump);
        setStatus(dose.drains ? QStringLiteral("Dose") : QStringLiteral("Dose (pump)"));
        nextDoseMove(job);
        emit doseChanged();
    });
}

void PumpSession::endDose(const Outcome& outcome) {
    if (!doseUnderWay)
        return;
    const double given = doseGivenUl();
    Dose ended = std::move(*doseUnderWay);
    doseUnderWay.reset();
    doseTimer.stop();
    if (outcome.answered()) {
        // The last move ended at its length: the pump stands, no button is down for it.
        setStatus(QStringLiteral("Dose: %1 ul given").arg(QLocale().toString(given, 'f', 1)));
        setMotion(Motion::None);
        setPauseShown(false, false);
    }
    emit doseChanged();
    if (ended.done)
        ended.done({outcome, ended.targetUl, given});
}

void PumpSession::drain(Done done, Priority priority) {
    move(Motion::Drain, 0, pumpSpeed, std::move(done), priority);
}

void PumpSession::fastDrain(Done done, Priority priority) {
    move(Motion::FastDrain, 0, PumpType::fastSpeed, std::move(done), priority);
}

void PumpSession::stop(Done done, Priority priority, StopCause cause, const QString& why) {
    lastStopReason = why;
    // What is not on the wire yet goes: nothing of it follows the stop.
    emit stopRequested(cause);
    link.dropPending();
    const quint64 commanded = commandMotion(Motion::Stop);
    submit(
        [this, commanded](LinkJob& job, const Done& finish) {
            pollTimer.stop();
            setPollInterval(1000);
            stopPump(job);
            job.then([this, &job, commanded, finish] {
                const Outcome outcome = Outcome::ofCommands(job.answered());
                if (outcome.answered())
                    setStatus(statusStop);
                settleMotion(commanded, Motion::Stop, outcome, statusStop);
                setPauseShown(false, false);
                // The last counts the pump made before it stopped: the volume rests on them.
                // This read counts for nothing in the stop's outcome; a pump that did not
                // answer the stop keeps the lamp on that.
                if (outcome.answered())
                    poll(job, false);
                job.then([finish, outcome] { finish(outcome); });
            });
        },
        priority,
        [this, done](const Outcome& outcome) {
            // A stop that a later one dropped hears how that one went: the pump's stop is one.
            if (outcome.kind == Outcome::Kind::Dropped) {
                if (done)
                    afterStop.push_back(done);
                return;
            }
            // A limit's stop says which limit.
            endDose({Outcome::Kind::Dropped, lastStopReason.isEmpty()
                                                 ? QStringLiteral("a stop came first")
                                                 : lastStopReason});
            tellStopped(outcome);
            emit stopSettled(outcome);
            tell(done, outcome);
        });
}

void PumpSession::setPause(bool down, Done done, Priority priority) {
    submit(
        [this, down](LinkJob& job, const Done& finish) {
            // A Pause that a Stop before it has taken away, or one that is already as asked,
            // does nothing: the pause has one state, which the button shows again.
            const Refusal why = refusal(down ? Operation::Pause : Operation::Resume);
            if (why) {
                emit pauseChanged(pauseVisible, pauseDown());
                return finish(Outcome::refused(why));
            }
            setPollInterval(1000);
            setPauseShown(pauseVisible, down);
            if (down) {
                // A running script holds its step: its time stands still until the resume.
                if (runningScript && runHeld)
                    runHeld();
                // Directly: the motion to resume stays saved.
                sendStop(job, pumpAddress);
                job.then([this] { setStatus(QStringLiteral("Pause")); });
                return;
            }
            pollTimer.stop();
            // A dose sends what is left of it (a script's Dose step too, its hold ended).
            if (doseUnderWay) {
                if (runningScript && runResume)
                    runResume(job);
                resumeDose(job);
                job.then([this] { switchPollOn(); });
                return;
            }
            // During a script, what is left of the held step goes out, not the saved motion
            // from its beginning.
            if (runningScript && runResume && runResume(job)) {
                job.then([this] { switchPollOn(); });
                return;
            }
            const uint8_t resumed = savedMode;
            const quint64 commanded = motionCount;
            resumeSavedMotion(job);
            job.then([this, &job, resumed, commanded] {
                const Outcome outcome = Outcome::ofCommands(job.answered());
                const QString status = resumed == ModeDrain     ? statusDrain
                                       : resumed == ModePump    ? QStringLiteral("Pump")
                                       : resumed == ModeStopped ? statusStop
                                                                : QString();
                if (!status.isEmpty() && outcome.answered()) {
                    setStatus(status);
                    // After a resume that went unanswered no button is down; this one is.
                    if (commanded == motionCount && shownMotion == Motion::Unknown)
                        setMotion(resumed == ModeDrain  ? Motion::Drain
                                  : resumed == ModePump ? Motion::Pump
                                                        : Motion::Stop);
                } else if (!status.isEmpty()) {
                    showUnanswered(status);
                }
                switchPollOn();
            });
        },
        priority, std::move(done));
}

void PumpSession::zeroVolume(Done done, Priority priority) {
    submit(
        [this](LinkJob& job, const Done& finish) {
            if (const Refusal why = refusal(Operation::Zero))
                return finish(Outcome::refused(why));
            pollTimer.stop();
            sendStop(job, pumpAddress);
            // While paused, the motion waits for the resume, as the motion buttons do.
            job.then([this, &job] {
                if (!pausing)
                    resumeSavedMotion(job);
            });
            job.then([this] {
                // From here the counter counts from zero, whether the motion was sent again
                // (its counter starts anew) or waits for a resume (its counts so far left out).
                volBase = 0;
                countBase = 0;
                zeroedAt = movedCounts + carriedCounts;
                switchPollOn();
                statusWords.counter = 0;
                currentVol = 0;
                toldVol = 0;
                emit volumeZeroed();
                emit volumeChanged(0);
            });
        },
        priority, std::move(done));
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
        [this](LinkJob& job, const Done&) {
            poll(job);
            job.then([this, &job] {
                if (doseUnderWay)
                    followDose(job);
                switchPollOn();
            });
        },
        PumpLink::Priority::Automatic);
}

void PumpSession::takeCounter(int32_t counter) {
    // A move with a length ends by itself before its counter could go round: the counter is
    // its count.
    if (moveLength > 0) {
        if (counter < lastCounter)
            uncertainCount = true; // it went back: the pump counted anew
        movedCounts = counter;
        lastCounter = counter;
        lastCounterAt.start();
        return;
    }
    // At the pump's pace the counter moves far less than half its range between two polls,
    // so the way round from the last reading is plain: forward, past 65,535 if need be. After
    // a gap in the answers long enough for more, the count is the least the pump may have
    // made, and says so; so is it after a counter that went back (the pump counted anew).
    const int32_t delta = (counter - lastCounter) & 0xFFFF;
    if (lastCounterAt.isValid() &&
        lastCounterAt.elapsed() / 1000.0 * countsPerSecond * 2 >= halfCounterRange)
        uncertainCount = true;
    if (delta < halfCounterRange) {
        movedCounts += delta;
    } else {
        movedCounts += counter;
        uncertainCount = true;
    }
    lastCounter = counter;
    lastCounterAt.start();
}

void PumpSession::recountVolume() {
    // What the pump moved since the last count told, for what keeps its totals.
    const int64_t counted = carriedCounts + movedCounts;
    if (counted > reportedCounts && (countingMode == ModeDrain || countingMode == ModePump)) {
        const double ul = ulOf(counted - reportedCounts);
        reportedCounts = counted;
        emit this->moved(ul, countingMode == ModeDrain);
    }
    const int32_t moved = roundHalfEven(ulOf(countedSinceMove()));
    if (countingMode == ModeDrain)
        currentVol = countBase + moved;
    else if (countingMode == ModePump)
        currentVol = countBase - moved;
}

void PumpSession::poll(LinkJob& job, bool counts) {
    // The reply taken as it comes: the poll runs every second, and its callback stays small.
    job.send(
        protocol::statusCommand(),
        [this](const LinkReply& reply) {
            const bool answered = reply.answered;
            const std::optional<StatusWords> words = statusWordsOf(reply);
            if (words)
                statusWords = *words;
            if (answered) {
                const int64_t before = movedCounts;
                if (words)
                    takeCounter(words->counter);
                if (moveSentFor == motionCount)
                    counterStands = movedCounts == before;
                recountVolume();
            }
            if (toldVol != currentVol || toldUncertain != uncertainCount) {
                toldVol = currentVol;
                toldUncertain = uncertainCount;
                emit volumeChanged(currentVol);
            }
            if (answered)
                emit pollAnswered();
            else
                emit pollMissed();
        },
        counts);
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
    emit stopRequested(StopCause::Stop);
    link.dropPending();
    const bool portOpen = link.portOpen();
    submit(
        [this](LinkJob& job, const Done&) {
            // What the pump is left as, for the views that outlast the end (the network's last
            // state).
            stopPump(job);
            job.then([this, &job] {
                setMotion(Motion::Stop);
                holding = false;
                setPauseShown(false, false);
                if (job.answered())
                    setStatus(statusStop);
                else
                    showUnanswered(statusStop);
            });
        },
        Priority::Operator,
        [this, portOpen, done](const Outcome& outcome) {
            if (outcome.kind == Outcome::Kind::PortError && portOpen)
                emit errorOccurred(outcome.error);
            endDose({Outcome::Kind::Dropped, QStringLiteral("the station is ending")});
            tellStopped(outcome);
            if (done)
                done();
        },
        false);
}
