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

// The bench's options, read once.
struct Options {
    explicit Options(const QMap<QString, QString>& args)
        : totalSteps(args["steps"].toLongLong()),
          every(std::max<qint64>(1, args["every"].toLongLong())),
          pumps(std::clamp(args["pumps"].toInt(), 1, 8)),
          lineCount(std::clamp(args["lines"].toInt(), 1, 65535)), gap(args["gap"].toInt()),
          window(args["window"].toInt() != 0), chart(args["chart"].toInt() != 0),
          a11y(args["a11y"].toInt() != 0), network(args["net"].toInt() != 0),
          mute(args["broker"] == QLatin1String("mute")), commandEvery(args["commands"].toInt()),
          web(args["web"].toInt() != 0), trim(args["trim"].toInt() != 0),
          pause(args["pause"].toInt()) {}
    qint64 totalSteps;
    qint64 every;
    int pumps;
    int lineCount;
    int gap;
    bool window;
    bool chart;
    bool a11y;
    bool network;
    bool mute;
    int commandEvery;
    bool web;
    bool trim;
    int pause;
};

// Every action in turn, time 0 (10 ms), speeds varied so that the state changes.
QStringList scriptLines(int count) {
    const char* actions[] = {"Fast_Drain", "Drain", "Fast_Pump", "Pump", "Stop", "Pause"};
    QStringList lines;
    for (int i = 1; i <= count; ++i)
        lines.append(QStringLiteral("%1   %2   0   %3   0")
                         .arg(i)
                         .arg(QLatin1String(actions[i % 6]))
                         .arg(50 + i % 400));
    return lines;
}

// The figures of one report, kept to compare the first interval with the last.
struct Figures {
    double rss = 0;
    double heap = 0;
    double cpuPerStep = 0;
    double mainPerStep = 0;
};

// The station, its views and front ends as the bench's options make them, and its counts.
class LongRun {
public:
    LongRun(QCoreApplication& app, const Options& options) : app(app), o(options) {}

    bench::CountingDialogs dialogs{5};

    bool setUp() {
        if (o.network && o.mute) {
            muteBroker = std::make_unique<MuteBroker>();
        } else if (o.network && !broker.start()) {
            return fail("the broker (mosquitto) does not start");
        }
        QStringList settings{"type%20pump=4", QStringLiteral("num%20pump=%1").arg(o.pumps)};
        for (int i = 0; i < o.pumps; ++i) {
            ports.push_back(std::make_unique<SimPort>(i + 1));
            settings << (i == 0 ? QStringLiteral("COM%20port=1")
                                : QStringLiteral("COM%20port%1=%2").arg(i).arg(i + 1));
        }
        writeSettingsFile(settings);
        setup = std::make_unique<StationSetup>(); // reads the settings just written
        station = &setup->build();
        for (int i = 0; i < o.pumps; ++i)
            station->link(i).overridePauses(o.pause);
        path = scripts.filePath(QStringLiteral("longrun.ssc"));
        writeScriptFile(path, scriptLines(o.lineCount));
        if (o.network || o.web)
            commands = std::make_unique<RemoteCommands>(*station, RemoteCommands::Options{});
        return startNetwork() && startWeb() && startStation();
    }

    // Runs every pump's script again and again until the steps are done.
    void run() {
        for (int i = 0; i < o.pumps; ++i)
            followRunner(i);
        clock.start();
        report();
        for (int i = 0; i < o.pumps; ++i)
            station->runner(i).run(path);
        app.exec();
    }

    void printSummary() const {
        std::printf(
            "after %lld steps beside after %lld: rss %.2f -> %.2f MiB (%+.2f MB; within 2 MB: "
            "%s), heap %.2f -> %.2f MiB; processor time a step %.3f -> %.3f ms (%+.0f %%; "
            "within 20 %%: %s), main thread %.3f -> %.3f ms (%+.0f %%)\n",
            static_cast<long long>(steps), static_cast<long long>(o.every), first.rss, latest.rss,
            (latest.rss - first.rss) * 1.048576,
            std::abs(latest.rss - first.rss) * 1.048576 <= 2 ? "yes" : "no", first.heap,
            latest.heap, first.cpuPerStep, latest.cpuPerStep,
            100 * (latest.cpuPerStep / first.cpuPerStep - 1),
            std::abs(latest.cpuPerStep / first.cpuPerStep - 1) <= 0.2 ? "yes" : "no",
            first.mainPerStep, latest.mainPerStep,
            100 * (latest.mainPerStep / first.mainPerStep - 1));
    }

