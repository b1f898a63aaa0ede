#include "pump/ScriptRunner.h"

#include "app/Dialogs.h"
#include "app/Errors.h"
#include "app/UnitDosixVarXE.h"
#include "scripts/ScriptSummary.h"

#include <QScopeGuard>
#include <algorithm>
#include <cmath>

uint16_t pauseCueDelayMs = 1700;

namespace {

const QString scriptFilter = QStringLiteral("Script file (*.ssc)|*.ssc|All files|*.*");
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

TScriptRunner::TScriptRunner(TPumpSession& session_, QObject* parent)
    : QObject(parent), session(session_) {
    // One tick per arming: a tick that waits behind a long command cannot be followed by
    // another that starts the next step at once.
    Timer1.setSingleShot(true);
    Timer1.setTimerType(Qt::PreciseTimer);
    TimerProgresPuls.setInterval(1000);
    connect(&Timer1, &QTimer::timeout, this, [this] {
        session.link.runAction(
            [this, run = runId] {
                if (run == runId)
                    tick();
            },
            TPumpLink::ActionKind::Automatic);
    });
    connect(&TimerProgresPuls, &QTimer::timeout, this, &TScriptRunner::TimerProgresPulsTimer);
    connect(&PauseCueTimer, &QTimer::timeout, this, [this] {
        if (lbRain)
            Wav('a');
    });
    connect(&session.link, &TPumpLink::portLost, this, &TScriptRunner::onPortLost);
    connect(&session, &TPumpSession::pollAnswered, this, &TScriptRunner::onPollAnswered);
}

TScriptRunner::~TScriptRunner() = default;

void TScriptRunner::setButtons(bool run, bool stop) {
    runButton = run;
    stopButton = stop;
    emit buttonsChanged(run, stop);
}

void TScriptRunner::sbRunClick(int t) {
    countScript[t] = 0;
    if (t == 0) {
        // Run during a one-line script's step starts over.
        lbRain = false;
        PauseCueTimer.stop();
        endRun(RunEnd::StopScript);
        ++runId;
        runState = State::Loading;
        Timer1.start(100);
    }
    ScriptRun[t] = true;
}

void TScriptRunner::runFile(const QString& path) {
    presetFile = path;
    sbRunClick(0);
}

void TScriptRunner::tick() {
    try {
        Timer1Timer();
    } catch (const std::exception& error) {
        const QString text = errorText(error);
        if (runState == State::Loading) {
            // The run never started: no step, no record; the end still tells why.
            runState = State::Idle;
            ScriptRun[0] = false;
            emit runEnded(RunEnd::Error, text);
        } else {
            halt(session.link.state() == TPumpLink::State::Lost ? RunEnd::PortLost : RunEnd::Error,
                 text);
        }
        ShowError(text);
    }
}

void TScriptRunner::Timer1Timer() {
    lbRain = false;
    PauseCueTimer.stop();
    if (countScript[0] == 0) {
        load();
        return;
    }
    endStep(RunEnd::Time);
    if (countScript[0] - 1 <= countScriptMax[0])
        nextLine();
    else
        endOfScript();
}

void TScriptRunner::load() {
    Timer1.stop();
    const std::optional<QString> name =
        presetFile.isEmpty() ? AskOpenFileName(scriptFile[0], scriptFilter, QStringLiteral("ssc"))
                             : std::optional<QString>(presetFile);
    presetFile.clear();
    if (!name) {
        // Cancelled: nothing starts.
        ScriptRun[0] = false;
        runState = State::Idle;
        return;
    }
    scriptFile[0] = *name;
    const QStringList lines = readScriptFile(*name).lines;
    if (lines.size() > maxScriptLines)
        throw EFileError(QStringLiteral("Cannot open file \"%1\". The script has more than %2 "
                                        "steps.")
                             .arg(*name)
                             .arg(maxScriptLines));
    Memo1 = lines;
    timeAfter.fill(0, lines.size());
    for (qsizetype i = lines.size() - 1; i > 0; --i)
        timeAfter[i - 1] = timeAfter[i] + plannedTimeMs(lines[i]);
    runOpen = true;
    runState = State::Stepping;
    emit runStarted(*name, int(lines.size()));
    if (lines.isEmpty()) {
        endOfScript();
        return;
    }
    countScriptMax[0] = uint16_t(lines.size() - 1);
    if (countScriptMax[0] != 0)
        setButtons(false, true);
    countScript[0] = 1;
    Timer1.start(10);
}

void TScriptRunner::nextLine() {
    Timer1.stop();
    const int line = countScript[0];
    runState = State::Stepping;
    stepClock.invalidate();
    step = StepReport{};
    step->startedAt = QDateTime::currentDateTime();
    step->line = line;
    QString status;
    try {
        ParseScriptLine(Memo1, 0, line, job[0], status);
    } catch (const std::exception&) {
        step->job = job[0];
        session.setStatus(0, status); // halted on this step's time
        throw;
    }
    session.setStatus(0, status);
    step->job = job[0];
    // A time below zero would drive the pump the wrong way for a timer that never fires.
    const QString time = scriptLineFields(Memo1.at(line - 1)).time;
    if (tryStrToFloat(time).value_or(0) < 0)
        throw EConvertError(QStringLiteral("Script error in line # %1.\rThe time %2min is "
                                           "below zero.")
                                .arg(line)
                                .arg(time));
    step->timeRead = true;
    stepTimeMs = job[0].timeMs;
    ++countScript[0];
    emit stepStarted(line, job[0]);
    RunScriptStep(0);
}

void TScriptRunner::endOfScript() {
    ScriptRun[0] = false;
    Timer1.stop();
    runState = State::Idle;
    ++runId;
    setButtons(true, false);
    session.setStatus(0, QStringLiteral("End of Script. Choose action"));
    const auto ended = qScopeGuard([this] { endRun(RunEnd::Time); });
    session.StopPump(0);
}

void TScriptRunner::arm(int32_t ms) {
    stepTimeMs = ms;
    stepClock.start();
    Timer1.start(ms);
}

void TScriptRunner::RunScriptStep(int p) {
    const TJob current = job[p];
    const quint64 run = runId;
    // Stop script may come while a command of the step waits: the run then stays stopped.
    const auto stopped = [&] { return run != runId; };
    const auto press = [&](MotionButton button) {
        if (p != 0)
            return;
        session.showMotionButton(button);
        session.showPauseDown(false);
    };
    const auto start = [&](bool progress) {
        if (stopped())
            return false;
        if (progress)
            StartStepProgress(p);
        arm(current.timeMs);
        return true;
    };
    switch (current.actCode) {
    case actFastDrain:
        press(MotionButton::FastDrain);
        emit speedShown(p, fastSpeed);
        session.StartDrain(p, 0, fastSpeed);
        start(true);
        break;
    case actDrain:
        press(MotionButton::Drain);
        emit speedShown(p, current.speed);
        session.StartDrain(p, current.timeMs, current.speed);
        start(true);
        break;
    case actFastPump:
        // Leaves the progress bar showing the step before.
        press(MotionButton::FastPump);
        emit speedShown(p, fastSpeed);
        session.StartPump(p, -current.timeMs, fastSpeed);
        start(false);
        break;
    case actPump:
        press(MotionButton::Pump);
        emit speedShown(p, current.speed);
        session.StartPump(p, -current.timeMs, current.speed);
        start(true);
        break;
    case actStop:
        press(MotionButton::Stop);
        session.StopPump(p);
        if (start(true))
            Wav('i');
        break;
    case actPause:
        if (p == 0)
            session.showPauseDown(true);
        session.StopPump(p);
        if (!start(true))
            break;
        // The cue repeats while the step runs; the window stays free for Stop, Stop script
        // and the close box.
        runState = State::Pausing;
        lbRain = true;
        Wav('a');
        PauseCueTimer.start(pauseCueDelayMs);
        break;
    default: {
        const QString text = QStringLiteral("Script error.\rCommand %1 for pump # %2 not found")
                                 .arg(current.actCode)
                                 .arg(p + 1);
        halt(RunEnd::Error, text);
        ShowMessage(text);
        break;
    }
    }
}

void TScriptRunner::StartStepProgress(int p) {
    jobBegin = QDateTime::currentDateTimeUtc();
    const int maximum = int(std::nearbyint(job[p].timeMs / 1000.0));
    // A maximum of 0 would turn the bar into a busy indicator.
    emit progressStarted(std::max(maximum, 1));
    if (!TimerProgresPuls.isActive())
        TimerProgresPuls.start();
}

void TScriptRunner::TimerProgresPulsTimer() {
    jobTime = jobBegin.msecsTo(QDateTime::currentDateTimeUtc()) / 86400000.0;
    emit progressChanged(int(std::nearbyint(jobTime * 24 * 3600)));
}

void TScriptRunner::sbStopScriptClick(int tag) {
    // Ends a Pause step's cue even when the pump cannot be stopped.
    lbRain = false;
    PauseCueTimer.stop();
    if (tag != 0)
        return;
    Timer1.stop();
    TimerProgresPuls.stop();
    ++runId;
    runState = State::Idle;
    setButtons(true, stopButton);
    Memo1.clear();
    ScriptRun[0] = false;
    endRun(RunEnd::StopScript);
    session.link.runAction([this] { session.StopPump(0); });
}

void TScriptRunner::abandon() {
    lbRain = false;
    PauseCueTimer.stop();
    Timer1.stop();
    TimerProgresPuls.stop();
    ++runId;
    runState = State::Idle;
    ScriptRun[0] = false;
    endRun(RunEnd::Closed);
}

void TScriptRunner::halt(RunEnd how, const QString& detail) {
    if (runState == State::Idle || runState == State::Halted)
        return;
    Timer1.stop();
    lbRain = false;
    PauseCueTimer.stop();
    if (how == RunEnd::PortLost)
        TimerProgresPuls.stop(); // the step ends with the port
    runState = State::Halted;
    endRun(how, detail);
}

void TScriptRunner::onPortLost(const QString& message) {
    if (runState == State::Stepping || runState == State::Pausing)
        halt(RunEnd::PortLost, message);
}

void TScriptRunner::onPollAnswered() {
    if (!step || !step->timeRead)
        return;
    const uint8_t mode = session.modePump[0];
    step->countedVolume =
        mode == ModeDrain || mode == ModePump ? int32_t(std::abs(currentVol[0] - volBase)) : 0;
}

void TScriptRunner::endStep(RunEnd how, const QString& detail) {
    if (!step)
        return;
    StepReport ended = *step;
    step.reset();
    ended.end = how;
    ended.detail = detail;
    emit stepEnded(ended);
}

void TScriptRunner::endRun(RunEnd how, const QString& detail) {
    endStep(how, detail);
    if (!runOpen)
        return;
    runOpen = false;
    emit runEnded(how, detail);
}

int TScriptRunner::currentStep() const {
    return step ? step->line : 0;
}

qint64 TScriptRunner::timeLeftMs() const {
    if (!step || runState == State::Halted || runState == State::Idle)
        return 0;
    const qint64 remainder =
        stepClock.isValid() ? std::max<qint64>(0, stepTimeMs - stepClock.elapsed()) : stepTimeMs;
    return remainder + timeAfter.value(step->line - 1);
}

int TScriptRunner::stepProgress() const {
    if (!step || !stepClock.isValid() || stepTimeMs <= 0)
        return 0;
    return int(std::min<qint64>(100, stepClock.elapsed() * 100 / stepTimeMs));
}

QString TScriptRunner::progressText() const {
    if (!step || runState == State::Idle)
        return QString();
    return QStringLiteral("Step %1 of %2 · %3 left")
        .arg(step->line)
        .arg(Memo1.size())
        .arg(clockText(timeLeftMs()));
}

void TScriptRunner::Wav(char ch) {
    emit cue(ch);
    if (!soundEnabled)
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
    if (soundOn[slot])
        emit soundRequested(soundFile[slot]);
}
