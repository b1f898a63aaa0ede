/*
 * Each notice becomes one printed line: alarms being raised go through out.line, which prints even
 * when quiet, and everything else goes through out.note.
 */
#include "cli/Notices.h"

#include "model/Errors.h"

void printNotices(PumpStation& station, Output& out, bool service) {
    // The lambda keeps a reference to out, so out must outlive the station's notices.
    QObject::connect(
        &station, &PumpStation::notice, &station, [&out, service](int index, const Notice& told) {
            // A run or a dose tells these in its own lines: its end, its halt, its port lost.
            const bool runsOwn = told.kind == Notice::Kind::RunEnded ||
                                 told.kind == Notice::Kind::RunHalted ||
                                 told.kind == Notice::Kind::PortLost;
            if (runsOwn && !service)
                return;
            const QString pump = service ? QStringLiteral("pump %1: ").arg(index + 1) : QString();
            const QString text = oneLine(told.text);
            if (!told.alarm())
                return out.note(pump + text);
            // One arg call fills all four places in a single pass, so a "%1" inside the notice
            // text stays as it is.
            const QString line =
                QStringLiteral("%1alarm%2 (%3): %4")
                    .arg(pump, told.cleared ? QStringLiteral(" cleared") : QString(),
                         told.kindName(), text);
            if (told.cleared)
                out.note(line);
            else
                out.line(line);
        });
}
