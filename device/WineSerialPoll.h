// For test builds under Wine only (CMake option DOSIX_WINE_SERIAL_POLL, off for what ships):
// Wine 8 does not reliably complete the serial port's "data arrived" wait on which Qt's serial
// port reads, so that answers stay unread. This takes the reading over from Qt on an open port:
// Qt's wait is ended (an empty event mask) and the driver's input queue is polled every 2 ms.
// Writing stays Qt's.
#pragma once

#include <QByteArray>
#include <QTimer>
#include <functional>

class QSerialPort;

class WineSerialPoll {
public:
    // arrived gets the count of the bytes waiting whenever more came.
    WineSerialPoll(QSerialPort& port, std::function<void(int)> arrived);
    ~WineSerialPoll();

    // The port has just opened: from now on the bytes come from here.
    void start();
    void stop();
    QByteArray take(int count);
    int waiting() const { return int(bytes.size()); }
    void clear() { bytes.clear(); }

private:
    void poll();
    void append(const QByteArray& more);

    QSerialPort& port;
    std::function<void(int)> arrived;
    QTimer timer;
    QByteArray bytes;
    void* done = nullptr; // the event of a read
};
