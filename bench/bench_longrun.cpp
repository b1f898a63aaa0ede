// A station that runs for weeks must not grow with what it has handled. This drives the
// station as fast as the simulator allows (steps of 10 ms on every pump, the link's pauses cut
// to 1 ms), its state and steps published to a real broker, and prints every `every` steps the
// process's resident memory, the heap in use, and the processor time per step; at the end,
// the growth between the first report after `every` steps and the last, and the time per step
// of the last interval beside the first.
//
//   build/bench/bench_longrun [steps=100000] [every=10000] [pumps=2] [lines=10000] [gap=0]
//                             [window=1] [chart=0] [a11y=0] [net=1] [broker=mosquitto|mute]
//                             [commands=0] [web=0] [trim=0] [pause=1]
//
// - steps, every: the steps to run (all pumps together), and how often to report
// - lines:  the lines of the script each pump runs again and again (every action in turn, time
//           0: 10 ms each), a new run started as the last ends
// - gap:    the MQTT front end's least time between state messages, ms (the program's is 200)
// - window: the main window (offscreen unless QT_QPA_PLATFORM says otherwise) as the view, as
//           the window program has it, with its hidden run chart windows; 0: the station and
//           its front ends alone, as dosix-run --serve has them
// - chart:  the run chart windows shown
// - a11y:   Qt's accessibility events observed in process, each read as a screen reader reads
//           it (name, description, state, value); needs a platform with an accessibility
//           bridge: run it under bench/run-atspi.sh. Without a11y=1 there, a screen-reader-like
//           client on the accessibility bus hears them instead (CLIENT=1)
// - net:    the MQTT front end; broker=mute: a broker that takes the connection and never
//           acknowledges a message
// - commands: every that many steps a command with an id of its own ("speed", which a pump
//           takes while its script runs) to pump 1 over MQTT: the ids of the last minute kept
// - web:    the HTTP front end with one event socket reading every push
// - trim:   malloc_trim(0) before each report (glibc): memory in use, apart from memory freed
//           and kept by the allocator
// - pause:  the pause after a switch or status command, ms (the pump's 100, cut as tests do)
#include "app/Dialogs.h"
#include "app/Settings.h"
#include "bench/BenchSupport.h"
#include "net/MqttFrontEnd.h"
#include "pump/PumpStation.h"
#include "pump/RemoteCommands.h"
#include "pump/StationSetup.h"
#include "scripts/ScriptFormat.h"
#include "support/MqttSupport.h"
#include "support/TestSupport.h"
#include "ui/Application.h"
#include "ui/MainWindow.h"
#include "ui/RunChartWindow.h"
#include "web/WebFrontEnd.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <atomic>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <mosquitto.h>
#include <unistd.h>
#include <vector>

using namespace dosixtest;

namespace {

// A client of the broker that counts what it hears and keeps nothing, and sends the commands.
class Subscriber {
public:
    explicit Subscriber(int port) {
        mosquitto_lib_init();
        mosq = mosquitto_new(nullptr, true, this);
        mosquitto_username_pw_set(mosq, watcherUser.constData(), watcherPassword.constData());
        mosquitto_connect_callback_set(mosq, [](mosquitto* m, void* self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, "bench/#", 1);
            static_cast<Subscriber*>(self)->ready = rc == 0;
        });
        mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message*) {
            ++static_cast<Subscriber*>(self)->messages;
        });
        mosquitto_connect_async(mosq, "127.0.0.1", port, 10);
        mosquitto_loop_start(mosq);
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }
    void publish(const QString& topic, const QByteArray& payload) {
        mosquitto_publish(mosq, nullptr, topic.toUtf8().constData(), int(payload.size()),
                          payload.constData(), 1, false);
    }
    std::atomic<qint64> messages{0};
    std::atomic<bool> ready{false};

private:
    mosquitto* mosq = nullptr;
};

