#include "TestSupport.h"

#include "device/PortList.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QMap>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>
#include <QWidget>

namespace dosixtest {

namespace {
QTemporaryDir* configDir = nullptr;
}

void useTemporaryConfig() {
    configDir = new QTemporaryDir; // lives as long as the process
    qputenv("XDG_CONFIG_HOME", configDir->path().toLocal8Bit());
}

QString settingsFilePath() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vantisk"),
                     QStringLiteral("Morrel-Dosix"))
        .fileName();
}

void clearConfig() {
    QFile::remove(settingsFilePath());
    QDir(portFolder()).removeRecursively();
}

void writeSettingsFile(const QStringList& lines) {
    const QString path = settingsFilePath();
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QTextStream out(&file);
    out << "[General]\n";
    for (const QString& line : lines)
        out << line << '\n';
}

DialogRecorder::DialogRecorder() {
    setDialogBackend(this);
}

DialogRecorder::~DialogRecorder() {
    setDialogBackend(nullptr);
}

void DialogRecorder::message(const QString& text) {
    messages.append(text);
    if (whileOpen)
        whileOpen(text);
}

void DialogRecorder::error(const QString& text) {
    errors.append(text);
    if (whileOpen)
        whileOpen(text);
}

std::optional<QString> DialogRecorder::openFileName(const QString& preset, const QString&,
                                                    const QString&) {
    filePresets.append(preset);
    return fileAnswers.isEmpty() ? std::nullopt : fileAnswers.takeFirst();
}

std::optional<QString> DialogRecorder::saveFileName(const QString& preset, const QString&,
                                                    const QString&) {
    filePresets.append(preset);
    return fileAnswers.isEmpty() ? std::nullopt : fileAnswers.takeFirst();
}

QStringList DialogRecorder::takeMessages() {
    return std::exchange(messages, {});
}

QStringList DialogRecorder::takeErrors() {
    return std::exchange(errors, {});
}

void DialogRecorder::verifyNothingLeft() {
    const QStringList left = messages + errors;
    messages.clear();
    errors.clear();
    QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("unexpected boxes: ") + left.join(" | ")));
}

SimPort::SimPort(int number_) : number(number_) {
    pump.registerAs(portFolder(), number);
}

QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ')).toUpper();
}

QStringList hexFrames(const QList<QByteArray>& frames) {
    QStringList result;
    for (const QByteArray& frame : frames)
        result.append(hex(frame));
    return result;
}

QStringList accessibleNameFaults(QWidget* window) {
    QStringList faults;
    QMap<QString, QString> owners; // name -> control
    for (QWidget* control : window->findChildren<QWidget*>()) {
        const QString id = control->objectName();
        if (id.isEmpty() || id.startsWith(QLatin1String("qt_")) ||
            control->metaObject() == &QFrame::staticMetaObject || !control->isVisibleTo(window))
            continue;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        const QString name = accessible ? accessible->text(QAccessible::Name) : QString();
        if (name.isEmpty())
            faults.append(id + QStringLiteral(" has no name"));
        else if (owners.contains(name))
            faults.append(QStringLiteral("%1 and %2 are both \"%3\"").arg(owners[name], id, name));
        else
            owners.insert(name, id);
    }
    return faults;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    return QTest::qWaitFor(done, timeoutMs);
}

} // namespace dosixtest
