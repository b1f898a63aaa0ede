// The planned volume of a script over its run's time, for a chart: a point at the start and
// one at the end of every line, added up as the summary adds the script up, with the sign of
// the volume display (a drain adds, a pump takes away).
#pragma once

#include "model/PumpType.h"

#include <QList>
#include <QStringList>
#include <cstdint>

struct PlannedPoint {
    int64_t ms = 0; // since the run's start
    double ul = 0;  // the volume display's value, from 0 at the start
};

// lines.size() + 1 points: points[0] is the start, points[n] the end of line n; at the speeds
// that run on a pump of the type.
QList<PlannedPoint> plannedVolume(const QStringList& lines, const PumpType& type = PumpType::of(4));
