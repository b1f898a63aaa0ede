#include "app/Settings.h"

#include "app/Errors.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

float volPerCount = 0.0f;
QList<PortEntry> comPorts;
int32_t pumpSpeed[2] = {0, 0};
bool soundOn[6] = {};
int32_t formLeft = 0;
int32_t formTop = 0;
QString soundFile[6];
QString scriptFile[2];
uint8_t editPumpNum = 0;
bool debugMode = false;
bool soundEnabled = false;
uint8_t numPump = 0;
uint8_t typePump = 0;
float coefK = 0.0f;
int32_t comPortNum = 0;
int32_t comPortNum1 = 0;

namespace {

// The values WriteSettings stores, in its order.
enum StoredValue {
    storedComPort,
    storedLeft,
    storedTop,
    storedSpeed0,
    storedScriptFile0,
    // The second pump's, stored only with two pumps.
    storedComPort1,
    storedSpeed1,
    storedScriptFile1,
    storedCount
};
const char* const storedNames[storedCount] = {
    "COM port", "left", "top", "speed0", "script file0", "COM port1", "speed1", "script file1"};
constexpr int storedOfOnePump = storedComPort1;

// A value that ReadSettings could not read is written back only when the session changed it:
// otherwise its start value would replace what the file holds.
bool storedRead[storedCount] = {};
std::optional<std::array<QString, storedCount>> storedBaseline;

// The stored values as the text they are stored as.
std::array<QString, storedCount> storedValues() {
    return {QString::number(comPortNum),
            QString::number(formLeft),
            QString::number(formTop),
            QString::number(pumpSpeed[0]),
            scriptFile[0],
            QString::number(comPortNum1),
            QString::number(pumpSpeed[1]),
            scriptFile[1]};
}

} // namespace

void resetSharedState() {
    volPerCount = 0.0f;
    comPorts.clear();
    pumpSpeed[0] = pumpSpeed[1] = 0;
    for (int i = 0; i < 6; ++i) {
        soundOn[i] = false;
        soundFile[i].clear();
    }
    formLeft = formTop = 0;
    scriptFile[0].clear();
    scriptFile[1].clear();
    editPumpNum = 0;
    debugMode = false;
    soundEnabled = false;
    numPump = 0;
    typePump = 0;
    coefK = 0.0f;
    comPortNum = 0;
    comPortNum1 = 0;
    std::fill(std::begin(storedRead), std::end(storedRead), false);
    storedBaseline.reset();
}

namespace {

int digitValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return 99;
}

} // namespace

bool parseIntText(const QString& text, int32_t& value) {
    int i = 0;
    const int n = text.size();
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+')))
        negative = text[i++] == QLatin1Char('-');
    int base = 10;
    if (i < n && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == QLatin1Char('0') &&
               text[i + 1].toLower() == QLatin1Char('x')) {
        base = 16;
        i += 2;
    } else if (i < n && text[i].toLower() == QLatin1Char('x')) {
        base = 16;
        ++i;
    }
    if (i == n)
        return false;
    qint64 magnitude = 0;
    for (; i < n; ++i) {
        const int digit = digitValue(text[i]);
        if (digit >= base)
            return false;
        magnitude = magnitude * base + digit;
        // Hexadecimal text may spell the full 32 bits, as a bit pattern.
        if (magnitude > (base == 16 ? 0xFFFFFFFFLL : 0x80000000LL))
            return false;
    }
    if (base == 16 && magnitude > 0x7FFFFFFF)
        magnitude -= 0x100000000LL;
    if (!negative && magnitude > 0x7FFFFFFF)
        return false;
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

namespace {

QSettings openSettings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vantisk"),
                     QStringLiteral("Morrel-Dosix"));
}

// A value of a type other than text ends the reading.
struct BadValue {};

QVariant readRaw(const QSettings& settings, const char* name) {
    const QVariant value = settings.value(QLatin1String(name));
    if (value.isValid() && value.metaType().id() != QMetaType::QString)
        throw BadValue{};
    return value;
}

int32_t readInteger(const QSettings& settings, const char* name, int32_t fallback) {
    const QVariant value = readRaw(settings, name);
    int32_t result = fallback;
    if (!value.isValid() || !parseIntText(value.toString(), result))
        return fallback;
    return result;
}

QString readText(const QSettings& settings, const char* name, const QString& fallback) {
    const QVariant value = readRaw(settings, name);
    return value.isValid() ? value.toString() : fallback;
}

} // namespace

QString registryReadError() {
    return QStringLiteral("Error of Registry reading");
}

