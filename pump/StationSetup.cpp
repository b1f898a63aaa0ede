/*
 * Reads the settings at construction, builds one station from them on demand, and takes them back
 * from it for baseline and storage.
 */
#include "pump/StationSetup.h"

StationSetup::StationSetup(const QStringList& arguments) : reading(storage.read()) {
    reading.settings.serviceMode = serviceModeAsked(arguments);
}

StationSetup::~StationSetup() = default;

PumpStation& StationSetup::build() {
    // Later calls keep the first station, so references already handed out stay valid.
    if (!built)
        built = std::make_unique<PumpStation>(reading.settings);
    return *built;
}

Settings StationSetup::now(const QPoint& position) const {
    // Before build() the settings as read stand in.
    Settings settings = built ? built->settingsNow() : reading.settings;
    settings.position = position;
    return settings;
}

void StationSetup::rememberBaseline(const QPoint& position) {
    storage.rememberBaseline(now(position));
}

void StationSetup::store(const QPoint& position) {
    storage.write(now(position));
}
