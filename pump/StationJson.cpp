#include "pump/StationJson.h"

#include <QFileInfo>
#include <QJsonValue>
#include <cmath>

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
    return QString();
}

// The motion as the session has it, as the window's buttons show it, except that a move of a
// set length reads as moving until the polls show the pump's counter standing.
const char* motionText(const PumpSession& session) {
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
    if (field.isEmpty())
        return QJsonValue();
    bool ok = false;
    const double value = field.toDouble(&ok);
    return numeric && ok ? QJsonValue(value) : QJsonValue(field);
}

} // namespace

bool PumpStateValues::operator==(const PumpStateValues& o) const {
    return connection == o.connection && motion == o.motion && speed == o.speed &&
           volume == o.volume && calibration == o.calibration && running == o.running &&
           step == o.step && steps == o.steps && leftSeconds == o.leftSeconds &&
           status == o.status && script == o.script;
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
    if (values.running) {
        values.script = QFileInfo(runner.script()).fileName();
        values.step = runner.currentStep();
        values.steps = runner.stepCount();
        values.leftSeconds = qint64(std::ceil(double(runner.timeLeftMs()) / 1000));
    }
    return values;
}

QJsonObject pumpStateJson(const PumpStateValues& values) {
    QJsonObject state{{QStringLiteral("connection"), connectionText(values.connection)},
                      {QStringLiteral("status"), values.status},
                      {QStringLiteral("motion"), QLatin1String(values.motion)},
                      {QStringLiteral("speed"), values.speed},
                      {QStringLiteral("volume"), values.volume}};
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
    return state;
}

QJsonObject pumpStateJson(PumpStation& station, int index) {
    return pumpStateJson(pumpStateValues(station, index));
}

QJsonObject stepRowJson(const StepReport& step) {
    const QStringList names = RunRecord::headerFields();
    const QStringList fields = RunRecord::stepFields(step);
    QJsonObject row;
    // The time of the start, the action and the end are text; the others numbers.
    for (int i = 0; i < names.size() && i < fields.size(); ++i)
        row.insert(names[i], fieldValue(fields[i], i != 0 && i != 2 && i != names.size() - 1));
    return row;
}
