#include "app/Settings.h"

#include "model/Errors.h"
#include "model/IntegerText.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

namespace {

QSettings openSettings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vantisk"),
                     QStringLiteral("Morrel-Dosix"));
}

// A value of a type other than text ends the reading.
struct BadValue {};

QVariant readRaw(const QSettings& settings, const QString& name) {
    const QVariant value = settings.value(name);
    if (value.isValid() && value.metaType().id() != QMetaType::QString)
        throw BadValue{};
    return value;
}

int32_t readInteger(const QSettings& settings, const QString& name, int32_t fallback) {
    const QVariant value = readRaw(settings, name);
    int32_t result = fallback;
    if (!value.isValid() || !parseIntText(value.toString(), result))
        return fallback;
    return result;
}

QString readText(const QSettings& settings, const QString& name, const QString& fallback) {
    const QVariant value = readRaw(settings, name);
    return value.isValid() ? value.toString() : fallback;
}

// A calibration's date as the settings hold it.
QString dateText(const QDate& date) {
    return date.toString(Qt::ISODate);
}

// A number as the settings hold it: a point for its decimals, no exponent for what a pump
// counts.
QString numberText(double value) {
    return QString::number(value, 'f', 3).remove(QRegularExpression(QStringLiteral("\\.?0+$")));
}

// A number stored as text, with a point or a comma for its decimals; the fallback when there
// is none or it is no number of 0 or more.
double readNumber(const QSettings& settings, const QString& name, double fallback) {
    const QVariant value = readRaw(settings, name);
    if (!value.isValid())
        return fallback;
    bool ok = false;
    const double number =
        value.toString().trimmed().replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    return ok && std::isfinite(number) && number >= 0 ? number : fallback;
}

// What the pumps counted, by name: stored as they change. A pump that never moved leaves the
// file as it always was.
std::map<QString, QString> countValues(const Settings& settings) {
    std::map<QString, QString> values;
    for (int i = 0; i < settings.pumpCount(); ++i) {
        const UpkeepSettings& upkeep = settings.pumps[size_t(i)].upkeep;
        if (upkeep.totalUl > 0)
            values[Settings::key("total", i)] = numberText(upkeep.totalUl);
        if (upkeep.tubingUl > 0)
            values[Settings::key("tubing", i)] = numberText(upkeep.tubingUl);
        if (upkeep.reservoirMl > 0)
            values[Settings::key("reservoir left", i)] = numberText(upkeep.reservoirLeftUl);
    }
    return values;
}

// What the operator set of a pump's upkeep: stored at close where it is set.
void addUpkeepValues(std::map<QString, QString>& values, const UpkeepSettings& upkeep, int i) {
    const auto set = [&](const char* stem, double value) {
        if (value > 0)
            values[Settings::key(stem, i)] = numberText(value);
    };
    set("tubing life", upkeep.tubingLifeMl);
    set("reservoir", upkeep.reservoirMl);
    if (upkeep.reservoirLow > 0)
        values[Settings::key("reservoir low", i)] =
            numberText(upkeep.reservoirLow) +
            (upkeep.reservoirLowPercent ? QStringLiteral("%") : QString());
    set("reservoir empty", upkeep.reservoirEmptyMl);
    set("limit time", upkeep.limitSeconds);
    set("limit run", upkeep.limitRunMl);
    set("limit hour", upkeep.limitHourMl);
}

// The values close stores, by name, as the text they are stored as.
std::map<QString, QString> storedValues(const Settings& settings) {
    std::map<QString, QString> values{
        {QStringLiteral("left"), QString::number(settings.position.x())},
        {QStringLiteral("top"), QString::number(settings.position.y())}};
    for (int i = 0; i < settings.pumpCount(); ++i) {
        const PumpSettings& pump = settings.pumps[size_t(i)];
        values[Settings::key("COM port", i)] = QString::number(pump.port);
        values[Settings::key("speed", i)] = QString::number(pump.speed);
        values[Settings::key("script file", i)] = pump.scriptFile;
        // Absent means none: an uncalibrated pump leaves the file as it always was.
        if (pump.calibration != 1) {
            values[Settings::key("calibration", i)] = calibrationText(pump.calibration);
            if (pump.calibrated.isValid())
                values[Settings::key("calibrated", i)] = dateText(pump.calibrated);
        }
        if (pump.calibrationPoints.size() > 1)
            values[Settings::key("calibration points", i)] =
                calibrationPointsText(pump.calibrationPoints);
        addUpkeepValues(values, pump.upkeep, i);
    }
    values.merge(countValues(settings));
    return values;
}

// The calibration values close removes: those of the pumps without a calibration or its date.
QStringList forgottenValues(const Settings& settings) {
    QStringList names;
    for (int i = 0; i < settings.pumpCount(); ++i) {
        const PumpSettings& pump = settings.pumps[size_t(i)];
        if (pump.calibration == 1)
            names.append(Settings::key("calibration", i));
        if (pump.calibration == 1 || !pump.calibrated.isValid())
            names.append(Settings::key("calibrated", i));
        if (pump.calibrationPoints.size() <= 1)
            names.append(Settings::key("calibration points", i));
    }
    return names;
}

} // namespace

