// The program's settings as a value, and the store that reads them from the user's settings
// (the registry key on Windows, $XDG_CONFIG_HOME/Vantisk/Morrel-Dosix.conf on Linux) once at
// start and writes them back at close. Every value is stored as text.
#pragma once

#include "model/PumpType.h"

#include <QDate>
#include <QPoint>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <array>
#include <cstdint>
#include <map>
#include <optional>

// The most pumps one station drives, each on its own port.
constexpr int maxPumps = 8;

// What a pump has moved and may move: the counts it keeps ("total0", "tubing0", "reservoir
// left0", ul), which both programs store as they change, and what the operator sets ("tubing
// life0", "reservoir0", "reservoir low0", "reservoir empty0", ml; "limit time0", s; "limit
// run0", "limit hour0", ml), each 0 or absent for none. "reservoir low0" is ml, or a percent of
// the reservoir written with "%".
struct UpkeepSettings {
    double totalUl = 0;  // moved, either way, since the count was reset
    double tubingUl = 0; // moved since the tubing was changed
    double tubingLifeMl = 0;
    double reservoirMl = 0; // its volume when filled
    double reservoirLeftUl = 0;
    double reservoirLow = 0;
    bool reservoirLowPercent = false;
    double reservoirEmptyMl = 0;
    int limitSeconds = 0; // the longest motion without a set end
    double limitRunMl = 0;
    double limitHourMl = 0;
};

// One pump's values: "COM port", "speed0" and "script file0" for the first, "COM port1",
// "speed1" and "script file1" for the second, and so on; "calibration0" and "calibrated0"
// only when the pump has a calibration.
struct PumpSettings {
    int32_t port = 0;  // the n of COM<n>; 0 for none
    int32_t speed = 0; // ul/min
    QString scriptFile;
    double calibration = 1; // the true volume per nominal volume; 1: none
    QDate calibrated;       // when it was measured; invalid: not known
    // Measured at several speeds ("calibration points0": "100:0.95 300:0.97", the speeds as
    // sent): the factor of each motion is interpolated at its speed, and "calibration0" holds
    // the points' mean for whoever reads one factor. Empty for one factor.
    CalibrationCurve calibrationPoints;
    UpkeepSettings upkeep;

    // The pump's calibration, as one factor or as its points.
    CalibrationCurve curve() const {
        return calibrationPoints.size() > 1 ? calibrationPoints : CalibrationCurve(calibration);
    }
    void setCurve(const CalibrationCurve& curve) {
        calibration = curve.factor();
        calibrationPoints = curve.size() > 1 ? curve : CalibrationCurve();
    }
};

// Calibration points as the settings hold them, and back: every point within PumpType's
// limits, at most five, else nothing.
QString calibrationPointsText(const CalibrationCurve& curve);
std::optional<CalibrationCurve> calibrationPointsFromText(const QString& text);

// A calibration factor as the settings and the records hold it, with a point for its decimals
// whatever the locale ("0.9524").
QString calibrationText(double factor);
// The factor a text gives (a point or a comma for the decimals), when it is a number within
// PumpType's limits.
std::optional<double> calibrationFromText(const QString& text);

// The wave files of the sound cues' slots ("sound cues" = 1 switches them on, "sound file0"
// to "sound file5" name them); a slot without a file stays silent. Never written.
struct SoundCues {
    bool enabled = false;
    std::array<QString, 6> files; // empty: silent
};

// What a reading that stopped early leaves: zero and empty values, as at program load.
struct Settings {
    PumpType pumpType = PumpType::of(0).withVolumePerCount(float(1.0 / 52.8)); // "type pump"
    uint8_t pumpCountValue = 0;                                                // "num pump"
    QPoint position;                                                           // "left", "top"
    std::array<PumpSettings, maxPumps> pumps;
    SoundCues sounds;
    // "debug" or "adjust" as the program's first argument: the port window's service panel.
    bool serviceMode = false;

    // The pumps the station drives: "num pump" when it is 1 to 8, else 1.
    int pumpCount() const;
    // The name of a pump's value: key("COM port", 2) is "COM port2", key("speed", 0) "speed0";
    // the first pump's port is "COM port".
    static QString key(const char* stem, int index);
};

class SettingsStore {
public:
    // How a reading went: the values, and whether every value could be read (a value of
    // another type than text ends the reading; the caller shows readError()).
    struct Reading {
        Settings settings;
        bool complete = true;
    };

    // Reads every value, in the order the program has always read them. Remembers which
    // values were read.
    Reading read();
    static QString readError();

    // Takes note of the values write() stores, as start-up has left them; a value the reading
    // missed is stored at close only when it changed since.
    void rememberBaseline(const Settings& settings);
    // Stores "COM port", "left", "top", "speed0" and "script file0", and the other pumps' values
    // when there are more pumps; a pump's calibration is stored while it has one and removed
    // once it has none. Once a baseline is taken, a value is stored only when the
    // reading read it or it differs from its baseline; with nothing to store the file is not
    // touched. Throws ESettings when the settings cannot be written whole.
    void write(const Settings& settings);

    // Stores what the pumps counted ("total0", "tubing0", "reservoir left0" ...) and nothing
    // else, as their counts change: both programs do, dosix-run too, so that a reservoir's
    // level outlasts the program. Throws ESettings as write() does.
    static void writeCounts(const Settings& settings);

    // A value beside those of Settings (the network's); invalid when it is not set.
    static QVariant value(const QString& key);

private:
    void readUpkeep(const QSettings& settings, int index, UpkeepSettings& upkeep);

    QSet<QString> readKeys;
    std::optional<std::map<QString, QString>> baseline;
};

// Looks at the first argument only: "debug" or "adjust" ask for the service mode; the caller
// shows serviceModeWarning().
bool serviceModeAsked(const QStringList& arguments);
QString serviceModeWarning();
