#include "pump/ScriptRunner.h"

#include "model/Errors.h"
#include "model/PumpType.h"
#include "scripts/ScriptSummary.h"

#include <algorithm>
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
    connect(&session.link, &PumpLink::portLost, this, &ScriptRunner::onPortLost);
    connect(&session, &PumpSession::pollAnswered, this, &ScriptRunner::onPollAnswered);
    connect(&session, &PumpSession::stopRequested, this, &ScriptRunner::onStopRequested);
}

ScriptRunner::~ScriptRunner() = default;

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
    endRun(RunEnd::StopScript);
    ++runId;
    scriptPath = path;
    runState = State::Loading;
    stepTimer.start(100);
}

void ScriptRunner::submitTick() {
    session.link.submit(
        [this, run = runId](LinkJob& linkJob) {
            if (run != runId)
                return; // a tick of a run that has ended since
            linkJob.onError([this, run](const QString& text) {
                if (run == runId)
                    failTick(text);
                else
                    emit errorOccurred(text);
            });
            try {
                tick(linkJob);
            } catch (const std::exception& error) {
                linkJob.cancel();
                // A step whose move has no set length is over: it stops here.
                if (stopAfterStep) {
                    stopAfterStep = false;
                    session.stopPump(linkJob);
                    session.showStopped();
                }
                failTick(errorText(error));
            }
        },
        PumpLink::Priority::Automatic);
}

void ScriptRunner::failTick(const QString& text) {
    if (runState == State::Loading) {
        // The run never started: no step, no record; the end still tells why.
        runState = State::Idle;
        emit runEnded(RunEnd::Error, text);
    } else {
        halt(session.link.state() == PumpLink::State::Lost ? RunEnd::PortLost : RunEnd::Error,
             text);
    }
    emit errorOccurred(text);
}

void ScriptRunner::tick(LinkJob& linkJob) {
    pauseCueOn = false;
    pauseCueTimer.stop();
    if (nextLineNo == 0) {
        load(linkJob);
        return;
    }
    endStep(RunEnd::Time);
    if (nextLineNo - 1 <= lastLineIndex)
        nextLine(linkJob);
    else
        endOfScript(linkJob);
}

void ScriptRunner::load(LinkJob& linkJob) {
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
    session.setScriptRunning(true);
    emit runStarted(scriptPath, int(lines.size()));
    if (lines.isEmpty()) {
        endOfScript(linkJob);
        return;
    }
    lastLineIndex = uint16_t(lines.size() - 1);
    if (lastLineIndex != 0)
        setButtons(false, true);
    nextLineNo = 1;
    stepTimer.start(10);
}

void ScriptRunner::nextLine(LinkJob& linkJob) {
    stepTimer.stop();
    const int line = nextLineNo;
    runState = State::Stepping;
    stepClock.invalidate();
    report = StepReport{};
    report->startedAt = QDateTime::currentDateTime();
    report->line = line;
    QString status;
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
    report->timeRead = true;
    stepTimeMs = stepRead.timeMs;
    ++nextLineNo;
    emit stepStarted(line, stepRead);
    runStep(linkJob);
}

void ScriptRunner::checkSpeed(int line) const {
    if (stepRead.actCode != actDrain && stepRead.actCode != actPump)
        return;
    const PumpType& type = session.pumpType();
    if (!type.speedInRange(stepRead.speed))
        throw EConvertError(scriptSpeedError(line, stepRead.speed, type));
}

void ScriptRunner::endOfScript(LinkJob& linkJob) {
    stepTimer.stop();
    progressTimer.stop();
    runState = State::Idle;
    ++runId;
    setButtons(true, false);
    stopAfterStep = false;
    session.setScriptRunning(false);
    session.setStatus(QStringLiteral("End of Script. Choose action"));
    // The run ends whether or not the stop goes out.
    linkJob.onError([this](const QString& text) {
        endRun(RunEnd::Time);
        emit errorOccurred(text);
    });
    session.stopPump(linkJob);
    session.showStopped();
    linkJob.then([this] { endRun(RunEnd::Time); });
}

void ScriptRunner::arm(int32_t ms) {
    stepTimeMs = ms;
    stepClock.start();
    stepTimer.start(ms);
}

