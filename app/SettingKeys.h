// Every value the programs read or write in the user's settings, by the name it is stored
// under. A value the program comes to read or write is added here too: the settings manual's
// (docs/settings.md) table of settings is held to this list by a test, so that the table names
// every value and no other.
#pragma once

#include "app/Settings.h"

#include <QStringList>

inline QStringList settingKeys() {
    QStringList keys{QStringLiteral("type pump"), QStringLiteral("num pump"),
                     QStringLiteral("left"), QStringLiteral("top")};
    // Pump 1's port is "COM port", pump 2's "COM port1"; "speed0", "script file0" are pump 1's.
    for (const char* stem :
         {"COM port", "speed", "script file", "calibration", "calibrated", "calibration points"})
        for (int pump = 0; pump < maxPumps; ++pump)
            keys.append(Settings::key(stem, pump));
    // Where the records go and the script dialogs open (app/DefaultFolders).
    keys.append(QStringLiteral("records folder"));
    keys.append(QStringLiteral("scripts folder"));
    // What each pump moved and may move (pump/PumpUpkeep).
    for (const char* stem :
         {"total", "tubing", "tubing life", "reservoir", "reservoir left", "reservoir low",
          "reservoir empty", "limit time", "limit run", "limit hour"})
        for (int pump = 0; pump < maxPumps; ++pump)
            keys.append(Settings::key(stem, pump));
    keys.append(QStringLiteral("sound cues"));
    for (int slot = 0; slot < 6; ++slot)
        keys.append(QStringLiteral("sound file%1").arg(slot));
    // The lab's network (net/MqttSettings).
    for (const char* key : {"mqtt url", "mqtt topic", "mqtt user", "mqtt password file",
                            "mqtt ca file", "mqtt commands", "mqtt scripts"})
        keys.append(QLatin1String(key));
    // The page and the HTTP API (web/WebSettings).
    for (const char* key :
         {"http listen", "http key file", "http certificate", "http private key",
          "http allow origin", "http open health", "http scripts", "remote retention days"})
        keys.append(QLatin1String(key));
    return keys;
}
