// Each pump's state as the HTTP front end gives it (GET /api/pumps and the event socket): the
// state both network front ends share, with the pump's number, its port and its top speed.
// Kept as it was last built: built again only when something in it changed, so that a poll
// that changes nothing and a GET of an unchanged state cost no JSON.
#pragma once

#include "pump/PumpStation.h"
#include "pump/StationJson.h"

#include <QByteArray>
#include <vector>

class WebStates {
public:
    explicit WebStates(PumpStation& station);

    // The pump's state, compact JSON.
    const QByteArray& state(int index);
    // Every pump's, as a JSON array, pump 1 first.
    QByteArray all();

private:
    struct Built {
        bool valid = false;
        PumpStateValues values;
        int32_t port = 0;
        int maxSpeed = 0;
        QByteArray json;
    };
    PumpStation& station;
    std::vector<Built> built;
};
