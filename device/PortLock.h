// The lock file QSerialPort takes for a port on Unix, and what to make of one that keeps a
// port shut. Elsewhere there is no lock file, and these functions find none.
#pragma once

#include <QString>

// The lock file QSerialPort uses for this device, given by its path ("/dev/pts/5") or as
// QSerialPort::portName() gives it ("pts/5"; the whole path for a device outside /dev):
// "LCK.." followed by that name with every '/' turned into '_', in the first of QSerialPort's
// lock folders that may be read and that either holds that file or may be written.
QString portLockFile(const QString& device);

// Removes the lock file when it names no living process (it is empty, its first line is no
// process number, or that process is gone) and no one holds it locked. True when it was
// removed, or was gone already.
bool removeStaleLock(const QString& lockFile);

// Says who keeps the port shut through its lock file, for the operator: "COM3 is in use by
// process 1234 (CalderDosixXE): lock file /var/lock/LCK..pts_5", or "COM3 is locked: lock
// file ..." when the file names no living process. Empty when there is no lock file.
QString describePortLock(const QString& port, const QString& lockFile);
