#include "pump/ScriptRunner.h"

#include "model/Errors.h"
#include "model/PumpType.h"
#include "scripts/ScriptSummary.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

namespace {

// The runner counts lines in 16 bits.
constexpr int maxScriptLines = 65535;

} // namespace

ScriptRunner::ScriptRunner(PumpSession& session_, QObject* parent)
    : QObject(parent), session(session_) {
    // One tick per arming: a tick that waits behind a long command cannot be followed by
    // another that starts the next step at once.
    stepTimer.setSingleShot(true);
    stepTimer.setTimerType(Qt::PreciseTimer);
    progressTimer.setInterval(1000);
    pauseCueTimer.setInterval(1700);
    connect(&stepTimer, &QTimer::timeout, this, &ScriptRunner::submitTick);
    connect(&progressTimer, &QTimer::timeout, this, &ScriptRunner::progressTick);
    connect(&pauseCueTimer, &QTimer::timeout, this, [this] {
        if (pauseCueOn)
            giveCue('a');
    });
    connect(&session, &PumpSession::portLost, this, &ScriptRunner::onPortLost);
    connect(&session, &PumpSession::pollAnswered, this, &ScriptRunner::onPollAnswered);
    connect(&session, &PumpSession::stopRequested, this, &ScriptRunner::onStopRequested);
    connect(&session, &PumpSession::stopSettled, this, &ScriptRunner::onStopSettled);
    session.setRunHold([this] { holdRun(); }, [this](LinkJob& job) { return resumeRun(job); });
}

ScriptRunner::~ScriptRunner() {
    session.setRunHold({}, {});
}

void ScriptRunner::setButtons(bool run, bool stop) {
    runButton = run;
    stopButton = stop;
    emit buttonsChanged(run, stop);
}

void ScriptRunner::run(const QString& path) {
    nextLineNo = 0;
    // Run during a one-line script's step starts over.
    pauseCueOn = false;
    pauseCueTimer.stop();
    holding = false;
    endRun(RunEnd::StopScript);
    ++runId;
    scriptPath = path;
    runState = State::Loading;
    stepTimer.start(100);
}

void ScriptRunner::submitTick() {
    const quint64 run = runId;
    session.submit(
        [this, run](LinkJob& job, const Done&) {
            if (run != runId)
                return; // a tick of a run that has ended since
            try {
                tick(job);
            } catch (const std::exception& error) {
                job.cancel();
                // A step whose move has no set length is over: it stops here.
                if (stopAfterStep) {
                    stopAfterStep = false;
                    session.stopPump(job);
                    session.showStopped();
                }
                failTick(errorText(error));
            }
        },
        PumpLink::Priority::Automatic,
        [this, run](const Outcome& outcome) {
            if (outcome.kind != Outcome::Kind::PortError)
                return;
            if (run == runId) {
                failTick(outcome.error);
                return;
            }
            // The end of the script ends the run whether or not its stop went out.
            if (run == scriptEndedRun) {
                closeFinishing();
                endRun(RunEnd::Time);
            }
            emit errorOccurred(outcome.error);
        },
        false);
}

void ScriptRunner::failTick(const QString& text) {
    if (runState == State::Loading) {
        // The run never started: no step, no record; the end still tells why.
        runState = State::Idle;
        emit runEnded(RunEnd::Error, text);
    } else {
        halt(session.linkState() == PumpLink::State::Lost ? RunEnd::PortLost : RunEnd::Error, text);
    }
    emit errorOccurred(text);
}

void ScriptRunner::tick(LinkJob& job) {
    pauseCueOn = false;
    pauseCueTimer.stop();
    if (nextLineNo == 0) {
        load(job);
        return;
    }
    // Held: the step's time stands still; Resume arms what is left of it.
    if (holding)
        return;
    // The operator's Pause came while the run was loading or the step's time ran out: the
    // next step waits for Resume.
    if (session.paused()) {
        holdRun();
        return;
    }
    // The step that ran its time: its row waits for its last count when the pump now rests.
    // One still waiting from the step before has what the polls gave it.
    closeFinishing();
    finishing = std::move(report);
    report.reset();
    if (nextLineNo - 1 <= lastLineIndex)
        nextLine(job);
    else
        endOfScript(job);
}

