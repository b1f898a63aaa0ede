/*
 * Adds up the volumes the session reports and holds them against the reservoir, the tubing's life
 * and the limits. Each count enters through onMoved(), which updates the counts, then looks at the
 * levels, then at the run and hour limits; a timer covers motions without a set end. Reaching a
 * limit or an empty reservoir raises an alarm first and then stops the pump. The same state feeds
 * blocking(), which the session asks through its motion gate, so new motions wait until
 * acknowledge() or refilled() lifts the alarm.
 */
#include "pump/PumpUpkeep.h"

#include <QLocale>
#include <algorithm>

namespace {

// Takes ul and shows ml with one decimal in the user's locale: 12340 ul gives "12.3 ml", or "12,3
// ml" where a comma is used.
QString mlText(double ul) {
    return QLocale().toString(ul / 1000, 'f', 1) + QStringLiteral(" ml");
}

} // namespace

PumpUpkeep::PumpUpkeep(PumpSession& session_, const UpkeepSettings& settings, QObject* parent)
    : QObject(parent), session(session_), current(settings) {
    // hourUl() and the minute slots count from this start, so it must run before the first count
    // comes in.
    clock.start();
    motionLimit.setSingleShot(true);
    connect(&motionLimit, &QTimer::timeout, this, [this] {
        reachLimit(QStringLiteral("a motion without a set end ran %1 s").arg(current.limitSeconds));
    });
    emptyAt.setSingleShot(true);
    // A coarse timer may be some percent early or late, and here that error is volume drained past
    // the empty level.
    emptyAt.setTimerType(Qt::PreciseTimer);
    connect(&emptyAt, &QTimer::timeout, this, &PumpUpkeep::reservoirEmpty);
    connect(&session, &PumpSession::moved, this, &PumpUpkeep::onMoved);
    connect(&session, &PumpSession::motionChanged, this, &PumpUpkeep::onMotionChanged);
    // A motion by hand or from the network is a run of its own, unless a script's runs.
    connect(&session, &PumpSession::motionBegun, this, [this] {
        // While a script runs its motions add up in one sum, so that the run limit sees the whole
        // script and not one step.
        if (!session.scriptRunning())
            runMoved = 0;
    });
    connect(&session, &PumpSession::scriptRunningChanged, this, [this](bool running) {
        if (running)
            runMoved = 0;
        scriptRun = running;
    });
    session.setMotionGate([this] { return blocking(); });
}

PumpUpkeep::~PumpUpkeep() {
    // The gate calls into this object, so it is taken off before the object goes; the session must
    // still exist here.
    session.setMotionGate({});
}

void PumpUpkeep::configure(const UpkeepSettings& settings) {
    UpkeepSettings next = settings;
    // The counts come from the present state, as the caller's copy may be older than the last
    // onMoved().
    next.totalUl = current.totalUl;
    next.tubingUl = current.tubingUl;
    // A reservoir set anew is full; one that stays keeps its level.
    next.reservoirLeftUl = settings.reservoirMl == current.reservoirMl
                               ? current.reservoirLeftUl
                               : settings.reservoirMl * 1000;
    current = next;
    // Without a reservoir refilled() returns early, so an empty alarm left standing here would
    // hold the pump back with no way to lift it.
    if (current.reservoirMl <= 0) {
        clear(Notice::Kind::ReservoirLow);
        clear(Notice::Kind::ReservoirEmpty);
    }
    if (current.tubingLifeMl <= 0) {
        clear(Notice::Kind::TubingWorn);
        clear(Notice::Kind::TubingSpent);
    }
    // New values can cross a level at once: with 950 ml moved, setting the life to 1000 ml raises
    // the worn alarm here.
    checkLevels();
    emit configured();
}

void PumpUpkeep::refilled() {
    if (current.reservoirMl <= 0)
        return;
    current.reservoirLeftUl = current.reservoirMl * 1000;
    clear(Notice::Kind::ReservoirLow);
    clear(Notice::Kind::ReservoirEmpty);
    emit countsChanged();
}

void PumpUpkeep::tubingChanged() {
    current.tubingUl = 0;
    clear(Notice::Kind::TubingWorn);
    clear(Notice::Kind::TubingSpent);
    emit countsChanged();
}