// What a screen reader does with each event: it asks the object for its name, description,
// state and value.
qint64 accessibilityEvents = 0;
qint64 accessibilityChars = 0;
void readEvent(QAccessibleEvent* event) {
    ++accessibilityEvents;
    QAccessibleInterface* iface = event->accessibleInterface();
    if (!iface)
        return;
    accessibilityChars +=
        iface->text(QAccessible::Name).size() + iface->text(QAccessible::Description).size();
    (void)iface->state();
    if (QAccessibleValueInterface* value = iface->valueInterface())
        (void)value->currentValue();
}

QMap<QString, QString> parseArguments(int argc, char** argv) {
    QMap<QString, QString> args{{"steps", "100000"},     {"every", "10000"}, {"pumps", "2"},
                                {"lines", "10000"},      {"gap", "0"},       {"window", "1"},
                                {"chart", "0"},          {"a11y", "0"},      {"net", "1"},
                                {"broker", "mosquitto"}, {"commands", "0"},  {"web", "0"},
                                {"trim", "0"},           {"pause", "1"}};
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        if (eq <= 0 || !args.contains(arg.left(eq))) {
            std::fprintf(stderr, "bench_longrun: unknown argument %s\n", argv[i]);
            std::exit(2);
        }
        args[arg.left(eq)] = arg.mid(eq + 1);
    }
    return args;
}

} // namespace