void ScriptRunner::load(LinkJob& job) {
    stepTimer.stop();
    emit scriptChosen(scriptPath);
    const QStringList lines = readScriptFile(scriptPath).lines;
    if (lines.size() > maxScriptLines)
        throw EFileError(QStringLiteral("Cannot open file \"%1\". The script has more than %2 "
                                        "steps.")
                             .arg(scriptPath)
                             .arg(maxScriptLines));
    scriptLines = lines;
    timeAfter.fill(0, lines.size());
    for (qsizetype i = lines.size() - 1; i > 0; --i)
        timeAfter[i - 1] = timeAfter[i] + plannedTimeMs(lines[i]);
    runOpen = true;
    runState = State::Stepping;
    stepTimeMs = 0;
    stepClock.invalidate();
    speedBefore = session.speed();
    stepSpeed = -1;
    session.setScriptRunning(true);
    emit runStarted(scriptPath, int(lines.size()));
    if (lines.isEmpty()) {
        endOfScript(job);
        return;
    }
    lastLineIndex = uint16_t(lines.size() - 1);
    if (lastLineIndex != 0)
        setButtons(false, true);
    nextLineNo = 1;
    stepTimer.start(10);
}

void ScriptRunner::beginReport(int line, const ScriptStep& job) {
    report = StepReport{};
    report->startedAt = QDateTime::currentDateTime();
    report->line = line;
    report->job = job;
}

void ScriptRunner::nextLine(LinkJob& job) {
    stepTimer.stop();
    const int line = nextLineNo;
    runState = State::Stepping;
    stepClock.invalidate();
    beginReport(line, stepRead);
    QString status;
    try {
        try {
            parseScriptLine(scriptLines, 0, line, stepRead, status);
        } catch (const std::exception&) {
            if (stepRead.lineNo != line)
                emit warning(QStringLiteral("Script error in line # ") + QString::number(line));
            report->job = stepRead;
            session.setStatus(status); // halted on this step's time
            throw;
        }
        if (stepRead.lineNo != line)
            emit warning(QStringLiteral("Script error in line # ") + QString::number(line));
        session.setStatus(status);
        report->job = stepRead;
        // A time below zero would drive the pump the wrong way for a timer that never fires.
        const QString time = scriptLineFields(scriptLines.at(line - 1)).time;
        if (tryStrToFloat(time).value_or(0) < 0)
            throw EConvertError(QStringLiteral("Script error in line # %1.\rThe time %2min is "
                                               "below zero.")
                                    .arg(line)
                                    .arg(time));
        checkSpeed(line);
    } catch (const std::exception&) {
        closeFinishing(); // the step before ran its time
        throw;
    }
    stepStatus = status;
    report->timeRead = true;
    if (actionMoves(stepRead.actCode))
        describeSpeed(*report, stepRead);
    if (actionDoses(stepRead.actCode)) {
        // A dose's volume: at least a count of the pump's, at most what a dose holds.
        if (const Refusal why = session.doseRefusal(stepRead.volume, stepRead.speed)) {
            closeFinishing();
            throw EConvertError(QStringLiteral("Script error in line # %1.\r%2.")
                                    .arg(line)
                                    .arg(why.text.left(1).toUpper() + why.text.mid(1)));
        }
        report->commandedUl = stepRead.volume;
        partGivenFrom = 0;
    }
    stepTimeMs = stepRead.timeMs;
    ++nextLineNo;
    emit stepStarted(line, stepRead);
    // A move starts the pump's counter anew: the step before has its count now. A rest step
    // stops the pump, and the step before keeps its row open for the first count after it.
    if (stepRead.actCode != actStop && stepRead.actCode != actPause)
        closeFinishing();
    sendStep(job, stepRead, stepRead.timeMs, true);
}

