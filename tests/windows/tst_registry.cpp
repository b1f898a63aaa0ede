// The Windows side of the settings and the ports, under Wine: the values in the registry key
// HKEY_CURRENT_USER\Software\Vantisk\Morrel-Dosix as strings, the port list from
// HARDWARE\DEVICEMAP\SERIALCOMM, and the default folders in Documents. (Opening a COM port is
// exclusive on Windows by its own rule; Wine does not refuse a second open, so it is not tried
// here.)
// The runner maps COM1 and COM2 to simulated pumps (DOSIX_SIM_LOGS names them).
#include "app/DefaultFolders.h"
#include "app/Settings.h"
#include "device/PortList.h"
#include "pump/RunRecord.h"
#include "support/WindowTest.h"

#include <QStandardPaths>

#include <windows.h>

using namespace dosixtest;

namespace {

const wchar_t* const settingsKey = L"Software\\Vantisk\\Morrel-Dosix";

// A value of the settings' key as the registry holds it: its type and its text.
struct RegistryValue {
    DWORD type = REG_NONE; // REG_NONE: there is no such value
    QString text;
};

RegistryValue registryValue(const QString& name) {
    RegistryValue value;
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, settingsKey, reinterpret_cast<LPCWSTR>(name.utf16()),
                     RRF_RT_ANY | RRF_NOEXPAND, &value.type, data, &size) != ERROR_SUCCESS)
        return {};
    if (value.type == REG_SZ)
        value.text =
            QString::fromWCharArray(data, int(size / sizeof(wchar_t))).section(QChar(0), 0, 0);
    return value;
}

// The names of SERIALCOMM's values' data, in the registry's order.
QStringList serialCommNames() {
    QStringList names;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD nameLength = 256;
        wchar_t data[256];
        DWORD size = sizeof data;
        DWORD type = 0;
        if (RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
                          reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
            break;
        names.append(QString::fromWCharArray(data).section(QChar(0), 0, 0));
    }
    RegCloseKey(key);
    return names;
}

} // namespace

class RegistryTest : public QObject {
    Q_OBJECT

private slots:
    void init() { clearConfig(); }
    void cleanup() {
        recorder.verifyNothingLeft();
        clearConfig();
    }

    // An operator's existing settings are read as they are: strings of the key.
    void readsTheOperatorsValues() {
        writeSettingsFile({"COM%20port=7", "type%20pump=3", "num%20pump=2", "left=-20", "top=300",
                           "speed0=250", "script%20file0=C:\\Lab\\run 1.ssc"});
        const SettingsStore::Reading reading = SettingsStore().read();
        QVERIFY(reading.complete);
        QCOMPARE(reading.settings.pumps[0].port, 7);
        QCOMPARE(reading.settings.pumpType.code(), uint8_t(3));
        QCOMPARE(reading.settings.pumpCountValue, uint8_t(2));
        QCOMPARE(reading.settings.position, QPoint(-20, 300));
        QCOMPARE(reading.settings.pumps[0].speed, 250);
        QCOMPARE(reading.settings.pumps[0].scriptFile, QStringLiteral("C:\\Lab\\run 1.ssc"));
    }

    // A value of another type than a string ends the reading there.
    void aDwordEndsTheReading() {
        writeSettingsFile({"COM%20port=@Variant(3)", "left=50"});
        const SettingsStore::Reading reading = SettingsStore().read();
        QVERIFY(!reading.complete);
        QCOMPARE(reading.settings.pumps[0].port, 0);
        QCOMPARE(reading.settings.position, QPoint(0, 0));
        QCOMPARE(registryValue(QStringLiteral("COM port")).type, DWORD(REG_DWORD));
    }

    // Close writes its values as strings into the key and leaves the ones it only reads.
    void writesStringsIntoTheKey() {
        writeSettingsFile({"type%20pump=3", "num%20pump=2"});
        Settings settings;
        settings.pumps[0].port = 12;
        settings.position = QPoint(-5, 40);
        settings.pumps[0].speed = 350;
        settings.pumps[0].scriptFile = QStringLiteral("C:\\Lab\\a, b.ssc");
        settings.pumpCountValue = 9;
        SettingsStore().write(settings);
        const QList<std::pair<QString, QString>> expected{{"COM port", "12"},
                                                          {"left", "-5"},
                                                          {"top", "40"},
                                                          {"speed0", "350"},
                                                          {"type pump", "3"},
                                                          {"num pump", "2"},
                                                          {"script file0", "C:\\Lab\\a, b.ssc"}};
        for (const auto& [name, text] : expected) {
            const RegistryValue value = registryValue(name);
            QVERIFY2(value.type == REG_SZ, qPrintable(name));
            QCOMPARE(value.text, text);
        }
    }

    // The port list is SERIALCOMM's, in its order, every name COM<n>.
    void portsComeFromSerialComm() {
        const QStringList names = serialCommNames();
        QVERIFY(names.contains(QStringLiteral("COM1")));
        QVERIFY(names.contains(QStringLiteral("COM2")));
        QString error;
        const QList<PortEntry> ports = listSerialPorts(&error);
        QVERIFY(error.isEmpty());
        QStringList listed;
        for (const PortEntry& port : ports) {
            listed.append(port.name);
            QCOMPARE(port.name, QStringLiteral("COM%1").arg(port.number));
        }
        QCOMPARE(listed, names);
        QCOMPARE(portDevice(QStringLiteral("COM1")), QStringLiteral("COM1"));
    }

    // Records and scripts go to the user's Documents unless the settings name other folders.
    void foldersInDocuments() {
        const QString documents =
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QCOMPARE(RunRecord::folder(), documents + QStringLiteral("/Morrel-Dosix/Records"));
        QCOMPARE(scriptsFolder(), documents + QStringLiteral("/Morrel-Dosix/Scripts"));
        QVERIFY(QFileInfo(scriptsFolder()).isDir());
        writeSettingsFile(
            {"records%20folder=C:\\Lab\\Records", "scripts%20folder=C:\\Lab\\Scripts"});
        QCOMPARE(RunRecord::folder(), QStringLiteral("C:/Lab/Records"));
        QCOMPARE(scriptsFolder(), QStringLiteral("C:/Lab/Scripts"));
    }

private:
    DialogRecorder recorder;
};

DOSIX_TEST_MAIN(RegistryTest)
#include "tst_registry.moc"
