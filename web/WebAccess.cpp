/*
 * Decides whether a request may go on: each check returns the refusal to send, or nothing when the
 * request passes. The key check also keeps a record of wrong keys for each address, timed by one
 * clock: enough of them within a minute set a wait, and a right key clears the record. The key
 * that refusalOfKey finds is what refusalOfScope then weighs, and a null key passes there, so the
 * key check has to come first.
 */
#include "web/WebAccess.h"

#include "web/WebReplies.h"

namespace {

// Loopback names only: with no key asked for, a page of another site that has its name lead
// here (DNS rebinding) is not this station's.
bool isLoopbackHost(const QByteArray& hostField) {
    QByteArray host = hostField.toLower();
    if (host.startsWith('[')) {
        // An IPv6 host has colons of its own, so it is taken out of its brackets before any port
        // is looked for: [::1]:8080 gives ::1.
        host = host.mid(1, host.indexOf(']') - 1);
    } else {
        const qsizetype colon = host.lastIndexOf(':');
        if (colon >= 0)
            host.truncate(colon);
    }
    if (host == "localhost")
        return true;
    // Text that is not an address gives a null QHostAddress; no name is resolved here.
    const QHostAddress address(QString::fromLatin1(host));
    return !address.isNull() && address.isLoopback();
}

// The same bytes, compared in a time that does not tell how much of them matched.
bool sameKey(const QByteArray& a, const QByteArray& b) {
    // The lengths must count by themselves: the loop fills the shorter text with zeros, so a key
    // with an extra zero byte at its end would otherwise match.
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
    if (keys.isEmpty() && !isLoopbackHost(host))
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
    // The answer depends on who asks, so Vary keeps a cache from giving one origin's copy to
    // another.
    return {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};
}

// config is kept by reference and must outlive this object; its keys are copied, so that
// reloadKeys can replace them.
WebAccess::WebAccess(const WebConfig& config) : web(config), keys(config.keys) {
    clock.start();
}

// The pointer leads into keys and holds only until reloadKeys replaces the list.
const WebKey* WebAccess::keyOf(const QByteArray& key) const {
    // Every key compared, so that the time does not tell which one matched.
    const WebKey* found = nullptr;
    for (const WebKey& known : keys)
        if (sameKey(key, known.key) && !found)
            found = &known;
    return found;
}

const WebKey* WebAccess::keyOfField(const QByteArray& field) const {
    return isBearer(field) ? keyOf(field.mid(7).trimmed()) : nullptr;
}

std::optional<HttpResponse> WebAccess::refusalOfKey(const HttpRequest& request,
                                                    const WebKey*& key) {
    key = nullptr;
    if (keys.isEmpty())
        return std::nullopt;
    // An address that keeps guessing waits, its keys not even tried.
    if (const qint64 wait = blockedFor(request.peer)) {
        ++refusedCount;
        // The wait is rounded up to whole seconds: 1 ms left gives 1, 1001 ms gives 2.
        HttpResponse refused =
            failure(429,
                    QStringLiteral("too many wrong keys from this address: try again in %1 s")
                        .arg((wait + 999) / 1000),
                    QStringLiteral("too_many_wrong_keys"));
        refused.headers.append(HttpHeader{"Retry-After", QByteArray::number((wait + 999) / 1000)});
        return refused;
    }
    const QByteArray field = request.header("authorization");
    key = keyOfField(field);
    if (key) {
        // This drops the count of past waits too, so the next wait starts again at one second.
        failures.remove(request.peer);
        return std::nullopt;
    }
    const bool bearer = isBearer(field);
    ++refusedCount;
    if (bearer)
        failed(request.peer);
    HttpResponse refused =
        failure(401,
                bearer ? QStringLiteral("the key is wrong")
                       : QStringLiteral("a key is needed: Authorization: Bearer KEY"),
                bearer ? QStringLiteral("wrong_key") : QStringLiteral("no_key"));
    refused.headers.append(HttpHeader{"WWW-Authenticate", R"(Bearer realm="dosix")"});
    return refused;
}

void WebAccess::wrongKey(const QHostAddress& peer) {
    failed(peer);
}

std::optional<HttpResponse> WebAccess::refusalOfScope(const WebKey* key, WebScope needed) {
    // The comparison relies on WebScope's values rising with what they permit.
    if (!key || int(key->scope) >= int(needed))
        return std::nullopt;
    return failure(403,
                   QStringLiteral("this key's scope is %1: this needs %2")
                       .arg(scopeName(key->scope), scopeName(needed)),
                   QStringLiteral("scope"));
}

bool WebAccess::reloadKeys(QString& error) {
    if (web.keyFile.isEmpty())
        return true;
    const std::optional<QList<WebKey>> read = readKeyFile(web.keyFile, error);
    if (!read)
        return false;
    keys = *read;
    return true;
}

qint64 WebAccess::blockedFor(const QHostAddress& peer) const {
    const auto it = failures.constFind(peer);
    if (it == failures.constEnd())
        return 0;
    return std::max<qint64>(0, it->blockedUntil - clock.elapsed());
}

void WebAccess::failed(const QHostAddress& peer) {
    const qint64 now = clock.elapsed();
    // What is kept stays small, whatever the number of addresses.
    if (failures.size() > 4096 && !failures.contains(peer)) {
        // An address still in its wait has to stay, or forgetting it would end the wait early.
        for (auto it = failures.begin(); it != failures.end();)
            it = now - it->windowAt > maxBlockMs && it->blockedUntil < now ? failures.erase(it)
                                                                           : std::next(it);
        if (failures.size() > 4096)
            return;
    }
    Failures& of = failures[peer];
    // A new window clears the count but not blocks, so later waits keep growing.
    if (now - of.windowAt > 60000) {
        of.windowAt = now;
        of.count = 0;
    }
    ++of.untold;
    if (++of.count >= failuresBeforeBlock) {
        // Waits run 1, 2, 4, 8, 16 and 32 s, then 64 s cut to 60; holding the shift at 6 keeps it
        // from overflowing.
        of.blockedUntil = now + std::min<qint64>(maxBlockMs, 1000LL << std::min(of.blocks, 6));
        ++of.blocks;
        of.count = 0;
    }
    if (told && (of.toldAt < 0 || now - of.toldAt >= 60000)) {
        told(QStringLiteral("Web: wrong keys from %1 (%2 since the last time it was told)")
                 .arg(peer.toString())
                 .arg(of.untold));
        of.toldAt = now;
        of.untold = 0;
    }
}
