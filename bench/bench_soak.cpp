// A soak of the program: the main window (offscreen) runs a script of 300 short steps of every
// action against the simulated pump, again and again, for the given number of minutes (1 by
// default), and prints the process's resident memory and processor time at intervals. Memory
// that grows from interval to interval is a leak.
//
//   build/bench/bench_soak [minutes]
#include "app/Dialogs.h"
#include "app/Settings.h"
#include "bench/BenchSupport.h"
#include "device/PortList.h"
#include "scripts/ScriptFormat.h"
#include "sim/PumpSimulator.h"
#include "ui/Application.h"
#include "ui/MainWindow.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    QTemporaryDir home;
    bench::useHome(home);
    Application app(argc, argv);
    const double minutes = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 1.0;
    bench::CountingDialogs dialogs;
    setDialogBackend(&dialogs);

    sim::PumpSimulator pump;
    pump.registerAs(portFolder(), 1);
    bench::storeOnePumpOnCom1();

    // 300 steps, 50 of each action, each 0.002 min (120 ms).
    const char* actions[] = {"Fast_Drain", "Drain", "Fast_Pump", "Pump", "Stop", "Pause"};
    QStringList lines;
    for (int i = 1; i <= 300; ++i)
        lines.append(QStringLiteral("%1   %2   %3   %4   0")
                         .arg(i)
                         .arg(QLatin1String(actions[i % 6]))
                         .arg(QLocale().toString(0.002, 'f', 3))
                         .arg(50 + i % 400));
    const QString path = home.filePath(QStringLiteral("soak.ssc"));
    writeScriptFile(path, lines);

    MainWindow form;
    form.show();
    int runs = 0;
    qint64 steps = 0;
    QObject::connect(&form.runner, &ScriptRunner::stepStarted, [&] { ++steps; });
    QObject::connect(&form.runner, &ScriptRunner::runEnded, [&](RunEnd how) {
        if (how != RunEnd::Time)
            return;
        ++runs;
        pump.clearFrames(); // the simulator's log of frames is not the program's memory
        QTimer::singleShot(0, &form, [&] { form.runner.run(path); });
    });
    form.runner.run(path);

    QElapsedTimer clock;
    clock.start();
    const auto report = [&] {
        std::printf("%7.1f min  runs %4d  steps %7lld  resident %6.1f MiB  cpu %7.1f s  boxes %d\n",
                    clock.elapsed() / 60000.0, runs, static_cast<long long>(steps),
                    bench::residentMiB(), bench::cpuMs() / 1e3, dialogs.count);
        std::fflush(stdout);
    };
    report();
    QTimer interval;
    QObject::connect(&interval, &QTimer::timeout, report);
    interval.start(minutes > 5 ? 60000 : 15000);
    QTimer::singleShot(int(minutes * 60000), &app, [&] {
        report();
        form.runner.abandon();
        app.quit();
    });
    app.exec();
    setDialogBackend(nullptr);
    return 0;
}
