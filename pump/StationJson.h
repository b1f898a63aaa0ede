// A pump's state and a finished step's record row as JSON objects, the same for every network
// front end: what the MQTT topics carry and what the HTTP API and its event socket answer.
#pragma once

#include "pump/PumpStation.h"

#include <QJsonObject>

// connection ("no port", "open": nothing asked yet, "answering", "no answer", "lost"), status,
// motion ("stop", "pump", "drain", "fast pump", "fast drain", "paused", "unknown"; Pump and
// Fast pump read as moving until the polls show the pump's counter standing), speed, volume,
// and run: null, or {"script", "step", "steps", "left"} with left in whole seconds, rounded
// up.
QJsonObject pumpStateJson(PumpStation& station, int index);

// The record row of a step keyed by the record's column names: numbers where the record has
// one, null where it has nothing.
QJsonObject stepRowJson(const StepReport& step);
