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
    // The dose under way, ul to a tenth.
    bool dosing = false;
    double doseTarget = 0;
    double doseGiven = 0;
    // What the pump counted and may count, ul to a tenth (limitSeconds in s); 0: none set.
    double total = 0;
    double tubing = 0;
    double tubingLife = 0;
    bool reservoir = false;
    double reservoirVolume = 0;
    double reservoirLeft = 0;
    double reservoirLow = 0;
    double reservoirEmpty = 0;
    int limitSeconds = 0;
    double limitRun = 0;
    double limitHour = 0;
    QList<Notice> alarms; // active now, oldest first

    bool operator==(const PumpStateValues& other) const;
    bool operator!=(const PumpStateValues& other) const { return !(*this == other); }
};

PumpStateValues pumpStateValues(PumpStation& station, int index);

// connection ("no port", "open": nothing asked yet, "answering", "no answer", "lost"), status,
// motion ("stop", "pump", "drain", "fast pump", "fast drain", "paused", "unknown"; Pump and
// Fast pump read as moving until the polls show the pump's counter standing), speed, volume,
// run: null, or {"script", "step", "steps", "left"} with left in whole seconds, rounded up;
// dose: null, or {"target", "given"}; total; tubing {"volume", "life"}; reservoir: null, or
// {"volume", "left", "low", "empty"}; limits {"time", "run", "hour"} (null where none is
// set); alarms [{"kind", "text", "blocks"}]. Volumes in ul, the limit's time in s.
QJsonObject pumpStateJson(const PumpStateValues& values);
QJsonObject pumpStateJson(PumpStation& station, int index);

// The record row of a step keyed by the record's column names: numbers where the record has
// one, null where it has nothing.
QJsonObject stepRowJson(const StepReport& step);

// A notice as the network tells it: {"kind", "pump", "text", "cleared", "blocks", "alarm"}
// (alarm false for the end of a run), kind as Notice::kindName() gives it.
QJsonObject noticeJson(const Notice& notice);
