// A soak of the program: the main window (offscreen) runs a script of 300 short steps of every
// action against the simulated pump, again and again, for the given number of minutes (1 by
// default), and prints the process's resident memory and processor time at intervals. Memory
// that grows from interval to interval is a leak.
//
//   build/bench/bench_soak [minutes]
#include "app/Dialogs.h"
#include "app/Settings.h"
#include "bench/CpuTime.h"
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

namespace {

double residentMiB() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toDouble() * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Boxes would wait for an operator: they are counted and printed instead.
class CountingDialogs : public DialogBackend {
public:
    void message(const QString& text) override { report(text); }
    void error(const QString& text) override { report(text); }
    std::optional<QString> openFileName(const QString&, const QString&, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> saveFileName(const QString&, const QString&, const QString&) override {
        return std::nullopt;
    }
    int count = 0;

private:
    void report(const QString& text) {
        ++count;
        std::fprintf(stderr, "box: %s\n", qPrintable(QString(text).replace('\r', ' ')));
    }
};

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    const double minutes = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 1.0;
    CountingDialogs dialogs;
    setDialogBackend(&dialogs);

    sim::PumpSimulator pump;
    pump.registerAs(portFolder(), 1);
    {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vantisk"),
                           QStringLiteral("Morrel-Dosix"));
        settings.setValue(QStringLiteral("COM port"), QStringLiteral("1"));
        settings.setValue(QStringLiteral("type pump"), QStringLiteral("4"));
    }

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
                    clock.elapsed() / 60000.0, runs, static_cast<long long>(steps), residentMiB(),
                    bench::cpuMs() / 1e3, dialogs.count);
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