int main(int argc, char** argv) {
    useTemporaryConfig();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    const QMap<QString, QString> args = parseArguments(argc, argv);
    const qint64 totalSteps = args["steps"].toLongLong();
    const qint64 every = std::max<qint64>(1, args["every"].toLongLong());
    const int pumps = std::clamp(args["pumps"].toInt(), 1, 8);
    const int lineCount = std::clamp(args["lines"].toInt(), 1, 65535);
    const bool window = args["window"].toInt() != 0;
    const bool a11y = args["a11y"].toInt() != 0;
    const bool network = args["net"].toInt() != 0;
    const bool mute = args["broker"] == QLatin1String("mute");
    const int commandEvery = args["commands"].toInt();
    const bool web = args["web"].toInt() != 0;
    const bool trim = args["trim"].toInt() != 0;
    std::printf("bench_longrun:");
    for (auto it = args.begin(); it != args.end(); ++it)
        std::printf(" %s=%s", qPrintable(it.key()), qPrintable(it.value()));
    std::printf("\n");
    bench::CountingDialogs dialogs(5);
    setDialogBackend(&dialogs);

    Broker broker;
    std::unique_ptr<MuteBroker> muteBroker;
    if (network && mute) {
        muteBroker = std::make_unique<MuteBroker>();
    } else if (network && !broker.start()) {
        std::fprintf(stderr, "bench_longrun: the broker (mosquitto) does not start\n");
        return 1;
    }
    std::vector<std::unique_ptr<SimPort>> ports;
    QStringList settings{"type%20pump=4", QStringLiteral("num%20pump=%1").arg(pumps)};
    for (int i = 0; i < pumps; ++i) {
        ports.push_back(std::make_unique<SimPort>(i + 1));
        settings << (i == 0 ? QStringLiteral("COM%20port=1")
                            : QStringLiteral("COM%20port%1=%2").arg(i).arg(i + 1));
    }
    writeSettingsFile(settings);
    StationSetup setup;
    PumpStation& station = setup.build();
    for (int i = 0; i < pumps; ++i)
        station.link(i).overridePauses(args["pause"].toInt());

    // Every action in turn, time 0 (10 ms), speeds varied so that the state changes.
    const char* actions[] = {"Fast_Drain", "Drain", "Fast_Pump", "Pump", "Stop", "Pause"};
    QStringList lines;
    for (int i = 1; i <= lineCount; ++i)
        lines.append(QStringLiteral("%1   %2   0   %3   0")
                         .arg(i)
                         .arg(QLatin1String(actions[i % 6]))
                         .arg(50 + i % 400));
    QTemporaryDir scripts;
    const QString path = scripts.filePath(QStringLiteral("longrun.ssc"));
    writeScriptFile(path, lines);

    std::unique_ptr<RemoteCommands> commands;
    if (network || web)
        commands = std::make_unique<RemoteCommands>(station, RemoteCommands::Options{});
    std::unique_ptr<MqttFrontEnd> net;
    std::unique_ptr<Subscriber> subscriber;
    const QString base = QStringLiteral("bench/longrun");
    if (network) {
        MqttConfig config = stationConfig(broker, base);
        if (muteBroker) {
            config.port = muteBroker->port;
            config.url = QStringLiteral("mqtt://127.0.0.1:%1").arg(config.port);
        } else {
            subscriber = std::make_unique<Subscriber>(broker.port);
            waitUntil([&] { return subscriber->ready.load(); });
        }
        net = std::make_unique<MqttFrontEnd>(station, config, commands.get());
        net->setMinimumGapMs(args["gap"].toInt());
        QString error;
        if (!net->start(error)) {
            std::fprintf(stderr, "bench_longrun: %s\n", qPrintable(error));
            return 1;
        }
    }
    std::unique_ptr<WebFrontEnd> webFront;
    QWebSocket events;
    qint64 pushes = 0;
    if (web) {
        WebConfig config;
        config.address = QHostAddress(QHostAddress::LocalHost);
        webFront = std::make_unique<WebFrontEnd>(station, config, *commands, QString());
        webFront->setMinimumGapMs(0);
        QString error;
        if (!webFront->start(error)) {
            std::fprintf(stderr, "bench_longrun: %s\n", qPrintable(error));
            return 1;
        }
        QObject::connect(&events, &QWebSocket::textMessageReceived, [&pushes] { ++pushes; });
        events.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/events").arg(webFront->port())));
        if (!waitUntil([&] { return webFront->eventClientCount() == 1; })) {
            std::fprintf(stderr, "bench_longrun: the event socket does not open\n");
            return 1;
        }
    }

    int answered = 0;
    QObject::connect(&station, &PumpStation::started,
                     [&](int i, PumpStation::StartOutcome outcome) {
                         if (outcome != PumpStation::StartOutcome::Answered)
                             return;
                         ++answered;
                         if (!window)
                             station.session(i).startUpTick();
                     });
    std::unique_ptr<MainWindow> form;
    if (window) {
        form = std::make_unique<MainWindow>(&setup); // starts the station
        if (net)
            QObject::connect(net.get(), &MqttFrontEnd::stateTextChanged, form.get(),
                             &MainWindow::showNetwork);
        form->show();
        if (args["chart"].toInt() != 0)
            for (int i = 0; i < pumps; ++i)
                form->chartWindow(i)->show();
    } else {
        station.start();
    }
    if (a11y) {
        QAccessible::installUpdateHandler(&readEvent);
        QAccessible::setActive(true);
    }
    if (!waitUntil([&] { return answered == pumps; }, 10000)) {
        std::fprintf(stderr, "bench_longrun: the pumps do not answer\n");
        return 1;
    }
    // A bridge to a screen reader turns accessibility on once the bus has answered.
    std::printf("platform %s, accessibility active: %d\n",
                qPrintable(QGuiApplication::platformName()), int(QAccessible::isActive()));

    qint64 steps = 0;
    qint64 commandsSent = 0;
    int runs = 0;
    QElapsedTimer clock;
    struct Mark {
        qint64 steps = 0;
        double cpu = 0;
        double mainCpu = 0;
        qint64 elapsed = 0;
        qint64 messages = 0;
    } last;
    // The figures of the first report after `every` steps and of each interval.
    double firstRss = 0, firstHeap = 0, firstCpuPerStep = 0, firstMainPerStep = 0;
    double lastRss = 0, lastHeap = 0, lastCpuPerStep = 0, lastMainPerStep = 0;
    const auto report = [&] {
        for (auto& port : ports)
            port->pump.clearFrames(); // the simulator's log is not the station's memory
        if (trim)
            malloc_trim(0);
        const Mark now{steps, bench::cpuMs(), bench::cpuMs(bench::CpuOf::Thread), clock.elapsed(),
                       subscriber   ? subscriber->messages.load()
                       : muteBroker ? muteBroker->publishes()
                                    : 0};
        const double done = double(std::max<qint64>(1, now.steps - last.steps));
        const double rss = bench::residentMiB();
        const double heap = bench::heapMiB();
        const double cpuPerStep = (now.cpu - last.cpu) / done;
        const double mainPerStep = (now.mainCpu - last.mainCpu) / done;
        std::printf("steps %7lld  runs %3d  messages %8lld (%.2f a step)  rss %7.2f MiB  heap "
                    "%7.2f MiB  cpu %.3f ms a step (main thread %.3f)  wall %.2f ms a step  "
                    "commands %lld  pushes %lld  a11y events %lld  boxes %d\n",
                    static_cast<long long>(steps), runs, static_cast<long long>(now.messages),
                    double(now.messages - last.messages) / done, rss, heap, cpuPerStep, mainPerStep,
                    double(now.elapsed - last.elapsed) / done, static_cast<long long>(commandsSent),
                    static_cast<long long>(pushes), static_cast<long long>(accessibilityEvents),
                    dialogs.count);
        std::fflush(stdout);
        if (steps == every) {
            firstRss = rss;
            firstHeap = heap;
            firstCpuPerStep = cpuPerStep;
            firstMainPerStep = mainPerStep;
        }
        lastRss = rss;
        lastHeap = heap;
        lastCpuPerStep = cpuPerStep;
        lastMainPerStep = mainPerStep;
        last = now;
    };
    bool ending = false;
    for (int i = 0; i < pumps; ++i) {
        ScriptRunner& runner = station.runner(i);
        QObject::connect(&runner, &ScriptRunner::stepStarted, [&] {
            ++steps;
            // The simulators' logs of frames are the bench's, not the station's: emptied at
            // every step, so that their threads' memory does not show as the station's.
            for (auto& port : ports)
                port->pump.clearFrames();
            if (subscriber && commandEvery > 0 && steps % commandEvery == 0) {
                ++commandsSent;
                subscriber->publish(base + QStringLiteral("/pump1/cmd"),
                                    QStringLiteral(R"({"id":"c%1","cmd":"speed","speed":%2})")
                                        .arg(commandsSent)
                                        .arg(100 + commandsSent % 100)
                                        .toUtf8());
            }
            if (steps % every == 0)
                report();
            if (steps >= totalSteps && !ending) {
                ending = true;
                QTimer::singleShot(0, &app, [] { QCoreApplication::quit(); });
            }
        });
        QObject::connect(&runner, &ScriptRunner::runEnded, [&, i](RunEnd how) {
            if (how != RunEnd::Time || ending)
                return;
            ++runs;
            QTimer::singleShot(0, &app, [&, i] { station.runner(i).run(path); });
        });
        QObject::connect(&runner, &ScriptRunner::errorOccurred, [](const QString& text) {
            std::fprintf(stderr, "error: %s\n", qPrintable(text));
        });
    }
    clock.start();
    report();
    for (int i = 0; i < pumps; ++i)
        station.runner(i).run(path);
    app.exec();

    std::printf("after %lld steps beside after %lld: rss %.2f -> %.2f MiB (%+.2f MB; within 2 MB: "
                "%s), heap %.2f -> %.2f MiB; processor time a step %.3f -> %.3f ms (%+.0f %%; "
                "within 20 %%: %s), main thread %.3f -> %.3f ms (%+.0f %%)\n",
                static_cast<long long>(steps), static_cast<long long>(every), firstRss, lastRss,
                (lastRss - firstRss) * 1.048576,
                std::abs(lastRss - firstRss) * 1.048576 <= 2 ? "yes" : "no", firstHeap, lastHeap,
                firstCpuPerStep, lastCpuPerStep, 100 * (lastCpuPerStep / firstCpuPerStep - 1),
                std::abs(lastCpuPerStep / firstCpuPerStep - 1) <= 0.2 ? "yes" : "no",
                firstMainPerStep, lastMainPerStep, 100 * (lastMainPerStep / firstMainPerStep - 1));
    for (int i = 0; i < pumps; ++i)
        station.runner(i).abandon();
    if (commands)
        commands->finish();
    if (net)
        net->finish();
    if (webFront)
        webFront->finish();
    form.reset();
    setDialogBackend(nullptr);
    return 0;
}