void PumpUpkeep::resetTotal() {
    current.totalUl = 0;
    emit countsChanged();
}

void PumpUpkeep::acknowledge() {
    // Lifted before the notice goes out, so a listener that asks blocking() already gets the new
    // answer. The run's and the hour's volumes stay: an hour still over its limit trips again at
    // the next count.
    limitReached.reset();
    clear(Notice::Kind::Limit);
}

std::optional<double> PumpUpkeep::reservoirLeftUl() const {
    if (current.reservoirMl <= 0)
        return std::nullopt;
    return current.reservoirLeftUl;
}

double PumpUpkeep::reservoirLowUl() const {
    // For a 500 ml reservoir a low level of 20 means 100000 ul as a percentage and 20000 ul as ml.
    return current.reservoirLowPercent ? current.reservoirMl * 1000 * current.reservoirLow / 100
                                       : current.reservoirLow * 1000;
}

double PumpUpkeep::hourUl() const {
    const qint64 now = clock.elapsed() / 60000;
    double sum = 0;
    // Slots are skipped by age and not emptied: at minute 75 those of minutes 16 to 75 count.
    // Slots not used yet hold 0 ul and add nothing.
    for (const auto& [minute, ul] : minutes)
        if (now - minute < 60)
            sum += ul;
    return sum;
}

Refusal PumpUpkeep::blocking() const {
    // When both alarms stand the limit is named first; the reservoir's reason shows once the limit
    // is acknowledged.
    if (limitReached)
        return {Refusal::Kind::Alarm,
                QStringLiteral("limit: %1; acknowledge the alarm first").arg(*limitReached)};
    if (raised.contains(Notice::Kind::ReservoirEmpty))
        return {Refusal::Kind::Alarm, QStringLiteral("the reservoir is empty: refill it first")};
    return {};
}

void PumpUpkeep::onMoved(double ul, bool drained) {
    // Must come before the restart below, which wipes the interval: 50 ul after 1000 ms is 0.05
    // ul/ms. The first count has no interval and gives 0, which keeps checkLevels() from starting
    // its timer.
    pace = sinceMoved.isValid() && sinceMoved.elapsed() > 0 ? ul / double(sinceMoved.elapsed()) : 0;
    sinceMoved.start();
    current.totalUl += ul;
    current.tubingUl += ul;
    // The level falls with drained volume and stops at 0; volume moved the other way does not fill
    // the reservoir.
    if (drained && current.reservoirMl > 0)
        current.reservoirLeftUl = std::max(0.0, current.reservoirLeftUl - ul);
    runMoved += ul;
    // The hour in minutes: each slot holds a minute's volume until it is an hour old.
    const qint64 minute = clock.elapsed() / 60000;
    // Minute 61 falls on slot 1 and finds minute 1 there, so the slot starts again from 0 before
    // the volume is added.
    auto& slot = minutes[size_t(minute % qint64(minutes.size()))];
    if (slot.first != minute)
        slot = {minute, 0};
    slot.second += ul;
    emit countsChanged();
    checkLevels();
    // Volume that still arrives while the pump comes to rest is counted above, but does not stop
    // it a second time.
    if (limitReached)
        return;
    if (current.limitRunMl > 0 && runMoved >= current.limitRunMl * 1000)
        reachLimit(QStringLiteral("%1 moved in one run (the most is %2)")
                       .arg(mlText(runMoved), mlText(current.limitRunMl * 1000)));
    else if (current.limitHourMl > 0 && hourUl() >= current.limitHourMl * 1000)
        reachLimit(QStringLiteral("%1 moved in the last hour (the most is %2)")
                       .arg(mlText(hourUl()), mlText(current.limitHourMl * 1000)));
}

