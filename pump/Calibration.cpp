/*
 * Times a drain, has the pump's count read at its stop, and turns the weighed volumes into a
 * calibration for the pump's session. A run goes from start() through the drain's answer, which
 * starts the clock and timer, to timeIsUp(), whose stop gives the count. Both the session's
 * signals and the answers to its commands can end a run early, and all endings meet in endRun(). A
 * run that ended as done can then be weighed with take(), and accept() hands the session the curve
 * made from the runs taken. The run state, the stopping flag and runId decide which signals and
 * answers still count.
 */
#include "pump/Calibration.h"

#include <QDate>
#include <QLocale>
#include <QMap>
#include <QPointer>
#include <algorithm>
#include <cmath>

namespace {

const QString otherCommand =
    QStringLiteral("the pump was given another command before the run's time was over");
const QString stoppedEarly = QStringLiteral("the run was stopped before its time was over");
const QString silent = QStringLiteral("the pump stopped answering");

} // namespace

Calibration::Calibration(PumpSession& session_, QObject* parent)
    : QObject(parent), session(session_) {
    endTimer.setSingleShot(true);
    // Qt's default coarse timer may be off by 5 %, which on a 300 s run is up to 15 s.
    endTimer.setTimerType(Qt::PreciseTimer);
    connect(&endTimer, &QTimer::timeout, this, &Calibration::timeIsUp);

    // Whatever else moves or stops the pump during a run ends it, unkept.
    connect(&session, &PumpSession::stopRequested, this, [this] {
        if (running() && !stopping)
            failRun(stoppedEarly);
    });
    connect(&session, &PumpSession::motionChanged, this, [this](PumpSession::Motion motion) {
        using Motion = PumpSession::Motion;
        // Drain is the run's own motion. While stopping is set, the change comes from the run's
        // own stop and must not fail it.
        if (!running() || stopping || motion == Motion::Drain)
            return;
        failRun(motion == Motion::Unknown ? silent : otherCommand);
    });
    // A motion sent again (a Drain clicked, the display zeroed) starts the pump's count anew.
    connect(&session, &PumpSession::moveStarted, this, [this] {
        // Until the drain is answered the clock is invalid, so a move announced before that does
        // not end the run.
        if (running() && !stopping && clock.isValid())
            failRun(otherCommand);
    });
    connect(&session, &PumpSession::volumeZeroed, this, [this] {
        if (running() && !stopping)
            failRun(otherCommand);
    });
    connect(&session, &PumpSession::pauseChanged, this, [this](bool, bool down) {
        if (running() && !stopping && down)
            failRun(QStringLiteral("the pump was paused before the run's time was over"));
    });
    connect(&session, &PumpSession::pollMissed, this, [this] {
        if (running() && !stopping)
            failRun(silent, true);
    });
    connect(&session, &PumpSession::portLost, this, [this](const QString& message) {
        // Unlike the other handlers this one also acts while the run's own stop is under way, so a
        // lost port ends the run at that stage too.
        if (running())
            failRun(silent + QStringLiteral(": ") + message);
    });
    connect(&session, &PumpSession::calibrationChanged, this, &Calibration::planChanged);
}

// A run under way is stopped by whoever ends the calibration (the window's Cancel) or by the
// station's end.
Calibration::~Calibration() = default;

void Calibration::setPlan(int speed, int seconds) {
    planSpeed = speed;
    planSeconds = seconds;
}

void Calibration::setLeastToWeigh(int seconds, double ul) {
    fewestSeconds = seconds;
    fewestUl = ul;
    emit planChanged();
}

// Uses the speed the pump is sent, not the true speed planned: 100 ul/min sent for 300 s gives 100
// * 300 / 60 = 500 ul.
double Calibration::plannedNominalUl() const {
    return session.pumpType().speedSent(planSpeed) * planSeconds / 60.0;
}

