// The window program's start-up against a bare Qt window's, measured from outside on the X
// display it runs on (run it under tests/x11/run-under-x11.sh): the time from the start of the
// process to its window shown (managed and viewable), the shared libraries it has loaded and its
// peak resident memory once the window has been shown for a second; for each the median of the
// runs, side by side, and the window program's time as a multiple of the bare window's. The
// window program starts on the settings of one pump on COM1, a dosix-sim of its own there.
//
//   tests/x11/run-under-x11.sh build/bench/bench_startup [runs=7]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

Display* display = nullptr;

QList<unsigned long> clientWindows() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    QList<unsigned long> windows;
    if (XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, "_NET_CLIENT_LIST", False), 0, 4096, False,
                           XA_WINDOW, &type, &format, &count, &left, &data) == Success &&
        data) {
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        windows = QList<unsigned long>(ids, ids + count);
        XFree(data);
    }
    return windows;
}

long pidOf(unsigned long window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &left, &data) == Success &&
        data) {
        if (count == 1)
            pid = *reinterpret_cast<const long*>(data);
        XFree(data);
    }
    return pid;
}

// A window of the process shown: managed by the window manager and viewable.
bool shown(qint64 pid) {
    for (const unsigned long window : clientWindows()) {
        if (pidOf(window) != pid)
            continue;
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) &&
            attributes.map_state == IsViewable)
            return true;
    }
    return false;
}

struct Start {
    double ms = 0;
    int libraries = 0;
    double peakMiB = 0;
};

QByteArray procFile(qint64 pid, const char* name) {
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Start start(const QString& program, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProgram(program);
    QElapsedTimer clock;
    clock.start();
    process.start();
    if (!process.waitForStarted()) {
        std::fprintf(stderr, "bench_startup: %s did not start\n", qPrintable(program));
        std::exit(1);
    }
    Start result;
    while (!shown(process.processId())) {
        if (clock.elapsed() > 30000 || process.state() != QProcess::Running) {
            std::fprintf(stderr, "bench_startup: %s showed no window\n%s\n", qPrintable(program),
                         process.readAllStandardError().constData());
            std::exit(1);
        }
        QThread::usleep(500);
    }
    result.ms = clock.nsecsElapsed() / 1e6;
    QThread::sleep(1);
    QSet<QByteArray> libraries;
    for (const QByteArray& line : procFile(process.processId(), "maps").split('\n')) {
        const qsizetype path = line.indexOf('/');
        if (path >= 0 && line.contains(".so"))
            libraries.insert(line.mid(path));
    }
    result.libraries = int(libraries.size());
    for (const QByteArray& line : procFile(process.processId(), "status").split('\n'))
        if (line.startsWith("VmHWM:"))
            result.peakMiB = line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    return result;
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 7;
    for (int i = 1; i < argc; ++i)
        if (QString::fromLocal8Bit(argv[i]).startsWith(QLatin1String("runs=")))
            runs = std::max(1, QString::fromLocal8Bit(argv[i]).mid(5).toInt());
    display = XOpenDisplay(nullptr);
    // A window may go between the list and the look at it: not this program's end.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (!display) {
        std::fprintf(stderr,
                     "bench_startup: no X display: run it under tests/x11/run-under-x11.sh\n");
        return 1;
    }
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QDir().mkpath(home.filePath(QStringLiteral("config/Vantisk")));
    QFile settings(home.filePath(QStringLiteral("config/Vantisk/Morrel-Dosix.conf")));
    if (!settings.open(QIODevice::WriteOnly) ||
        settings.write("[General]\nCOM%20port=1\ntype%20pump=4\n") <= 0)
        return 1;
    settings.close();
    QProcess sim;
    sim.setProcessEnvironment(environment);
    sim.start(QStringLiteral(DOSIX_SIM), {QStringLiteral("--com"), QStringLiteral("1")});
    if (!sim.waitForStarted())
        return 1;
    QThread::msleep(500);

    QList<double> times[2], peaks[2], libraries[2];
    const QString programs[2] = {QStringLiteral(DOSIX_BARE_WINDOW), QStringLiteral(DOSIX_PROGRAM)};
    // In turn, so that the machine's load falls on both alike.
    for (int run = 0; run < runs; ++run)
        for (int p = 0; p < 2; ++p) {
            const Start one = start(programs[p], environment);
            times[p].append(one.ms);
            peaks[p].append(one.peakMiB);
            libraries[p].append(one.libraries);
        }
    sim.terminate();
    sim.waitForFinished();
    QFile load(QStringLiteral("/proc/loadavg"));
    std::printf("bench_startup: median of %d runs each, load %s\n", runs,
                load.open(QIODevice::ReadOnly) ? load.readLine(64).trimmed().constData() : "?");
    std::printf("%-16s %12s %10s %14s\n", "", "shown after", "libraries", "peak resident");
    const char* names[2] = {"bare Qt window", "window program"};
    for (int p = 0; p < 2; ++p)
        std::printf("%-16s %9.1f ms %10.0f %10.1f MiB\n", names[p], median(times[p]),
                    median(libraries[p]), median(peaks[p]));
    std::printf("the window program: %.2f x the bare window's time, %.0f more libraries, "
                "%.1f MiB more at its peak\n",
                median(times[1]) / std::max(median(times[0]), 1e-3),
                median(libraries[1]) - median(libraries[0]), median(peaks[1]) - median(peaks[0]));
    XCloseDisplay(display);
    return 0;
}
