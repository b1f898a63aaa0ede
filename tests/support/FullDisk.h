// Two ways to make a write run out of room, for the tests of what a failed save leaves
// behind: a tiny tmpfs filled to the last block (where this process may mount one), and a
// file-size limit in a child process (which any user may set).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <functional>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dosixtest {

// A tmpfs of a few pages mounted on an existing folder for as long as this object lives.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const QString& folder) : path(QFile::encodeName(folder)) {
        if (::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "size=64k,mode=0700") == 0)
            isMounted = true;
        else
            refusal = QString::fromLocal8Bit(strerror(errno));
    }
    ~SmallTmpfs() {
        if (isMounted && ::umount2(path.constData(), 0) != 0)
            ::umount2(path.constData(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return isMounted; }
    QString whyNot() const { return refusal; }

    // Takes every free block but freeBlocks (of 4 KiB) with one file; true when that worked.
    bool fill(int freeBlocks = 0) const {
        QFile filler(QFile::decodeName(path) + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
        // A last short write may have taken a part of a block: the disk is full only when a
        // further byte is refused.
        if (filler.write("f", 1) == 1)
            return false;
        return freeBlocks == 0 || filler.resize(filler.size() - freeBlocks * block.size());
    }

private:
    QByteArray path;
    bool isMounted = false;
    QString refusal;
};

// Runs body in a child process whose files cannot grow beyond limit bytes (SIGXFSZ
// ignored, so a write past the limit fails with EFBIG), and returns the text body returned.
// The child has 30 s; a child that ends otherwise gives "child process failed".
inline QString inChildWithFileSizeLimit(rlim_t limit, const std::function<QString()>& body) {
    int channel[2];
    if (::pipe(channel) != 0)
        return QStringLiteral("no pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ::alarm(30);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit fileSize{};
        ::getrlimit(RLIMIT_FSIZE, &fileSize);
        fileSize.rlim_cur = limit;
        QByteArray result = ::setrlimit(RLIMIT_FSIZE, &fileSize) == 0
                                ? body().toUtf8()
                                : QByteArray("setrlimit refused");
        const char* next = result.constData();
        qsizetype left = result.size();
        while (left > 0) {
            const ssize_t written = ::write(channel[1], next, size_t(left));
            if (written <= 0)
                ::_exit(2);
            next += written;
            left -= written;
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    if (child < 0) {
        ::close(channel[0]);
        return QStringLiteral("no child process");
    }
    QByteArray result;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            result.append(buffer, got);
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("child process failed");
    return QString::fromUtf8(result);
}

} // namespace dosixtest