QString Calibration::planRefusal() const {
    if (session.speedRefusal(planSpeed))
        return QStringLiteral("The speed is outside the pump's range, %1 to %2 ul/min.")
            .arg(session.lowestSpeed())
            .arg(session.highestSpeed());
    if (planSeconds < fewestSeconds)
        return QStringLiteral("A run under %1 s is too little to weigh.").arg(fewestSeconds);
    // The session follows the counter round its 16 bits: a run may be as long as the balance
    // takes.
    if (plannedNominalUl() < fewestUl)
        return QStringLiteral("A run under %1 ul nominal is too little to weigh.").arg(fewestUl);
    return {};
}

QString Calibration::start() {
    if (running())
        return {};
    // The first reason found is the one told; each later check runs only while refusal is still
    // empty.
    QString refusal = planRefusal();
    // Start again on a run already taken weighs it anew; else the run is one more.
    if (refusal.isEmpty() && taken.size() >= maxRuns && runIndex < 0)
        refusal = QStringLiteral("Five runs are taken: accept them or cancel.");
    if (refusal.isEmpty() && !session.portOpen())
        refusal = QStringLiteral("The pump's port is not open: set the port first.");
    if (refusal.isEmpty() && session.scriptRunning())
        refusal = QStringLiteral("A script runs on the pump: stop it first.");
    if (refusal.isEmpty())
        refusal = session.refusal(PumpSession::Operation::Drain).text;
    if (!refusal.isEmpty())
        return refusal;
    // The run is taken once it is weighed.
    counted = 0;
    // State, runId and the old speed are set before the session is called: the drain's callback
    // checks the first two, and restoreSpeed() needs the third.
    runState = RunState::Running;
    stopping = false;
    // The run keeps its own copy of speed and time, so setPlan() during a run changes only the
    // next one.
    runSpeed = planSpeed;
    runMs = planSeconds * 1000;
    speedBefore = session.speed();
    clock.invalidate();
    const quint64 run = ++runId;
    session.setSpeed(runSpeed);
    // The answer may come after this object is gone or the run has ended. The QPointer covers the
    // first, the runId the second, even if a new run is under way by then.
    session.drain([self = QPointer<Calibration>(this), run](const Outcome& outcome) {
        if (!self || run != self->runId || !self->running())
            return;
        if (!outcome.answered()) {
            // Only without an answer is the pump also told to stop, since it may have started
            // draining all the same.
            self->failRun(outcome.kind == Outcome::Kind::Dropped ? stoppedEarly
                          : outcome.kind == Outcome::Kind::Refused
                              ? QStringLiteral("the pump did not start: ") + outcome.error
                              : silent,
                          outcome.kind == Outcome::Kind::NoAnswer);
            return;
        }
        // The pump drains from now on: the run lasts its time from here.
        self->clock.start();
        self->endTimer.start(self->runMs);
    });
    emit runStarted();
    return {};
}

qint64 Calibration::timeLeftMs() const {
    // Before the drain is answered this is the whole run time; after that it falls to 0 and no
    // lower.
    return clock.isValid() ? std::max<qint64>(0, runMs - clock.elapsed()) : qint64(runMs);
}

void Calibration::timeIsUp() {
    if (!running())
        return;
    // Set before the stop is asked for, or the stopRequested handler would take it for someone
    // else's and fail the run.
    stopping = true;
    const quint64 run = runId;
    // The stop reads the counter once more once the pump stands: the count is the pump's up to
    // its stop.
    session.stop([self = QPointer<Calibration>(this), run](const Outcome& outcome) {
        if (!self || run != self->runId || !self->running())
            return;
        if (!outcome.answered()) {
            self->failRun(silent);
            return;
        }
        self->counted = self->session.countedNominalUl();
        if (self->counted < self->fewestUl) {
            self->failRun(QStringLiteral("the pump counted %1 ul nominal: under %2 ul is too "
                                         "little to weigh")
                              .arg(QLocale().toString(self->counted, 'f', 1))
                              .arg(self->fewestUl));
            return;
        }
        self->endRun(true, QString());
    });
}

