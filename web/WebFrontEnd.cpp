/*
 * Puts the HTTP server, the access rules, the API, the health answers and the event socket
 * together and decides which of them answers a request. The constructor hangs the checks and the
 * handler on the server, start() opens the port, and finish() ends the events and then the server.
 * A plain request goes through handle(): origin first, then the answers that need no key, then the
 * key, then the API. A WebSocket request goes through checkUpgrade() and, once open, belongs to
 * the events.
 */
#include "web/WebFrontEnd.h"

#include "web/WebFiles.h"
#include "web/WebReplies.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

namespace {

// POST /api/stop, or a pump's stop or stop_script.
bool isStop(const HttpRequest& request) {
    // The cheap tests on method and path come first, so a body is parsed only for a pump's
    // commands.
    if (request.method != "POST")
        return false;
    if (request.path == QLatin1String("/api/stop"))
        return true;
    if (!request.path.startsWith(QLatin1String("/api/pumps/")) ||
        !request.path.endsWith(QLatin1String("/commands")))
        return false;
    // A body that is not a JSON object gives an undefined value here, which equals neither
    // command, so the request is not urgent.
    const QJsonValue cmd =
        QJsonDocument::fromJson(request.body).object().value(QStringLiteral("cmd"));
    return cmd == QLatin1String("stop") || cmd == QLatin1String("stop_script");
}

} // namespace

WebFrontEnd::WebFrontEnd(PumpStation& station, const WebConfig& config, RemoteCommands& commands,
                         const QString& scriptsDir, QObject* parent)
    : QObject(parent), web(config), access(web), states(station), health(station, server, access),
      api(station, commands, states, health, scriptsDir), events(station, states, access) {
    server.setHandler([this](const HttpRequest& request, HttpResponder responder) {
        handle(request, responder);
    });
    server.setUpgradeCheck([this](const HttpRequest& request) { return checkUpgrade(request); });
    // A connection that has shown a right key is kept ahead of those that have not.
    server.setTrustCheck([this](const HttpRequest& request) {
        // Where no keys are asked for, no connection is put ahead by this check.
        return access.keysAsked() && access.keyOfField(request.header("authorization"));
    });
    // A stop is answered whatever else one address has waiting.
    server.setUrgencyCheck([](const HttpRequest& request) { return isStop(request); });
    HttpHeaders common{{"Cache-Control", "no-store"},
                       {"X-Content-Type-Options", "nosniff"},
                       {"Referrer-Policy", "no-referrer"},
                       {"X-Frame-Options", "DENY"}};
    // Over TLS, the browser is told to come back over TLS only.
    if (web.tls)
        common.append(HttpHeader{"Strict-Transport-Security", "max-age=31536000"});
    // Set once, before start() opens the port, so the first answer already has them.
    server.setCommonHeaders(common);
    // The socket changes hands here: WebEvents becomes its parent, or closes it when there are too
    // many.
    connect(&server, &HttpServer::webSocketOpened, &events, &WebEvents::opened);
    access.setTell([this](const QString& text) { emit notice(text); });
}

WebFrontEnd::~WebFrontEnd() {
    finish();
}

bool WebFrontEnd::start(QString& error) {
    // On failure nothing is announced and the heartbeat is not started; error goes back to the
    // caller.
    if (!server.listen(web.address, web.port, web.tls, error))
        return false;
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 with
    // port 8080 reads [::1]:8080.
    const QString host = web.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(web.address.toString())
                             : web.address.toString();
    // The port is asked of the server after listening instead of being copied from the
    // configuration, so the text names the one it reports.
    listenText = QStringLiteral("Web: listening on %1://%2:%3")
                     .arg(web.tls ? QStringLiteral("https") : QStringLiteral("http"), host)
                     .arg(server.port());
    if (access.keysAsked())
        listenText += QStringLiteral(" (a key is needed)");
    emit stateTextChanged(listenText);
    events.start();
    return true;
}

void WebFrontEnd::finish() {
    if (finished)
        return;
    // Set before the work: events.finish() runs an event loop for up to about 300 ms, and a second
    // call arriving in it, or later from the destructor, must return at once.
    finished = true;
    // The events go first, so that their clients get the last state and the "going away" close
    // before the server is closed.
    events.finish();
    server.close();
}

bool WebFrontEnd::reloadKeys(QString& error) {
    // The notice is given only for a successful reading; otherwise the caller has the error to
    // show.
    if (!access.reloadKeys(error))
        return false;
    emit notice(QStringLiteral("Web: the key file %1 read again").arg(web.keyFile));
    return true;
}

