// What the benchmarks share: processor time and memory as the system counts them, a home of
// their own for settings and records, and boxes counted instead of waiting for an operator.
#pragma once

#include "app/Dialogs.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace bench {

enum class CpuOf { Process, Thread };

// The processor time spent so far, user and system, in milliseconds.
inline double cpuMs(CpuOf of = CpuOf::Process) {
    timespec now{};
    clock_gettime(of == CpuOf::Thread ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The process's resident memory, MiB (Linux; 0 elsewhere).
inline double residentMiB() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toDouble() * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The heap in use (allocated and not freed), which the resident memory follows from afar: the
// main arena's only (glibc; 0 elsewhere), so what other threads allocate is not in it.
inline double heapMiB() {
#ifdef __GLIBC__
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
#else
    return 0;
#endif
}

// Settings and records in the temporary folder, never the user's; offscreen unless
// QT_QPA_PLATFORM says otherwise. Before the application is made.
inline void useHome(const QTemporaryDir& home) {
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The window program's settings for one pump of type 4 on COM1, as an operator leaves them.
inline void storeOnePumpOnCom1() {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vantisk"),
                       QStringLiteral("Morrel-Dosix"));
    settings.setValue(QStringLiteral("COM port"), QStringLiteral("1"));
    settings.setValue(QStringLiteral("type pump"), QStringLiteral("4"));
}

// Boxes would wait for an operator: they are counted, the first `printed` printed.
class CountingDialogs : public DialogBackend {
public:
    explicit CountingDialogs(int printed = 1 << 30) : printed(printed) {}
    void message(const DialogOwner&, const QString& text, bool,
                 std::function<void()> closed) override {
        report(text);
        if (closed)
            closed();
    }
    int count = 0;

private:
    void report(const QString& text) {
        if (++count <= printed)
            std::fprintf(stderr, "box: %s\n", qPrintable(QString(text).replace('\r', ' ')));
    }
    int printed;
};

} // namespace bench
