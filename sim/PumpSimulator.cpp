/*
 * Plays the pump at the far end of a pseudo-terminal, so that a program can open devicePath() like
 * a serial port. One thread owns the traffic: it reads bytes, cuts them into frames, applies each
 * to the pump's state and queues the answer, which is written when its time comes. The fault
 * settings bend that path with delays, split, missing or wrong answers and a dropped line. The
 * public methods share the state with the thread under one mutex, and those that need it to act at
 * once wake it through a pipe.
 */
#include "sim/PumpSimulator.h"

#include "device/Protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

using namespace protocol;
// Counts per second per ul/min of speed.
constexpr double CountsPerSpeedSecond = 52.8 / 60.0;
// 10 bits a byte at 115200 baud.
constexpr auto WireTimePerByte = std::chrono::nanoseconds(86806);

// The pump's own view of the frames, kept apart from the program's table on purpose: a
// mistake there must show up as a test failure, not be copied here.
int parameterCount(unsigned char code) {
    // These counts set where takeFrames ends a frame, and apply() reads its bytes by fixed
    // positions within that length: a move is 2 + 4 bytes, so index 5 is its last. An unlisted
    // code makes a frame of two bytes.
    switch (code) {
    case CodeMove:
        return 4;
    case Code19:
        return 1;
    case CodeWriteK:
    case CodeSetSpeed:
        return 3;
    case CodeOnOff:
        return 2;
    default:
        return 0;
    }
}

unsigned char byteAt(const QByteArray& bytes, int index) {
    return static_cast<unsigned char>(bytes.at(index));
}

// Must directly follow the call that failed, before anything else can change errno.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// One piece of output. Its earliest time is the later of notBefore and the moment the piece
// before it was fully written plus gap, so a chunk gap holds even when the thread ran late.
struct Outgoing {
    QByteArray bytes;
    Clock::time_point notBefore;
    Clock::duration gap;
};

} // namespace

// Apart from run(), the methods here do not lock: once the thread is running, the caller must hold
// the mutex. The path and the pipe's ends are set before the thread starts and stay the same while
// it runs.
struct PumpSimulator::Private {
    int master = -1;
    int slave = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    QString path;
    QString registered;

    mutable std::mutex mutex;
    // Signalled when a frame comes in and when the line closes.
    mutable std::condition_variable changed;

    Faults faults;
    int framesSinceFaults = 0;
    PumpState state;
    double exactCount = 0; // counter of the current move, fractions carried
    uint32_t target = 0;   // length of the current move; 0: until stopped
    Clock::time_point lastAdvance = Clock::now();

    QList<QByteArray> frames;
    QList<qint64> frameTimes;
    QByteArray input;
    std::deque<Outgoing> queue;
    std::deque<QByteArray> held; // chunks that wait for release()
    QByteArray writing;          // the rest of a piece that the line did not take at once
    Clock::time_point lastWritten = Clock::now();
    QList<QList<QByteArray>> scripted;
    std::function<void(const QByteArray&)> observer;

    bool stopRequested = false;
    bool disconnectRequested = false;
    bool lineClosed = false;
    std::thread thread;

    void wake() const {
        const char byte = 0;
        // A full pipe already holds a wake-up, so a failed write loses nothing.
        [[maybe_unused]] ssize_t written = ::write(wakeWrite, &byte, 1);
    }

    void drainWake() {
        char buffer[64];
        // Empties the pipe, so that many wake-ups cost one pass. The loop ends only because the
        // pipe is non-blocking.
        while (::read(wakeRead, buffer, sizeof buffer) > 0) {
        }
    }

    // Can be called twice, since closed descriptors become -1. Output still waiting is dropped,
    // and the signal frees a caller waiting in disconnectLine. Nothing opens the line again
    // afterwards.
    void closeLine() {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
        master = slave = -1;
        lineClosed = true;
        queue.clear();
        held.clear();
        writing.clear();
        changed.notify_all();
    }

