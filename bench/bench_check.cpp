// How long dosix-run takes to start, read and check a script of 10,000 lines, as a process
// (start-up of the program included): the median and the fastest of a few runs.
#include "scripts/ScriptFormat.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

// Writes one generated script into a temporary folder, then launches the checker on it eleven
// times, one after another, timing each launch up to its exit. The first failed run ends the bench
// with code 1, so figures are printed only for a full set.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("long.ssc"));
    const char* actions[] = {"Fast_Drain", "Drain", "Fast_Pump", "Pump", "Stop", "Pause"};
    QStringList lines;
    for (int i = 1; i <= 10000; ++i)
        lines.append(QStringLiteral("%1   %2   %3.5   %4   %5")
                         .arg(i)
                         .arg(QLatin1String(actions[i % 6]))
                         .arg(i % 90)
                         .arg(1 + i % 500)
                         .arg(i * 7 % 10000));
    writeScriptFile(path, lines);

    std::vector<double> times;
    for (int run = 0; run < 11; ++run) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // LC_ALL overrides the other locale variables, so the caller's locale does not sway the
        // child.
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        process.setProcessEnvironment(environment);
        QElapsedTimer clock;
        // Started before the launch, so that creating the process counts too.
        clock.start();
        process.start(QStringLiteral(DOSIX_RUN), {QStringLiteral("--check"), path});
        if (!process.waitForFinished(30000) || process.exitCode() != 0) {
            std::fprintf(stderr, "dosix-run --check failed: %s\n",
                         process.readAllStandardError().constData());
            return 1;
        }
        times.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    // With 11 sorted times, index 5 has five on either side.
    std::printf("dosix-run --check, 10,000 lines: median %.1f ms, fastest %.1f ms (%zu runs)\n",
                times[times.size() / 2], times.front(), times.size());
    return 0;
}
