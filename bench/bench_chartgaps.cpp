// A record with gaps against one without: records of 1,440 to 86,400 rows (a day of 1 s steps),
// every step a counted Drain, or every third a Pause or a Stop over which nothing was counted (a
// gap in the counted line). For each: the processor time and the heap the run chart takes to
// open and draw it (Open record), and the processor time and peak memory of dosix-plot drawing
// it into an SVG, each beside the record without gaps as the ratio; and the time per row, which
// stays the same as the records grow when the cost is linear in their rows.
//
//   build/bench/bench_chartgaps [rows=1440,2880,5760,8640,86400] [plot=1]
#include "bench/BenchSupport.h"
#include "chart/RunChart.h"
#include "pump/RunRecord.h"
#include "pump/RunRecordReader.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>
#include <cstdio>
#include <sys/resource.h>

namespace {

// A record of `rows` steps of 1 s each, from 09:30: with gaps, every third step a Pause or a
// Stop (in turn) without a counted volume.
QByteArray record(int rows, bool gaps) {
    QByteArray text = RunRecord::headerLine().toUtf8() + "\r\n";
    const QDateTime start(QDate(2026, 12, 14), QTime(9, 30), QTimeZone(3600));
    text.reserve(qsizetype(rows) * 64);
    for (int step = 1; step <= rows; ++step) {
        const QByteArray at = start.addSecs(step - 1).toString(Qt::ISODate).toUtf8();
        const bool gap = gaps && step % 3 == 0;
        const QByteArray action = !gap ? "Drain" : step % 6 == 0 ? "Pause" : "Stop";
        text += at + "," + QByteArray::number(step) + "," + action + ",0.016667," +
                (gap ? QByteArray("0,0,") : QByteArray("100,1.7,1.6")) + ",time,1\r\n";
    }
    text += start.addSecs(rows).toString(Qt::ISODate).toUtf8() + ",,end,,,,,end of script,\r\n";
    return text;
}

struct Cost {
    double ms = 0;      // processor time
    double heapMiB = 0; // heap the chart holds afterwards (chart) / peak resident (plot)
};

// Open record, as the run chart window does it: read, set, drawn on screen (offscreen).
Cost openInChart(QApplication& app, RunChart& chart, const QString& path) {
    const double heapBefore = bench::heapMiB();
    const double before = bench::cpuMs();
    QString error;
    const std::optional<RecordedRun> run = readRunRecord(path, &error);
    if (!run) {
        std::fprintf(stderr, "bench_chartgaps: %s\n", qPrintable(error));
        std::exit(1);
    }
    chart.setRecord(*run);
    chart.repaint();
    app.processEvents();
    return {bench::cpuMs() - before, bench::heapMiB() - heapBefore};
}

// dosix-plot as a process: its processor time and peak resident memory.
Cost plot(const QString& path, const QString& picture) {
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    QProcess process;
    process.start(QStringLiteral(DOSIX_PLOT), {path, QStringLiteral("-o"), picture});
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        std::fprintf(stderr, "bench_chartgaps: dosix-plot failed: %s\n",
                     process.readAllStandardError().constData());
        std::exit(1);
    }
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return {ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime),
            // ru_maxrss of the children is the largest of any so far: each record is drawn
            // after the smaller ones, so it is this one's.
            after.ru_maxrss / 1024.0};
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    bench::useHome(home);
    QApplication app(argc, argv);
    QList<int> sizes{1440, 2880, 5760, 8640, 86400};
    bool withPlot = true;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith(QLatin1String("rows="))) {
            sizes.clear();
            for (const QString& n : arg.mid(5).split(QLatin1Char(',')))
                sizes.append(n.toInt());
        } else if (arg.startsWith(QLatin1String("plot="))) {
            withPlot = arg.mid(5).toInt() != 0;
        } else {
            std::fprintf(stderr, "bench_chartgaps: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    RunChart chart;
    chart.resize(1000, 600);
    chart.show();
    app.processEvents();
    std::printf("bench_chartgaps: Open record in the run chart (offscreen, 1000 x 600) and "
                "dosix-plot to SVG; load %s\n",
                qPrintable(QString::fromLatin1([] {
                    QFile load(QStringLiteral("/proc/loadavg"));
                    return load.open(QIODevice::ReadOnly) ? load.readLine(64).trimmed()
                                                          : QByteArray("?");
                }())));
    std::printf("%7s  %-7s  %10s %10s %9s  %10s %10s %10s\n", "rows", "record", "chart ms",
                "us a row", "heap MiB", "plot ms", "us a row", "peak MiB");
    for (const int rows : sizes) {
        Cost costs[2][2];
        for (const bool gaps : {false, true}) {
            const QString path = home.filePath(
                QStringLiteral("run-%1-%2.csv").arg(rows).arg(gaps ? "gaps" : "plain"));
            QFile file(path);
            const QByteArray text = record(rows, gaps);
            if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
                return 1;
            file.close();
            costs[gaps][0] = openInChart(app, chart, path);
            if (withPlot)
                costs[gaps][1] = plot(path, home.filePath(QStringLiteral("run-%1.svg").arg(rows)));
            std::printf("%7d  %-7s  %10.1f %10.2f %9.2f  %10.1f %10.2f %10.1f\n", rows,
                        gaps ? "gaps" : "plain", costs[gaps][0].ms, costs[gaps][0].ms * 1e3 / rows,
                        costs[gaps][0].heapMiB, costs[gaps][1].ms, costs[gaps][1].ms * 1e3 / rows,
                        costs[gaps][1].heapMiB);
        }
        std::printf("%7d  gaps / plain: chart %.2f x, dosix-plot %.2f x (processor time)\n", rows,
                    costs[1][0].ms / std::max(costs[0][0].ms, 1e-3),
                    withPlot ? costs[1][1].ms / std::max(costs[0][1].ms, 1e-3) : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
