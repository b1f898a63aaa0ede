// The one place where a program turns its stored settings into its pump station: the settings
// read once at start, adjusted by the program where it must (a command line's port), the
// station built from them, and at the end the station's settings stored back.
#pragma once

#include "app/Settings.h"
#include "pump/PumpStation.h"

#include <QStringList>
#include <memory>

class StationSetup {
public:
    // Reads the stored settings. arguments: the program's command line, whose first argument
    // may ask for the service mode.
    explicit StationSetup(const QStringList& arguments = {});
    ~StationSetup();

    // False when the reading stopped at a value it could not read: the views tell
    // SettingsStore::readError().
    bool readComplete() const { return reading.complete; }
    // The settings as read, to adjust before build().
    Settings& settings() { return reading.settings; }

    // Builds the station (once) of the settings as they are now.
    PumpStation& build();
    PumpStation& station() { return *built; }

    // Takes note of the settings as start-up has left them: a value the reading missed is
    // stored at the end only when it changed since.
    void rememberBaseline(const QPoint& position);
    // Stores the station's settings as they are now, the window at position. Throws
    // ESettings when they cannot be written.
    void store(const QPoint& position);

private:
    Settings now(const QPoint& position) const;

    SettingsStore storage;
    SettingsStore::Reading reading;
    std::unique_ptr<PumpStation> built;
};