void ScriptRunner::describeSpeed(StepReport& step, const ScriptStep& job) const {
    const PumpType& type = session.pumpType();
    const int32_t asked =
        job.actCode == actFastDrain || job.actCode == actFastPump ? PumpType::fastSpeed : job.speed;
    step.speed = type.speedRun(asked);
    step.factor = type.factorAt(type.speedSent(asked));
}

void ScriptRunner::checkSpeed(int line) const {
    if (!actionTakesSpeed(stepRead.actCode))
        return;
    if (session.speedRefusal(stepRead.speed))
        throw EConvertError(scriptSpeedError(line, stepRead.speed, session.pumpType()));
}

void ScriptRunner::endOfScript(LinkJob& job) {
    stepTimer.stop();
    progressTimer.stop();
    runState = State::Idle;
    scriptEndedRun = runId;
    ++runId;
    setButtons(true, false);
    stopAfterStep = false;
    session.setScriptRunning(false);
    session.setStatus(QStringLiteral("End of Script. Choose action"));
    session.stopPump(job);
    session.showStopped();
    // The last counts of the last step, read after its stop, are its own.
    session.poll(job, false);
    job.then([this] {
        closeFinishing();
        endRun(RunEnd::Time);
    });
}

void ScriptRunner::arm(int32_t ms) {
    stepTimeMs = ms;
    stepClock.start();
    stepTimer.start(ms);
}

void ScriptRunner::sendStep(LinkJob& job, const ScriptStep& step, int32_t ms, bool startsProgress) {
    using Motion = PumpSession::Motion;
    const quint64 run = runId;
    // A motion of the step: shown as the step's, polled as the same button's motion is, and
    // sent with its time as its length where that fits the move's 16 bits; else without a
    // length, and stopped when the step's time is over.
    const auto move = [&](Motion motion, bool drains, int32_t speed) {
        const bool fast = motion == Motion::FastDrain || motion == Motion::FastPump;
        const quint64 shown = session.beginStep(motion, false);
        stepSpeed = speed;
        session.setSpeed(speed);
        session.switchPollOn();
        session.setPollInterval(PumpSession::pollPace(motion));
        int32_t length = drains && fast ? 0 : ms;
        stopAfterStep = length > 0xFFFF || length == int32_t(protocol::LengthSentAsZero);
        if (length > 0xFFFF)
            length = 0;
        if (drains)
            session.startDrain(job, length, speed);
        else
            session.startPump(job, -length, speed);
        job.then([this, &job, shown] {
            session.settleStep(shown, Outcome::ofCommands(job.answered()));
        });
    };
    // Stop script may come while a command of the step waits: the run then stays stopped.
    const auto start = [this, run, ms, startsProgress](bool progress) {
        if (run != runId)
            return false;
        if (progress && startsProgress)
            startProgress();
        arm(ms);
        return true;
    };
    const auto rest = [&](bool pause) {
        stopAfterStep = false;
        const quint64 shown = session.beginStep(pause ? Motion::None : Motion::Stop, pause);
        session.stopPump(job);
        job.then([this, &job, shown] {
            session.settleStep(shown, Outcome::ofCommands(job.answered()));
        });
    };
    switch (step.actCode) {
    case actFastDrain:
        move(Motion::FastDrain, true, PumpType::fastSpeed);
        job.then([start] { start(true); });
        break;
    case actDrain:
        move(Motion::Drain, true, step.speed);
        job.then([start] { start(true); });
        break;
    case actFastPump:
        // Leaves the progress bar showing the step before.
        move(Motion::FastPump, false, PumpType::fastSpeed);
        job.then([start] { start(false); });
        break;
    case actPump:
        move(Motion::Pump, false, step.speed);
        job.then([start] { start(true); });
        break;
    case actStop:
        rest(false);
        job.then([this, start] {
            if (start(true))
                giveCue('i');
        });
        break;
    case actDose:
    case actDosePump:
        sendDose(job, step, ms, startsProgress);
        break;
    case actPause:
        // The pump rests: no motion button is down, the Pause is.
        rest(true);
        job.then([this, start] {
            if (!start(true))
                return;
            // The cue repeats while the step runs; the window stays free for Stop, Stop
            // script and the close box.
            runState = State::Pausing;
            pauseCueOn = true;
            giveCue('a');
            pauseCueTimer.start();
        });
        break;
    default: {
        const QString text = QStringLiteral("Script error.\rCommand %1 for pump # %2 not found")
                                 .arg(step.actCode)
                                 .arg(session.number());
        if (stopAfterStep) {
            stopAfterStep = false;
            session.stopPump(job);
            session.showStopped();
        }
        halt(RunEnd::Error, text);
        emit warning(text);
        break;
    }
    }
}

