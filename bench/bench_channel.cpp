// How long the pump's exchanges take against the simulated pump at 115200 baud, beside the
// least they could take, and how much processor time a wait for a silent pump burns.
#include "app/UnitDosixVarXE.h"
#include "device/Channel.h"
#include "device/PortList.h"
#include "device/PumpCommands.h"
#include "sim/PumpSimulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr double byteUs = 1e6 * 10 / 115200; // start, 8 data bits, stop

double cpuMs(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
           usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

template <typename F> double medianMs(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        f();
        times.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QCoreApplication app(argc, argv);

    sim::PumpSimulator pump;
    sim::Faults faults;
    faults.wireTime = true;
    pump.setFaults(faults);
    pump.registerAs(portFolder(), 1);

    TPumpLink link;
    link.ApdPort.setPort(QStringLiteral("COM1"));
    link.ApdPort.Open();
    typePump = 4;
    const int runs = 20;

    // Speed (5 + 2 bytes), switch-on (4 + 2) and its 100 ms pause, move (6 + 2).
    const double motionFloor = (7 + 6 + 8) * byteUs / 1000 + 100;
    const double motion = medianMs(runs, [] {
        CmdSetSpeed(0, 100);
        CmdMove(0, 0);
    });
    // Status (2 + 17 bytes) and its 100 ms pause.
    const double statusFloor = 19 * byteUs / 1000 + 100;
    const double status = medianMs(runs, [] { CmdReadStatus(); });

    std::printf("motion (speed + move): %8.2f ms   floor %8.2f ms   overhead %6.2f ms\n", motion,
                motionFloor, motion - motionFloor);
    std::printf("status:                %8.2f ms   floor %8.2f ms   overhead %6.2f ms\n", status,
                statusFloor, status - statusFloor);

    faults.silent = true;
    pump.setFaults(faults);
    const double threadBefore = cpuMs(RUSAGE_THREAD);
    const double processBefore = cpuMs(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    cmdCode = 21;
    expectedLen = 2;
    RunMC(0, 0, 0, 0, 1000); // waits 2 x 1000 ms for an answer that never comes
    std::printf("silent wait:           %8.0f ms wall, %6.2f ms processor (thread), %6.2f ms "
                "(process)\n",
                double(clock.elapsed()), cpuMs(RUSAGE_THREAD) - threadBefore,
                cpuMs(RUSAGE_SELF) - processBefore);
    return 0;
}
