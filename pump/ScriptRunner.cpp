#include "pump/ScriptRunner.h"

#include "app/Errors.h"
#include "device/PumpType.h"
#include "scripts/ScriptSummary.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// The runner counts lines in 16 bits.
constexpr int maxScriptLines = 65535;

QString clockText(qint64 ms) {
    const qint64 seconds = (ms + 999) / 1000;
    const qint64 h = seconds / 3600;
    const qint64 m = seconds / 60 % 60;
    const qint64 s = seconds % 60;
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return h > 0 ? QStringLiteral("%1:%2:%3").arg(h).arg(two(m), two(s))
                 : QStringLiteral("%1:%2").arg(two(m), two(s));
}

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
    Memo1 = lines;
    timeAfter.fill(0, lines.size());
    for (qsizetype i = lines.size() - 1; i > 0; --i)
        timeAfter[i - 1] = timeAfter[i] + plannedTimeMs(lines[i]);
    runOpen = true;
    runState = State::Stepping;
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
    step = StepReport{};
    step->startedAt = QDateTime::currentDateTime();
    step->line = line;
    QString status;
    try {
        parseScriptLine(Memo1, 0, line, job, status);
    } catch (const std::exception&) {
        if (job.lineNo != line)
            emit warning(QStringLiteral("Script error in line # ") + QString::number(line));
        step->job = job;
        session.setStatus(status); // halted on this step's time
        throw;
    }
    if (job.lineNo != line)
        emit warning(QStringLiteral("Script error in line # ") + QString::number(line));
    session.setStatus(status);
    step->job = job;
    // A time below zero would drive the pump the wrong way for a timer that never fires.
    const QString time = scriptLineFields(Memo1.at(line - 1)).time;
    if (tryStrToFloat(time).value_or(0) < 0)
        throw EConvertError(QStringLiteral("Script error in line # %1.\rThe time %2min is "
                                           "below zero.")
                                .arg(line)
                                .arg(time));
    step->timeRead = true;
    stepTimeMs = job.timeMs;
    ++nextLineNo;
    emit stepStarted(line, job);
    runStep(linkJob);
}

void ScriptRunner::endOfScript(LinkJob& linkJob) {
    stepTimer.stop();
    progressTimer.stop();
    runState = State::Idle;
    ++runId;
    setButtons(true, false);
    session.setStatus(QStringLiteral("End of Script. Choose action"));
    // The run ends whether or not the stop goes out.
    linkJob.onError([this](const QString& text) {
        endRun(RunEnd::Time);
        emit errorOccurred(text);
    });
    session.stopPump(linkJob);
    linkJob.then([this] { endRun(RunEnd::Time); });
}

void ScriptRunner::arm(int32_t ms) {
    stepTimeMs = ms;
    stepClock.start();
    stepTimer.start(ms);
}

void ScriptRunner::runStep(LinkJob& linkJob) {
    using Motion = PumpSession::Motion;
    const ScriptStep current = job;
    const quint64 run = runId;
    const auto press = [this](Motion motion) {
        session.showMotion(motion);
        session.showPauseDown(false);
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
    switch (current.actCode) {
    case actFastDrain:
        press(Motion::FastDrain);
        session.showSpeed(PumpType::fastSpeed);
        session.startDrain(linkJob, 0, PumpType::fastSpeed);
        linkJob.then([start] { start(true); });
        break;
    case actDrain:
        press(Motion::Drain);
        session.showSpeed(current.speed);
        session.startDrain(linkJob, current.timeMs, current.speed);
        linkJob.then([start] { start(true); });
        break;
    case actFastPump:
        // Leaves the progress bar showing the step before.
        press(Motion::FastPump);
        session.showSpeed(PumpType::fastSpeed);
        session.startPump(linkJob, -current.timeMs, PumpType::fastSpeed);
        linkJob.then([start] { start(false); });
        break;
    case actPump:
        press(Motion::Pump);
        session.showSpeed(current.speed);
        session.startPump(linkJob, -current.timeMs, current.speed);
        linkJob.then([start] { start(true); });
        break;
    case actStop:
        press(Motion::Stop);
        session.stopPump(linkJob);
        linkJob.then([this, start] {
            if (start(true))
                giveCue('i');
        });
        break;
    case actPause:
        // The pump rests: no motion button is down.
        session.showMotion(Motion::None);
        session.showPauseDown(true);
        session.stopPump(linkJob);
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
        halt(RunEnd::Error, text);
        emit warning(text);
        break;
    }
    }
}

void ScriptRunner::startProgress() {
    stepBegan = QDateTime::currentDateTimeUtc();
    // A maximum of 0 would turn the bar into a busy indicator.
    progressMaximum = std::max(int(std::nearbyint(job.timeMs / 1000.0)), 1);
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

void ScriptRunner::stop(Answered done) {
    // Ends a Pause step's cue even when the pump cannot be stopped.
    pauseCueOn = false;
    pauseCueTimer.stop();
    stepTimer.stop();
    progressTimer.stop();
    ++runId;
    runState = State::Idle;
    // The run is over, as at its end: the window shows what Stop shows, not the step.
    setButtons(true, false);
    Memo1.clear();
    endRun(RunEnd::StopScript);
    session.showMotion(PumpSession::Motion::Stop);
    session.showPauseDown(false);
    session.link.submit([this, done](LinkJob& linkJob) {
        linkJob.onError([this, done](const QString& text) {
            emit errorOccurred(text);
            if (done)
                done(false);
        });
        auto answered = std::make_shared<bool>(false);
        session.stopPump(linkJob, [answered](bool ok) { *answered = ok; });
        linkJob.then([this, answered, done] {
            if (*answered)
                session.setStatus(QStringLiteral("Stop"));
            else
                session.showUnanswered(QStringLiteral("Stop"));
            if (done)
                done(*answered);
        });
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
        session.showMotion(PumpSession::Motion::Stop);
        session.showPauseDown(false);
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
    if (!step || !step->timeRead)
        return;
    const uint8_t mode = session.mode();
    step->countedVolume = mode == ModeDrain || mode == ModePump
                              ? int32_t(std::abs(session.volume() - session.volumeBase()))
                              : 0;
}

void ScriptRunner::endStep(RunEnd how, const QString& detail) {
    if (!step)
        return;
    StepReport ended = *step;
    step.reset();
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
    return step ? step->line : 0;
}

qint64 ScriptRunner::timeLeftMs() const {
    if (!step || runState == State::Halted || runState == State::Idle)
        return 0;
    const qint64 remainder =
        stepClock.isValid() ? std::max<qint64>(0, stepTimeMs - stepClock.elapsed()) : stepTimeMs;
    return remainder + timeAfter.value(step->line - 1);
}

int ScriptRunner::stepProgress() const {
    if (!step || !stepClock.isValid() || stepTimeMs <= 0)
        return 0;
    return int(std::min<qint64>(100, stepClock.elapsed() * 100 / stepTimeMs));
}

QString ScriptRunner::progressText() const {
    if (!step || runState == State::Idle)
        return QString();
    return QStringLiteral("Step %1 of %2 · %3 left")
        .arg(step->line)
        .arg(Memo1.size())
        .arg(clockText(timeLeftMs()));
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
