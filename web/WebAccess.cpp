#include "web/WebAccess.h"

#include "web/WebReplies.h"

namespace {

// Loopback names only: with no key asked for, a page of another site that has its name lead
// here (DNS rebinding) is not this station's.
bool isLoopbackHost(const QByteArray& hostField) {
    QByteArray host = hostField.toLower();
    if (host.startsWith('[')) {
        host = host.mid(1, host.indexOf(']') - 1);
    } else {
        const qsizetype colon = host.lastIndexOf(':');
        if (colon >= 0)
            host.truncate(colon);
    }
    if (host == "localhost")
        return true;
    const QHostAddress address(QString::fromLatin1(host));
    return !address.isNull() && address.isLoopback();
}

// The same bytes, compared in a time that does not tell how much of them matched.
bool sameKey(const QByteArray& a, const QByteArray& b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const qsizetype n = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i)
        difference |=
            static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
    return difference == 0;
}

bool isBearer(const QByteArray& field) {
    return field.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0;
}

} // namespace

std::optional<HttpResponse> WebAccess::refusalOfOrigin(const HttpRequest& request) const {
    const QByteArray host = request.header("host");
    if (web.keys.isEmpty() && !isLoopbackHost(host))
        return failure(403,
                       QStringLiteral("this station answers to its loopback name alone "
                                      "(localhost or 127.0.0.1)"),
                       QStringLiteral("forbidden"));
    if (!request.hasHeader("origin"))
        return std::nullopt;
    const QString origin = QString::fromLatin1(request.header("origin")).toLower();
    const QString own = (web.tls ? QStringLiteral("https://") : QStringLiteral("http://")) +
                        QString::fromLatin1(host).toLower();
    if (origin == own || web.allowedOrigins.contains(origin))
        return std::nullopt;
    return failure(403,
                   QStringLiteral("requests from the origin %1 are refused").arg(origin.left(200)),
                   QStringLiteral("forbidden"));
}

HttpHeaders WebAccess::corsHeaders(const HttpRequest& request) const {
    const QByteArray origin = request.header("origin").toLower();
    if (origin.isEmpty() || !web.allowedOrigins.contains(QString::fromLatin1(origin)))
        return {};
    return {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};
}

bool WebAccess::keyAccepted(const QByteArray& key) const {
    bool accepted = false;
    for (const QByteArray& known : web.keys)
        accepted |= sameKey(key, known);
    return accepted;
}

bool WebAccess::fieldAccepted(const QByteArray& field) const {
    return isBearer(field) && keyAccepted(field.mid(7).trimmed());
}

std::optional<HttpResponse> WebAccess::refusalOfKey(const HttpRequest& request) const {
    if (web.keys.isEmpty())
        return std::nullopt;
    const QByteArray field = request.header("authorization");
    if (fieldAccepted(field))
        return std::nullopt;
    const bool bearer = isBearer(field);
    HttpResponse refused =
        failure(401,
                bearer ? QStringLiteral("the key is wrong")
                       : QStringLiteral("a key is needed: Authorization: Bearer KEY"),
                bearer ? QStringLiteral("wrong_key") : QStringLiteral("no_key"));
    refused.headers.append(HttpHeader{"WWW-Authenticate", R"(Bearer realm="dosix")"});
    return refused;
}
