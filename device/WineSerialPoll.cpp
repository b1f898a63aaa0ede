/*
 * Reads the port's input by timer through the Windows API into a buffer of its own, from which the
 * owner takes bytes at its own pace. start() empties that buffer and sets the timer going; each
 * poll() appends what the driver holds and reports the new total. stop() ends the polling and
 * discards what was not taken.
 */
#include "device/WineSerialPoll.h"

#include <QSerialPort>

#include <windows.h>

WineSerialPoll::WineSerialPoll(QSerialPort& port_, std::function<void(int)> arrived_)
    : port(port_), arrived(std::move(arrived_)) {
    done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(2);
    QObject::connect(&timer, &QTimer::timeout, &timer, [this] { poll(); });
}

WineSerialPoll::~WineSerialPoll() {
    CloseHandle(done);
}

void WineSerialPoll::start() {
    bytes.clear();
    // Qt's wait ends with an error, after which Qt starts no read of its own.
    cancelled = CancelIoEx(reinterpret_cast<HANDLE>(port.handle()), nullptr) != 0;
    timer.start();
}

void WineSerialPoll::stop() {
    timer.stop();
    bytes.clear();
}

QByteArray WineSerialPoll::take(int count) {
    // May be shorter than count, so the removal goes by the size of what was taken.
    const QByteArray taken = bytes.left(count);
    bytes.remove(0, taken.size());
    return taken;
}

void WineSerialPoll::poll() {
    const auto handle = reinterpret_cast<HANDLE>(port.handle());
    DWORD errors = 0;
    COMSTAT status = {};
    if (!port.isOpen() || !ClearCommError(handle, &errors, &status) || status.cbInQue == 0)
        return;
    // Sized to what the driver already holds, so the blocking wait below asks for no bytes still
    // to come.
    QByteArray chunk(qsizetype(status.cbInQue), Qt::Uninitialized);
    OVERLAPPED overlapped = {};
    // The low bit set: the read's end is not queued to Qt's completion port.
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(done) | 1);
    ResetEvent(done);
    DWORD count = 0;
    // A pending read is waited out here because the driver writes into chunk and overlapped, both
    // locals of this call.
    if (!ReadFile(handle, chunk.data(), DWORD(chunk.size()), &count, &overlapped) &&
        (GetLastError() != ERROR_IO_PENDING ||
         !GetOverlappedResult(handle, &overlapped, &count, TRUE)))
        return;
    if (count == 0)
        return;
    bytes.append(chunk.constData(), qsizetype(count));
    // Reports the whole buffer: with 5 bytes left untaken and 3 new ones, 8.
    arrived(int(bytes.size()));
}
