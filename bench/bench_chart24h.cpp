// The run chart over a day's run polled once a second (86,400 counted points unless given),
// in a run chart window shown and drawn as each point comes, or hidden as the main window keeps
// one per pump: per tenth of the run the processor time per point, the resident memory, the
// heap in use and how many series and points the chart holds; at the end the first tenth
// beside the last, and the first 100 points beside 100 more after the last.
//
//   build/bench/bench_chart24h [points=86400] [shown=1] [lines=1440]
#include "bench/BenchSupport.h"
#include "chart/RunChart.h"
#include "device/PumpLink.h"
#include "pump/PumpSession.h"
#include "pump/ScriptRunner.h"
#include "scripts/PlannedVolume.h"
#include "scripts/ScriptFormat.h"
#include "ui/RunChartWindow.h"

#include <QApplication>
#include <QLineSeries>
#include <cstdio>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QMap<QString, QString> args{{"points", "86400"}, {"shown", "1"}, {"lines", "1440"}};
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        if (eq <= 0 || !args.contains(arg.left(eq))) {
            std::fprintf(stderr, "bench_chart24h: unknown argument %s\n", argv[i]);
            return 2;
        }
        args[arg.left(eq)] = arg.mid(eq + 1);
    }
    const int points = std::max(100, args["points"].toInt());
    const bool shown = args["shown"].toInt() != 0;
    const int lineCount = std::max(1, args["lines"].toInt());
    // A day's script: lines of equal time that together take `points` seconds.
    const double minutes = points / 60.0 / lineCount;
    QStringList lines;
    for (int i = 1; i <= lineCount; ++i)
        lines.append(QStringLiteral("%1   %2   %3   %4   0")
                         .arg(i)
                         .arg(actionNames().at(i % 4 == 0 ? 4
                                               : i % 2    ? 3
                                                          : 1))
                         .arg(QString::number(minutes, 'f', 4))
                         .arg(1 + i % 500));
    const QList<PlannedPoint> planned = plannedVolume(lines);

    // The window of a pump without a port: the points are handed to its chart directly.
    PumpLink link;
    PumpSession session(link, 1);
    ScriptRunner runner(session);
    RunChartWindow window(session, runner);
    RunChart* chart = window.chart();
    if (shown)
        window.show();
    chart->setScript(lines);
    app.processEvents();
    std::printf("bench_chart24h: %d points, %s, %d lines (%lld planned points); rss %.2f MiB, "
                "heap %.2f MiB\n",
                points, shown ? "shown" : "hidden", lineCount,
                static_cast<long long>(planned.size()), bench::residentMiB(), bench::heapMiB());

    const int tenth = points / 10;
    double tenthStart = bench::cpuMs();
    double firstTenth = 0;
    double lastTenth = 0;
    double first100 = 0;
    int segment = 1;
    for (int i = 0; i < points; ++i) {
        // The volume follows the plan.
        const qint64 ms = qint64(i) * 1000;
        while (segment + 1 < planned.size() && planned[segment].ms < ms)
            ++segment;
        const PlannedPoint& a = planned[segment - 1];
        const PlannedPoint& b = planned[segment];
        const double part = b.ms > a.ms ? double(ms - a.ms) / double(b.ms - a.ms) : 1;
        const double before = bench::cpuMs();
        chart->setCurrentStep(segment);
        chart->addCounted(ms, a.ul + (b.ul - a.ul) * part);
        app.processEvents(); // the repaint the point asks for, when shown
        if (i < 100)
            first100 += bench::cpuMs() - before;
        if (i % tenth == tenth - 1) {
            const double each = (bench::cpuMs() - tenthStart) / tenth;
            if (i == tenth - 1)
                firstTenth = each;
            lastTenth = each;
            qsizetype drawn = 0;
            for (QAbstractSeries* series : chart->chart()->series())
                drawn += qobject_cast<QLineSeries*>(series)->count();
            std::printf("points %6d: %.3f ms each; rss %7.2f MiB, heap %7.2f MiB; %lld series "
                        "holding %lld points, the counted line %d points in %d items\n",
                        i + 1, each, bench::residentMiB(), bench::heapMiB(),
                        static_cast<long long>(chart->chart()->series().size()),
                        static_cast<long long>(drawn), chart->drawnCountedPoints(),
                        chart->countedItemCount());
            std::fflush(stdout);
            tenthStart = bench::cpuMs();
        }
    }
    double after100 = 0;
    for (int i = points; i < points + 100; ++i) {
        const double before = bench::cpuMs();
        chart->addCounted(qint64(i) * 1000, planned.last().ul);
        app.processEvents();
        after100 += bench::cpuMs() - before;
    }
    std::printf("first tenth %.3f ms a point, last tenth %.3f ms; the first 100 points %.3f ms a "
                "point, 100 after the last %.3f ms; %d points counted\n",
                firstTenth, lastTenth, first100 / 100, after100 / 100, chart->countedCount());
    return 0;
}
