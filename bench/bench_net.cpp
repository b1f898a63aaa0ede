// The network front end against a real broker (mosquitto on a free loopback port):
// - how long a stop published to the broker takes to reach the wire, beside a click on Stop
//   (the session's stop called directly): median and 99th percentile over 200 of each;
// - how long a change of a pump's state takes to reach a subscriber of the broker;
// - ten stations of two simulated pumps each publishing to one broker: the processor time
//   the front ends add per state message (the same stations measured without them).
#include "app/Settings.h"
#include "bench/CpuTime.h"
#include "net/MqttFrontEnd.h"
#include "pump/PumpStation.h"
#include "support/MqttSupport.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace dosixtest;

namespace {

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-36s median %.2f ms, 99th percentile %.2f ms (%zu)\n", what, ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.size());
}

// A station of pumps on simulated ports first..first+count-1, each answered and polling.
std::unique_ptr<PumpStation> startStation(int first, int count) {
    QStringList settings{QStringLiteral("COM%20port=%1").arg(first), "type%20pump=4",
                         QStringLiteral("num%20pump=%1").arg(count)};
    if (count == 2)
        settings << QStringLiteral("COM%20port1=%1").arg(first + 1);
    writeSettingsFile(settings);
    auto station = std::make_unique<PumpStation>(storedSettings());
    int answered = 0;
    QObject::connect(station.get(), &PumpStation::started,
                     [&](int, PumpStation::StartOutcome outcome) {
                         answered += outcome == PumpStation::StartOutcome::Answered;
                     });
    station->start();
    waitUntil([&] { return answered == count; });
    for (int i = 0; i < count; ++i)
        station->session(i).startUpTick();
    return station;
}

void stopLatency(Broker& broker) {
    SimPort port(1);
    auto station = startStation(1, 1);
    RemoteCommands commands(*station, {});
    MqttFrontEnd net(*station, stationConfig(broker, QStringLiteral("bench/latency")), &commands);
    QString error;
    net.start(error);
    Watcher watcher(broker.port);
    waitUntil([&] { return !watcher.messages(QStringLiteral("bench/latency/online")).isEmpty(); });
    PumpLink& link = station->link(0);
    PumpSession& session = station->session(0);
    QElapsedTimer clock;
    qint64 sentAt = -1;
    QObject::connect(&link, &PumpLink::frameSent, [&](const QByteArray& frame) {
        if (frame.size() >= 2 && uint8_t(frame[1]) == 0x15 && sentAt < 0)
            sentAt = clock.nsecsElapsed();
    });
    const auto measure = [&](const std::function<void()>& stop) {
        std::vector<double> ms;
        for (int i = 0; i < 200; ++i) {
            waitUntil([&] { return link.idle(); });
            sentAt = -1;
            clock.start();
            stop();
            waitUntil([&] { return sentAt >= 0; });
            ms.push_back(sentAt / 1e6);
        }
        return ms;
    };
    // A change of state reaches the broker's subscribers: a speed set, heard in the state.
    std::vector<double> heard;
    for (int i = 0; i < 50; ++i) {
        const int speed = 100 + i % 2;
        QElapsedTimer since;
        since.start();
        session.setSpeed(speed);
        waitUntil([&] {
            const QList<QJsonObject> states =
                watcher.objects(QStringLiteral("bench/latency/pump1/state"));
            return !states.isEmpty() && states.last()["speed"].toInt() == speed;
        });
        heard.push_back(since.nsecsElapsed() / 1e6);
        QElapsedTimer pace; // changes a second apart, as the polls come
        pace.start();
        waitUntil([&] { return pace.elapsed() >= 250; });
    }
    report("a change, to a subscriber:", heard);
    report("stop by click, to the wire:", measure([&] { session.stop(); }));
    report("stop from the broker, to the wire:", measure([&] {
               watcher.publish(QStringLiteral("bench/latency/pump1/cmd"),
                               R"({"id":1,"cmd":"stop"})");
           }));
}

void tenStations(Broker& broker) {
    std::vector<std::unique_ptr<SimPort>> ports;
    std::vector<std::unique_ptr<PumpStation>> stations;
    for (int s = 0; s < 10; ++s) {
        ports.push_back(std::make_unique<SimPort>(2 * s + 1));
        ports.push_back(std::make_unique<SimPort>(2 * s + 2));
        stations.push_back(startStation(2 * s + 1, 2));
        for (int i = 0; i < 2; ++i)
            stations.back()->session(i).drain(); // each poll moves the volume
    }
    const auto spend = [](int ms) {
        QElapsedTimer clock;
        clock.start();
        const double before = bench::cpuMs();
        waitUntil([&] { return clock.elapsed() >= ms; }, ms + 1000);
        return bench::cpuMs() - before;
    };
    const double without = spend(10000);
    Watcher watcher(broker.port);
    std::vector<std::unique_ptr<MqttFrontEnd>> fronts;
    for (int s = 0; s < 10; ++s) {
        fronts.push_back(std::make_unique<MqttFrontEnd>(
            *stations[size_t(s)], stationConfig(broker, QStringLiteral("bench/station%1").arg(s)),
            nullptr));
        QString error;
        fronts.back()->start(error);
    }
    waitUntil([&] {
        for (int s = 0; s < 10; ++s)
            if (watcher.messages(QStringLiteral("bench/station%1/online").arg(s)).isEmpty())
                return false;
        return true;
    });
    watcher.clear();
    int states = 0;
    std::mutex counting;
    watcher.setListener([&](const Watcher::Message& message) {
        if (message.topic.endsWith(QLatin1String("/state"))) {
            std::lock_guard<std::mutex> lock(counting);
            ++states;
        }
    });
    const double with = spend(10000);
    watcher.setListener(nullptr);
    std::printf("ten stations of two pumps, 10 s: %.0f ms of processor time without the network, "
                "%.0f ms with it; %d state messages, %.3f ms each\n",
                without, with, states, states ? (with - without) / states : 0.0);
    for (auto& station : stations)
        for (int i = 0; i < 2; ++i)
            station->session(i).stop();
    waitUntil([&] {
        return std::all_of(stations.begin(), stations.end(),
                           [](const auto& s) { return s->link(0).idle() && s->link(1).idle(); });
    });
}

} // namespace

int main(int argc, char** argv) {
    useTemporaryConfig();
    QCoreApplication app(argc, argv);
    Broker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "bench_net: the broker (mosquitto) does not start\n");
        return 1;
    }
    stopLatency(broker);
    tenStations(broker);
    return 0;
}
