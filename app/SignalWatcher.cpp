#include "app/SignalWatcher.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};
const int watched[] = {SIGINT, SIGTERM, SIGHUP};

// Only what is safe in a signal handler: one byte, the signal's number, into the pipe.
void onSignal(int number) {
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent) {
    if (::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char numbers[16];
        ssize_t count = 0;
        while ((count = ::read(signalPipe[0], numbers, sizeof numbers)) > 0)
            for (ssize_t i = 0; i < count; ++i)
                emit received(numbers[i]);
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : watched)
        sigaction(number, &action, nullptr);
}

SignalWatcher::~SignalWatcher() {
    if (!notifier)
        return;
    for (int number : watched)
        std::signal(number, SIG_DFL);
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

QString SignalWatcher::describe(int signal) {
    return QString::fromLocal8Bit(strsignal(signal));
}

#else

#include <QWinEventNotifier>
#include <atomic>
#include <csignal>

#include <windows.h>

namespace {

HANDLE arrived = nullptr;    // set by the handler, seen by the event loop
HANDLE mainThread = nullptr; // the thread whose end lets a closing console go
std::atomic<int> pending[3]; // the events not yet taken, by kind
const int numbers[3] = {SIGINT, SIGBREAK, SIGTERM};

// Runs on a thread of the system's. Ctrl+C and Ctrl+Break are taken here, and the program goes
// on; after the others the system ends the process as soon as this returns, so it waits for
// the program's own end, as SIGTERM's handling does on Linux.
BOOL WINAPI onConsoleEvent(DWORD event) {
    const int kind = event == CTRL_C_EVENT ? 0 : event == CTRL_BREAK_EVENT ? 1 : 2;
    ++pending[kind];
    SetEvent(arrived);
    if (kind == 2 && mainThread)
        WaitForSingleObject(mainThread, 10000);
    return TRUE;
}

} // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent) {
    arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!arrived)
        return;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread,
                    SYNCHRONIZE, FALSE, 0);
    eventNotifier = new QWinEventNotifier(arrived, this);
    connect(eventNotifier, &QWinEventNotifier::activated, this, [this] {
        for (int kind = 0; kind < 3; ++kind)
            for (int count = pending[kind].exchange(0); count > 0; --count)
                emit received(numbers[kind]);
    });
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalWatcher::~SignalWatcher() {
    if (!eventNotifier)
        return;
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    delete eventNotifier;
    CloseHandle(arrived);
    arrived = nullptr;
    // A handler still waiting for the main thread keeps its handle until the process ends.
}

QString SignalWatcher::describe(int signal) {
    switch (signal) {
    case SIGINT:
        return QStringLiteral("Interrupt (Ctrl+C)");
    case SIGBREAK:
        return QStringLiteral("Ctrl+Break");
    default:
        return QStringLiteral("Terminated (console closed, logoff or shutdown)");
    }
}

#endif
