/*
 * Takes a flat snapshot of one pump from its session, script runner, upkeep and alarms, and turns
 * snapshots, step reports and notices into JSON objects. pumpStateValues fills the snapshot,
 * operator== tells whether two of them differ, and pumpStateJson builds the object from the
 * snapshot alone, without going back to the station. Volumes are rounded while the snapshot is
 * taken, so the comparison and the JSON work on the same figures. The run, dose and reservoir
 * groups each hang on a flag and come out as null when it is false.
 */
#include "pump/StationJson.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <tuple>

namespace {

QString connectionText(PumpLink::State state) {
    switch (state) {
    case PumpLink::State::NoPort:
        return QStringLiteral("no port");
    case PumpLink::State::Answering:
        return QStringLiteral("answering");
    case PumpLink::State::Open:
        return QStringLiteral("open"); // nothing asked yet
    case PumpLink::State::Silent:
        return QStringLiteral("no answer");
    case PumpLink::State::Lost:
        return QStringLiteral("lost");
    }
    // Reached only for a state with no case above; the JSON then carries an empty text.
    return QString();
}

// The motion as the session has it, as the window's buttons show it, except that a move of a
// set length reads as moving until the polls show the pump's counter standing.
const char* motionText(const PumpSession& session) {
    // Asked first, so a pause hides the motion beneath it: a paused drain reads as paused.
    if (session.pauseDown())
        return "paused";
    const bool moving = session.moving();
    switch (session.motion()) {
    case PumpSession::Motion::Pump:
        return moving ? "pump" : "stop";
    case PumpSession::Motion::FastPump:
        return moving ? "fast pump" : "stop";
    case PumpSession::Motion::None:
        // After a Fast pump, which ends by itself: the window shows no button down for it.
        return moving ? "fast pump" : "stop";
    // The drains do not look at moving: they are told from the session's motion alone.
    case PumpSession::Motion::Drain:
        return "drain";
    case PumpSession::Motion::FastDrain:
        return "fast drain";
    case PumpSession::Motion::Unknown:
        return "unknown";
    case PumpSession::Motion::Stop:
        break;
    }
    return "stop";
}

// A record field as JSON: a number where the record has one, null where it has nothing.
QJsonValue fieldValue(const QString& field, bool numeric) {
    // Tested before the conversion, which fails on an empty text and would send "" instead of
    // null.
    if (field.isEmpty())
        return QJsonValue();
    bool ok = false;
    const double value = field.toDouble(&ok);
    return numeric && ok ? QJsonValue(value) : QJsonValue(field);
}

// A volume as the state carries it: ul to a tenth, so that a count more or less than a
// tenth of a microlitre is no change.
double tenths(double ul) {
    // 12.31 and 12.34 both become 12.3 and so compare equal; a half rounds away from zero.
    return std::round(ul * 10) / 10;
}

bool sameAlarms(const QList<Notice>& a, const QList<Notice>& b) {
    // Given both ends, std::equal also compares the lengths, so an alarm that comes or goes is a
    // difference, as is a new order. Only what the state's JSON tells of an alarm is compared.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Notice& x, const Notice& y) {
        return x.kind == y.kind && x.blocks == y.blocks && x.text == y.text;
    });
}

// A value that is set, or null.
QJsonValue orNull(double value) {
    return value > 0 ? QJsonValue(value) : QJsonValue();
}

} // namespace

bool PumpStateValues::operator==(const PumpStateValues& o) const {
    const auto fields = [](const PumpStateValues& v) {
        // A field added to the struct must be added here too, or a change in it alone goes
        // unnoticed. The alarms stay out of the tie because sameAlarms compares only part of each
        // notice.
        return std::tie(v.connection, v.motion, v.speed, v.volume, v.calibration, v.running,
                        v.step, v.steps, v.leftSeconds, v.dosing, v.doseTarget, v.doseGiven,
                        v.total, v.tubing, v.tubingLife, v.reservoir, v.reservoirVolume,
                        v.reservoirLeft, v.reservoirLow, v.reservoirEmpty, v.limitSeconds,
                        v.limitRun, v.limitHour, v.status, v.script);
    };
    return fields(*this) == fields(o) && sameAlarms(alarms, o.alarms);
}