    void finish() {
        for (int i = 0; i < o.pumps; ++i)
            station->runner(i).abandon();
        if (commands)
            commands->finish();
        if (net)
            net->finish();
        if (webFront)
            webFront->finish();
        form.reset();
    }

private:
    static bool fail(const char* what) {
        std::fprintf(stderr, "bench_longrun: %s\n", what);
        return false;
    }

    bool startNetwork() {
        if (!o.network)
            return true;
        MqttConfig config = stationConfig(broker, base);
        if (muteBroker) {
            config.port = muteBroker->port;
            config.url = QStringLiteral("mqtt://127.0.0.1:%1").arg(config.port);
        } else {
            subscriber = std::make_unique<Subscriber>(broker.port);
            waitUntil([&] { return subscriber->ready.load(); });
        }
        net = std::make_unique<MqttFrontEnd>(*station, config, commands.get());
        net->setMinimumGapMs(o.gap);
        QString error;
        return net->start(error) || fail(qPrintable(error));
    }

    bool startWeb() {
        if (!o.web)
            return true;
        WebConfig config;
        config.address = QHostAddress(QHostAddress::LocalHost);
        webFront = std::make_unique<WebFrontEnd>(*station, config, *commands, QString());
        webFront->setMinimumGapMs(0);
        QString error;
        if (!webFront->start(error))
            return fail(qPrintable(error));
        QObject::connect(&events, &QWebSocket::textMessageReceived, [this] { ++pushes; });
        events.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/events").arg(webFront->port())));
        return waitUntil([&] { return webFront->eventClientCount() == 1; }) ||
               fail("the event socket does not open");
    }

    bool startStation() {
        QObject::connect(station, &PumpStation::started,
                         [this](int i, PumpStation::StartOutcome outcome) {
                             if (outcome != PumpStation::StartOutcome::Answered)
                                 return;
                             ++answered;
                             if (!o.window)
                                 station->session(i).startUpTick();
                         });
        if (o.window) {
            form = std::make_unique<MainWindow>(setup.get()); // starts the station
            if (net)
                QObject::connect(net.get(), &MqttFrontEnd::stateTextChanged, form.get(),
                                 &MainWindow::showNetwork);
            form->show();
            if (o.chart)
                for (int i = 0; i < o.pumps; ++i)
                    form->chartWindow(i)->show();
        } else {
            station->start();
        }
        if (o.a11y) {
            QAccessible::installUpdateHandler(&readEvent);
            QAccessible::setActive(true);
        }
        if (!waitUntil([&] { return answered == o.pumps; }, 10000))
            return fail("the pumps do not answer");
        // A bridge to a screen reader turns accessibility on once the bus has answered.
        std::printf("platform %s, accessibility active: %d\n",
                    qPrintable(QGuiApplication::platformName()), int(QAccessible::isActive()));
        return true;
    }

    void followRunner(int i) {
        ScriptRunner& runner = station->runner(i);
        QObject::connect(&runner, &ScriptRunner::stepStarted, [this] { onStep(); });
        QObject::connect(&runner, &ScriptRunner::runEnded, [this, i](RunEnd how) {
            if (how != RunEnd::Time || ending)
                return;
            ++runs;
            QTimer::singleShot(0, &app, [this, i] { station->runner(i).run(path); });
        });
        QObject::connect(&runner, &ScriptRunner::errorOccurred, [](const QString& text) {
            std::fprintf(stderr, "error: %s\n", qPrintable(text));
        });
    }

