/*
 * Works out from a script's text what a run will take and where it will stop. Both summarizeScript
 * and checkScript cut each line with scriptLineFields and convert the fields with the lenient
 * readers of the script format, the first to add up time and volumes, the second to collect
 * problems. The remaining functions turn the results into text. Nothing is kept between calls, so
 * they can be used in any order.
 */
#include "scripts/ScriptSummary.h"

#include "model/PumpType.h"
#include "scripts/ScriptFormat.h"

#include <QLocale>
#include <algorithm>
#include <cmath>
#include <optional>

// The line is a copy because takeField eats it from the front. In a short line the fields without
// a space after them stay empty and the remainder lands in volume: "1 Stop" gives the number "1 ",
// no action and the volume "Stop", so it counts as an unknown action.
ScriptLineFields scriptLineFields(QString line) {
    ScriptLineFields fields;
    fields.number = takeField(line, true);
    skipSpaces(line);
    fields.action = takeField(line, true);
    skipSpaces(line);
    fields.time = takeField(line, true);
    skipSpaces(line);
    fields.speed = takeField(line, true);
    skipSpaces(line);
    fields.volume = line;
    return fields;
}

int64_t plannedTimeMs(const QString& line) {
    const QString time = scriptLineFields(line).time;
    // The trial conversion comes first because scriptTimeMs throws on text that is not a number. A
    // time of "0,7" gives 42000 ms, and "0" gives 10.
    const std::optional<double> minutes = tryStrToFloat(time);
    return minutes && *minutes >= 0 ? scriptTimeMs(time) : 0;
}

// The pumped volume comes first in each result, the drained one second. A Drain that runs at 100
// ul/min for 90000 ms drains 1.5 times 100, or 150 ul. Doses ignore ms, and the fast actions
// ignore the line's speed field.
LineVolume plannedLineVolume(const ScriptLineFields& fields, int64_t ms, const PumpType& type) {
    const double minutes = ms / 60000.0;
    switch (actionCode(fields.action)) {
    case actFastDrain:
        return {0, type.speedRun(PumpType::fastSpeed) * minutes};
    case actDrain:
        return {0, type.speedRun(fieldIntValue(fields.speed)) * minutes};
    case actFastPump:
        return {type.speedRun(PumpType::fastSpeed) * minutes, 0};
    case actPump:
        return {type.speedRun(fieldIntValue(fields.speed)) * minutes, 0};
    case actDose:
        return {0, double(fieldIntValue(fields.volume))};
    case actDosePump:
        return {double(fieldIntValue(fields.volume)), 0};
    default:
        return {};
    }
}

ScriptSummary summarizeScript(const QStringList& lines, const PumpType& type) {
    ScriptSummary summary;
    // Lines that would halt the run are counted as steps too. One with an unknown action still
    // adds its time, though it moves no volume.
    summary.steps = int(lines.size());
    for (const QString& line : lines) {
        const int64_t ms = plannedTimeMs(line);
        summary.totalMs += ms;
        const LineVolume volume = plannedLineVolume(scriptLineFields(line), ms, type);
        summary.pumpedUl += volume.pumpedUl;
        summary.drainedUl += volume.drainedUl;
    }
    return summary;
}

QString runTimeText(int64_t ms) {
    const QLocale locale;
    // Rounded once, before the split, so that a carry reaches the larger units: 59600 ms becomes
    // 60 s and reads "1 min", not "0 min 60 s". From an hour up the seconds are dropped.
    const int64_t seconds = (ms + 500) / 1000;
    const int64_t hours = seconds / 3600;
    const int64_t minutes = seconds / 60 % 60;
    if (hours > 0)
        return QStringLiteral("%1 h %2 min")
            .arg(locale.toString(hours))
            .arg(minutes, 2, 10, QLatin1Char('0'));
    if (seconds % 60 != 0)
        return QStringLiteral("%1 min %2 s").arg(minutes).arg(seconds % 60);
    return QStringLiteral("%1 min").arg(minutes);
}

QString clockText(int64_t ms, ClockRounding rounding) {
    // With 274001 ms left, adding 999 gives 275 s, shown as 04:35; the same time gone gives 274 s,
    // or 04:34. A time left below zero shows as 00:00.
    const int64_t seconds =
        rounding == ClockRounding::TimeLeft ? (std::max<int64_t>(ms, 0) + 999) / 1000 : ms / 1000;
    const QString minSec = QStringLiteral("%1:%2")
                               .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                               .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return seconds >= 3600 ? QStringLiteral("%1:").arg(seconds / 3600) + minSec : minSec;
}

