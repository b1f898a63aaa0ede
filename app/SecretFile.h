// A file that holds a secret (a broker's password, the HTTP API's keys, a TLS private key):
// read only when nobody but its owner can read it, since anyone who can read it can act as
// the station.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The file's first maxBytes bytes; nothing, with the reason in error, when others than its
// owner may read it or it cannot be read. what names the file in the reason: "The password
// file".
std::optional<QByteArray> readSecretFile(const QString& path, const QString& what, QString& error,
                                         qint64 maxBytes = 4096);
