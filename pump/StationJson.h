// A pump's state and a finished step's record row as JSON objects, the same for every network
// front end: what the MQTT topics carry and what the HTTP API and its event socket answer.
#pragma once

#include "pump/PumpStation.h"

#include <QJsonObject>

// What a pump's state is made of, read from the station at one moment: cheap to take and to
// compare, so that a front end builds the JSON only when something in it changed.
struct PumpStateValues {
    PumpLink::State connection = PumpLink::State::NoPort;
    QString status;
    const char* motion = "stop"; // as motionText gives it
    int speed = 0;
    int volume = 0;
    double calibration = 1;
    bool running = false;
    QString script; // the running script's file name
    int step = 0;
    int steps = 0;
    qint64 leftSeconds = 0; // rounded up

    bool operator==(const PumpStateValues& other) const;
    bool operator!=(const PumpStateValues& other) const { return !(*this == other); }
};

PumpStateValues pumpStateValues(PumpStation& station, int index);

// connection ("no port", "open": nothing asked yet, "answering", "no answer", "lost"), status,
// motion ("stop", "pump", "drain", "fast pump", "fast drain", "paused", "unknown"; Pump and
// Fast pump read as moving until the polls show the pump's counter standing), speed, volume,
// and run: null, or {"script", "step", "steps", "left"} with left in whole seconds, rounded
// up.
QJsonObject pumpStateJson(const PumpStateValues& values);
QJsonObject pumpStateJson(PumpStation& station, int index);

// The record row of a step keyed by the record's column names: numbers where the record has
// one, null where it has nothing.
QJsonObject stepRowJson(const StepReport& step);
