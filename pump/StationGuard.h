// Keeps a guardian told of what a station holds: the devices of its open ports and the records
// of its runs under way.
#pragma once

#include "app/Guardian.h"
#include "pump/PumpStation.h"

inline void guardStation(Guardian& guardian, PumpStation& station) {
    const auto tellRecords = [&guardian, &station] {
        QStringList records;
        for (int i = 0; i < station.pumpCount(); ++i)
            if (station.runner(i).running() && !station.record(i).path().isEmpty())
                records.append(station.record(i).path());
        guardian.setRecords(records);
    };
    QObject::connect(&station, &PumpStation::openDevicesChanged, &guardian, &Guardian::setPorts);
    for (int i = 0; i < station.pumpCount(); ++i) {
        QObject::connect(&station.runner(i), &ScriptRunner::runStarted, &guardian, tellRecords);
        QObject::connect(&station.runner(i), &ScriptRunner::runEnded, &guardian, tellRecords);
    }
    guardian.setPorts(station.openDevices());
}