void ScriptRunner::sendDose(LinkJob& job, const ScriptStep& step, int32_t ms, bool startsProgress) {
    using Motion = PumpSession::Motion;
    const quint64 run = runId;
    // Counted by the pump: the step ends when the dose is given. Its time is what it takes:
    // the clock and the bar count it meanwhile, with no timer.
    const bool drains = step.actCode == actDose;
    const quint64 shown = session.beginStep(drains ? Motion::Drain : Motion::Pump, false);
    stepSpeed = step.speed;
    session.setSpeed(step.speed);
    stopAfterStep = false;
    session.beginDose(job, step.volume, step.speed, drains,
                      [this, run](const PumpSession::DoseReport& dose) { doseEnded(run, dose); });
    job.then(
        [this, &job, shown] { session.settleStep(shown, Outcome::ofCommands(job.answered())); });
    job.then([this, run, ms, startsProgress] {
        if (run != runId)
            return;
        if (startsProgress)
            startProgress();
        stepTimeMs = ms;
        stepClock.start();
    });
}

void ScriptRunner::holdRun() {
    if (holding || (runState != State::Stepping && runState != State::Pausing))
        return;
    heldLeftMs = stepLeftMs();
    holding = true;
    heldLine = nextLineNo - 1;
    stepTimer.stop();
    progressHeld = progressTimer.isActive();
    progressTimer.stop();
    pauseCueOn = false;
    pauseCueTimer.stop();
    heldFor.start();
    // The step so far is a row of its own, open for the first count after the pump's stop;
    // the hold is the next row.
    if (report) {
        closeFinishing();
        finishing = std::move(report);
        finishingGivenFrom = partGivenFrom;
        report.reset();
        if (heldLeftMs > 0) {
            finishing->end = RunEnd::Paused;
            finishing->partMs = stepTimeMs - heldLeftMs;
        }
    }
    beginReport(heldLine, stepRead);
    report->job.actCode = actPause;
    report->timeRead = true;
    report->hold = true;
}

bool ScriptRunner::resumeRun(LinkJob& job) {
    if (!holding)
        return false;
    holding = false;
    closeFinishing();
    const qint64 heldMs = heldFor.elapsed();
    if (report && report->hold) {
        report->partMs = heldMs;
        endStep(RunEnd::Resumed);
    }
    // The progress goes on where it stood.
    stepBegan = stepBegan.addMSecs(heldMs);
    const quint64 run = runId;
    if (heldLeftMs <= 0) {
        // Nothing was left of the step: the next one comes now.
        job.then([this, run] {
            if (run == runId)
                arm(0);
        });
        return true;
    }
    // The rest of the step, as a row of its own.
    beginReport(heldLine, stepRead);
    report->timeRead = true;
    report->partMs = heldLeftMs;
    if (actionMoves(stepRead.actCode))
        describeSpeed(*report, stepRead);
    session.setStatus(stepStatus);
    if (actionDoses(stepRead.actCode)) {
        // The session sends what is left of the dose; the clock counts the rest of its time.
        report->commandedUl = stepRead.volume - session.doseGivenUl();
        partGivenFrom = session.doseGivenUl();
        stepTimeMs = int32_t(std::min<qint64>(heldLeftMs, INT32_MAX));
        stepClock.start();
    } else {
        sendStep(job, stepRead, int32_t(std::min<qint64>(heldLeftMs, INT32_MAX)), false);
    }
    if (progressHeld)
        job.then([this, run] {
            if (run == runId && !progressTimer.isActive())
                progressTimer.start();
        });
    return true;
}