bool ReadSettings() {
    volPerCount = float(1.0 / 52.8);
    std::fill(std::begin(storedRead), std::end(storedRead), false);
    const QSettings settings = openSettings();
    try {
        if (settings.status() != QSettings::NoError)
            throw BadValue{};
        comPortNum = readInteger(settings, "COM port", 0);
        storedRead[storedComPort] = true;
        typePump = static_cast<uint8_t>(readInteger(settings, "type pump", 4));
        numPump = static_cast<uint8_t>(readInteger(settings, "num pump", 1));
        formLeft = readInteger(settings, "left", 1);
        storedRead[storedLeft] = true;
        formTop = readInteger(settings, "top", 1);
        storedRead[storedTop] = true;
        pumpSpeed[0] = readInteger(settings, "speed0", 100);
        storedRead[storedSpeed0] = true;
        scriptFile[0] = readText(settings, "script file0", QStringLiteral("*.ssc"));
        storedRead[storedScriptFile0] = true;
        comPortNum1 = readInteger(settings, "COM port1", 0);
        storedRead[storedComPort1] = true;
        pumpSpeed[1] = readInteger(settings, "speed1", 100);
        storedRead[storedSpeed1] = true;
        scriptFile[1] = readText(settings, "script file1", QStringLiteral("*.ssc"));
        storedRead[storedScriptFile1] = true;
        // Only a whole reading takes the type's unit.
        if (typePump == 4)
            volPerCount = float(1.0 / 105.6);
    } catch (const BadValue&) {
        return false;
    }
    return true;
}

void ReadSoundSettings() {
    const QSettings settings = openSettings();
    int32_t enabled = 0;
    soundEnabled = parseIntText(settings.value(QStringLiteral("sound cues")).toString(), enabled) &&
                   enabled == 1;
    for (int slot = 0; slot < 6; ++slot) {
        soundFile[slot] = settings.value(QStringLiteral("sound file%1").arg(slot)).toString();
        soundOn[slot] = !soundFile[slot].isEmpty() && QFileInfo(soundFile[slot]).isFile();
    }
}

QVariant storedValue(const QString& name) {
    return openSettings().value(name);
}

namespace {

using SettingValues = QList<std::pair<QString, QString>>;

#ifdef Q_OS_WIN

// The registry reports a failed write itself.
bool storeSettings(QSettings& settings, const SettingValues& values) {
    for (const auto& [name, value] : values)
        settings.setValue(name, value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

#else

QVariantMap contentsOf(const QSettings& settings) {
    QVariantMap contents;
    for (const QString& key : settings.allKeys())
        contents.insert(key, settings.value(key));
    return contents;
}

// QSettings writes its file through a buffered QSaveFile and misses a flush that fails in the
// commit (a full disk, a file-size limit): the file is replaced by a short or empty one, and
// the status still says NoError. So the settings go to a new file beside it first, which is
// read back under another name (so that QSettings parses what is on the disk, not what it
// keeps of its own write) and replaces the file only when it reads back whole.
bool storeSettings(const QSettings& settings, const SettingValues& values) {
    if (settings.status() != QSettings::NoError)
        return false; // what cannot be read could not be carried over
    // Through a symbolic link to the file it leads to, as QSaveFile does.
    const QFileInfo file(settings.fileName());
    const QString path = file.isSymLink() ? file.symLinkTarget() : file.filePath();
    QVariantMap expected = contentsOf(settings);
    for (const auto& [name, value] : values)
        expected.insert(name, value);

    const QString stem =
        path + QStringLiteral(".%1").arg(QRandomGenerator::global()->generate64(), 0, 36);
    const QString written = stem + QStringLiteral(".new");
    const QString checked = stem + QStringLiteral(".check");
    bool ok;
    {
        QSettings copy(written, QSettings::IniFormat);
        for (auto value = expected.cbegin(); value != expected.cend(); ++value)
            copy.setValue(value.key(), value.value());
        copy.sync();
        ok = copy.status() == QSettings::NoError;
    }
    ok = ok && QFile::rename(written, checked);
    if (ok) {
        const QSettings reread(checked, QSettings::IniFormat);
        ok = reread.status() == QSettings::NoError && contentsOf(reread) == expected;
    }
    if (ok && QFile::exists(path))
        ok = QFile::setPermissions(checked, QFile::permissions(path));
    ok = ok && std::rename(QFile::encodeName(checked).constData(),
                           QFile::encodeName(path).constData()) == 0;
    QFile::remove(written);
    QFile::remove(checked);
    return ok;
}

#endif

} // namespace

void rememberSettingsBaseline() {
    storedBaseline = storedValues();
}

void WriteSettings() {
    QSettings settings = openSettings();
    const std::array<QString, storedCount> now = storedValues();
    SettingValues values;
    // One pump's settings file gains no value of a second.
    const int stored = numPump == 2 ? storedCount : storedOfOnePump;
    for (int value = 0; value < stored; ++value)
        if (!storedBaseline || storedRead[value] || now[value] != (*storedBaseline)[value])
            values.append({QLatin1String(storedNames[value]), now[value]});
    if (values.isEmpty())
        return; // the file stays exactly as it is
    if (!storeSettings(settings, values))
        throw ESettings(
            QStringLiteral("Failed to write the settings to %1").arg(settings.fileName()));
}

// Only the first argument counts: "debug" or "adjust" switch the service mode on.
bool CheckCommandLine(const QStringList& arguments) {
    if (arguments.size() < 2)
        return false;
    const QString& first = arguments.at(1);
    if (first == QLatin1String("debug") || first == QLatin1String("adjust")) {
        debugMode = true;
        return true;
    }
    return false;
}

QString serviceModeWarning() {
    return QStringLiteral("                       Warning!\r"
                          "Programm running in \"Debugging\" mode !!!");
}
