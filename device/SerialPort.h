// The serial-port component the program relies on: a named port opened exclusively, raw
// binary at 115200 8N1 without flow control, a receive signal with the count of waiting
// bytes, and failures thrown with the texts operators know.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <cstdint>
#ifdef DOSIX_WINE_SERIAL_POLL
#include "device/WineSerialPoll.h"

#include <memory>
#endif

class SerialPort : public QObject {
    Q_OBJECT
public:
    explicit SerialPort(QObject* parent = nullptr);
    ~SerialPort() override;

    QString name() const { return portName; }
    // The same name does nothing; another name on an open port closes it and opens the new
    // one at once, so that its open failure comes out of this call.
    void setName(const QString& name);

    // Does nothing on an open port; throws "Unable to open com port (Error: N)".
    void open();
    void close();
    bool isOpen() const { return serial.isOpen(); }

    // Discards the driver's queues; throws "PurgeComm function failed (Error: N)".
    void clearBuffers(bool input, bool output);
    // Blocks until the driver has taken the bytes; throws "WriteFile function failed
    // (Error: N)" when it did not within the write time-out, and the loss of the device when
    // the device is gone (the port is then closed).
    void write(const QByteArray& bytes);
    QByteArray read(int count);
#ifdef DOSIX_WINE_SERIAL_POLL
    int bytesWaiting() const {
        return wine->waiting();
    }
#else
    int bytesWaiting() const {
        return int(serial.bytesAvailable());
    }
#endif
    // The constant part of the write time-out; the other part is 100 ms a byte.
    void setWriteTimeoutConstant(uint32_t ms) {
        writeConstant = ms;
    }
    // Why a lost port was lost, as the operator reads it.
    static QString lossReason();

    // The device the port opened last (what its name led to then).
    QString device() const {
        return devicePath;
    }

signals:
    // Bytes are waiting; count is how many.
    void bytesArrived(int count);
    // The device went away (unplugged, far end closed): the port is already closed.
    void deviceLost(const QString& message);
    // The port was opened or closed by Open, Close or a new name.
    void openChanged(bool open);

private:
    void onError(QSerialPort::SerialPortError error);
    QString lostText() const;
    // Closes the port of a device that went away and reports it once.
    void lose(const QString& text);
    [[noreturn]] void fail(const char* what, int code);

    QSerialPort serial;
#ifdef DOSIX_WINE_SERIAL_POLL
    std::unique_ptr<WineSerialPoll> wine;
#endif
    QString portName;
    uint32_t writeConstant = 1000;
    bool losing = false;
    int openCount = 0;  // tells a reopened port from the one that was lost
    QString devicePath; // what Open opened
};

// The system's error code for a failed open, in the convention of the platform.
int openErrorCode(QSerialPort::SerialPortError error);
// The system's error code for an operation on a port that is not open.
int notOpenErrorCode();
// The system's error code for a write that failed.
int writeErrorCode(QSerialPort::SerialPortError error);