    void onStep() {
        ++steps;
        // The simulators' logs of frames are the bench's, not the station's: emptied at every
        // step, so that their threads' memory does not show as the station's.
        for (auto& port : ports)
            port->pump.clearFrames();
        if (subscriber && o.commandEvery > 0 && steps % o.commandEvery == 0) {
            ++commandsSent;
            subscriber->publish(base + QStringLiteral("/pump1/cmd"),
                                QStringLiteral(R"({"id":"c%1","cmd":"speed","speed":%2})")
                                    .arg(commandsSent)
                                    .arg(100 + commandsSent % 100)
                                    .toUtf8());
        }
        if (steps % o.every == 0)
            report();
        if (steps >= o.totalSteps && !ending) {
            ending = true;
            QTimer::singleShot(0, &app, [] { QCoreApplication::quit(); });
        }
    }

    void report() {
        for (auto& port : ports)
            port->pump.clearFrames(); // the simulator's log is not the station's memory
        if (o.trim)
            malloc_trim(0);
        const Mark now{steps, bench::cpuMs(), bench::cpuMs(bench::CpuOf::Thread), clock.elapsed(),
                       subscriber   ? subscriber->messages.load()
                       : muteBroker ? muteBroker->publishes()
                                    : 0};
        const double done = double(std::max<qint64>(1, now.steps - last.steps));
        const Figures figures{bench::residentMiB(), bench::heapMiB(), (now.cpu - last.cpu) / done,
                              (now.mainCpu - last.mainCpu) / done};
        std::printf("steps %7lld  runs %3d  messages %8lld (%.2f a step)  rss %7.2f MiB  heap "
                    "%7.2f MiB  cpu %.3f ms a step (main thread %.3f)  wall %.2f ms a step  "
                    "commands %lld  pushes %lld  a11y events %lld  boxes %d\n",
                    static_cast<long long>(steps), runs, static_cast<long long>(now.messages),
                    double(now.messages - last.messages) / done, figures.rss, figures.heap,
                    figures.cpuPerStep, figures.mainPerStep,
                    double(now.elapsed - last.elapsed) / done, static_cast<long long>(commandsSent),
                    static_cast<long long>(pushes), static_cast<long long>(accessibilityEvents),
                    dialogs.count);
        std::fflush(stdout);
        if (steps == o.every)
            first = figures;
        latest = figures;
        last = now;
    }

    struct Mark {
        qint64 steps = 0;
        double cpu = 0;
        double mainCpu = 0;
        qint64 elapsed = 0;
        qint64 messages = 0;
    };

    QCoreApplication& app;
    const Options& o;
    const QString base = QStringLiteral("bench/longrun");

    Broker broker;
    std::unique_ptr<MuteBroker> muteBroker;
    std::vector<std::unique_ptr<SimPort>> ports;
    std::unique_ptr<StationSetup> setup;
    PumpStation* station = nullptr;
    QTemporaryDir scripts;
    QString path;
    std::unique_ptr<RemoteCommands> commands;
    std::unique_ptr<MqttFrontEnd> net;
    std::unique_ptr<Subscriber> subscriber;
    std::unique_ptr<WebFrontEnd> webFront;
    QWebSocket events;
    qint64 pushes = 0;
    std::unique_ptr<MainWindow> form;
    int answered = 0;
    qint64 steps = 0;
    qint64 commandsSent = 0;
    int runs = 0;
    bool ending = false;
    QElapsedTimer clock;
    Mark last;
    Figures first;  // of the first report after `every` steps
    Figures latest; // of the last interval
};

} // namespace

int main(int argc, char** argv) {
    useTemporaryConfig();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    const QMap<QString, QString> args = parseArguments(argc, argv);
    std::printf("bench_longrun:");
    for (auto it = args.begin(); it != args.end(); ++it)
        std::printf(" %s=%s", qPrintable(it.key()), qPrintable(it.value()));
    std::printf("\n");
    const Options options(args);
    LongRun bench(app, options);
    setDialogBackend(&bench.dialogs);
    if (!bench.setUp())
        return 1;
    bench.run();
    bench.printSummary();
    bench.finish();
    setDialogBackend(nullptr);
    return 0;
}
