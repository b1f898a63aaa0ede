// The run chart's costs: the planned series of a 10,000-line script, the chart redrawn with it,
// and the processor time one counted point adds during a run (an hour of polls, once a
// second, drawn offscreen over that script's curve).
#include "scripts/PlannedVolume.h"
#include "scripts/ScriptFormat.h"
#include "ui/RunChart.h"

#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <ctime>

namespace {

double cpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList lines;
    for (int i = 1; i <= 10000; ++i)
        lines.append(QStringLiteral("%1   %2   %3.5   %4   0")
                         .arg(i)
                         .arg(actionNames().at(i % 6))
                         .arg(i % 90)
                         .arg(1 + i % 500));
    QElapsedTimer clock;
    clock.start();
    const QList<PlannedPoint> planned = plannedVolume(lines);
    const double seriesMs = clock.nsecsElapsed() / 1e6;

    TRunChart chart;
    chart.resize(1000, 600);
    chart.show();
    clock.restart();
    chart.setPlanned(planned);
    chart.repaint();
    const double chartMs = clock.nsecsElapsed() / 1e6;

    const int polls = 3600;
    const double start = cpuMs();
    for (int i = 0; i < polls; ++i) {
        chart.addCounted(i * 1000, planned[i % planned.size()].ul);
        app.processEvents(); // the repaint the point asks for
    }
    const double perPoll = (cpuMs() - start) / polls;
    std::printf("10,000 lines: planned series %.1f ms, chart set and drawn %.1f ms; "
                "%.3f ms of processor time per counted point (%d points)\n",
                seriesMs, chartMs, perPoll, polls);
    return 0;
}