QString summaryText(const ScriptSummary& summary) {
    const QLocale locale;
    const QString time = runTimeText(summary.totalMs);
    const auto volume = [&](double ul) { return locale.toString(qint64(std::llround(ul))); };
    // One arg() call with all the texts fills the places in a single pass, so a text put in is not
    // searched for place marks itself.
    return QStringLiteral("%1 %2 · %3 · pumped %4 ul · drained %5 ul")
        .arg(locale.toString(summary.steps),
             summary.steps == 1 ? QStringLiteral("step") : QStringLiteral("steps"), time,
             volume(summary.pumpedUl), volume(summary.drainedUl));
}

QString scriptSpeedError(int line, int32_t speed, const PumpType& type) {
    return QStringLiteral("Script error in line # %1.\rThe speed %2 ul/min is outside the "
                          "pump's range, %3 to %4 ul/min.")
        .arg(line)
        .arg(speed)
        .arg(type.lowestSpeed())
        .arg(type.highestSpeed());
}

// One line can give several problems, in the order of the checks. A wrong number does not end the
// checks, but an unknown action does, since those after it depend on the action.
QList<ScriptProblem> checkScript(const QStringList& lines, const PumpType& type) {
    QList<ScriptProblem> problems;
    for (int n = 1; n <= lines.size(); ++n) {
        const ScriptLineFields fields = scriptLineFields(lines[n - 1]);
        const int32_t number = fieldIntValue(fields.number);
        if (number != n)
            problems.append({n,
                             QStringLiteral("numbered %1; the run shows \"Script error in line # "
                                            "%2\" and goes on")
                                 .arg(number)
                                 .arg(n),
                             false, QStringLiteral("numbered wrong")});
        if (actionCode(fields.action) == actUnknown) {
            problems.append({n,
                             QStringLiteral("unknown action \"%1\"").arg(fields.action.trimmed()),
                             true, QStringLiteral("unknown action")});
            continue;
        }
        const std::optional<double> minutes = tryStrToFloat(fields.time);
        if (!minutes)
            problems.append(
                {n, QStringLiteral("'%1' is not a valid floating point value").arg(fields.time),
                 true, QStringLiteral("the time is not a number")});
        else if (*minutes < 0)
            problems.append({n, QStringLiteral("the time %1min is below zero").arg(fields.time),
                             true, QStringLiteral("the time is below zero")});
        const int action = actionCode(fields.action);
        // The field keeps its ending space, so a sign in front is passed over: "-50 " is checked
        // as 50.
        const int32_t speed = fieldIntValue(fields.speed);
        // The fast steps run at the pump's top speed: a calibration that lowers it slows them.
        if ((action == actFastDrain || action == actFastPump) &&
            type.slowedByCalibration(PumpType::fastSpeed))
            problems.append(
                {n,
                 QStringLiteral("%1 runs at %2 ul/min, not %3: the pump's calibration "
                                "slows it")
                     .arg(fields.action.trimmed())
                     .arg(QLocale().toString(type.speedRun(PumpType::fastSpeed), 'g', 6))
                     .arg(PumpType::fastSpeed),
                 false, QStringLiteral("the calibration slows it"), true});
        // A dose's volume: a count of the pump's at least.
        if (actionDoses(action) && type.ulOfCounts(1) > fieldIntValue(fields.volume))
            problems.append({n,
                             QStringLiteral("the volume %1 ul is less than the pump gives in one "
                                            "count")
                                 .arg(fieldIntValue(fields.volume)),
                             true, QStringLiteral("the volume is less than one count")});
        // Fast steps are left out because they do not use the speed field.
        if (actionTakesSpeed(action) && !type.speedInRange(speed))
            problems.append({n,
                             QStringLiteral("the speed %1 ul/min is outside the pump's range, "
                                            "%2 to %3 ul/min")
                                 .arg(speed)
                                 .arg(type.lowestSpeed())
                                 .arg(type.highestSpeed()),
                             true,
                             QStringLiteral("the speed is outside the pump's range, %1 to %2 "
                                            "ul/min")
                                 .arg(type.lowestSpeed())
                                 .arg(type.highestSpeed())});
    }
    return problems;
}
