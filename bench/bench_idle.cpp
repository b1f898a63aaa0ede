// The processor time the window program spends on one status poll while it is connected and
// idle: the main window (offscreen) against the simulated pump, the poll every 100 ms, the main
// thread's time (the simulator's thread left out) divided by the polls answered. With the
// argument "accessible" accessibility is asked to be on; it is on only where the platform has a
// bridge to a screen reader (not offscreen): run it under bench/run-atspi.sh for that.
//
//   build/bench/bench_idle [accessible]
#include "app/Dialogs.h"
#include "bench/BenchSupport.h"
#include "device/PortList.h"
#include "sim/PumpSimulator.h"
#include "ui/Application.h"
#include "ui/MainWindow.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QTemporaryDir home;
    bench::useHome(home);
    Application app(argc, argv);
    const bool accessible = argc > 1 && QByteArray(argv[1]) == "accessible";

    sim::PumpSimulator pump;
    pump.registerAs(portFolder(), 1);
    bench::storeOnePumpOnCom1();
    MainWindow form;
    form.show();
    if (accessible)
        QAccessible::setActive(true);

    int polls = 0;
    double startMs = 0;
    QObject::connect(&form.session, &PumpSession::pollAnswered, [&] {
        if (++polls == 5) // settled: the window shown, the first answers painted
            startMs = bench::cpuMs(bench::CpuOf::Thread);
    });
    QTimer::singleShot(1500, [&] {
        form.session.startUpTick();
        form.session.setPollInterval(100);
        form.session.switchPollOn();
    });
    QTimer::singleShot(1500 + 20000, [&] { QApplication::exit(0); });
    app.exec();
    const double spent = bench::cpuMs(bench::CpuOf::Thread) - startMs;
    std::printf("idle poll (platform %s, accessibility %s): %d polls, %.3f ms of processor time "
                "each (main thread)\n",
                qPrintable(QGuiApplication::platformName()),
                QAccessible::isActive() ? "active" : "not active", polls - 5, spent / (polls - 5));
    return 0;
}
