/*
 * Works out which serial ports the machine has, gives each a COM<n> name and finds the device
 * behind a name. The base is systemPortMap(), read from the registry on Windows and elsewhere
 * built from the port folder and Qt's port list; the describing and listing functions walk that
 * map, while portDevice() first tries the folder where there is one. No map is kept between calls,
 * so the number of a device without a folder entry can change as devices come and go.
 */
#include "device/PortList.h"

#include "model/Errors.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QSet>
#include <QSettings>
#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

// The settings file lends its location: its last suffix is dropped and the rest becomes a folder,
// so .../Morrel-Dosix.conf gives .../Morrel-Dosix/serialcomm. The folder is not created here.
QString portFolder() {
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                             QStringLiteral("Vantisk"), QStringLiteral("Morrel-Dosix"));
    const QFileInfo file(settings.fileName());
    return file.path() + QLatin1Char('/') + file.completeBaseName() + QStringLiteral("/serialcomm");
}

#ifdef Q_OS_WIN

QList<PortMapEntry> systemPortMap() {
    QList<PortMapEntry> result;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return result;
    for (DWORD index = 0;; ++index) {
        wchar_t valueName[512];
        // RegEnumValueW overwrites both sizes, so they are set again in each pass; this one counts
        // characters, dataSize counts bytes.
        DWORD nameLength = 512;
        wchar_t data[256];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        const LONG rc = RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS || type != REG_SZ)
            continue;
        // The size may include the closing null: 10 bytes become 5 characters, which section()
        // cuts to the 4 of COM3.
        const QString name =
            QString::fromWCharArray(data, int(dataSize / sizeof(wchar_t))).section(QChar(0), 0, 0);
        result.append({name, name});
    }
    RegCloseKey(key);
    return result;
}

#else

namespace {

const QRegularExpression& entryName() {
    // Leading zeros are refused, so COM3 and COM03 cannot both claim number 3, and at most nine
    // digits keep toInt() within range.
    static const QRegularExpression name(QStringLiteral("^COM(0|[1-9][0-9]{0,8})$"));
    return name;
}

// The device itself is opened, not the link: its lock file is then the one that other programs
// opening the device take (LCK..ttyUSB0), so that two cannot share it.
QString folderEntryDevice(const QString& path) {
    // The canonical path is empty when a link's target is gone; keeping the link's own path lets
    // describePorts() still ask where it leads.
    const QString target = QFileInfo(path).canonicalFilePath();
    return target.isEmpty() ? path : target;
}

} // namespace

QList<PortMapEntry> systemPortMap() {
    QList<PortMapEntry> result;
    QSet<int> taken;
    QSet<QString> ledTo;

    QList<std::pair<int, QString>> entries;
    const QDir folder(portFolder());
    // Without QDir::System, device files and broken links would be left out of the listing.
    for (const QFileInfo& info :
         folder.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const auto match = entryName().match(info.fileName());
        if (match.hasMatch())
            entries.append({match.captured(1).toInt(), info.absoluteFilePath()});
    }
    // Pairs sort by number first, so COM2 comes before COM10, which sorting by name would reverse.
    std::sort(entries.begin(), entries.end());
    for (const auto& [number, path] : entries) {
        const QString target = QFileInfo(path).canonicalFilePath();
        result.append({QStringLiteral("COM%1").arg(number), folderEntryDevice(path)});
        taken.insert(number);
        // A broken entry keeps its number taken but hides no device from the second part of the
        // list.
        if (!target.isEmpty())
            ledTo.insert(target);
    }

    QStringList devices;
    for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts()) {
        const QString location = port.systemLocation();
        const QString canonical = QFileInfo(location).canonicalFilePath();
        if (!ledTo.contains(canonical.isEmpty() ? location : canonical))
            devices.append(location);
    }
    std::sort(devices.begin(), devices.end());
    // With 1 and 3 taken by the folder, two further devices become COM2 and COM4.
    int next = 1;
    for (const QString& device : devices) {
        while (taken.contains(next))
            ++next;
        result.append({QStringLiteral("COM%1").arg(next), device});
        taken.insert(next);
    }
    return result;
}

#endif

QString portDevice(const QString& name) {
#ifndef Q_OS_WIN
    // A port of the folder is the folder's entry: the system's serial ports, whose listing
    // reads thousands of files, need not be listed to open it.
    const QFileInfo entry(portFolder() + QLatin1Char('/') + name);
    // exists() follows the link, so isSymLink() is what makes a broken entry count as well.
    if (entryName().match(name).hasMatch() && (entry.exists() || entry.isSymLink()))
        return folderEntryDevice(entry.absoluteFilePath());
#endif
    for (const PortMapEntry& entry : systemPortMap())
        if (entry.name == name)
            return entry.device;
    return name;
}

QString PortDescription::text() const {
    QStringList known;
    if (!present)
        known.append(QStringLiteral("not present"));
    for (const QString& part : {manufacturer, product})
        if (!part.isEmpty())
            known.append(part);
    if (!serialNumber.isEmpty())
        known.append(QStringLiteral("serial ") + serialNumber);
    // On Windows a port's device is its name: no need to say it twice.
    QString result = device == name ? QString() : device;
    // The space is needed only after a device path; where the device equals the name, the text
    // starts with the bracket.
    if (!known.isEmpty())
        result += (result.isEmpty() ? QStringLiteral("(") : QStringLiteral(" (")) +
                  known.join(QStringLiteral(", ")) + QLatin1Char(')');
    return result;
}

QList<PortDescription> describePorts() {
    // What the system knows of each device, by the device's own path: an entry of the port
    // folder is a link to it.
    const auto canonical = [](const QString& path) {
        const QString target = QFileInfo(path).canonicalFilePath();
        return target.isEmpty() ? path : target;
    };
    const QList<QSerialPortInfo> known = QSerialPortInfo::availablePorts();
    QList<PortDescription> result;
    for (const PortMapEntry& entry : systemPortMap()) {
        PortDescription port{entry.name, entry.device, true, {}, {}, {}};
#ifndef Q_OS_WIN
        // An entry of the port folder whose device is gone: say where it leads.
        const QFileInfo file(entry.device);
        port.present = file.exists();
        if (!port.present && file.isSymLink())
            port.device = file.symLinkTarget();
#endif
        const QString device = canonical(entry.device);
        // The first match wins. Paths are compared resolved, so a link and its device agree;
        // comparing port names serves a device that is a bare name, as on Windows.
        for (const QSerialPortInfo& info : known)
            if (canonical(info.systemLocation()) == device || info.portName() == entry.device) {
                port.manufacturer = info.manufacturer().trimmed();
                port.product = info.description().trimmed();
                port.serialNumber = info.serialNumber().trimmed();
                break;
            }
        result.append(port);
    }
    return result;
}

QString describePort(const QString& name) {
    for (const PortDescription& port : describePorts())
        if (port.name == name)
            return port.text();
    return {};
}

QList<PortEntry> listSerialPorts(QString* error) {
    QList<PortEntry> ports;
    QString firstBad;
    for (const PortMapEntry& entry : systemPortMap()) {
        bool ok = false;
        // COM12 gives 12; COMx1 leaves x1, which fails to convert and is reported if it is the
        // first.
        const int number = entry.name.mid(3).toInt(&ok, 10);
        if (!ok) {
            if (firstBad.isNull())
                firstBad = entry.name.mid(3);
            continue;
        }
        ports.append({entry.name, number});
    }
    if (error)
        *error = firstBad.isNull()
                     ? QString()
                     : QStringLiteral("'%1' is not a valid integer value").arg(firstBad);
    return ports;
}