QString calibrationText(double factor) {
    return QString::number(factor, 'g', 10);
}

QString calibrationPointsText(const CalibrationCurve& curve) {
    QStringList points;
    for (int i = 0; i < curve.size(); ++i)
        points.append(QStringLiteral("%1:%2")
                          .arg(curve.point(i).speed)
                          .arg(calibrationText(curve.point(i).factor)));
    return points.join(QLatin1Char(' '));
}

std::optional<CalibrationCurve> calibrationPointsFromText(const QString& text) {
    CalibrationCurve curve;
    const QStringList points = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (points.size() > CalibrationCurve::maxPoints)
        return std::nullopt;
    for (const QString& point : points) {
        const QStringList parts = point.split(QLatin1Char(':'));
        bool ok = false;
        const int speed = parts.value(0).toInt(&ok);
        const std::optional<double> factor = calibrationFromText(parts.value(1));
        if (parts.size() != 2 || !ok || speed < PumpType::minSpeed ||
            speed > PumpType::widestSpeed || !factor)
            return std::nullopt;
        curve.add({speed, *factor});
    }
    return curve;
}

std::optional<double> calibrationFromText(const QString& text) {
    bool ok = false;
    const double factor =
        QString(text).trimmed().replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    if (!ok || !PumpType::calibrationAllowed(factor))
        return std::nullopt;
    return factor;
}

int Settings::pumpCount() const {
    return pumpCountValue >= 1 && pumpCountValue <= maxPumps ? pumpCountValue : 1;
}

QString Settings::key(const char* stem, int index) {
    const QString name = QLatin1String(stem);
    if (index == 0 && name == QLatin1String("COM port"))
        return name;
    return name + QString::number(index);
}

QString SettingsStore::readError() {
    return QStringLiteral("Error of Registry reading");
}

SettingsStore::Reading SettingsStore::read() {
    Reading reading;
    Settings& s = reading.settings;
    readKeys.clear();
    const QSettings settings = openSettings();
    // Each value is taken note of as read once it is.
    const auto integer = [&](const QString& name, int32_t fallback) {
        const int32_t value = readInteger(settings, name, fallback);
        readKeys.insert(name);
        return value;
    };
    const auto text = [&](const QString& name, const QString& fallback) {
        const QString value = readText(settings, name, fallback);
        readKeys.insert(name);
        return value;
    };
    try {
        if (settings.status() != QSettings::NoError)
            throw BadValue{};
        s.pumps[0].port = integer(QStringLiteral("COM port"), 0);
        const auto type = uint8_t(integer(QStringLiteral("type pump"), 4));
        // Only a whole reading takes the type's unit.
        s.pumpType = PumpType::of(type).withVolumePerCount(float(1.0 / 52.8));
        s.pumpCountValue = uint8_t(integer(QStringLiteral("num pump"), 1));
        s.position.setX(integer(QStringLiteral("left"), 1));
        s.position.setY(integer(QStringLiteral("top"), 1));
        for (int i = 0; i < maxPumps; ++i) {
            PumpSettings& pump = s.pumps[size_t(i)];
            if (i > 0)
                pump.port = integer(Settings::key("COM port", i), 0);
            pump.speed = integer(Settings::key("speed", i), 100);
            pump.scriptFile = text(Settings::key("script file", i), QStringLiteral("*.ssc"));
        }
        s.pumpType = PumpType::of(type);
        // A factor that is no number or outside the limits is taken as none.
        for (int i = 0; i < maxPumps; ++i) {
            PumpSettings& pump = s.pumps[size_t(i)];
            const QString factor = text(Settings::key("calibration", i), QString());
            pump.calibration = calibrationFromText(factor).value_or(1);
            const QString date = text(Settings::key("calibrated", i), QString());
            // Points beside the factor are the calibration; those that do not read, none.
            const std::optional<CalibrationCurve> points =
                calibrationPointsFromText(text(Settings::key("calibration points", i), QString()));
            if (points && points->size() > 1)
                pump.setCurve(*points);
            if (pump.calibration != 1)
                pump.calibrated = QDate::fromString(date, Qt::ISODate);
        }
        for (int i = 0; i < maxPumps; ++i)
            readUpkeep(settings, i, s.pumps[size_t(i)].upkeep);
    } catch (const BadValue&) {
        reading.complete = false;
    }
    int32_t enabled = 0;
    s.sounds.enabled =
        parseIntText(settings.value(QStringLiteral("sound cues")).toString(), enabled) &&
        enabled == 1;
    for (int slot = 0; slot < 6; ++slot) {
        const QString file = settings.value(QStringLiteral("sound file%1").arg(slot)).toString();
        if (!file.isEmpty() && QFileInfo(file).isFile())
            s.sounds.files[size_t(slot)] = file;
    }
    return reading;
}