void ScriptRunner::startProgress() {
    stepBegan = QDateTime::currentDateTimeUtc();
    // A maximum of 0 would turn the bar into a busy indicator.
    progressMaximum = std::max(int(std::nearbyint(stepRead.timeMs / 1000.0)), 1);
    emit progressStarted(progressMaximum);
    if (!progressTimer.isActive())
        progressTimer.start();
}

void ScriptRunner::progressTick() {
    const double jobTime = stepBegan.msecsTo(QDateTime::currentDateTimeUtc()) / 86400000.0;
    const int position = int(std::nearbyint(jobTime * 24 * 3600));
    emit progressChanged(position);
    // A run that ended without stopping the tick (a halt, a new run that did not load) leaves
    // the bar to fill up; once full it changes no more.
    if ((runState == State::Halted || runState == State::Idle) && position >= progressMaximum)
        progressTimer.stop();
}

void ScriptRunner::endRunHere(RunEnd how) {
    // Ends a Pause step's cue even when the pump cannot be stopped.
    pauseCueOn = false;
    pauseCueTimer.stop();
    stepTimer.stop();
    progressTimer.stop();
    stopAfterStep = false;
    holding = false;
    ++runId;
    runState = State::Idle;
    // The run is over, as at its end: the window shows what Stop shows, not the step.
    setButtons(true, false);
    scriptLines.clear();
    // The step's row and the run's end wait for the stop's last count.
    closingBy = how;
    session.setScriptRunning(false);
}

void ScriptRunner::onStopRequested(PumpSession::StopCause cause) {
    // A stop ends a run: Stop script, the operator's or the network's Stop, a port left.
    if (runState == State::Idle)
        return;
    using Cause = PumpSession::StopCause;
    closingDetail = cause == Cause::Limit ? session.stopReason() : QString();
    endRunHere(cause == Cause::StopScript    ? RunEnd::StopScript
               : cause == Cause::LeavingPort ? RunEnd::PortChanged
               : cause == Cause::Limit       ? RunEnd::Limit
                                             : RunEnd::Stop);
}

void ScriptRunner::onStopSettled(const Outcome& outcome) {
    // A stop that a later one dropped leaves the end to that one.
    if (!closingBy || outcome.kind == Outcome::Kind::Dropped)
        return;
    const RunEnd how = *closingBy;
    closingBy.reset();
    endRun(how, closingDetail);
}

void ScriptRunner::stop(Done done) {
    session.stop(std::move(done), PumpLink::Priority::Operator, PumpSession::StopCause::StopScript);
}

void ScriptRunner::abandon() {
    pauseCueOn = false;
    pauseCueTimer.stop();
    stepTimer.stop();
    progressTimer.stop();
    holding = false;
    ++runId;
    runState = State::Idle;
    closingBy.reset();
    endRun(RunEnd::Closed);
    session.setScriptRunning(false);
}

void ScriptRunner::halt(RunEnd how, const QString& detail) {
    if (runState == State::Idle || runState == State::Halted)
        return;
    stepTimer.stop();
    pauseCueOn = false;
    pauseCueTimer.stop();
    holding = false;
    if (how == RunEnd::PortLost) {
        progressTimer.stop(); // the step ends with the port
        // Nothing more can go to the pump: the run is over, and the step no longer shown. A
        // pump that rested stays stopped; of one that moved the session says its state is
        // not known.
        setButtons(true, false);
        if (!session.moving()) {
            session.setStatus(QStringLiteral("Stop"));
            session.showStopped();
        }
    }
    // A halted run is over: a tick queued behind a command starts nothing.
    ++runId;
    runState = State::Halted;
    endRun(how, detail);
}

void ScriptRunner::onPortLost(const QString& message) {
    if (runState == State::Stepping || runState == State::Pausing)
        halt(RunEnd::PortLost, message);
}

void ScriptRunner::onPollAnswered() {
    // The first count after the pump stopped for a rest step or a hold: the step before ran
    // up to that.
    if (finishing) {
        if (actionMoves(finishing->job.actCode) && finishing->timeRead && !finishing->hold)
            finishing->countedVolume = countedFor(*finishing, finishingGivenFrom);
        closeFinishing();
    }
    if (!report || !report->timeRead)
        return;
    report->countedVolume =
        actionMoves(report->job.actCode) && !report->hold ? countedFor(*report, partGivenFrom) : 0;
}

