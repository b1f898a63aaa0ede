#include "web/WebStates.h"

#include "pump/StationJson.h"
#include "web/WebReplies.h"

QByteArray WebStates::state(int index) const {
    QJsonObject state = pumpStateJson(station, index);
    const int32_t port = station.portNumber(index);
    state.insert(QStringLiteral("pump"), index + 1);
    state.insert(QStringLiteral("port"),
                 port > 0 ? QJsonValue(QStringLiteral("COM%1").arg(port)) : QJsonValue());
    state.insert(QStringLiteral("max_speed"), station.session(index).pumpType().highestSpeed());
    return compact(state);
}

QByteArray WebStates::all() const {
    QByteArray array = "[";
    for (int i = 0; i < station.pumpCount(); ++i) {
        if (i > 0)
            array += ',';
        array += state(i);
    }
    return array + ']';
}
