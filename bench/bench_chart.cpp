// The charts' costs: the planned series of a script (10,000 lines unless given), the run chart
// redrawn with it (and how many of the plan's points its line draws, thinned to the plot area), the
// editor's chart rebuilt and drawn after one cell of that script changed, and the processor time
// one counted point adds during a run (an hour of polls, once a second, drawn offscreen over that
// script's curve), per 600 points and overall.
#include "bench/BenchSupport.h"
#include "chart/RunChart.h"
#include "scripts/PlannedVolume.h"
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptRows.h"
#include "ui/ScriptEditor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineSeries>
#include <algorithm>
#include <cstdio>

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

    RunChart chart;
    chart.resize(1000, 600);
    chart.show();
    clock.restart();
    chart.setPlanned(planned);
    chart.repaint();
    const double chartMs = clock.nsecsElapsed() / 1e6;
    const int drawnPoints =
        int(qobject_cast<QLineSeries*>(chart.chart()->series().first())->count());

    // The editor with the script in its grid; a time typed into a row, the rows changed, the
    // chart rebuilt with the next round of events and drawn: the median of 11 edits, in time
    // and in processor time (the figures the machine's other work changes least).
    QList<double> editMs;
    QList<double> editCpuMs;
    {
        ScriptEditor editor;
        editor.show();
        editor.rows->load(lines);
        app.processEvents();
        const int edits = 11;
        for (int i = 0; i < edits; ++i) {
            const double cpu = bench::cpuMs();
            clock.restart();
            editor.rows->setCell(ScriptRows::colTime, 1 + i * count / edits,
                                 QStringLiteral("%1,5").arg(i));
            app.processEvents();
            editor.findChild<RunChart*>(QStringLiteral("chScript"))->repaint();
            editMs.append(clock.nsecsElapsed() / 1e6);
            editCpuMs.append(bench::cpuMs() - cpu);
        }
        std::sort(editMs.begin(), editMs.end());
        std::sort(editCpuMs.begin(), editCpuMs.end());
    }

    const int polls = 3600;
    const double start = bench::cpuMs();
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
            std::printf("points %d..%d: %.3f ms each\n", i - 599, i,
                        (bench::cpuMs() - chunk) / 600);
            chunk = bench::cpuMs();
        }
    }
    const double perPoll = (bench::cpuMs() - start) / polls;
    std::printf("%d lines: planned series %.1f ms, chart set and drawn %.1f ms (%d of the plan's "
                "%d points drawn), the editor's chart after a change %.1f ms (%.1f ms of processor "
                "time); %.3f ms of processor time per counted point (%d points)\n",
                count, seriesMs, chartMs, drawnPoints, int(planned.size()),
                editMs.at(editMs.size() / 2), editCpuMs.at(editCpuMs.size() / 2), perPoll, polls);
    return 0;
}
