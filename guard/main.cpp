// dosix-guard PID NAME: the guardian of a program (its process id and name) that opens a pump's
// port. The program starts it before it opens any port, its standard input tied to the program, and
// keeps it told of the ports it holds and of the run going on. While the program lives the guardian
// only listens. When the program ends without saying so first (killed, crashed, cut off from its
// display, ended inside a library) it stops and switches off the pump on each port the program
// held, releases the port, ends the run's record, logs one line and ends.
//
// The program's lines, each word a file name percent-encoded (any byte may stand in a name):
//   ports [DEVICE ...]   the whole set of ports the program holds open now
//   record [FILE ...]    the records of the runs going on; none without FILE
//   bye                  the program ends in order, its pumps stopped: nothing is to be sent
// Any other line is ignored; nothing after "bye" counts.
#include "device/PumpCommands.h"
#include "device/PumpLink.h"
#include "model/Errors.h"
#include "pump/RunRecord.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStringList>
#include <cerrno>
#include <csignal>
#include <cstdio>

#ifdef Q_OS_WIN
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

#include <windows.h>
#else
#include <syslog.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
using ProcessId = DWORD;
#else
using ProcessId = pid_t;
#endif

struct ProgramState {
    QStringList ports;
    QStringList records;
    bool endsInOrder = false;
};

QString fileName(const QByteArray& word) {
    return QFile::decodeName(QByteArray::fromPercentEncoding(word));
}

void take(const QByteArray& line, ProgramState& state) {
    const QList<QByteArray> words = line.split(' ');
    const QByteArray& what = words.first();
    if (what == "ports") {
        QStringList ports;
        for (qsizetype i = 1; i < words.size(); ++i)
            if (!words[i].isEmpty())
                ports.append(fileName(words[i]));
        state.ports = ports;
    } else if (what == "record") {
        QStringList records;
        for (qsizetype i = 1; i < words.size(); ++i)
            if (!words[i].isEmpty())
                records.append(fileName(words[i]));
        state.records = records;
    } else if (line == "bye") {
        state.endsInOrder = true;
    }
}

// The next bytes of the program's channel; 0 once it is closed.
qint64 readChannel(char* buffer, qint64 size) {
#ifdef Q_OS_WIN
    DWORD count = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, DWORD(size), &count, nullptr))
        return 0; // the program's end of the pipe is closed (ERROR_BROKEN_PIPE)
    return qint64(count);
#else
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, size_t(size));
        if (count < 0 && errno == EINTR)
            continue;
        return count < 0 ? 0 : qint64(count);
    }
#endif
}

// Reads the program's lines until its end of the channel is closed: by the program, or by the
// system as the program's process ends.
ProgramState listen() {
    ProgramState state;
    QByteArray pending;
    char buffer[4096];
    for (;;) {
        const qint64 count = readChannel(buffer, sizeof buffer);
        if (count <= 0)
            return state;
        pending.append(buffer, count);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1))
            if (!state.endsInOrder)
                take(pending.left(end), state);
        if (pending.size() > (1 << 20)) // no line of the program's is that long
            pending.clear();
    }
}

#ifdef Q_OS_WIN

// The program's process, opened at once: its handle stays valid (and its number taken) however
// soon it ends. Null when it could not be opened (it is gone already).
HANDLE programHandle = nullptr;

void watchProgram(ProcessId program) {
    programHandle = OpenProcess(SYNCHRONIZE, FALSE, program);
}

// The channel closes while the program's process is being taken down; its ports are free once
// the process has ended, which its handle tells.
void waitUntilGone(ProcessId) {
    if (programHandle)
        WaitForSingleObject(programHandle, INFINITE);
}

// The one line goes to the standard error and to the log beside the run records, where a
// Windows user finds it (there is no syslog).
void logLine(const QString& text) {
    std::fprintf(stderr, "dosix-guard: %s\n", qPrintable(text));
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           QStringLiteral("/Vantisk/Morrel-Dosix");
    QDir().mkpath(folder);
    QFile log(folder + QStringLiteral("/dosix-guard.log"));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        log.write(QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + ' ' +
                  text.toUtf8() + '\n');
}

