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
QString motionText(const PumpSession& session) {
    if (session.pauseDown())
        return QStringLiteral("paused");
    const bool moving = session.moving();
    switch (session.motion()) {
    case PumpSession::Motion::Pump:
        return moving ? QStringLiteral("pump") : QStringLiteral("stop");
    case PumpSession::Motion::FastPump:
        return moving ? QStringLiteral("fast pump") : QStringLiteral("stop");
    case PumpSession::Motion::None:
        // After a Fast pump, which ends by itself: the window shows no button down for it.
        return moving ? QStringLiteral("fast pump") : QStringLiteral("stop");
    case PumpSession::Motion::Drain:
        return QStringLiteral("drain");
    case PumpSession::Motion::FastDrain:
        return QStringLiteral("fast drain");
    case PumpSession::Motion::Unknown:
        return QStringLiteral("unknown");
    case PumpSession::Motion::Stop:
        break;
    }
    return QStringLiteral("stop");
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

QJsonObject pumpStateJson(PumpStation& station, int index) {
    PumpSession& session = station.session(index);
    ScriptRunner& runner = station.runner(index);
    QJsonObject state{{QStringLiteral("connection"), connectionText(session.linkState())},
                      {QStringLiteral("status"), session.status()},
                      {QStringLiteral("motion"), motionText(session)},
                      {QStringLiteral("speed"), session.speed()},
                      {QStringLiteral("volume"), session.volume()}};
    if (runner.running())
        state.insert(QStringLiteral("run"),
                     QJsonObject{{QStringLiteral("script"), QFileInfo(runner.script()).fileName()},
                                 {QStringLiteral("step"), runner.currentStep()},
                                 {QStringLiteral("steps"), runner.stepCount()},
                                 {QStringLiteral("left"),
                                  double(std::ceil(double(runner.timeLeftMs()) / 1000))}});
    else
        state.insert(QStringLiteral("run"), QJsonValue());
    // The true volume per nominal volume of the pump's tubing: 1 when never calibrated.
    state.insert(QStringLiteral("calibration"), session.calibration());
    return state;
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