    // Brings the counter up to now: it runs only while the pump is on and moving.
    void advance(Clock::time_point now) {
        if (state.on && state.moving && now > lastAdvance) {
            const double seconds = std::chrono::duration<double>(now - lastAdvance).count();
            // At speed 500 and a counterScale of 1, two seconds add 500 x 0.88 x 2 = 880 counts.
            exactCount += state.speed * CountsPerSpeedSecond * seconds * faults.counterScale;
            if (target > 0 && exactCount >= target) {
                exactCount = target;
                state.moving = false;
            }
            state.counter = static_cast<uint32_t>(static_cast<uint64_t>(exactCount));
            state.remaining = target > 0 ? target - state.counter : 0;
        }
        // Moves on even while the pump stands still, or the idle time would count in the next
        // move. The maximum is needed because run() takes its time before it gets the lock, and
        // state() may have advanced further by then.
        lastAdvance = std::max(lastAdvance, now);
    }

    void apply(const QByteArray& frame, Clock::time_point now) {
        // The time up to now must be counted at the old speed and target before the frame changes
        // them.
        advance(now);
        switch (byteAt(frame, 1)) {
        case CodeMove:
            state.direction = byteAt(frame, 3);
            // The low byte comes first: 16 and 39 make 16 + 256 x 39 = 10000 counts.
            target = byteAt(frame, 4) + 256u * byteAt(frame, 5);
            exactCount = 0;
            state.counter = 0;
            state.remaining = target;
            state.moving = true;
            break;
        case CodeStop:
            state.moving = false;
            break;
        case CodeWriteK:
            state.k = frame.mid(3, 2);
            break;
        case CodeSetSpeed:
            state.speed = byteAt(frame, 3) + 256 * byteAt(frame, 4);
            break;
        case CodeOnOff:
            state.on = byteAt(frame, 3) == SwitchOn;
            // Switching off ends the move, so switching on again does not resume it. A move sent
            // while the pump is off begins to count when it is switched on.
            if (!state.on)
                state.moving = false;
            break;
        default:
            break;
        }
    }

    QByteArray answerTo(unsigned char code) const {
        QByteArray answer;
        answer.append(char(AnswerStart));
        answer.append(char(faults.wrongCode ? code + 1 : code));
        if (code == CodeStatus) {
            answer.append(char(state.on ? 1 : 0));
            answer.append(char(state.direction));
            answer.append(char(state.moving ? 1 : 0));
            // The counter goes out as its low 16 bits, so a move without a target that passes
            // 65535 counts starts again from 0 in the answer, though not in the state.
            answer.append(char(state.counter & 0xFF));
            answer.append(char((state.counter >> 8) & 0xFF));
            answer.append(char(state.remaining & 0xFF));
            answer.append(char((state.remaining >> 8) & 0xFF));
            answer.append(StatusLength - answer.size(), '\0');
        }
        return answer;
    }

    // Cuts the answer by the listed sizes and puts what is left in a last chunk: 10 bytes with
    // sizes 3 and 4 give 3, 4 and 3. Sizes of 0 or less are skipped. The noise is added after the
    // cut, so it does not shift the cuts; first() and last() are valid because an answer has at
    // least two bytes.
    QList<QByteArray> chunksOf(const QByteArray& answer) const {
        QList<QByteArray> chunks;
        int at = 0;
        for (int size : faults.chunks) {
            if (at >= answer.size())
                break;
            if (size > 0) {
                chunks.append(answer.mid(at, size));
                at += size;
            }
        }
        if (at < answer.size())
            chunks.append(answer.mid(at));
        chunks.first().prepend(faults.noiseBefore);
        chunks.last().append(faults.noiseAfter);
        if (faults.endWithFF)
            chunks.last().append(5, char(0xFF));
        return chunks;
    }

