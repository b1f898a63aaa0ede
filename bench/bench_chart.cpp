// The run chart's costs: the planned series of a script (10,000 lines unless given), the chart
// redrawn with it, and the processor time one counted point adds during a run (an hour of
// polls, once a second, drawn offscreen over that script's curve), per 600 points and overall.
#include "scripts/PlannedVolume.h"
#include "scripts/ScriptFormat.h"
#include "ui/RunChart.h"

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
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
    // The script's length: 10,000 lines unless given.
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    QStringList lines;
    for (int i = 1; i <= count; ++i)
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
    double chunk = start;
    // The counted volume follows the plan: the run's time spread over the polls.
    const qint64 total = std::max<qint64>(planned.last().ms, 1);
    int segment = 1;
    for (int i = 0; i < polls; ++i) {
        const qint64 ms = total * i / polls;
        while (segment + 1 < planned.size() && planned[segment].ms < ms)
            ++segment;
        const PlannedPoint& a = planned[segment - 1];
        const PlannedPoint& b = planned[segment];
        const double part = b.ms > a.ms ? double(ms - a.ms) / double(b.ms - a.ms) : 1;
        chart.addCounted(ms, a.ul + (b.ul - a.ul) * part);
        app.processEvents(); // the repaint the point asks for
        if (i % 600 == 599) {
            std::printf("points %d..%d: %.3f ms each\n", i - 599, i, (cpuMs() - chunk) / 600);
            chunk = cpuMs();
        }
    }
    const double perPoll = (cpuMs() - start) / polls;
    std::printf("%d lines: planned series %.1f ms, chart set and drawn %.1f ms; "
                "%.3f ms of processor time per counted point (%d points)\n",
                count, seriesMs, chartMs, perPoll, polls);
    return 0;
}
