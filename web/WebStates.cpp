/*
 * Keeps each pump's last JSON beside the values it was made from. state() gathers the present
 * values, compares, and builds the text again only on a difference; all() joins those texts
 * without parsing them.
 */
#include "web/WebStates.h"

#include "web/WebReplies.h"

WebStates::WebStates(PumpStation& station_)
    : station(station_), built(size_t(station_.pumpCount())) {}

const QByteArray& WebStates::state(int index) {
    Built& b = built[size_t(index)];
    PumpStateValues values = pumpStateValues(station, index);
    const int32_t port = station.portNumber(index);
    const int maxSpeed = station.session(index).pumpType().highestSpeed();
    // The reference returned points into built, so a later call for the same pump may change its
    // text.
    if (b.valid && values == b.values && port == b.port && maxSpeed == b.maxSpeed)
        return b.json;
    QJsonObject state = pumpStateJson(values);
    state.insert(QStringLiteral("pump"), index + 1);
    // Port 3 gives "COM3"; 0 or less gives null, the key staying present.
    state.insert(QStringLiteral("port"),
                 port > 0 ? QJsonValue(QStringLiteral("COM%1").arg(port)) : QJsonValue());
    state.insert(QStringLiteral("max_speed"), maxSpeed);
    b.json = compact(state);
    // Moved only now, after pumpStateJson() has read them.
    b.values = std::move(values);
    b.port = port;
    b.maxSpeed = maxSpeed;
    b.valid = true;
    return b.json;
}

QByteArray WebStates::all() {
    QByteArray array;
    array.reserve(station.pumpCount() * 256);
    array += '[';
    for (int i = 0; i < station.pumpCount(); ++i) {
        if (i > 0)
            array += ',';
        array += state(i);
    }
    return array + ']';
}