void ScriptRunner::runStep(LinkJob& linkJob) {
    using Motion = PumpSession::Motion;
    const ScriptStep current = stepRead;
    const quint64 run = runId;
    // A motion of the step: shown as the step's, polled as the same button's motion is, and
    // sent with its time as its length where that fits the move's 16 bits; else without a
    // length, and stopped when the step's time is over.
    const auto move = [&](Motion motion, bool drains, int32_t speed) {
        const bool fast = motion == Motion::FastDrain || motion == Motion::FastPump;
        const quint64 shown = session.beginStep(motion, false);
        session.setSpeed(speed);
        session.switchPollOn();
        session.setPollInterval(fast ? 500 : 1000);
        int32_t length = drains && fast ? 0 : current.timeMs;
        stopAfterStep = length > 0xFFFF || length == int32_t(protocol::LengthSentAsZero);
        if (length > 0xFFFF)
            length = 0;
        if (drains)
            session.startDrain(linkJob, length, speed);
        else
            session.startPump(linkJob, -length, speed);
        linkJob.then([this, &linkJob, shown] { session.settleStep(shown, linkJob.outcome()); });
    };
    // Stop script may come while a command of the step waits: the run then stays stopped.
    const auto start = [this, run, current](bool progress) {
        if (run != runId)
            return false;
        if (progress)
            startProgress();
        arm(current.timeMs);
        return true;
    };
    const auto rest = [&](bool pause) {
        stopAfterStep = false;
        const quint64 shown = session.beginStep(pause ? Motion::None : Motion::Stop, pause);
        session.stopPump(linkJob);
        linkJob.then([this, &linkJob, shown] { session.settleStep(shown, linkJob.outcome()); });
    };
    switch (current.actCode) {
    case actFastDrain:
        move(Motion::FastDrain, true, PumpType::fastSpeed);
        linkJob.then([start] { start(true); });
        break;
    case actDrain:
        move(Motion::Drain, true, current.speed);
        linkJob.then([start] { start(true); });
        break;
    case actFastPump:
        // Leaves the progress bar showing the step before.
        move(Motion::FastPump, false, PumpType::fastSpeed);
        linkJob.then([start] { start(false); });
        break;
    case actPump:
        move(Motion::Pump, false, current.speed);
        linkJob.then([start] { start(true); });
        break;
    case actStop:
        rest(false);
        linkJob.then([this, start] {
            if (start(true))
                giveCue('i');
        });
        break;
    case actPause:
        // The pump rests: no motion button is down, the Pause is.
        rest(true);
        linkJob.then([this, start] {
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
                                 .arg(current.actCode)
                                 .arg(session.number());
        if (stopAfterStep) {
            stopAfterStep = false;
            session.stopPump(linkJob);
            session.showStopped();
        }
        halt(RunEnd::Error, text);
        emit warning(text);
        break;
    }
    }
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
    ++runId;
    runState = State::Idle;
    // The run is over, as at its end: the window shows what Stop shows, not the step.
    setButtons(true, false);
    scriptLines.clear();
    endRun(how);
    session.setScriptRunning(false);
}

void ScriptRunner::onStopRequested() {
    // Stop ends a run as Stop script does; the session sends the stop.
    if (runState != State::Idle)
        endRunHere(RunEnd::Stop);
}

void ScriptRunner::stop(Done done) {
    endRunHere(RunEnd::StopScript);
    const quint64 shown = session.showStopped();
    session.link.dropPending();
    session.link.submit(
        [this, done, shown](LinkJob& linkJob) {
            linkJob.onError([this, done](const QString& text) {
                emit errorOccurred(text);
                if (done)
                    done(Outcome::portError(text));
            });
            session.stopPump(linkJob);
            linkJob.then([this, &linkJob, done, shown] {
                const Outcome outcome = linkJob.outcome();
                session.setStatus(outcome.answered()
                                      ? QStringLiteral("Stop")
                                      : QStringLiteral("Stop: no answer from the pump"));
                session.settleStep(shown, outcome);
                if (done)
                    done(outcome);
            });
        },
        PumpLink::Priority::Operator,
        [done] {
            if (done)
                done(Outcome::dropped());
        });
}

void ScriptRunner::abandon() {
    pauseCueOn = false;
    pauseCueTimer.stop();
    stepTimer.stop();
    progressTimer.stop();
    ++runId;
    runState = State::Idle;
    endRun(RunEnd::Closed);
    session.setScriptRunning(false);
}

void ScriptRunner::halt(RunEnd how, const QString& detail) {
    if (runState == State::Idle || runState == State::Halted)
        return;
    stepTimer.stop();
    pauseCueOn = false;
    pauseCueTimer.stop();
    if (how == RunEnd::PortLost) {
        progressTimer.stop(); // the step ends with the port
        // Nothing more can go to the pump: the run is over, and the step no longer shown.
        setButtons(true, false);
        session.setStatus(QStringLiteral("Stop"));
        session.showStopped();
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
    if (!report || !report->timeRead)
        return;
    const uint8_t mode = session.mode();
    report->countedVolume = mode == ModeDrain || mode == ModePump
                                ? int32_t(std::abs(session.volume() - session.volumeBase()))
                                : 0;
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
    endStep(how, detail);
    if (!runOpen)
        return;
    runOpen = false;
    emit runEnded(how, detail);
}

int ScriptRunner::currentStep() const {
    return report ? report->line : 0;
}

qint64 ScriptRunner::timeLeftMs() const {
    if (!report || runState == State::Halted || runState == State::Idle)
        return 0;
    const qint64 remainder =
        stepClock.isValid() ? std::max<qint64>(0, stepTimeMs - stepClock.elapsed()) : stepTimeMs;
    return remainder + timeAfter.value(report->line - 1);
}

int ScriptRunner::stepProgress() const {
    if (!report || !stepClock.isValid() || stepTimeMs <= 0)
        return 0;
    return int(std::min<qint64>(100, stepClock.elapsed() * 100 / stepTimeMs));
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
