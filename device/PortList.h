// The serial ports of this machine, each named COM<n> so that a stored port number means the
// same thing on every platform.
#pragma once

#include <QList>
#include <QString>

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

// Rebuilds comPorts from systemPortMap(). An entry whose name does not end in a decimal
// number after its first three characters is left out of the list, and the conversion
// error for the first such entry is thrown once the list is complete.
void listSerialPorts();