    void schedule(const QList<QByteArray>& chunks, int frameLength, Clock::time_point arrived) {
        const auto wire = faults.wireTime ? WireTimePerByte : Clock::duration::zero();
        const auto gap = std::chrono::milliseconds(std::max(0, faults.chunkGapMs));
        // A pseudo-terminal passes bytes on at once, so the time a real line needs is added here:
        // a frame of 6 bytes takes about 0.52 ms to arrive. Each chunk is likewise written whole,
        // after its own time on the wire.
        Clock::time_point notBefore =
            arrived + frameLength * wire + std::chrono::milliseconds(std::max(0, faults.lateMs));
        bool first = true;
        for (const QByteArray& chunk : chunks) {
            if (chunk.isEmpty())
                continue;
            // The first chunk goes out on its own; each later one waits for a call of release().
            if (faults.holdChunks && !first) {
                held.push_back(chunk);
                continue;
            }
            const auto onWire = chunk.size() * wire;
            queue.push_back(
                {chunk, notBefore + onWire, (first ? Clock::duration::zero() : gap) + onWire});
            // Only the first chunk is timed from the frame's arrival. The later ones count from
            // the end of the piece before them, so their own earliest time must not matter.
            notBefore = Clock::time_point::min();
            first = false;
        }
    }

    void handleFrame(const QByteArray& frame, Clock::time_point now) {
        frames.append(frame);
        frameTimes.append(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
        ++framesSinceFaults;
        changed.notify_all();
        // With dropAfterFrames at 3, the third frame is recorded and then the line closes, so that
        // frame is neither applied nor answered.
        if (faults.dropAfterFrames >= 0 && framesSinceFaults >= faults.dropAfterFrames) {
            closeLine();
            return;
        }
        apply(frame, now);
        // A scripted answer goes before the silent settings and is not cut or altered by chunksOf,
        // but it keeps the delays and the holding of schedule(). The state has changed by now, so
        // a status answer shows the frame's effect.
        if (!scripted.isEmpty())
            schedule(scripted.takeFirst(), frame.size(), now);
        else if (!faults.silent && !faults.silentCodes.contains(byteAt(frame, 1)))
            schedule(chunksOf(answerTo(byteAt(frame, 1))), frame.size(), now);
    }

    // Cuts complete frames off the input; bytes that cannot start a frame are dropped.
    QList<QByteArray> takeFrames() {
        QList<QByteArray> complete;
        for (;;) {
            const int start = input.indexOf(char(FrameStart));
            if (start < 0) {
                input.clear();
                break;
            }
            input.remove(0, start);
            if (input.size() < 2)
                break;
            // The length comes from the code, so a parameter byte equal to FrameStart does not
            // begin a new frame. An incomplete frame stays in the input until more bytes arrive.
            const int length = 2 + parameterCount(byteAt(input, 1));
            if (input.size() < length)
                break;
            complete.append(input.left(length));
            input.remove(0, length);
        }
        return complete;
    }

    // Returns false when the line is gone.
    bool readInput() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got > 0) {
                input.append(buffer, int(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            // An empty line reports EAGAIN; an end of file or another error means it is gone.
            // Bytes read before that stay in the input, and run() still handles them before it
            // closes the line.
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    // Writes what is due and the line takes; returns false when the line is gone.
    bool writeOutput(Clock::time_point now) {
        // A piece begun is finished before the queue is looked at again. lastWritten is set only
        // when the whole piece is out, since the gap to the next one counts from there. On a full
        // line the rest stays in writing, and run() polls for room.
        while (master >= 0) {
            if (writing.isEmpty()) {
                if (queue.empty() || dueOf(queue.front()) > now)
                    return true;
                writing = queue.front().bytes;
                queue.pop_front();
            }
            const ssize_t written = ::write(master, writing.constData(), size_t(writing.size()));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            writing.remove(0, int(written));
            if (writing.isEmpty())
                lastWritten = Clock::now();
        }
        return true;
    }

    Clock::time_point dueOf(const Outgoing& piece) const {
        return std::max(piece.notBefore, lastWritten + piece.gap);
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (stopRequested)
                return;
            // Checked here as well as on each frame, so that a dropAfterFrames of 0 closes the
            // line without waiting for one.
            if (!lineClosed &&
                (disconnectRequested ||
                 (faults.dropAfterFrames >= 0 && framesSinceFaults >= faults.dropAfterFrames)))
                closeLine();
            if (!lineClosed && !writeOutput(Clock::now()))
                closeLine();

            pollfd fds[2] = {{wakeRead, POLLIN, 0}, {master, 0, 0}};
            nfds_t count = 1;
            timespec timeout{};
            timespec* timeoutPointer = nullptr;
            if (!lineClosed) {
                fds[1].events = POLLIN;
                if (!writing.isEmpty())
                    fds[1].events |= POLLOUT;
                count = 2;
                // A timeout is set only when a whole piece waits for its time; a half-written one
                // waits for POLLOUT instead. With neither, the poll lasts until input or a
                // wake-up.
                if (writing.isEmpty() && !queue.empty()) {
                    const auto wait =
                        std::max(Clock::duration::zero(), dueOf(queue.front()) - Clock::now());
                    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
                    timeout.tv_sec = time_t(ns.count() / 1000000000);
                    timeout.tv_nsec = long(ns.count() % 1000000000);
                    timeoutPointer = &timeout;
                }
            }

            lock.unlock();
            const int ready = ::ppoll(fds, count, timeoutPointer, nullptr);
            // Taken before the lock, so that waiting for the mutex does not make the frames look
            // later than they came.
            const Clock::time_point now = Clock::now();
            lock.lock();

            if (ready <= 0)
                continue;
            if (fds[0].revents)
                drainWake();
            // Only this thread closes the master, so fds[1] is still the line.
            if (count < 2 || lineClosed || !fds[1].revents)
                continue;
            const bool alive = readInput();
            QList<QByteArray> received = takeFrames();
            for (const QByteArray& frame : received) {
                if (lineClosed)
                    break;
                handleFrame(frame, now);
            }
            if (!alive && !lineClosed)
                closeLine();
            if (observer && !received.isEmpty()) {
                // Called on a copy and without the lock, so the observer may use the simulator's
                // methods or be replaced meanwhile. It runs on this thread, so it must not call
                // disconnectLine() or destroy the simulator: both wait for this thread.
                const auto call = observer;
                lock.unlock();
                for (const QByteArray& frame : received)
                    call(frame);
                lock.lock();
            }
        }
    }
};

PumpSimulator::PumpSimulator() : d(std::make_unique<Private>()) {
    d->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d->master < 0)
        throwErrno("posix_openpt");
    try {
        char name[128];
        if (::grantpt(d->master) != 0 || ::unlockpt(d->master) != 0)
            throwErrno("unlockpt");
        if (::ptsname_r(d->master, name, sizeof name) != 0)
            throwErrno("ptsname_r");
        d->path = QString::fromLocal8Bit(name);
        // Held for the simulator's whole life: without it the master reads EIO whenever the
        // program closes the port, and the raw settings below would be lost.
        d->slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (d->slave < 0)
            throwErrno("open pty slave");
        // Raw mode keeps the terminal from echoing, translating or holding back bytes of the
        // binary frames.
        termios settings{};
        if (::tcgetattr(d->slave, &settings) != 0)
            throwErrno("tcgetattr");
        ::cfmakeraw(&settings);
        ::cfsetispeed(&settings, B115200);
        ::cfsetospeed(&settings, B115200);
        if (::tcsetattr(d->slave, TCSANOW, &settings) != 0)
            throwErrno("tcsetattr");
        // The read and write loops end on EAGAIN, so a blocking master would hang the thread with
        // the mutex held.
        if (::fcntl(d->master, F_SETFL, ::fcntl(d->master, F_GETFL) | O_NONBLOCK) != 0)
            throwErrno("fcntl");
        int wake[2];
        if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
            throwErrno("pipe2");
        d->wakeRead = wake[0];
        d->wakeWrite = wake[1];
    } catch (...) {
        // The destructor does not run when the constructor throws, so the descriptors are closed
        // here.
        d->closeLine();
        throw;
    }
    // Started last, when all that the thread uses is set up.
    d->thread = std::thread([p = d.get()] { p->run(); });
}

PumpSimulator::~PumpSimulator() {
    unregister();
    {
        std::lock_guard lock(d->mutex);
        d->stopRequested = true;
        d->wake();
    }
    // Joined after the lock is released, because the thread needs the mutex to see stopRequested.
    // The descriptors are closed only once it no longer polls them.
    d->thread.join();
    d->closeLine();
    ::close(d->wakeRead);
    ::close(d->wakeWrite);
}

QString PumpSimulator::devicePath() const {
    return d->path;
}

// Makes a link such as COM3 to the pseudo-terminal and returns its path, or an empty string on
// failure. There is one link at a time: the earlier one goes first.
QString PumpSimulator::registerAs(const QString& folder, int number) {
    unregister();
    if (!QDir().mkpath(folder))
        return QString();
    const QString entry = QDir(folder).filePath(QStringLiteral("COM%1").arg(number));
    // A dangling link of an earlier run does not "exist", but is still in the way.
    if (QFileInfo(entry).isSymLink() || QFileInfo::exists(entry))
        QFile::remove(entry);
    if (!QFile::link(d->path, entry))
        return QString();
    std::lock_guard lock(d->mutex);
    d->registered = entry;
    return entry;
}

void PumpSimulator::unregister() {
    QString entry;
    {
        std::lock_guard lock(d->mutex);
        entry.swap(d->registered);
    }
    if (!entry.isEmpty())
        QFile::remove(entry);
}

void PumpSimulator::setFaults(const Faults& faults) {
    std::lock_guard lock(d->mutex);
    // Compared with the old settings, so it must come before they are replaced. Suspending output
    // on the slave side stops what the program writes from reaching the simulator.
    if (faults.holdLine != d->faults.holdLine && d->slave >= 0)
        ::tcflow(d->slave, faults.holdLine ? TCOOFF : TCOON);
    d->faults = faults;
    // dropAfterFrames counts from this call. Answers already queued keep the timing they were
    // given.
    d->framesSinceFaults = 0;
    d->wake();
}

Faults PumpSimulator::faults() const {
    std::lock_guard lock(d->mutex);
    return d->faults;
}

QList<QByteArray> PumpSimulator::frames() const {
    std::lock_guard lock(d->mutex);
    return d->frames;
}

QList<qint64> PumpSimulator::frameTimes() const {
    std::lock_guard lock(d->mutex);
    return d->frameTimes;
}

void PumpSimulator::clearFrames() {
    std::lock_guard lock(d->mutex);
    // framesSinceFaults is left alone, so clearing the record does not postpone a drop.
    d->frames.clear();
    d->frameTimes.clear();
}

bool PumpSimulator::waitForFrames(int count, int timeoutMs) const {
    std::unique_lock lock(d->mutex);
    // The count is the total since the last clearFrames, not the new frames: with 3 recorded, a
    // count of 4 waits for one more. Gives false when the time runs out.
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return d->frames.size() >= count; });
}