void SettingsStore::readUpkeep(const QSettings& settings, int i, UpkeepSettings& upkeep) {
    const auto number = [&](const char* stem) {
        const QString name = Settings::key(stem, i);
        readKeys.insert(name);
        return readNumber(settings, name, 0);
    };
    upkeep.totalUl = number("total");
    upkeep.tubingUl = number("tubing");
    upkeep.tubingLifeMl = number("tubing life");
    upkeep.reservoirMl = number("reservoir");
    // A reservoir whose level was never stored is taken as filled.
    const QString left = Settings::key("reservoir left", i);
    readKeys.insert(left);
    upkeep.reservoirLeftUl = readNumber(settings, left, upkeep.reservoirMl * 1000);
    const QString low = Settings::key("reservoir low", i);
    readKeys.insert(low);
    QString lowText = readText(settings, low, QString()).trimmed();
    upkeep.reservoirLowPercent = lowText.endsWith(QLatin1Char('%'));
    if (upkeep.reservoirLowPercent)
        lowText.chop(1);
    bool ok = false;
    upkeep.reservoirLow = lowText.replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    if (!ok || upkeep.reservoirLow < 0 || !std::isfinite(upkeep.reservoirLow))
        upkeep.reservoirLow = 0;
    upkeep.reservoirEmptyMl = number("reservoir empty");
    upkeep.limitSeconds = int(std::min(number("limit time"), 1e9));
    upkeep.limitRunMl = number("limit run");
    upkeep.limitHourMl = number("limit hour");
}

QVariant SettingsStore::value(const QString& key) {
    return openSettings().value(key);
}

namespace {

using SettingValues = QList<std::pair<QString, QString>>;

#ifdef Q_OS_WIN

// The registry reports a failed write itself.
bool storeSettings(QSettings& settings, const SettingValues& values, const QStringList& removed) {
    for (const auto& [name, value] : values)
        settings.setValue(name, value);
    for (const QString& name : removed)
        settings.remove(name);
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
bool storeSettings(const QSettings& settings, const SettingValues& values,
                   const QStringList& removed) {
    if (settings.status() != QSettings::NoError)
        return false; // what cannot be read could not be carried over
    // Through a symbolic link to the file it leads to, as QSaveFile does.
    const QFileInfo file(settings.fileName());
    const QString path = file.isSymLink() ? file.symLinkTarget() : file.filePath();
    QVariantMap expected = contentsOf(settings);
    for (const auto& [name, value] : values)
        expected.insert(name, value);
    for (const QString& name : removed)
        expected.remove(name);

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

void SettingsStore::rememberBaseline(const Settings& settings) {
    baseline = storedValues(settings);
}

void SettingsStore::write(const Settings& settings) {
    QSettings file = openSettings();
    SettingValues values;
    for (const auto& [name, value] : storedValues(settings)) {
        // A value that could not be read is written back only when the session changed it:
        // otherwise its start value would replace what the file holds.
        bool store = !baseline || readKeys.contains(name);
        if (!store) {
            const auto before = baseline->find(name);
            store = before == baseline->end() || before->second != value;
        }
        if (store)
            values.append({name, value});
    }
    // A value is removed on the same terms, and only when the file has it.
    QStringList removed;
    for (const QString& name : forgottenValues(settings)) {
        const bool remove = !baseline || readKeys.contains(name) || baseline->count(name) != 0;
        if (remove && file.contains(name))
            removed.append(name);
    }
    if (values.isEmpty() && removed.isEmpty())
        return; // the file stays exactly as it is
    if (!storeSettings(file, values, removed))
        throw ESettings(QStringLiteral("Failed to write the settings to %1").arg(file.fileName()));
}

void SettingsStore::writeCounts(const Settings& settings) {
    QSettings file = openSettings();
    SettingValues values;
    for (int i = 0; i < settings.pumpCount(); ++i) {
        const UpkeepSettings& upkeep = settings.pumps[size_t(i)].upkeep;
        for (const auto& [stem, ul] :
             {std::pair{"total", upkeep.totalUl}, std::pair{"tubing", upkeep.tubingUl},
              std::pair{"reservoir left", upkeep.reservoirLeftUl}}) {
            const QString name = Settings::key(stem, i);
            const QString value = numberText(ul);
            // A count the file has is kept current; one it lacks is stored once there is one.
            const bool held = file.contains(name);
            const bool counts =
                ul > 0 || (std::string_view(stem) == "reservoir left" && upkeep.reservoirMl > 0);
            if ((held && file.value(name).toString() != value) || (!held && counts))
                values.append({name, value});
        }
    }
    if (values.isEmpty())
        return;
    if (!storeSettings(file, values, {}))
        throw ESettings(QStringLiteral("Failed to write the settings to %1").arg(file.fileName()));
}

// Only the first argument counts: "debug" or "adjust" switch the service mode on.
bool serviceModeAsked(const QStringList& arguments) {
    if (arguments.size() < 2)
        return false;
    const QString& first = arguments.at(1);
    return first == QLatin1String("debug") || first == QLatin1String("adjust");
}

QString serviceModeWarning() {
    return QStringLiteral("                       Warning!\r"
                          "Programm running in \"Debugging\" mode !!!");
}
