/*
 * Checks the file's permission bits before opening it, so a secret readable by its group or others
 * is refused unread.
 */
#include "app/SecretFile.h"

#include <QFile>

std::optional<QByteArray> readSecretFile(const QString& path, const QString& what, QString& error,
                                         qint64 maxBytes) {
    QFile file(path);
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::ReadOther;
    // Mode 640 is refused, 600 passes; a missing file goes on to open(), whose failure supplies
    // the reason.
    if (file.exists() && (file.permissions() & others)) {
        error = QStringLiteral("%1 %2 can be read by others: make it readable by its owner alone "
                               "(chmod 600)")
                    .arg(what, path);
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1 %2 cannot be read: %3").arg(what, path, file.errorString());
        return std::nullopt;
    }
    return file.read(maxBytes);
}