void Calibration::stop() {
    if (!running())
        return;
    // The stop is the operator's: the run ends unkept as soon as it is asked for.
    session.stop();
}

void Calibration::failRun(const QString& text, bool stopPump) {
    if (!running())
        return;
    // The run ends first, so the stopRequested that follows finds nothing running and cannot end
    // it twice.
    endRun(false, text);
    if (stopPump)
        session.stop();
}

void Calibration::endRun(bool done, const QString& text) {
    endTimer.stop();
    stopping = false;
    // Makes answers still due to this run stale. State and speed are settled before runEnded goes
    // out, so its receivers see the finished run.
    ++runId;
    runState = done ? RunState::Done : RunState::Refused;
    restoreSpeed();
    emit runEnded(done, text);
}

// With 200 before and a run at 100, the speed goes back to 200; if someone has set 150 meanwhile,
// it stays 150.
void Calibration::restoreSpeed() {
    // The run borrowed the pump's speed; it is given back unless someone set another since.
    if (session.speed() == runSpeed)
        session.setSpeed(speedBefore);
}

// 480 ul weighed for 500 ul counted gives 0.96. A count or volume of zero or less gives nothing,
// which also rules out dividing by zero.
std::optional<double> Calibration::factorOf(double trueUl) const {
    if (!runDone() || counted <= 0 || trueUl <= 0)
        return std::nullopt;
    const double factor = trueUl / counted;
    if (!PumpType::calibrationAllowed(factor))
        return std::nullopt;
    return factor;
}

bool Calibration::take(double trueUl) {
    const std::optional<double> factor = factorOf(trueUl);
    if (!factor)
        return false;
    const Run run{counted, trueUl, *factor, runSpeed, session.pumpType().speedSent(runSpeed)};
    // The first weighing appends the run and remembers its place. Until forgetRun(), a further
    // weighing or a repeated run overwrites that entry.
    if (runIndex < 0) {
        taken.append(run);
        runIndex = int(taken.size()) - 1;
    } else {
        taken[runIndex] = run;
    }
    return true;
}

// The runs taken stay; only the link to the last one goes, so the next take() appends. Not for use
// during a run: once the state leaves Running, timeIsUp() returns without stopping the pump.
void Calibration::forgetRun() {
    runState = RunState::Ready;
    runIndex = -1;
    counted = 0;
}

double Calibration::meanFactor() const {
    if (taken.isEmpty())
        return 1;
    double sum = 0;
    for (const Run& run : taken)
        sum += run.factor;
    return sum / double(taken.size());
}

double Calibration::spread() const {
    if (taken.isEmpty())
        return 0;
    const auto [low, high] = std::minmax_element(
        taken.begin(), taken.end(), [](const Run& a, const Run& b) { return a.factor < b.factor; });
    return high->factor - low->factor;
}

// Runs are grouped by the speed sent, in rising order. Factors 0.96 and 0.98 at 100 with 1.01 at
// 200 give the points 0.97 and 1.01; with a single speed the result is one factor.
CalibrationCurve Calibration::curve() const {
    // Four decimals: more than any balance tells.
    const auto rounded = [](double factor) { return std::round(factor * 10000) / 10000; };
    QMap<int, QList<double>> bySpeed;
    for (const Run& run : taken)
        bySpeed[run.speedSent].append(run.factor);
    if (bySpeed.size() <= 1)
        return CalibrationCurve(rounded(meanFactor()));
    CalibrationCurve points;
    for (auto speed = bySpeed.cbegin(); speed != bySpeed.cend(); ++speed) {
        double sum = 0;
        for (const double factor : speed.value())
            sum += factor;
        points.add({speed.key(), rounded(sum / double(speed.value().size()))});
    }
    return points;
}

bool Calibration::accept() {
    if (running() || taken.isEmpty())
        return false;
    session.setCalibration(curve(), QDate::currentDate());
    return true;
}

bool Calibration::reset() {
    if (running())
        return false;
    session.setCalibration(1);
    return true;
}
