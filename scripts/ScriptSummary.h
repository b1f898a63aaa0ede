// What a script amounts to before it runs: its steps, time and volumes, and the lines that
// will not run, read as the runner reads them.
#pragma once

#include "model/PumpType.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

// The fields of a script line as the runner's reader takes them, each with the space that
// ends it (empty when the line ends before it).
struct ScriptLineFields {
    QString number;
    QString action;
    QString time;
    QString speed;
    QString volume; // the rest of the line
};
ScriptLineFields scriptLineFields(QString line);

// The step time of a line in ms as the runner will take it; 0 when the time does not convert
// or is below zero (the runner then halts).
int64_t plannedTimeMs(const QString& line);

// What one line moves as planned over its time: speed x time, the fast speed for the fast
// actions, a dose's volume, nothing for the others; the speed is the one that runs on a pump of
// the type (its calibration may slow the fast speed).
struct LineVolume {
    double pumpedUl = 0;
    double drainedUl = 0;
};
LineVolume plannedLineVolume(const ScriptLineFields& fields, int64_t ms,
                             const PumpType& type = PumpType::of(4));

struct ScriptSummary {
    int steps = 0;
    int64_t totalMs = 0;
    double pumpedUl = 0;  // Pump and Fast_Pump steps: speed x time
    double drainedUl = 0; // Drain and Fast_Drain steps
};
ScriptSummary summarizeScript(const QStringList& lines, const PumpType& type = PumpType::of(4));
// A run's time as the summary writes it: "1 h 04 min", "4 min 30 s", "4 min", to the nearest
// second.
QString runTimeText(int64_t ms);

// A clock of a run: "04:35", "1:02:10". A time left is rounded up to the second, so that a
// step shows 00:00 only once it is over; a time gone is rounded down, as a stopwatch shows it.
enum class ClockRounding { TimeLeft, TimeGone };
QString clockText(int64_t ms, ClockRounding rounding);
// "12 steps · 1 h 04 min · pumped 2,350 ul · drained 1,200 ul", numbers in QLocale()'s format.
QString summaryText(const ScriptSummary& summary);

// A line the runner will stop at (halts), or one it warns about and runs.
struct ScriptProblem {
    int line = 0;
    QString reason; // with the line's own text where it helps ("unknown action \"Flush\"")
    bool halts = true;
    QString shortReason; // the same without the line's text, for who may not read the file
    bool slowed = false; // a fast step that the pump's calibration slows
};
// The lines read as the runner reads them, for a pump of the type (whose speeds a Drain or
// Pump step must keep to).
QList<ScriptProblem> checkScript(const QStringList& lines, const PumpType& type);
// Why a Drain or Pump step's speed will not run on a pump of the type, as the runner says it.
QString scriptSpeedError(int line, int32_t speed, const PumpType& type);
