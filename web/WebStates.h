// Each pump's state as the HTTP front end gives it (GET /api/pumps and the event socket): the
// state both network front ends share, with the pump's number, its port and its top speed.
#pragma once

#include "pump/PumpStation.h"

#include <QByteArray>

class WebStates {
public:
    explicit WebStates(PumpStation& station) : station(station) {}

    // The pump's state, compact JSON.
    QByteArray state(int index) const;
    // Every pump's, as a JSON array, pump 1 first.
    QByteArray all() const;

private:
    PumpStation& station;
};
