// Keeps a guardian told of what a station holds: the devices of its open ports and the records
// of its runs under way.
#pragma once

#include "app/Guardian.h"
#include "pump/PumpStation.h"

inline void guardStation(TGuardian& guardian, TPumpStation& station) {
    const auto tellRecords = [&guardian, &station] {
        QStringList records;
        for (int i = 0; i < station.pumpCount(); ++i)
            if (station.runner(i).running() && !station.record(i).path().isEmpty())
                records.append(station.record(i).path());
        guardian.setRecords(records);
    };
    QObject::connect(&station, &TPumpStation::openDevicesChanged, &guardian, &TGuardian::setPorts);
    for (int i = 0; i < station.pumpCount(); ++i) {
        QObject::connect(&station.runner(i), &TScriptRunner::runStarted, &guardian, tellRecords);
        QObject::connect(&station.runner(i), &TScriptRunner::runEnded, &guardian, tellRecords);
    }
    guardian.setPorts(station.openDevices());
}