bool PumpSimulator::release() {
    std::lock_guard lock(d->mutex);
    if (d->held.empty())
        return false;
    // One chunk per call, due at once but behind anything already queued.
    d->queue.push_back({d->held.front(), Clock::time_point::min(), Clock::duration::zero()});
    d->held.pop_front();
    d->wake();
    return true;
}

void PumpSimulator::scriptNextAnswer(const QList<QByteArray>& chunks) {
    std::lock_guard lock(d->mutex);
    // Each call answers one later frame, in the order of the calls; an empty list leaves its frame
    // without an answer.
    d->scripted.append(chunks);
}

void PumpSimulator::sendRaw(const QByteArray& bytes) {
    std::lock_guard lock(d->mutex);
    if (d->lineClosed || bytes.isEmpty())
        return;
    // Ahead of any answer still waiting for its time; what the line does not take now, the
    // thread writes as soon as it can.
    d->writing.append(bytes);
    // The result is not needed: if the line is gone, the thread finds that out itself when woken.
    d->writeOutput(Clock::now());
    d->wake();
}

void PumpSimulator::disconnectLine() {
    std::unique_lock lock(d->mutex);
    d->disconnectRequested = true;
    d->wake();
    // The thread closes the line itself, so that it never polls a closed descriptor.
    d->changed.wait(lock, [&] { return d->lineClosed; });
}

PumpState PumpSimulator::state() const {
    std::lock_guard lock(d->mutex);
    // The thread advances the counter only when a frame comes in, so it is brought up to date
    // before the copy is taken.
    d->advance(Clock::now());
    return d->state;
}

void PumpSimulator::setFrameObserver(std::function<void(const QByteArray&)> observer) {
    std::lock_guard lock(d->mutex);
    d->observer = std::move(observer);
}

} // namespace sim
