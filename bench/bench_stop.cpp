// How soon a click on Stop reaches the wire while a Drain's first command (its speed) waits for
// the pump: with a pump that answers 400 ms late, and with a silent one (the link then waits
// twice the command's 515 ms). The stop cannot go out before that wait ends, since the pump
// takes one exchange at a time; what the program adds after it is the figure to watch. The
// main window (offscreen) against the simulated pump; each case 10 times, the click 100 ms
// into the wait.
//
//   build/bench/bench_stop
#include "bench/BenchSupport.h"
#include "device/PortList.h"
#include "device/Protocol.h"
#include "sim/PumpSimulator.h"
#include "ui/Application.h"
#include "ui/MainWindow.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

qint64 nowMs() {
    // The simulator stamps frames with the same clock, in whole ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs the event loop until done() or the time is up. QTest::qWaitFor would not do: it sleeps
// 10 ms at a time between its passes, and the answers would wait for it.
template <typename Done> bool waitFor(Done done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() >= timeoutMs)
            loop.quit();
    });
    check.start(1);
    if (!done())
        loop.exec();
    return done();
}

// The time of the first frame of that code, or -1.
qint64 frameTime(const sim::PumpSimulator& pump, int code) {
    const QList<QByteArray> frames = pump.frames();
    const QList<qint64> times = pump.frameTimes();
    for (qsizetype i = 0; i < frames.size(); ++i)
        if (frames[i].size() > 1 && uint8_t(frames[i][1]) == code)
            return times[i];
    return -1;
}

struct Figures {
    std::vector<qint64> afterClick; // click to the stop frame
    std::vector<qint64> afterWait;  // end of the first command's wait to the stop frame
};

void print(const char* name, qint64 waitMs, Figures& f) {
    std::sort(f.afterClick.begin(), f.afterClick.end());
    std::sort(f.afterWait.begin(), f.afterWait.end());
    std::printf("%-32s click to stop frame: median %4lld ms, max %4lld ms (the wait left at the "
                "click: %lld ms); after the wait ended: median %2lld ms, max %2lld ms\n",
                name, static_cast<long long>(f.afterClick[f.afterClick.size() / 2]),
                static_cast<long long>(f.afterClick.back()), static_cast<long long>(waitMs - 100),
                static_cast<long long>(f.afterWait[f.afterWait.size() / 2]),
                static_cast<long long>(f.afterWait.back()));
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    bench::useHome(home);
    Application app(argc, argv);

    sim::PumpSimulator pump;
    pump.registerAs(portFolder(), 1);
    bench::storeOnePumpOnCom1();
    MainWindow form;
    form.show();
    if (!waitFor([&] { return form.session.idle() && form.session.portOpen(); }, 5000)) {
        std::fprintf(stderr, "bench_stop: the simulated pump did not answer at start\n");
        return 1;
    }
    form.session.startUpTick();
    auto* drain = form.findChild<QToolButton*>(QStringLiteral("sbDrain1"));
    auto* stop = form.findChild<QToolButton*>(QStringLiteral("sbStop1"));
    const qint64 speedWaitMs = 2 * qint64(protocol::setSpeedCommand(0, 0).waitMs);

    for (const bool silent : {false, true}) {
        Figures figures;
        const qint64 waitMs = silent ? speedWaitMs : 400;
        for (int run = 0; run < 10; ++run) {
            sim::Faults faults;
            faults.silent = silent;
            faults.lateMs = silent ? 0 : 400;
            pump.setFaults(faults);
            pump.clearFrames();
            drain->click();
            if (!waitFor([&] { return frameTime(pump, protocol::CodeSetSpeed) >= 0; }, 2000)) {
                std::fprintf(stderr, "bench_stop: no speed command on the wire\n");
                return 1;
            }
            const qint64 commandAt = frameTime(pump, protocol::CodeSetSpeed);
            waitFor([&] { return nowMs() >= commandAt + 100; }, 200);
            const qint64 clickAt = nowMs();
            stop->click();
            if (!waitFor([&] { return frameTime(pump, protocol::CodeStop) >= 0; }, 3000)) {
                std::fprintf(stderr, "bench_stop: no stop on the wire\n");
                return 1;
            }
            const qint64 stopAt = frameTime(pump, protocol::CodeStop);
            figures.afterClick.push_back(stopAt - clickAt);
            figures.afterWait.push_back(stopAt - std::max(clickAt, commandAt + waitMs));
            pump.setFaults({});
            if (!waitFor([&] { return form.session.idle(); }, 5000)) {
                std::fprintf(stderr, "bench_stop: the link did not come to rest\n");
                return 1;
            }
        }
        print(silent ? "silent pump:" : "pump answering 400 ms late:", waitMs, figures);
    }
    return 0;
}
