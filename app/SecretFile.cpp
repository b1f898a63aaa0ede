#include "app/SecretFile.h"

#include <QFile>

#ifdef Q_OS_WIN
// Windows keeps who may read a file in its access list, which Qt looks at only while this is
// raised; without it every file reads as readable by all.
extern Q_CORE_EXPORT int qt_ntfs_permission_lookup;
#endif

namespace {

QFileDevice::Permissions permissionsOf(const QFile& file) {
#ifdef Q_OS_WIN
    ++qt_ntfs_permission_lookup;
    const QFileDevice::Permissions permissions = file.permissions();
    --qt_ntfs_permission_lookup;
    return permissions;
#else
    return file.permissions();
#endif
}

} // namespace

std::optional<QByteArray> readSecretFile(const QString& path, const QString& what, QString& error,
                                         qint64 maxBytes) {
    QFile file(path);
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (file.exists() && (permissionsOf(file) & others)) {
#ifdef Q_OS_WIN
        const QString how = QStringLiteral("its Properties, Security");
#else
        const QString how = QStringLiteral("chmod 600");
#endif
        error = QStringLiteral("%1 %2 can be read by others: make it readable by its owner alone "
                               "(%3)")
                    .arg(what, path, how);
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1 %2 cannot be read: %3").arg(what, path, file.errorString());
        return std::nullopt;
    }
    return file.read(maxBytes);
}