// An answer returned here refuses the upgrade; nullopt lets it go on. These are the checks a
// WebSocket gets in place of those in handle().
std::optional<HttpResponse> WebFrontEnd::checkUpgrade(const HttpRequest& request) {
    if (request.path != QLatin1String("/api/events"))
        return failure(404, QStringLiteral("no WebSocket here: the events are at /api/events"),
                       QStringLiteral("not_found"));
    // A WebSocket is not held back by the browser's same-origin rule, so the origin has to be
    // checked here as well.
    if (std::optional<HttpResponse> refused = access.refusalOfOrigin(request))
        return refused;
    // A program may give its key in the handshake; a browser cannot, and sends it first.
    if (access.keysAsked() && request.hasHeader("authorization") &&
        !access.keyOfField(request.header("authorization")))
        return failure(401, QStringLiteral("the key is wrong"), QStringLiteral("wrong_key"));
    // Also true once the events have finished. WebEvents::opened() asks again, because other
    // sockets may have opened between this check and the end of the handshake.
    if (events.full())
        return failure(503, QStringLiteral("too many event connections"), QStringLiteral("busy"));
    return std::nullopt;
}

void WebFrontEnd::handle(const HttpRequest& request, HttpResponder responder) {
    // Comes before everything else, so a refused origin gets no CORS headers and reaches neither
    // the page nor the API.
    if (std::optional<HttpResponse> refused = access.refusalOfOrigin(request))
        return responder.send(*refused);
    const HttpHeaders cors = access.corsHeaders(request);
    // Added to the responder, not to one response, so the answers below need not each add them,
    // errors included.
    responder.addHeaders(cors);
    // Answered before the key is checked: a browser sends its preflight request without the
    // Authorization header, and a 401 here would stop the real request from being sent.
    if (request.method == "OPTIONS") {
        HttpResponse allowed;
        allowed.status = 204;
        allowed.headers.append(HttpHeader{"Allow", "GET, HEAD, POST, OPTIONS"});
        // With no CORS headers for this origin, the answer is a plain list of methods.
        if (!cors.isEmpty())
            allowed.headers +=
                HttpHeaders{{"Access-Control-Allow-Methods", "GET, HEAD, POST"},
                            {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                            {"Access-Control-Max-Age", "600"}};
        return responder.send(allowed);
    }
    // HEAD is let through wherever GET is.
    const bool reading = request.method == "GET" || request.method == "HEAD";
    // A monitor on this machine (or anywhere, when so configured) asks without a key.
    if (request.path == QLatin1String("/api/health") && reading &&
        (request.peer.isLoopback() || web.openHealth))
        return responder.send(health.health());
    // Outside /api/, so it needs its own key check. The key is checked before the method: without
    // a right one, even a POST gets the refusal, not the 405.
    if (request.path == QLatin1String("/metrics")) {
        const WebKey* key = nullptr;
        if (std::optional<HttpResponse> refused = access.refusalOfKey(request, key))
            return responder.send(*refused);
        if (!reading) {
            HttpResponse wrong = failure(405, QStringLiteral("this takes GET"),
                                         QStringLiteral("method_not_allowed"));
            wrong.headers.append(HttpHeader{"Allow", "GET, HEAD"});
            return responder.send(wrong);
        }
        return responder.send(health.metrics());
    }
    // The first path segment must be exactly "api": /api/pumps goes on to the API, while /apix is
    // looked up among the page's files and gets a 404.
    if (request.path.section(QLatin1Char('/'), 1, 1) != QLatin1String("api")) {
        if (request.method != "GET" && request.method != "HEAD") {
            HttpResponse wrong = failure(405, QStringLiteral("the page is only read (GET)"),
                                         QStringLiteral("method_not_allowed"));
            wrong.headers.append(HttpHeader{"Allow", "GET, HEAD"});
            return responder.send(wrong);
        }
        // Sent without asking for a key, because the page is what asks the user for it.
        return responder.send(webfiles::page(request.path, access.keysAsked()));
    }
    // Stays null when no keys are asked for; otherwise refusalOfKey sets it, and the API weighs it
    // against the scope of the route.
    const WebKey* key = nullptr;
    if (std::optional<HttpResponse> refused = access.refusalOfKey(request, key))
        return responder.send(*refused);
    // The health path also ends up here when it was not answered above, for example from another
    // machine while openHealth is off, and by then it has passed the key check.
    api.handle(request, responder, key);
}