void PumpUpkeep::checkLevels() {
    if (current.reservoirMl > 0) {
        const double low = reservoirLowUl();
        const double left = current.reservoirLeftUl;
        // What may still be drained, in ul. With 60 ul above the empty level at 0.05 ul/ms the
        // level is 1200 ms away; at a poll interval of 1000 ms that is under two polls, so the
        // timer is set. Each new count sets it afresh.
        const double above = left - current.reservoirEmptyMl * 1000;
        if (above <= 0) {
            reservoirEmpty();
        } else {
            // A drain that gets there before the next poll but one: the stop goes out when it
            // does, at the pace the counts came in.
            if (pace > 0 && session.moving() && above / pace < 2.0 * session.pollInterval())
                emptyAt.start(int(above / pace));
            if (current.reservoirLow > 0 && left <= low)
                raise(Notice::Kind::ReservoirLow,
                      QStringLiteral("The reservoir is low: %1 left").arg(mlText(left)));
        }
    }
    if (current.tubingLifeMl > 0) {
        const double life = current.tubingLifeMl * 1000;
        // With a life of 1000 ml the worn alarm comes at 900 ml and the spent one at 1000 ml. Both
        // can stand together, and neither keeps the pump from moving.
        if (current.tubingUl >= life)
            raise(Notice::Kind::TubingSpent,
                  QStringLiteral("The tubing has moved %1, its whole life: change it")
                      .arg(mlText(current.tubingUl)));
        else if (current.tubingUl >= life * 0.9)
            raise(Notice::Kind::TubingWorn,
                  QStringLiteral("The tubing has moved %1, 90 % of its life")
                      .arg(mlText(current.tubingUl)));
    }
}

void PumpUpkeep::reservoirEmpty() {
    // Both the timer and the counts lead here; whichever is second finds the alarm raised and
    // sends no further stop.
    if (raised.contains(Notice::Kind::ReservoirEmpty))
        return;
    emptyAt.stop();
    raise(Notice::Kind::ReservoirEmpty,
          QStringLiteral("The reservoir is empty: the pump is stopped; refill it, then say so"),
          true);
    // Sent after the alarm is raised, so the gate is already shut when others react to the stop.
    session.stop({}, PumpLink::Priority::Operator, PumpSession::StopCause::Limit,
                 QStringLiteral("reservoir empty"));
}

void PumpUpkeep::onMotionChanged(PumpSession::Motion motion) {
    using Motion = PumpSession::Motion;
    // A Drain or Fast drain by hand or from the network runs until stopped: it may run so
    // long. A script's steps and doses have ends of their own.
    const bool unended = (motion == Motion::Drain || motion == Motion::FastDrain) &&
                         !session.scriptRunning() && !session.dosing();
    if (!unended || current.limitSeconds <= 0) {
        motionLimit.stop();
        return;
    }
    // A change straight from Drain to Fast drain keeps the time already running: with 600 s
    // allowed, 400 s of one leave 200 s for the other.
    if (!motionLimit.isActive())
        motionLimit.start(current.limitSeconds * 1000);
}

void PumpUpkeep::reachLimit(const QString& text) {
    motionLimit.stop();
    // Set before the alarm and the stop: from here blocking() refuses motions and onMoved()
    // reports no second limit.
    limitReached = text;
    raise(Notice::Kind::Limit,
          QStringLiteral("Limit: %1. The pump is stopped; acknowledge the alarm to move it again")
              .arg(text),
          true);
    session.stop({}, PumpLink::Priority::Operator, PumpSession::StopCause::Limit,
                 QStringLiteral("limit: ") + text);
}

void PumpUpkeep::raise(Notice::Kind kind, const QString& text, bool blocks) {
    // Each alarm once, until it is cleared.
    if (raised.contains(kind))
        return;
    // Entered before the signal, so a listener that calls back finds the alarm standing.
    raised.append(kind);
    emit notice({kind, session.number(), text, false, blocks});
}

void PumpUpkeep::clear(Notice::Kind kind) {
    // Clearing an alarm that is not raised says nothing, which lets callers clear both alarms of a
    // pair without asking first.
    if (!raised.removeOne(kind))
        return;
    Notice cleared{kind, session.number(), {}, true, false};
    switch (kind) {
    case Notice::Kind::Limit:
        cleared.text = QStringLiteral("The limit's alarm was acknowledged");
        break;
    case Notice::Kind::ReservoirLow:
    case Notice::Kind::ReservoirEmpty:
        cleared.text = QStringLiteral("The reservoir was refilled");
        break;
    // Both tubing alarms end here; a new kind of notice needs its own case or it would be told as
    // changed tubing.
    default:
        cleared.text = QStringLiteral("The tubing was changed");
        break;
    }
    emit notice(cleared);
}
