// Errors of the platform (port, files, number conversion) travel as exceptions and end the
// handler that met them; the application's error display shows their message.
#pragma once

#include <QString>
#include <stdexcept>

class EDosixError : public std::runtime_error {
public:
    explicit EDosixError(const QString& message)
        : std::runtime_error(message.toStdString()), text(message) {}
    QString message() const { return text; }

private:
    QString text;
};

// A failing serial port operation.
class EComPort : public EDosixError {
    using EDosixError::EDosixError;
};

// A settings file that cannot be read or written.
class ESettings : public EDosixError {
    using EDosixError::EDosixError;
};

// A number that does not convert.
class EConvertError : public EDosixError {
    using EDosixError::EDosixError;
};

// A file that cannot be created, opened, read or written.
class EFileError : public EDosixError {
    using EDosixError::EDosixError;
};

// The text the error display shows for any exception.
inline QString errorText(const std::exception& error) {
    if (const auto* known = dynamic_cast<const EDosixError*>(&error))
        return known->message();
    return QString::fromLocal8Bit(error.what());
}

// A message of the boxes ("\r" starts a new line in a box) as one line, for a log, a terminal
// or a record's field.
inline QString oneLine(QString text) {
    return text.replace(QLatin1Char('\r'), QLatin1Char(' '));
}
