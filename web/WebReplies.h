// What the HTTP front end's parts answer with: JSON as the API sends it, its Error object, and
// the status of each kind of a command's reply.
#pragma once

#include "pump/RemoteCommands.h"
#include "web/HttpMessage.h"

#include <QJsonArray>
#include <QJsonObject>

QByteArray compact(const QJsonObject& object);
QByteArray compact(const QJsonArray& array);

// The Error object: {"ok": false, "error": text, "code": code}.
HttpResponse failure(int status, const QString& error, const QString& code);

// 200, 400, 404, 409, 413, 503 or 504 for a command's reply: 409 for what the pump's rules
// refuse now (busy, paused, interlocked ...), 503 when the program is ending.
int statusOf(const RemoteReply& reply);
