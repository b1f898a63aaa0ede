// How long the pump's exchanges take against the simulated pump at 115200 baud, beside the
// least they could take; how much processor time a wait for a silent pump burns; and whether a
// motion on one pump takes longer while a second pump, on its own port, polls and moves.
#include "app/Settings.h"
#include "bench/BenchSupport.h"
#include "device/PortList.h"
#include "device/PumpCommands.h"
#include "device/PumpLink.h"
#include "sim/PumpSimulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

constexpr double byteUs = 1e6 * 10 / 115200; // start, 8 data bits, stop

// Runs a job on the link and returns when it has ended.
void runJob(PumpLink& link, const std::function<void(LinkJob&)>& work) {
    QEventLoop loop;
    link.submit([&](LinkJob& job) {
        job.onError([&](const QString&) { loop.quit(); });
        work(job);
        job.then([&] { loop.quit(); });
    });
    loop.exec();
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

    PumpLink link;
    link.setPortName(QStringLiteral("COM1"));
    link.openPort();
    const int runs = 20;
    const auto motionJob = [](LinkJob& job) {
        sendSpeed(job, 0, PumpType::of(4).speedOnWire(100));
        sendMove(job, 0, 0);
    };

    // Speed (5 + 2 bytes), switch-on (4 + 2) and its 100 ms pause, move (6 + 2).
    const double motionFloor = (7 + 6 + 8) * byteUs / 1000 + 100;
    const double motion = medianMs(runs, [&] { runJob(link, motionJob); });
    // Status (2 + 17 bytes) and its 100 ms pause.
    const double statusFloor = 19 * byteUs / 1000 + 100;
    const double status =
        medianMs(runs, [&] { runJob(link, [](LinkJob& job) { readStatus(job, {}); }); });

    std::printf("motion (speed + move): %8.2f ms   floor %8.2f ms   overhead %6.2f ms\n", motion,
                motionFloor, motion - motionFloor);
    std::printf("status:                %8.2f ms   floor %8.2f ms   overhead %6.2f ms\n", status,
                statusFloor, status - statusFloor);

    // A second pump on a port of its own, polled every 100 ms and moved between polls: the
    // first pump's motion must take as long as before.
    sim::PumpSimulator second;
    second.setFaults(faults);
    second.registerAs(portFolder(), 2);
    PumpLink otherLink;
    otherLink.setPortName(QStringLiteral("COM2"));
    otherLink.openPort();
    QTimer busy;
    int otherJobs = 0;
    QObject::connect(&busy, &QTimer::timeout, [&] {
        if (!otherLink.idle())
            return;
        ++otherJobs;
        otherLink.submit(
            [odd = otherJobs % 2](LinkJob& job) {
                if (odd)
                    readStatus(job, {});
                else {
                    sendSpeed(job, 0, PumpType::of(4).speedOnWire(200));
                    sendMove(job, 0, 0);
                }
            },
            PumpLink::Priority::Automatic);
    });
    busy.start(20);
    const double motionBeside = medianMs(runs, [&] { runJob(link, motionJob); });
    busy.stop();
    std::printf("motion, second pump busy: %5.2f ms (%d jobs on the second pump meanwhile)\n",
                motionBeside, otherJobs);

    faults.silent = true;
    pump.setFaults(faults);
    const double threadBefore = bench::cpuMs(bench::CpuOf::Thread);
    const double processBefore = bench::cpuMs();
    QElapsedTimer clock;
    clock.start();
    PumpCommand silentStop = protocol::stopCommand();
    silentStop.waitMs = 1000; // waits 2 x 1000 ms for an answer that never comes
    runJob(link, [&](LinkJob& job) { job.send(silentStop); });
    std::printf("silent wait:           %8.0f ms wall, %6.2f ms processor (thread), %6.2f ms "
                "(process)\n",
                double(clock.elapsed()), bench::cpuMs(bench::CpuOf::Thread) - threadBefore,
                bench::cpuMs() - processBefore);
    return 0;
}
