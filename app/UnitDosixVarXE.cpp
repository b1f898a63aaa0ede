#include "app/UnitDosixVarXE.h"

#include "app/Dialogs.h"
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
QList<TComPrm> comPorts;
int32_t rxFill = 0;
uint8_t savedMode = 0;
int32_t savedSpeed = 0;
int32_t savedVolume = 0;
int32_t pumpSpeed[2] = {0, 0};
int32_t statusCounter[2] = {0, 0};
int32_t currentVol[2] = {0, 0};
int32_t volBase = 0;
bool soundOn[6] = {};
int32_t formLeft = 0;
int32_t formTop = 0;
int32_t scriptRows = 0;
QString soundFile[6];
QString scriptFile[2];
uint8_t editPumpNum = 0;
bool rxAllFF = false;
bool debugMode = false;
bool soundEnabled = false;
bool replyOK = false;
bool timedOut = false;
uint8_t numPump = 0;
uint8_t typePump = 0;
uint8_t cmdCode = 0;
uint8_t expectedCmd = 0;
uint32_t cmdTimeout = 0;
float coefK = 0.0f;
uint8_t rxBuf[rxBufSize] = {};
int32_t comPortNum = 0;
uint16_t expectedLen = 0;

namespace {

// The values WriteSettings stores, in its order.
enum StoredValue {
    storedComPort,
    storedLeft,
    storedTop,
    storedSpeed0,
    storedScriptFile0,
    storedCount
};
const char* const storedNames[storedCount] = {"COM port", "left", "top", "speed0", "script file0"};

// A value that ReadSettings could not read is written back only when the session changed it:
// otherwise its start value would replace what the file holds.
bool storedRead[storedCount] = {};
std::optional<std::array<QString, storedCount>> storedBaseline;

// The stored values as the text they are stored as.
std::array<QString, storedCount> storedValues() {
    return {QString::number(comPortNum), QString::number(formLeft), QString::number(formTop),
            QString::number(pumpSpeed[0]), scriptFile[0]};
}

} // namespace

void resetSharedState() {
    volPerCount = 0.0f;
    comPorts.clear();
    rxFill = 0;
    savedMode = 0;
    savedSpeed = 0;
    savedVolume = 0;
    pumpSpeed[0] = pumpSpeed[1] = 0;
    statusCounter[0] = statusCounter[1] = 0;
    currentVol[0] = currentVol[1] = 0;
    volBase = 0;
    for (int i = 0; i < 6; ++i) {
        soundOn[i] = false;
        soundFile[i].clear();
    }
    formLeft = formTop = 0;
    scriptRows = 0;
    scriptFile[0].clear();
    scriptFile[1].clear();
    editPumpNum = 0;
    rxAllFF = false;
    debugMode = false;
    soundEnabled = false;
    replyOK = false;
    timedOut = false;
    numPump = 0;
    typePump = 0;
    cmdCode = 0;
    expectedCmd = 0;
    cmdTimeout = 0;
    coefK = 0.0f;
    std::memset(rxBuf, 0, sizeof rxBuf);
    comPortNum = 0;
    expectedLen = 0;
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

void ReadSettings() {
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
        if (typePump == 4)
            volPerCount = float(1.0 / 105.6);
    } catch (const BadValue&) {
        ShowMessage(QStringLiteral("Error of Registry reading"));
    }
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
    for (int value = 0; value < storedCount; ++value)
        if (!storedBaseline || storedRead[value] || now[value] != (*storedBaseline)[value])
            values.append({QLatin1String(storedNames[value]), now[value]});
    if (values.isEmpty())
        return; // the file stays exactly as it is
    if (!storeSettings(settings, values))
        throw ESettings(
            QStringLiteral("Failed to write the settings to %1").arg(settings.fileName()));
}

// Only the first argument counts: "debug" or "adjust" switch the service mode on.
void CheckCommandLine(const QStringList& arguments) {
    if (arguments.size() < 2)
        return;
    const QString& first = arguments.at(1);
    if (first == QLatin1String("debug") || first == QLatin1String("adjust")) {
        debugMode = true;
        ShowMessage(QStringLiteral("                       Warning!\r"
                                   "Programm running in \"Debugging\" mode !!!"));
    }
}
