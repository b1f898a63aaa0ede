/*
 * Adds up a script's planned time and volume line by line, keeping the totals in one point that is
 * copied into the list.
 */
#include "scripts/PlannedVolume.h"

#include "scripts/ScriptSummary.h"

QList<PlannedPoint> plannedVolume(const QStringList& lines, const PumpType& type) {
    QList<PlannedPoint> points;
    points.reserve(lines.size() + 1);
    PlannedPoint at;
    points.append(at);
    for (const QString& line : lines) {
        const int64_t ms = plannedTimeMs(line);
        const LineVolume volume = plannedLineVolume(scriptLineFields(line), ms, type);
        at.ms += ms;
        // A first line pumping 50 ul gives -50.
        at.ul += volume.drainedUl - volume.pumpedUl;
        points.append(at);
    }
    return points;
}
