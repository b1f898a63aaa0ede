#include "device/SerialPort.h"

#include "device/PortList.h"
#include "device/PortLock.h"
#include "model/Errors.h"

#include <cerrno>

int openErrorCode(QSerialPort::SerialPortError error) {
#ifdef Q_OS_WIN
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return 2; // ERROR_FILE_NOT_FOUND
    case QSerialPort::PermissionError:
    case QSerialPort::OpenError:
        return 5; // ERROR_ACCESS_DENIED
    default:
        return 31; // ERROR_GEN_FAILURE
    }
#else
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return ENOENT;
    case QSerialPort::PermissionError:
    case QSerialPort::OpenError:
        return EBUSY;
    default:
        return EIO;
    }
#endif
}

int notOpenErrorCode() {
#ifdef Q_OS_WIN
    return 6; // ERROR_INVALID_HANDLE
#else
    return EBADF;
#endif
}

int writeErrorCode(QSerialPort::SerialPortError error) {
#ifdef Q_OS_WIN
    return error == QSerialPort::TimeoutError ? 121 /* ERROR_SEM_TIMEOUT */ : 31;
#else
    return error == QSerialPort::TimeoutError ? ETIMEDOUT : EIO;
#endif
}

SerialPort::SerialPort(QObject* parent) : QObject(parent) {
#ifdef DOSIX_WINE_SERIAL_POLL
    wine =
        std::make_unique<WineSerialPoll>(serial, [this](int count) { emit bytesArrived(count); });
#else
    connect(&serial, &QSerialPort::readyRead, this,
            [this] { emit bytesArrived(int(serial.bytesAvailable())); });
#endif
    connect(&serial, &QSerialPort::errorOccurred, this, &SerialPort::onError);
}

SerialPort::~SerialPort() = default;

void SerialPort::setName(const QString& name) {
    if (name == portName)
        return;
    portName = name;
    if (serial.isOpen()) {
        close();
        open();
    }
}

void SerialPort::open() {
    if (serial.isOpen())
        return;
    devicePath = portDevice(portName);
    serial.setPortName(devicePath);
    bool opened = serial.open(QIODevice::ReadWrite);
    // QSerialPort refuses a port while its lock file is there. One left by a process that is
    // gone is taken over, once; one of a living process is named in the error.
    QString lockFile;
    if (!opened && serial.error() == QSerialPort::PermissionError) {
        lockFile = portLockFile(serial.portName());
        if (removeStaleLock(lockFile))
            opened = serial.open(QIODevice::ReadWrite);
    }
    if (!opened) {
        QString message = QStringLiteral("Unable to open com port (Error: %1)")
                              .arg(openErrorCode(serial.error()));
        const QString lock = describePortLock(portName, lockFile);
        if (!lock.isEmpty())
            message += QLatin1Char('\r') + lock;
        throw EComPort(message);
    }
    serial.setBaudRate(QSerialPort::Baud115200);
    serial.setDataBits(QSerialPort::Data8);
    serial.setParity(QSerialPort::NoParity);
    serial.setStopBits(QSerialPort::OneStop);
    serial.setFlowControl(QSerialPort::NoFlowControl);
    // Pseudo-terminals have no modem lines; a refusal here is harmless.
    serial.setDataTerminalReady(false);
    serial.setRequestToSend(false);
    serial.setReadBufferSize(0);
#ifdef DOSIX_WINE_SERIAL_POLL
    wine->start();
#endif
    writeConstant = 1000;
    ++openCount;
    emit openChanged(true);
}

void SerialPort::close() {
    if (!serial.isOpen())
        return;
#ifdef DOSIX_WINE_SERIAL_POLL
    wine->stop();
#endif
    serial.close();
    emit openChanged(false);
}

void SerialPort::clearBuffers(bool input, bool output) {
    if (!serial.isOpen())
        fail("PurgeComm function failed", notOpenErrorCode());
    QSerialPort::Directions directions;
    if (input)
        directions |= QSerialPort::Input;
    if (output)
        directions |= QSerialPort::Output;
    serial.clear(directions);
#ifdef DOSIX_WINE_SERIAL_POLL
    if (input)
        wine->clear();
#endif
}

void SerialPort::write(const QByteArray& bytes) {
    if (!serial.isOpen())
        fail("WriteFile function failed", notOpenErrorCode());
    if (serial.write(bytes) == bytes.size() &&
        serial.waitForBytesWritten(int(100 * bytes.size() + writeConstant)))
        return;
    const QSerialPort::SerialPortError error = serial.error();
    if (error == QSerialPort::ResourceError || !serial.isOpen()) {
        const QString text = lostText();
        lose(text);
        throw EComPort(text);
    }
    // What the driver did not take must not go out later, after the next command's frame.
    serial.clear(QSerialPort::Output);
    fail("WriteFile function failed", writeErrorCode(error));
}

QByteArray SerialPort::read(int count) {
    if (!serial.isOpen())
        fail("ReadFile function failed", notOpenErrorCode());
#ifdef DOSIX_WINE_SERIAL_POLL
    return wine->take(count);
#else
    return serial.read(count);
#endif
}

void SerialPort::onError(QSerialPort::SerialPortError error) {
#ifdef DOSIX_WINE_SERIAL_POLL
    if (error == QSerialPort::ResourceError && wine->takeCancelled()) {
        serial.clearError();
        return;
    }
#endif
    // Once the device is gone the port reports the same error in a tight loop: close at
    // the first one and report it once. The close waits until the port's own notification
    // code has returned.
    if ((error != QSerialPort::ResourceError && error != QSerialPort::ReadError) || losing ||
        !serial.isOpen())
        return;
    losing = true;
    QMetaObject::invokeMethod(
        this,
        [this, text = lostText(), opened = openCount] {
            losing = false;
            if (serial.isOpen() && opened == openCount)
                lose(text);
        },
        Qt::QueuedConnection);
}

QString SerialPort::lossReason() {
    // The system's own text ("No such file or directory", "Input/output error") describes the
    // failed call, not what happened to the device.
    return QStringLiteral("the device was disconnected");
}

QString SerialPort::lostText() const {
    return QStringLiteral("Serial port %1 lost: %2").arg(portName, lossReason());
}

void SerialPort::lose(const QString& text) {
#ifdef DOSIX_WINE_SERIAL_POLL
    wine->stop();
#endif
    if (serial.isOpen())
        serial.close();
    emit deviceLost(text);
}

void SerialPort::fail(const char* what, int code) {
    throw EComPort(QStringLiteral("%1 (Error: %2)").arg(QLatin1String(what)).arg(code));
}