PumpStateValues pumpStateValues(PumpStation& station, int index) {
    PumpSession& session = station.session(index);
    ScriptRunner& runner = station.runner(index);
    PumpStateValues values;
    values.connection = session.linkState();
    values.status = session.status();
    values.motion = motionText(session);
    values.speed = session.speed();
    values.volume = session.volume();
    values.calibration = session.calibration();
    values.running = runner.running();
    // Without a running script these fields keep their defaults, so what the runner still holds of
    // an earlier run cannot make two idle snapshots differ.
    if (values.running) {
        values.script = QFileInfo(runner.script()).fileName();
        values.step = runner.currentStep();
        values.steps = runner.stepCount();
        // Divided as double, since an integer division would drop the fraction before ceil sees
        // it: 1200 ms gives 2, and 1 ms still gives 1.
        values.leftSeconds = qint64(std::ceil(double(runner.timeLeftMs()) / 1000));
    }
    values.dosing = session.dosing();
    if (values.dosing) {
        values.doseTarget = tenths(session.doseTargetUl());
        values.doseGiven = tenths(session.doseGivenUl());
    }
    const PumpUpkeep& upkeep = station.upkeep(index);
    const UpkeepSettings& counts = upkeep.values();
    values.total = tenths(counts.totalUl);
    values.tubing = tenths(counts.tubingUl);
    values.tubingLife = tenths(counts.tubingLifeMl * 1000);
    // The test is whether there is a value, not whether it is above zero: a reservoir with 0 ul
    // left is still reported.
    if (const std::optional<double> left = upkeep.reservoirLeftUl()) {
        values.reservoir = true;
        // The settings hold millilitres, the snapshot microlitres: 1.5 ml becomes 1500.
        values.reservoirVolume = tenths(counts.reservoirMl * 1000);
        values.reservoirLeft = tenths(*left);
        values.reservoirLow = tenths(upkeep.reservoirLowUl());
        values.reservoirEmpty = tenths(counts.reservoirEmptyMl * 1000);
    }
    values.limitSeconds = counts.limitSeconds;
    values.limitRun = tenths(counts.limitRunMl * 1000);
    values.limitHour = tenths(counts.limitHourMl * 1000);
    values.alarms = station.alarms(index);
    return values;
}

QJsonObject pumpStateJson(const PumpStateValues& values) {
    QJsonObject state{{QStringLiteral("connection"), connectionText(values.connection)},
                      {QStringLiteral("status"), values.status},
                      {QStringLiteral("motion"), QLatin1String(values.motion)},
                      {QStringLiteral("speed"), values.speed},
                      {QStringLiteral("volume"), values.volume}};
    // The key is there in either case, null when no script runs, so a reader need not test for its
    // presence.
    if (values.running)
        state.insert(QStringLiteral("run"),
                     QJsonObject{{QStringLiteral("script"), values.script},
                                 {QStringLiteral("step"), values.step},
                                 {QStringLiteral("steps"), values.steps},
                                 {QStringLiteral("left"), double(values.leftSeconds)}});
    else
        state.insert(QStringLiteral("run"), QJsonValue());
    // The true volume per nominal volume of the pump's tubing: 1 when never calibrated.
    state.insert(QStringLiteral("calibration"), values.calibration);
    // Both branches are made a QJsonValue because the conditional needs one common type.
    state.insert(QStringLiteral("dose"),
                 values.dosing
                     ? QJsonValue(QJsonObject{{QStringLiteral("target"), values.doseTarget},
                                              {QStringLiteral("given"), values.doseGiven}})
                     : QJsonValue());
    state.insert(QStringLiteral("total"), values.total);
    state.insert(QStringLiteral("tubing"),
                 QJsonObject{{QStringLiteral("volume"), values.tubing},
                             {QStringLiteral("life"), orNull(values.tubingLife)}});
    // Only the low mark turns a 0 into null; the volume, what is left and the empty mark stay
    // numbers even at 0.
    state.insert(QStringLiteral("reservoir"),
                 values.reservoir
                     ? QJsonValue(QJsonObject{{QStringLiteral("volume"), values.reservoirVolume},
                                              {QStringLiteral("left"), values.reservoirLeft},
                                              {QStringLiteral("low"), orNull(values.reservoirLow)},
                                              {QStringLiteral("empty"), values.reservoirEmpty}})
                     : QJsonValue());
    state.insert(QStringLiteral("limits"),
                 QJsonObject{{QStringLiteral("time"), orNull(values.limitSeconds)},
                             {QStringLiteral("run"), orNull(values.limitRun)},
                             {QStringLiteral("hour"), orNull(values.limitHour)}});
    // Stays an empty array, not null, when no alarm is active.
    QJsonArray alarms;
    for (const Notice& alarm : values.alarms)
        alarms.append(QJsonObject{{QStringLiteral("kind"), alarm.kindName()},
                                  {QStringLiteral("text"), alarm.text},
                                  {QStringLiteral("blocks"), alarm.blocks}});
    state.insert(QStringLiteral("alarms"), alarms);
    return state;
}

// For a caller that needs the JSON once; one that watches for changes keeps the values and
// compares them first.
QJsonObject pumpStateJson(PumpStation& station, int index) {
    return pumpStateJson(pumpStateValues(station, index));
}

QJsonObject stepRowJson(const StepReport& step) {
    // Names and fields are paired by position, and the shorter list ends the row. The columns at
    // 0, 2 and the last place are kept as text even when they would read as a number, so the
    // column order in RunRecord matters here.
    const QStringList names = RunRecord::headerFields();
    const QStringList fields = RunRecord::stepFields(step);
    QJsonObject row;
    // The time of the start, the action and the end are text; the others numbers.
    for (int i = 0; i < names.size() && i < fields.size(); ++i)
        row.insert(names[i], fieldValue(fields[i], i != 0 && i != 2 && i != names.size() - 1));
    return row;
}

// Unlike the alarms inside a pump's state, a notice stands alone here and so names its pump, and
// tells whether it is cleared and whether it is an alarm.
QJsonObject noticeJson(const Notice& notice) {
    return QJsonObject{
        {QStringLiteral("kind"), notice.kindName()}, {QStringLiteral("pump"), notice.pump},
        {QStringLiteral("text"), notice.text},       {QStringLiteral("cleared"), notice.cleared},
        {QStringLiteral("blocks"), notice.blocks},   {QStringLiteral("alarm"), notice.alarm()}};
}
