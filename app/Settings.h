// The stored settings, as the program holds them between reading and storing, and what the
// views share. Plain globals of fixed width, touched only on the user-interface thread.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>

// One serial port as the system lists it.
struct PortEntry {
    QString name;       // e.g. COM3
    int32_t number = 0; // the number after the first three characters
};

extern float volPerCount; // ul per count of the pump's counter, as start-up read it
extern QList<PortEntry> comPorts;
extern int32_t pumpSpeed[2];
extern bool soundOn[6];
extern int32_t formLeft;
extern int32_t formTop;
extern QString soundFile[6];
extern QString scriptFile[2];
extern uint8_t editPumpNum;
extern bool debugMode;
extern bool soundEnabled;
extern uint8_t numPump;
extern uint8_t typePump;
extern float coefK;
extern int32_t comPortNum;
extern int32_t comPortNum1; // the second pump's port

// Speed of the fast actions, ul/min; also the speed box's limit for pump types 3 and 4.
constexpr uint16_t fastSpeed = 500;
// The speed box's range, ul/min: up to 800, up to the fast speed for pump types 3 and 4.
constexpr int32_t minSpeed = 1;
constexpr int32_t maxSpeed(uint8_t type) {
    return type == 3 || type == 4 ? fastSpeed : 800;
}
// Length in device counts of one short-time pump move.
constexpr int32_t shortCounts = 400;

// Looks at the first argument only: "debug" or "adjust" switch the service mode on. True when
// they did: the caller shows the warning, serviceModeWarning().
bool CheckCommandLine(const QStringList& arguments);
QString serviceModeWarning();

// Puts every shared variable back to its value at program load.
void resetSharedState();

// Loads the stored settings. A value of the wrong type ends the reading: the values after it
// keep their start values, and the result is false (the caller shows "Error of Registry
// reading", registryReadError()). Remembers which values it read.
bool ReadSettings();
QString registryReadError();
// The sound cues stay silent unless the settings switch them on ("sound cues" = 1) and name
// a wave file per cue slot ("sound file0" to "sound file5"); a slot whose file is missing
// stays silent. Never written by the program.
void ReadSoundSettings();
// A value of the program's settings beside those the shared variables hold (those of the
// network front end); invalid when it is not set.
QVariant storedValue(const QString& name);
// Takes note of the values WriteSettings stores, as start-up has left them (after the
// controls have taken them in): call once at the end of start-up.
void rememberSettingsBaseline();
// Stores the settings; throws ESettings when they cannot be written. Once a baseline is taken,
// a value is stored only when ReadSettings read it or it differs from its baseline, so that a
// value that could not be read is left as the file has it; without a baseline, all are. With
// nothing to store the file is not touched.
void WriteSettings();

// Integer text as the settings and the script files hold it: optional sign, decimal digits,
// or hexadecimal after "$", "0x" or "x". False when the text is not such a number.
bool parseIntText(const QString& text, int32_t& value);
