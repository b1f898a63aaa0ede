// For test builds under Wine only (CMake option DOSIX_WINE_SERIAL_POLL, off for what ships):
// Wine 8 does not reliably deliver the completion of the serial port's "data arrived" wait on
// which Qt's serial port reads, so that answers stay unread, or come in out of order. In this
// build Qt's pending wait is cancelled once the port is open, so that Qt never reads, and the
// driver's input queue is polled every 2 ms instead. Writing stays Qt's.
#pragma once

#include <QByteArray>
#include <QTimer>
#include <functional>
#include <utility>

class QSerialPort;

class WineSerialPoll {
public:
    // arrived gets the count of the bytes waiting whenever more came.
    WineSerialPoll(QSerialPort& port, std::function<void(int)> arrived);
    ~WineSerialPoll();

    // The port has just opened: from now on its bytes are read here.
    void start();
    void stop();
    QByteArray take(int count);
    int waiting() const { return int(bytes.size()); }
    void clear() { bytes.clear(); }
    // True once for the error by which Qt learns that its wait was cancelled.
    bool takeCancelled() { return std::exchange(cancelled, false); }

private:
    void poll();

    QSerialPort& port;
    std::function<void(int)> arrived;
    QTimer timer;
    QByteArray bytes;
    void* done = nullptr; // the event of a read
    bool cancelled = false;
};
