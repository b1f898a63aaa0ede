#include "app/Guardian.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// A file name as one word of a line: any byte may stand in a file name, a space or a line
// break included.
QByteArray word(const QString& path) {
    return QFile::encodeName(path).toPercentEncoding("/");
}

QString guardianProgram() {
    const QString path = qEnvironmentVariable("DOSIX_GUARD");
#ifdef Q_OS_WIN
    const QString beside = QStringLiteral("/dosix-guard.exe");
#else
    const QString beside = QStringLiteral("/dosix-guard");
#endif
    return path.isEmpty() ? QCoreApplication::applicationDirPath() + beside : path;
}

QString cannotStart(const QString& reason) {
    return QStringLiteral("The guardian process cannot be started (%1): should the program end "
                          "unexpectedly, the pump will not be stopped.")
        .arg(reason);
}

} // namespace

Guardian::Guardian(QObject* parent) : QObject(parent) {}

Guardian::~Guardian() {
    if (!process)
        return;
    if (!ended) {
        // Its end would kill the guardian with it; left running, it stops the pumps once
        // this process is gone.
        (void)process.release();
        return;
    }
    process->waitForFinished(1000);
}

#ifdef Q_OS_UNIX

void Guardian::start() {
    if (process || ended)
        return;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        emit guardianLost(cannotStart(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    process = std::make_unique<QProcess>();
    process->setProgram(guardianProgram());
    process->setArguments({QString::number(QCoreApplication::applicationPid()),
                           QFileInfo(QCoreApplication::applicationFilePath()).fileName()});
    // Its one line on a death goes where this program's messages go, as well as to the log.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    const int theirs = ends[1];
    process->setChildProcessModifier([theirs] { ::dup2(theirs, STDIN_FILENO); });
    connect(process.get(), &QProcess::finished, this, &Guardian::onFinished);
    process->start();
    const bool started = process->waitForStarted();
    ::close(theirs);
    if (!started) {
        ::close(ends[0]);
        const QString reason = process->errorString();
        process.reset();
        emit guardianLost(cannotStart(reason));
        return;
    }
    channel = ends[0];
    running.start();
    if (!ports.isEmpty())
        setPorts(std::exchange(ports, {}));
    if (!records.isEmpty())
        setRecords(std::exchange(records, {}));
}

void Guardian::send(const QByteArray& line) {
    if (channel < 0)
        return;
    // A guardian that is gone is noticed by its end; a write to it must not end this program.
    for (qsizetype done = 0; done < line.size();) {
        const ssize_t count =
            ::send(channel, line.constData() + done, size_t(line.size() - done), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        done += count;
    }
}

void Guardian::endInOrder() {
    if (ended)
        return;
    ended = true;
    send("bye\n");
    if (channel >= 0)
        ::close(channel);
    channel = -1;
}

#elif defined(Q_OS_WIN)

// The guardian reads the program's lines from its standard input, a pipe whose end here closes
// with this process however it ends; it then waits on this process's handle before it touches a
// port, since the system frees the ports only once the process is gone.
void Guardian::start() {
    if (process || ended)
        return;
    process = std::make_unique<QProcess>();
    process->setProgram(guardianProgram());
    process->setArguments({QString::number(QCoreApplication::applicationPid()),
                           QFileInfo(QCoreApplication::applicationFilePath()).fileName()});
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // A console of its own, hidden: the Ctrl+C, Ctrl+Break or closed console that ends this
    // program must leave the guardian to see how it ends.
    process->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
    connect(process.get(), &QProcess::finished, this, &Guardian::onFinished);
    process->start();
    if (!process->waitForStarted()) {
        const QString reason = process->errorString();
        process.reset();
        emit guardianLost(cannotStart(reason));
        return;
    }
    channel = 0;
    running.start();
    if (!ports.isEmpty())
        setPorts(std::exchange(ports, {}));
    if (!records.isEmpty())
        setRecords(std::exchange(records, {}));
}

void Guardian::send(const QByteArray& line) {
    if (channel < 0 || !process)
        return;
    // The pipe takes a line at once; a guardian that is gone is noticed by its end.
    process->write(line);
    process->waitForBytesWritten(1000);
}

void Guardian::endInOrder() {
    if (ended)
        return;
    ended = true;
    send("bye\n");
    if (process)
        process->closeWriteChannel();
    channel = -1;
}

#else

// Elsewhere there is no guardian yet: a program's out-of-order end leaves the pump as it was.
void Guardian::start() {}
void Guardian::send(const QByteArray&) {}
void Guardian::endInOrder() {
    ended = true;
}

#endif

void Guardian::setPorts(const QStringList& devicePaths) {
    if (devicePaths == ports)
        return;
    ports = devicePaths;
    QByteArray line("ports");
    for (const QString& path : ports)
        line += ' ' + word(path);
    send(line + '\n');
}

void Guardian::setRecords(const QStringList& paths) {
    if (paths == records)
        return;
    records = paths;
    QByteArray line("record");
    for (const QString& path : records)
        line += ' ' + word(path);
    send(line + '\n');
}

void Guardian::onFinished() {
    if (ended || !process)
        return;
    const QString why = process->exitStatus() == QProcess::CrashExit
                            ? QStringLiteral("it was killed")
                            : QStringLiteral("exit status %1").arg(process->exitCode());
#ifdef Q_OS_UNIX
    ::close(channel);
#endif
    channel = -1;
    process.release()->deleteLater(); // it is still emitting
    // A guardian that keeps dying at once is started again at most once a second.
    const qint64 wait = std::max<qint64>(0, 1000 - running.elapsed());
    QTimer::singleShot(int(wait), this, [this, why] {
        start();
        // Said once; a new one that cannot be started has said so itself.
        if (process && !std::exchange(told, true))
            emit guardianLost(
                QStringLiteral("The guardian process ended (%1); a new one was started.").arg(why));
    });
}
