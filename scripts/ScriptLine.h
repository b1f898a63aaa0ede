// A script line: one timed step, five fields separated by spaces ("1   Pump   10,0   50   500");
// how the editor and the runner take a line apart, and how the editor writes one.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// Action codes: the index of the name in actionNames(), the value the runner works with.
enum ActionCode : int32_t {
    actFastDrain = 0,
    actDrain = 1,
    actFastPump = 2,
    actPump = 3,
    actStop = 4,
    actPause = 5,
    // This program's own: a volume given, counted by the pump (its time is what it takes).
    actDose = 6,
    actDosePump = 7,
    actUnknown = -1,
};

// The actions that move the pump (the fast ones, Drain, Pump and the doses); those that drain;
// those that take the row's speed (Drain, Pump and the doses); the doses.
bool actionMoves(int32_t code);
bool actionDrains(int32_t code);
bool actionTakesSpeed(int32_t code);
bool actionDoses(int32_t code);

// "Fast_Drain", "Drain", "Fast_Pump", "Pump", "Stop", "Pause", "Dose", "Dose_Pump": the
// editor's action list.
const QStringList& actionNames();

// The code of the first of the six script actions, in list order, found anywhere inside the
// field (case-sensitive): "Drain2" is Drain, "drain" is -1. "Dose" and "Dose_Pump" are taken
// only as written (a trailing space aside), so that a file of the six reads as it always did.
int32_t actionCode(const QString& field);

// Takes the text up to the first space and removes it, with that space, from the line; the
// space stays on the returned field when keepSpace is set. With no space left in the line the
// field is empty and the line is left as it is.
QString takeField(QString& line, bool keepSpace = false);
// Removes the space characters (only those) from the start of the line.
void skipSpaces(QString& line);

// Integer value of a field; never fails. Leading spaces are skipped, an optional sign passed
// over, then digits are read until the first non-digit ("$", "x", "X", "0x" or "0X" in front
// make them hexadecimal). The sign applies only when the digits run to the end of the field,
// otherwise the unsigned number read so far is the value ("-5 " gives 5); no digit gives 0.
// Digit runs too long for 32 bits keep their low 32 bits, as two's complement.
int32_t fieldIntValue(const QString& field);

// The float conversion of script times: optional spaces, optional sign, digits, a decimal
// separator and more digits (digits on one side of the separator are enough: ",5" and "5,"
// read), an optional exponent ("E" or "e", optional sign, digits), optional spaces, nothing
// else. The separator is a point or a comma under any regional settings (or QLocale()'s own);
// there is no group separator. Only the space character counts as a space. Throws EConvertError
// "'<text>' is not a valid floating point value" on any other text, and on a value too large
// for a double.
double strToFloat(const QString& text);
// The same conversion without the error: nothing when the text is not such a number.
std::optional<double> tryStrToFloat(const QString& text);

// A step's duration from its time field in minutes: minutes x 60000 truncated toward zero,
// computed on the decimal digits as written (no binary rounding: "0,7" is 42000); 0 becomes
// 10. A value outside the 32-bit range is clamped to it. Throws as strToFloat does.
int32_t scriptTimeMs(const QString& field);

// One step as the runner reads it.
struct ScriptStep {
    int32_t lineNo = 0;  // the line number written in the line
    int32_t actCode = 0; // ActionCode, -1 for an unknown action
    int32_t timeMs = 0;  // duration in ms, never 0
    int32_t speed = 0;   // ul/min
    int32_t volume = 0;  // ul: a dose's volume; read, not acted on, by the other actions
};

// The runner's reader for line n (counted from 1) of the script; a line beyond the end of the
// list reads as an empty line. The number written in the line is job.lineNo, for the caller to
// tell "Script error in line # <n>" when it differs from n. Fills job field by field in line order;
// statusText is complete ("Script - <action> - <time>min", each field with its trailing space)
// before the time is converted, so when the conversion throws EConvertError the caller still has
// the step's text, and job holds the new lineNo and actCode while its other fields are unchanged.
// The record and the text passed in are those of pump index `pump`.
void parseScriptLine(const QStringList& lines, int pump, int n, ScriptStep& job,
                     QString& statusText);

// The editor's reader: the cells action, time, speed and volume of one line, in that order.
// The line number is dropped unread; nothing is checked or converted. In a line with fewer
// than five fields the last field present lands in the volume cell.
QStringList splitEditorLine(const QString& line);

// A time cell as the editor writes it: the value rounded to six significant digits, then to
// hundredths (both half to even, on the value's shortest decimal form), in fixed notation
// with QLocale()'s decimal separator and no group separators, one decimal at least and two
// where the hundredth is not 0: 20 -> "20,0", 1.25 -> "1,25", 1234.567 -> "1234,57", 1234567
// -> "1234570,0". The six digits of the largest doubles round toward zero, so that what is
// written reads back. Not-a-number and infinities give "".
QString formatScriptTime(double minutes);

// The text with every point and comma as QLocale()'s decimal separator (a file may mix them:
// either reads as the separator).
QString withLocaleSeparator(QString text);

// The script line of the editor's five cells (number, action, time, speed, volume), joined
// with three spaces.
QString scriptLine(const QStringList& cells);

// The editor's volume for a speed and a time: speed x minutes rounded to the nearest integer,
// half to even, computed exactly on the time's shortest decimal form; clamped to 32 bits.
int32_t roundedVolume(int32_t speed, double minutes);
// The editor's time for a volume at a speed: volume / speed rounded to the nearest hundredth
// of a minute, half to even, computed exactly (1/8 -> 0.12, 3/8 -> 0.38); nothing for a speed
// of 0.
std::optional<double> roundedTime(int32_t volume, int32_t speed);
