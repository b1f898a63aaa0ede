// The network front end against a real broker (mosquitto on a free loopback port):
// - how long a stop published to the broker takes to reach the wire, beside a click on Stop
//   (the session's stop called directly): median and 99th percentile over 200 of each;
// - how long a change of a pump's state takes to reach a subscriber of the broker;
// - a stop published behind 2,000 commands for the same pump: how long it takes to reach the
//   wire after it was published and after it arrived, beside how long the command on the wire
//   before it took (its answer, the pause after it), with a prompt pump and one 300 ms late;
// - ten stations of two simulated pumps each publishing to one broker: the processor time
//   the front ends add per state message (the same stations measured without them).
#include "app/Settings.h"
#include "bench/BenchSupport.h"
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
    // Each command with an id of its own: one repeated within a minute is refused.
    int id = 0;
    report("stop from the broker, to the wire:", measure([&] {
               watcher.publish(QStringLiteral("bench/latency/pump1/cmd"),
                               QStringLiteral(R"({"id":%1,"cmd":"stop"})").arg(++id).toUtf8());
           }));
}

// A stop published behind 2,000 commands for the same pump: the station refuses what does not
// fit its queue at once and drops what waits when the stop comes, so that the stop goes out
// as soon as the command on the wire has had its answer (or its wait has run out). lateMs:
// how late the pump answers.
void stopBehindFlood(Broker& broker, int lateMs) {
    SimPort port(1);
    auto station = startStation(1, 1);
    sim::Faults faults;
    faults.lateMs = lateMs;
    port.pump.setFaults(faults);
    RemoteCommands commands(*station, {});
    const QString base = QStringLiteral("bench/flood%1").arg(lateMs);
    MqttFrontEnd net(*station, stationConfig(broker, base), &commands);
    QString error;
    net.start(error);
    Watcher watcher(broker.port);
    waitUntil([&] { return !watcher.messages(base + QStringLiteral("/online")).isEmpty(); });
    PumpLink& link = station->link(0);
    QElapsedTimer clock;
    clock.start();
    qint64 published = -1;
    qint64 firstTaken = -1; // the first command of the 2,000
    qint64 taken = -1;      // the stop
    qint64 onWire = -1;
    QObject::connect(&commands, &RemoteCommands::taken, [&](int, const QString& text) {
        if (firstTaken < 0)
            firstTaken = clock.nsecsElapsed();
        if (text == QLatin1String("Remote: stop") && taken < 0)
            taken = clock.nsecsElapsed();
    });
    QObject::connect(&link, &PumpLink::frameSent, [&](const QByteArray& frame) {
        if (onWire < 0 && taken >= 0 && frame.size() >= 2 && uint8_t(frame[1]) == 0x15)
            onWire = clock.nsecsElapsed();
    });
    std::vector<double> fromPublished;
    std::vector<double> fromTaken;
    std::vector<double> allTaken;
    const QString cmd = base + QStringLiteral("/pump1/cmd");
    for (int round = 0; round < 10; ++round) {
        waitUntil([&] { return link.idle(); });
        firstTaken = taken = onWire = -1;
        for (int i = 0; i < 2000; ++i)
            watcher.publish(
                cmd, QStringLiteral(R"({"id":%1,"cmd":"drain"})").arg(round * 10000 + i).toUtf8());
        published = clock.nsecsElapsed();
        watcher.publish(cmd, QStringLiteral(R"({"id":"stop%1","cmd":"stop"})").arg(round).toUtf8());
        waitUntil([&] { return onWire >= 0; }, 20000);
        fromPublished.push_back((onWire - published) / 1e6);
        fromTaken.push_back((onWire - taken) / 1e6);
        allTaken.push_back((taken - firstTaken) / 1e6);
    }
    // What the stop may have to wait for: the command on the wire, answered late or not at
    // all (twice its wait, 2 x 615 ms at most), and the pause after it (100 ms at most).
    std::printf("a stop behind 2,000 commands, the pump answering %d ms late:\n", lateMs);
    report("  from its publishing to the wire:", fromPublished);
    report("  the 2,000 and the stop taken in:", allTaken);
    report("  from its arrival to the wire:", fromTaken);
    waitUntil([&] { return link.idle(); });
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
    stopBehindFlood(broker, 0);
    stopBehindFlood(broker, 300);
    tenStations(broker);
    return 0;
}
