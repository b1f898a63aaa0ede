// The serial ports of this machine, each named COM<n> so that a stored port number means the
// same thing on every platform.
#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <functional>

// One serial port as the port window and the search list it.
struct PortEntry {
    QString name;       // COM<n>
    int32_t number = 0; // the n
};

struct PortMapEntry {
    QString name;   // COM<n>
    QString device; // what opening it opens: for an entry of the port folder, where it leads
};

// Linux: the folder of port entries beside the settings file, each entry COM<n> leading
// to a device (usually a symbolic link).
QString portFolder();

// Every port in list order: on Windows the system's serial-port list, on Linux the entries of
// portFolder() in ascending number order, then the ports the system lists that no entry leads
// to, named with the lowest free numbers in the order of their device paths.
QList<PortMapEntry> systemPortMap();

// The device that opening the named port opens; the name itself when the map has no such port.
QString portDevice(const QString& name);

// One port with what the system knows of the device behind it, for the operator to tell which
// COM number is which device. Nothing is written to the port to find it out.
struct PortDescription {
    QString name;        // COM<n>
    QString device;      // what opening it opens; for an entry leading nowhere, where it leads
    bool present = true; // the device is there
    // Empty where the system does not know them (a pseudo-terminal, most built-in ports).
    QString manufacturer;
    QString product;
    QString serialNumber;

    // "/dev/ttyUSB0 (FTDI, FT232R USB UART, serial A50285BI)": the device, and its maker,
    // product and serial number as far as they are known; "/dev/ttyUSB1 (not present)" for a
    // device that is not there.
    QString text() const;
};

// Every port of systemPortMap(), in its order, described.
QList<PortDescription> describePorts();
// The text() of the named port's description; empty when there is no such port.
QString describePort(const QString& name);

// The ports of systemPortMap(). An entry whose name does not end in a decimal number after its
// first three characters is left out of the list; the conversion error of the first such
// entry goes to error ("'x1' is not a valid integer value"), which is empty when there is
// none.
QList<PortEntry> listSerialPorts(QString* error = nullptr);
// Where a port list comes from: the system's, or a test's.
using PortLister = std::function<QList<PortEntry>(QString* error)>;
