/*
 * Works out both folders afresh from the settings on each call, a stored path winning over the
 * platform's default.
 */
#include "app/DefaultFolders.h"

#include "app/Settings.h"

#include <QDir>
#include <QStandardPaths>

namespace {

// Empty when the key is missing or holds only blanks, so both count as not set; on Windows
// "D:\Runs " gives "D:/Runs".
QString storedFolder(const char* key) {
    return QDir::fromNativeSeparators(
        SettingsStore::value(QLatin1String(key)).toString().trimmed());
}

} // namespace

// Only names the folder; unlike scriptsFolder, it does not create it.
QString recordsFolder() {
    const QString stored = storedFolder("records folder");
    if (!stored.isEmpty())
        return stored;
#ifdef Q_OS_WIN
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
           QStringLiteral("/Morrel-Dosix/Records");
#else
    // The data folder of the program, whichever of its programs writes the record.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Vantisk/Morrel-Dosix/runs");
#endif
}

QString scriptsFolder() {
    QString folder = storedFolder("scripts folder");
#ifdef Q_OS_WIN
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
                 QStringLiteral("/Morrel-Dosix/Scripts");
#endif
    // Still empty only off Windows with nothing stored.
    if (!folder.isEmpty())
        QDir().mkpath(folder);
    return folder;
}