int32_t ScriptRunner::countedFor(const StepReport& step, double givenFrom) const {
    // A dose counts over all its moves, from where the row began; the others over their move.
    if (!actionDoses(step.job.actCode))
        return session.motionVolume();
    if (!session.dosing())
        return step.countedVolume.value_or(0);
    return int32_t(std::lround(session.doseGivenUl() - givenFrom));
}

void ScriptRunner::doseEnded(quint64 run, const PumpSession::DoseReport& dose) {
    if (run != runId)
        return;
    if (report && actionDoses(report->job.actCode))
        report->countedVolume = int32_t(std::lround(dose.givenUl - partGivenFrom));
    switch (dose.outcome.kind) {
    case Outcome::Kind::Answered:
    case Outcome::Kind::Dropped:
        // Given, or replaced by the operator's own motion: the next step comes now.
        arm(0);
        return;
    case Outcome::Kind::NoAnswer:
        halt(RunEnd::Error, QStringLiteral("Dose: no answer from the pump"));
        emit errorOccurred(QStringLiteral("Dose: no answer from the pump"));
        return;
    case Outcome::Kind::PortError:
    case Outcome::Kind::Refused:
        halt(session.linkState() == PumpLink::State::Lost ? RunEnd::PortLost : RunEnd::Error,
             dose.outcome.error);
        return;
    }
}

void ScriptRunner::closeFinishing() {
    if (!finishing)
        return;
    const StepReport ended = *finishing;
    finishing.reset();
    emit stepEnded(ended);
}

void ScriptRunner::endStep(RunEnd how, const QString& detail) {
    if (!report)
        return;
    StepReport ended = *report;
    report.reset();
    ended.end = how;
    ended.detail = detail;
    emit stepEnded(ended);
}

void ScriptRunner::endRun(RunEnd how, const QString& detail) {
    closeFinishing();
    endStep(how, detail);
    if (!runOpen)
        return;
    runOpen = false;
    // The steps borrowed the operator's speed; it is given back unless the operator set
    // another since.
    if (stepSpeed >= 0 && session.speed() == stepSpeed)
        session.setSpeed(speedBefore);
    stepSpeed = -1;
    emit runEnded(how, detail);
}

int ScriptRunner::currentStep() const {
    return report ? report->line : 0;
}

qint64 ScriptRunner::stepLeftMs() const {
    if (holding)
        return heldLeftMs;
    return stepClock.isValid() ? std::max<qint64>(0, stepTimeMs - stepClock.elapsed()) : stepTimeMs;
}

qint64 ScriptRunner::timeLeftMs() const {
    if (!report || runState == State::Halted || runState == State::Idle)
        return 0;
    return stepLeftMs() + timeAfter.value(report->line - 1);
}

int ScriptRunner::stepProgress() const {
    if (!report || stepTimeMs <= 0 || (!stepClock.isValid() && !holding))
        return 0;
    return int(std::min<qint64>(100, (stepTimeMs - stepLeftMs()) * 100 / stepTimeMs));
}

QString ScriptRunner::progressText() const {
    if (!report || runState == State::Idle)
        return QString();
    return QStringLiteral("Step %1 of %2 · %3 left")
        .arg(report->line)
        .arg(scriptLines.size())
        .arg(clockText(timeLeftMs(), ClockRounding::TimeLeft));
}

void ScriptRunner::giveCue(char ch) {
    emit cue(ch);
    if (!sounds.enabled)
        return;
    int slot = -1;
    switch (ch) {
    case 's':
        slot = 0;
        break;
    case 'e':
        slot = 1;
        break;
    case 'r':
        slot = 2;
        break;
    case 'i':
        slot = 4;
        break;
    case 'a':
        slot = 5;
        break;
    default:
        return;
    }
    if (!sounds.files[size_t(slot)].isEmpty())
        emit soundRequested(sounds.files[size_t(slot)]);
}
