#include "device/PortLock.h"

#ifdef Q_OS_UNIX

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Who a lock file names. QSerialPort writes the process number and the program name on the
// first two lines; other programs write at least the number, often padded with spaces.
struct LockHolder {
    qint64 pid = 0; // 0: the file names no process
    QString program;
};

LockHolder holderIn(QFile& file) {
    const QList<QByteArray> lines = file.read(256).split('\n');
    LockHolder holder;
    bool number = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&number);
    if (number && pid > 0 && pid == qint64(pid_t(pid))) {
        holder.pid = pid;
        holder.program = QString::fromLocal8Bit(lines.value(1).trimmed());
    }
    return holder;
}

bool isAlive(qint64 pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

bool accessible(const QString& path, int mode) {
    return ::access(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

QString portLockFile(const QString& device) {
    if (device.isEmpty())
        return {};
    // QSerialPort's lock folders, in the order it tries them.
    const QStringList folders{QStringLiteral("/var/lock"),
                              QStringLiteral("/etc/locks"),
                              QStringLiteral("/var/spool/locks"),
                              QStringLiteral("/var/spool/uucp"),
                              QStringLiteral("/tmp"),
                              QStringLiteral("/var/tmp"),
                              QStringLiteral("/var/lock/lockdev"),
                              QStringLiteral("/run/lock"),
                              QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    static const QString dev = QStringLiteral("/dev/");
    const QString portName = device.startsWith(dev) ? device.mid(dev.size()) : device;
    const QString name = QStringLiteral("/LCK..") + QString(portName).replace('/', '_');
    for (const QString& folder : folders) {
        const QString path = folder + name;
        if (accessible(folder, R_OK) && (accessible(path, F_OK) || accessible(folder, W_OK)))
            return path;
    }
    return {};
}

bool removeStaleLock(const QString& lockFile) {
    if (lockFile.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(lockFile);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    // A living holder that uses QLockFile, as QSerialPort does, keeps the file locked, even
    // where its process number means nothing here.
    QFile file;
    bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) &&
                 !isAlive(holderIn(file).pid);
    // Only the file that was judged: another process may have put a fresh one in its place.
    struct stat judged, named;
    stale = stale && ::fstat(fd, &judged) == 0 && ::stat(path.constData(), &named) == 0 &&
            judged.st_dev == named.st_dev && judged.st_ino == named.st_ino;
    const bool removed = stale && ::unlink(path.constData()) == 0;
    file.close();
    ::close(fd);
    return removed;
}

QString describePortLock(const QString& port, const QString& lockFile) {
    if (lockFile.isEmpty() || !QFileInfo::exists(lockFile))
        return {};
    QFile file(lockFile);
    const LockHolder holder = file.open(QIODevice::ReadOnly) ? holderIn(file) : LockHolder{};
    const QString where = QStringLiteral("lock file ") + lockFile;
    if (!isAlive(holder.pid))
        return QStringLiteral("%1 is locked: %2").arg(port, where);
    const QString program =
        holder.program.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(holder.program);
    return QStringLiteral("%1 is in use by process %2%3: %4")
        .arg(port, QString::number(holder.pid), program, where);
}

#else

QString portLockFile(const QString&) {
    return {};
}

bool removeStaleLock(const QString&) {
    return false;
}

QString describePortLock(const QString&, const QString&) {
    return {};
}

#endif
