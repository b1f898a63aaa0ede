/*
 * Shapes what the API answers: objects and arrays become JSON without line breaks or indentation,
 * an error becomes a JSON body under a given status, and a command's reply is mapped to its status
 * code.
 */
#include "web/WebReplies.h"

#include <QJsonDocument>

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray compact(const QJsonArray& array) {
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

HttpResponse failure(int status, const QString& error, const QString& code) {
    return HttpResponse::json(status, compact(QJsonObject{{QStringLiteral("ok"), false},
                                                          {QStringLiteral("error"), error},
                                                          {QStringLiteral("code"), code}}));
}

int statusOf(const RemoteReply& reply) {
    using Kind = RemoteReply::Kind;
    // Looked at before the kind: a Refused reply whose refusal is Ending gives 503 here, where the
    // switch would give 409.
    if (reply.refusal == Refusal::Kind::Ending)
        return 503;
    switch (reply.kind) {
    case Kind::Ok:
        return 200;
    case Kind::BadRequest:
        return 400;
    case Kind::NoPump:
        return 404;
    case Kind::TooLarge:
        return 413;
    case Kind::Refused:
    case Kind::Full:
    case Kind::Repeated:
    case Kind::Dropped:
        return 409;
    case Kind::NoPort:
    case Kind::PortError:
    case Kind::Ending:
        return 503;
    case Kind::NoAnswer:
        return 504;
    }
    // Reached only by a kind the switch does not list; without a default there, compilers can warn
    // of a missing one.
    return 500;
}