// Every console event is the program's to act on: this process only watches how it ends.
BOOL WINAPI ignoreConsoleEvent(DWORD) {
    return TRUE;
}

#else

void watchProgram(ProcessId) {}

// The channel closes while the program's process is being taken down; its ports are free
// once it is gone, which is when this process is handed to another parent. A program that
// closed the channel and lives on is waited for at a slower pace.
void waitUntilGone(ProcessId program) {
    QElapsedTimer waited;
    waited.start();
    while (::getppid() == program)
        ::usleep(waited.elapsed() < 1000 ? 1000 : 100000);
}

void logLine(const QString& text) {
    openlog("dosix-guard", LOG_PID | LOG_PERROR, LOG_USER);
    syslog(LOG_WARNING, "%s", qPrintable(text));
    closelog();
}

#endif

// Stops the pump on the port and switches it off, as a Stop does, and releases the port.
QString stopPump(PumpLink& link, const QString& device) {
    try {
        link.setPortName(device);
        link.openPort();
    } catch (const std::exception& error) {
        link.closePort();
        return oneLine(errorText(error));
    }
    // This process does nothing else: it waits here for the link's answers.
    QString outcome;
    QEventLoop loop;
    link.submit([&](LinkJob& job) {
        job.onError([&](const QString& message) {
            outcome = oneLine(message);
            loop.quit();
        });
        sendStop(job, 0);
        job.then([&] {
            outcome = job.answered() ? QStringLiteral("pump stopped and switched off")
                                     : QStringLiteral("stop and switch-off sent, not answered");
            loop.quit();
        });
    });
    if (outcome.isNull())
        loop.exec();
    link.closePort();
    return outcome;
}

// Appends the end row to the record; empty when it went well, else why not.
QString endRecord(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::ExistingOnly))
        return file.errorString();
    QByteArray row = RunRecord::endRow(QStringLiteral("ended: the program died"));
    // A row cut short by the death is ended first, so that the end row stands on its own.
    if (file.size() > 0 && file.seek(file.size() - 1) && file.read(1) != "\n")
        row.prepend("\r\n");
    if (file.write(row) != row.size() || !file.flush())
        return file.errorString();
    return {};
}

} // namespace

int main(int argc, char** argv) {
    // Signals meant for the program's process group (Ctrl-C, a closed terminal, a group kill)
    // leave the guardian to see how the program ends; a closed standard error does not end it.
#ifdef Q_OS_WIN
    SetConsoleCtrlHandler(ignoreConsoleEvent, TRUE);
#else
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        std::signal(number, SIG_IGN);
#endif
    if (argc > 1 && (qstrcmp(argv[1], "--help") == 0 || qstrcmp(argv[1], "-h") == 0)) {
        std::printf("Usage: dosix-guard PID [NAME]\n"
                    "The guardian of a pump control program: started by the program itself with\n"
                    "its process id, it stops every pump the program holds should the program\n"
                    "end out of order. Not meant to be started by hand.\n");
        return 0;
    }
    // The program's process id comes from the program: it may be gone already by the time
    // this process could ask for its parent.
    bool given = false;
    const auto program = ProcessId(argc > 1 ? QByteArray(argv[1]).toInt(&given) : 0);
    if (!given)
        return 2;
    watchProgram(program);
    QCoreApplication app(argc, argv);
    const QString name = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("the program");

    const ProgramState state = listen();
    if (state.endsInOrder)
        return 0;
    waitUntilGone(program);

    QStringList outcomes;
    PumpLink link;
    for (const QString& port : state.ports)
        outcomes.append(port + QStringLiteral(": ") + stopPump(link, port));
    if (outcomes.isEmpty())
        outcomes.append(QStringLiteral("it held no port"));
    for (const QString& record : state.records) {
        const QString failure = endRecord(record);
        outcomes.append(failure.isEmpty()
                            ? QStringLiteral("run record ended: ") + record
                            : QStringLiteral("run record %1 not ended: %2").arg(record, failure));
    }
    logLine(QStringLiteral("%1 (process %2) ended unexpectedly; %3")
                .arg(name)
                .arg(program)
                .arg(outcomes.join(QStringLiteral("; "))));
    return 0;
}
