#include "web/WebFrontEnd.h"

#include "pump/RunRecord.h"
#include "pump/StationJson.h"
#include "scripts/PlannedVolume.h"
#include "scripts/ScriptCheck.h"
#include "scripts/ScriptFormat.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>
#include <QWebSocket>

namespace {

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray compact(const QJsonArray& array) {
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

HttpResponse failure(int status, const QString& error) {
    return HttpResponse::json(status, compact(QJsonObject{{QStringLiteral("ok"), false},
                                                          {QStringLiteral("error"), error}}));
}

int statusOf(RemoteReply::Kind kind) {
    using Kind = RemoteReply::Kind;
    switch (kind) {
    case Kind::Ok:
        return 200;
    case Kind::BadRequest:
        return 400;
    case Kind::NoPump:
        return 404;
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
    return 500;
}

// "1" to "99" as the pump's index; anything else names no pump ("01", "1 ", "x").
std::optional<int> pumpIndexOf(const QString& name) {
    static const QRegularExpression number(QStringLiteral("^[1-9][0-9]?$"));
    if (!number.match(name).hasMatch())
        return std::nullopt;
    return name.toInt() - 1;
}

// A name alone, of a regular file inside the folder once links are followed.
QString fileInside(const QString& folder, const QString& name) {
    if (folder.isEmpty() || name.isEmpty() || name.startsWith(QLatin1Char('.')) ||
        name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QChar(0)))
        return QString();
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QFileInfo file(QDir(folder).filePath(name));
    const QString resolved = file.canonicalFilePath();
    if (root.isEmpty() || resolved.isEmpty() || !resolved.startsWith(root + QLatin1Char('/')) ||
        !QFileInfo(resolved).isFile())
        return QString();
    return resolved;
}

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

QByteArray resource(const QString& name) {
    QFile file(QStringLiteral(":/web/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

struct WebFrontEnd::EventClient {
    QWebSocket* socket = nullptr; // deleted later by the front end
    bool authorized = false;
    QTimer keyDeadline;
};

WebFrontEnd::WebFrontEnd(PumpStation& station_, const WebConfig& config, RemoteCommands& commands_,
                         const QString& scriptsDir, QObject* parent)
    : QObject(parent), station(station_), web(config), commands(commands_),
      scriptsFolder(scriptsDir) {
    server.setHandler([this](const HttpRequest& request, HttpResponder responder) {
        handle(request, responder);
    });
    server.setUpgradeCheck([this](const HttpRequest& request) { return checkUpgrade(request); });
    server.setCommonHeaders({{"Cache-Control", "no-store"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Referrer-Policy", "no-referrer"},
                             {"X-Frame-Options", "DENY"}});
    connect(&server, &HttpServer::webSocketOpened, this, &WebFrontEnd::opened);
    heartbeat.setInterval(10000);
    connect(&heartbeat, &QTimer::timeout, this, [this] { push(R"({"event":"alive"})"); });

    for (int i = 0; i < station.pumpCount(); ++i) {
        out.push_back(std::make_unique<PumpOut>());
        PumpOut& o = *out.back();
        o.pending.setSingleShot(true);
        connect(&o.pending, &QTimer::timeout, this, [this, i] { pushState(i); });
        ScriptRunner& runner = station.runner(i);
        connect(&runner, &ScriptRunner::runStarted, this, [this, i](const QString& file) {
            PumpOut& pump = *out[size_t(i)];
            pump.runClock.start();
            pump.runStartVolume = station.session(i).volume();
            push(compact(QJsonObject{{QStringLiteral("event"), QStringLiteral("run")},
                                     {QStringLiteral("pump"), i + 1},
                                     {QStringLiteral("script"), QFileInfo(file).fileName()}}));
            stateChanged(i);
        });
        connect(&runner, &ScriptRunner::stepEnded, this, [this, i](const StepReport& step) {
            push(compact(QJsonObject{{QStringLiteral("event"), QStringLiteral("step")},
                                     {QStringLiteral("pump"), i + 1},
                                     {QStringLiteral("row"), stepRowJson(step)}}));
        });
    }
    connect(&station, &PumpStation::pumpChanged, this, &WebFrontEnd::stateChanged);
}

WebFrontEnd::~WebFrontEnd() {
    finish();
}

bool WebFrontEnd::start(QString& error) {
    if (!server.listen(web.address, web.port, web.tls, error))
        return false;
    const QString host = web.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(web.address.toString())
                             : web.address.toString();
    listenText = QStringLiteral("Web: listening on %1://%2:%3")
                     .arg(web.tls ? QStringLiteral("https") : QStringLiteral("http"), host)
                     .arg(server.port());
    if (!web.keys.isEmpty())
        listenText += QStringLiteral(" (a key is needed)");
    emit stateTextChanged(listenText);
    heartbeat.start();
    return true;
}

void WebFrontEnd::finish() {
    if (finished)
        return;
    finished = true;
    heartbeat.stop();
    for (int i = 0; i < station.pumpCount(); ++i) {
        out[size_t(i)]->pending.stop();
        pushState(i);
    }
    // Each event socket hears the last state and "going away"; the clients have a moment to
    // take it (the program may end right after).
    for (const std::unique_ptr<EventClient>& client : clients)
        if (client->socket->state() == QAbstractSocket::ConnectedState)
            client->socket->close(QWebSocketProtocol::CloseCodeGoingAway,
                                  QStringLiteral("the station is shutting down"));
    QElapsedTimer waited;
    waited.start();
    const auto open = [this] {
        return std::any_of(clients.begin(), clients.end(), [](const auto& client) {
            return client->socket->state() != QAbstractSocket::UnconnectedState;
        });
    };
    while (open() && waited.elapsed() < 300) {
        QEventLoop pass;
        QTimer::singleShot(10, &pass, &QEventLoop::quit);
        pass.exec(QEventLoop::ExcludeUserInputEvents);
    }
    for (const std::unique_ptr<EventClient>& client : clients) {
        client->socket->disconnect(this);
        client->socket->abort();
        client->socket->deleteLater();
    }
    clients.clear();
    server.close();
}

// --- who may ask ---------------------------------------------------------------------------

std::optional<HttpResponse> WebFrontEnd::refusalOfOrigin(const HttpRequest& request) const {
    const QByteArray host = request.header("host");
    if (web.keys.isEmpty() && !isLoopbackHost(host))
        return failure(403, QStringLiteral("this station answers to its loopback name alone "
                                           "(localhost or 127.0.0.1)"));
    if (!request.hasHeader("origin"))
        return std::nullopt;
    const QString origin = QString::fromLatin1(request.header("origin")).toLower();
    const QString own = (web.tls ? QStringLiteral("https://") : QStringLiteral("http://")) +
                        QString::fromLatin1(host).toLower();
    if (origin == own || web.allowedOrigins.contains(origin))
        return std::nullopt;
    return failure(403,
                   QStringLiteral("requests from the origin %1 are refused").arg(origin.left(200)));
}

bool WebFrontEnd::keyAccepted(const QByteArray& key) const {
    bool accepted = false;
    for (const QByteArray& known : web.keys)
        accepted |= sameKey(key, known);
    return accepted;
}

HttpHeaders WebFrontEnd::corsHeaders(const HttpRequest& request) const {
    const QByteArray origin = request.header("origin").toLower();
    if (origin.isEmpty() || !web.allowedOrigins.contains(QString::fromLatin1(origin)))
        return {};
    return {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};
}

std::optional<HttpResponse> WebFrontEnd::checkUpgrade(const HttpRequest& request) {
    if (request.path != QLatin1String("/api/events"))
        return failure(404, QStringLiteral("no WebSocket here: the events are at /api/events"));
    if (std::optional<HttpResponse> refused = refusalOfOrigin(request))
        return refused;
    // A program may give its key in the handshake; a browser cannot, and sends it first.
    if (!web.keys.isEmpty() && request.hasHeader("authorization")) {
        const QByteArray field = request.header("authorization");
        if (field.left(7).compare("Bearer ", Qt::CaseInsensitive) != 0 ||
            !keyAccepted(field.mid(7).trimmed()))
            return failure(401, QStringLiteral("the key is wrong"));
    }
    if (int(clients.size()) >= maxEventClients || finished)
        return failure(503, QStringLiteral("too many event connections"));
    return std::nullopt;
}

// --- the requests --------------------------------------------------------------------------

void WebFrontEnd::handle(const HttpRequest& request, HttpResponder responder) {
    if (std::optional<HttpResponse> refused = refusalOfOrigin(request))
        return responder.send(*refused);
    // Every answer to an allowed origin says so, or its page may not read it.
    const HttpHeaders cors = corsHeaders(request);
    responder.addHeaders(cors);
    if (request.method == "OPTIONS") {
        HttpResponse allowed;
        allowed.status = 204;
        allowed.headers.append(HttpHeader{"Allow", "GET, HEAD, POST, OPTIONS"});
        if (!cors.isEmpty())
            allowed.headers +=
                HttpHeaders{{"Access-Control-Allow-Methods", "GET, HEAD, POST"},
                            {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                            {"Access-Control-Max-Age", "600"}};
        return responder.send(allowed);
    }
    const QStringList parts = request.path.split(QLatin1Char('/')).mid(1);
    if (parts.value(0) != QLatin1String("api")) {
        if (request.method != "GET" && request.method != "HEAD") {
            HttpResponse wrong = failure(405, QStringLiteral("the page is only read (GET)"));
            wrong.headers.append(HttpHeader{"Allow", "GET, HEAD"});
            return responder.send(wrong);
        }
        return responder.send(page(request.path));
    }
    if (!web.keys.isEmpty()) {
        const QByteArray field = request.header("authorization");
        const bool bearer = field.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0;
        if (!bearer || !keyAccepted(field.mid(7).trimmed())) {
            HttpResponse refused =
                failure(401, bearer ? QStringLiteral("the key is wrong")
                                    : QStringLiteral("a key is needed: Authorization: Bearer KEY"));
            refused.headers.append(HttpHeader{"WWW-Authenticate", R"(Bearer realm="dosix")"});
            return responder.send(refused);
        }
    }
    routeApi(request, responder, parts.mid(1));
}

void WebFrontEnd::routeApi(const HttpRequest& request, const HttpResponder& responder,
                           const QStringList& parts) {
    const QString first = parts.value(0);
    const int depth = int(parts.size());
    const bool reading = request.method == "GET" || request.method == "HEAD";
    const bool posting = request.method == "POST";
    // What the path is, and whether the method is the one it takes.
    enum class Route {
        None,
        Pumps,
        Pump,
        Commands,
        Run,
        Stop,
        Events,
        Scripts,
        Check,
        Records,
        Record,
        Description
    };
    Route route = Route::None;
    bool post = false;
    if (first == QLatin1String("pumps") && depth == 1)
        route = Route::Pumps;
    else if (first == QLatin1String("pumps") && depth == 2)
        route = Route::Pump;
    else if (first == QLatin1String("pumps") && depth == 3 && parts[2] == QLatin1String("commands"))
        route = Route::Commands, post = true;
    else if (first == QLatin1String("pumps") && depth == 3 && parts[2] == QLatin1String("run"))
        route = Route::Run;
    else if (first == QLatin1String("stop") && depth == 1)
        route = Route::Stop, post = true;
    else if (first == QLatin1String("events") && depth == 1)
        route = Route::Events;
    else if (first == QLatin1String("scripts") && depth == 1)
        route = Route::Scripts;
    else if (first == QLatin1String("scripts") && depth == 2 && parts[1] == QLatin1String("check"))
        route = Route::Check, post = true;
    else if (first == QLatin1String("records") && depth == 1)
        route = Route::Records;
    else if (first == QLatin1String("records") && depth == 2)
        route = Route::Record;
    else if (first == QLatin1String("openapi.json") && depth == 1)
        route = Route::Description;
    if (route == Route::None)
        return responder.send(failure(404, QStringLiteral("there is nothing at %1 (the API is "
                                                          "described at /api/openapi.json)")
                                               .arg(request.path.left(200))));
    if (post ? !posting : !reading) {
        HttpResponse wrong = failure(405, post ? QStringLiteral("this takes POST")
                                               : QStringLiteral("this takes GET"));
        wrong.headers.append(HttpHeader{"Allow", post ? "POST" : "GET, HEAD"});
        return responder.send(wrong);
    }

    std::optional<int> index;
    if (route == Route::Pump || route == Route::Commands || route == Route::Run) {
        index = pumpIndexOf(parts[1]);
        const QString name = QUrl::fromPercentEncoding(parts[1].toLatin1()).left(40);
        if (!index)
            return responder.send(
                failure(404, QStringLiteral("there is no pump \"%1\" on this station").arg(name)));
        // A command's own refusal says the same; a read needs it here.
        if (route != Route::Commands && *index >= station.pumpCount())
            return responder.send(failure(
                404, QStringLiteral("there is no pump %1 on this station").arg(*index + 1)));
    }

    switch (route) {
    case Route::Pumps: {
        QJsonArray pumps;
        for (int i = 0; i < station.pumpCount(); ++i)
            pumps.append(stateOf(i));
        return responder.send(HttpResponse::json(200, compact(pumps)));
    }
    case Route::Pump:
        return responder.send(HttpResponse::json(200, compact(stateOf(*index))));
    case Route::Commands:
        return command(*index, request, responder);
    case Route::Run:
        return responder.send(runOf(*index));
    case Route::Stop:
        return stopAll(responder, request);
    case Route::Events: {
        HttpResponse upgrade = failure(426, QStringLiteral("the events come by WebSocket"));
        upgrade.headers += HttpHeaders{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
        return responder.send(upgrade);
    }
    case Route::Scripts:
        return responder.send(scripts());
    case Route::Check:
        return responder.send(checkScript(request));
    case Route::Records:
        return responder.send(records());
    case Route::Record:
        return responder.send(record(QUrl::fromPercentEncoding(parts[1].toLatin1())));
    case Route::Description:
        return responder.send(HttpResponse::json(200, resource(QStringLiteral("openapi.json"))));
    case Route::None:
        break;
    }
}

void WebFrontEnd::command(int index, const HttpRequest& request, const HttpResponder& responder) {
    if (request.body.size() > maxCommandBytes)
        return responder.send(failure(
            413, QStringLiteral("the command is larger than %1 KiB").arg(maxCommandBytes / 1024)));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return responder.send(
            failure(400, parseError.error != QJsonParseError::NoError
                             ? QStringLiteral("the command is not JSON: %1 at byte %2")
                                   .arg(parseError.errorString())
                                   .arg(parseError.offset)
                             : QStringLiteral("the command is not a JSON object")));
    const QJsonObject object = document.object();
    const QJsonValue id = object.value(QStringLiteral("id"));
    commands.take(index, object, [responder, id](const RemoteReply& reply) {
        QJsonObject answer{{QStringLiteral("ok"), reply.ok()}};
        if (!id.isUndefined())
            answer.insert(QStringLiteral("id"), id);
        if (!reply.ok())
            answer.insert(QStringLiteral("error"), reply.error);
        responder.send(HttpResponse::json(statusOf(reply.kind), compact(answer)));
    });
}

void WebFrontEnd::stopAll(const HttpResponder& responder, const HttpRequest&) {
    // Each pump's stop, with the operator's priority; the answer once every pump has answered.
    struct Stops {
        QJsonArray pumps;
        int left = 0;
        int status = 200;
        QStringList errors;
    };
    auto stops = std::make_shared<Stops>();
    stops->left = station.pumpCount();
    for (int i = 0; i < station.pumpCount(); ++i)
        stops->pumps.append(QJsonObject());
    for (int i = 0; i < station.pumpCount(); ++i)
        commands.take(i, QJsonObject{{QStringLiteral("cmd"), QStringLiteral("stop")}},
                      [responder, stops, i](const RemoteReply& reply) {
                          QJsonObject pump{{QStringLiteral("pump"), i + 1},
                                           {QStringLiteral("ok"), reply.ok()}};
                          if (!reply.ok()) {
                              pump.insert(QStringLiteral("error"), reply.error);
                              stops->errors.append(
                                  QStringLiteral("pump %1: %2").arg(i + 1).arg(reply.error));
                              if (stops->status == 200)
                                  stops->status = statusOf(reply.kind);
                          }
                          stops->pumps[i] = pump;
                          if (--stops->left > 0)
                              return;
                          QJsonObject answer{{QStringLiteral("ok"), stops->errors.isEmpty()},
                                             {QStringLiteral("pumps"), stops->pumps}};
                          if (!stops->errors.isEmpty())
                              answer.insert(QStringLiteral("error"),
                                            stops->errors.join(QStringLiteral("; ")));
                          responder.send(HttpResponse::json(stops->status, compact(answer)));
                      });
}

HttpResponse WebFrontEnd::scripts() const {
    QJsonArray names;
    if (!scriptsFolder.isEmpty()) {
        const QStringList files = QDir(scriptsFolder)
                                      .entryList({QStringLiteral("*.ssc"), QStringLiteral("*.SSC")},
                                                 QDir::Files, QDir::Name);
        for (const QString& name : files)
            if (!fileInside(scriptsFolder, name).isEmpty())
                names.append(name);
    }
    return HttpResponse::json(200, compact(names));
}

HttpResponse WebFrontEnd::checkScript(const HttpRequest& request) {
    int index = 0;
    if (request.query.hasQueryItem(QStringLiteral("pump"))) {
        const std::optional<int> asked =
            pumpIndexOf(request.query.queryItemValue(QStringLiteral("pump")));
        if (!asked || *asked >= station.pumpCount())
            return failure(404,
                           QStringLiteral("there is no pump \"%1\" on this station")
                               .arg(request.query.queryItemValue(QStringLiteral("pump")).left(40)));
        index = *asked;
    }
    // The bytes as a script file holds them: its encoding by its byte-order mark.
    const std::optional<ScriptText> text = decodeScriptBytes(request.body);
    if (!text)
        return failure(413,
                       QStringLiteral("the script has more than %1 lines").arg(maxScriptFileLines));
    const ScriptCheck check = checkScriptLines(text->lines, station.session(index).pumpType());
    QJsonArray problems;
    for (const ScriptProblem& problem : check.problems)
        problems.append(QJsonObject{{QStringLiteral("line"), problem.line},
                                    {QStringLiteral("reason"), problem.reason},
                                    {QStringLiteral("halts"), problem.halts}});
    return HttpResponse::json(
        200,
        compact(QJsonObject{{QStringLiteral("runs"), check.runs()},
                            {QStringLiteral("halts_at"),
                             check.haltLine ? QJsonValue(check.haltLine) : QJsonValue()},
                            {QStringLiteral("summary"), check.summary},
                            {QStringLiteral("problems"), problems},
                            {QStringLiteral("lines"), QJsonArray::fromStringList(text->lines)}}));
}

HttpResponse WebFrontEnd::records() const {
    const QString folder = RunRecord::folder();
    QJsonArray list;
    const QFileInfoList files =
        QDir(folder).entryInfoList({QStringLiteral("*.csv")}, QDir::Files, QDir::Time);
    for (const QFileInfo& file : files) {
        if (fileInside(folder, file.fileName()).isEmpty())
            continue;
        list.append(
            QJsonObject{{QStringLiteral("name"), file.fileName()},
                        {QStringLiteral("size"), double(file.size())},
                        {QStringLiteral("modified"), file.lastModified().toString(Qt::ISODate)}});
    }
    return HttpResponse::json(200, compact(list));
}

HttpResponse WebFrontEnd::record(const QString& name) const {
    const QString path =
        name.endsWith(QLatin1String(".csv")) ? fileInside(RunRecord::folder(), name) : QString();
    if (path.isEmpty())
        return failure(404, QStringLiteral("there is no record \"%1\"").arg(name.left(200)));
    HttpResponse response;
    response.contentType = "text/csv; charset=utf-8";
    response.file = path;
    // The name as the browser saves it: plain ASCII, and the name itself in UTF-8.
    QByteArray ascii;
    for (const QChar c : name)
        ascii += c.unicode() >= 0x20 && c.unicode() < 0x7F && c != QLatin1Char('"') &&
                         c != QLatin1Char('\\')
                     ? char(c.unicode())
                     : '_';
    response.headers.append(HttpHeader{"Content-Disposition", "attachment; filename=\"" + ascii +
                                                                  "\"; filename*=UTF-8''" +
                                                                  QUrl::toPercentEncoding(name)});
    return response;
}

HttpResponse WebFrontEnd::runOf(int index) const {
    ScriptRunner& runner = station.runner(index);
    if (!runner.running())
        return HttpResponse::json(200,
                                  compact(QJsonObject{{QStringLiteral("script"), QJsonValue()}}));
    const PumpOut& pump = *out[size_t(index)];
    QJsonArray planned;
    for (const PlannedPoint& point : plannedVolume(runner.lines(), runner.session.pumpType()))
        planned.append(QJsonArray{double(point.ms), point.ul});
    return HttpResponse::json(
        200, compact(QJsonObject{
                 {QStringLiteral("script"), QFileInfo(runner.script()).fileName()},
                 {QStringLiteral("step"), runner.currentStep()},
                 {QStringLiteral("steps"), runner.stepCount()},
                 {QStringLiteral("elapsed_ms"),
                  pump.runClock.isValid() ? double(pump.runClock.elapsed()) : QJsonValue()},
                 {QStringLiteral("start_volume"),
                  pump.runClock.isValid() ? QJsonValue(pump.runStartVolume) : QJsonValue()},
                 {QStringLiteral("planned"), planned}}));
}

HttpResponse WebFrontEnd::page(const QString& path) const {
    struct File {
        const char* path;
        const char* resource;
        const char* type;
    };
    static const File files[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "style.css", "text/css; charset=utf-8"},
        {"/icon.svg", "calderdosixxe.svg", "image/svg+xml"},
    };
    for (const File& file : files)
        if (path == QLatin1String(file.path)) {
            HttpResponse response =
                HttpResponse::text(200, file.type, resource(QLatin1String(file.resource)));
            // Nothing but the page's own files, and no frame around it.
            response.headers.append(HttpHeader{
                "Content-Security-Policy",
                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                "connect-src 'self'; base-uri 'none'; form-action 'none'; "
                "frame-ancestors 'none'"});
            return response;
        }
    return failure(404, QStringLiteral("there is nothing at %1").arg(path.left(200)));
}

// --- the events ----------------------------------------------------------------------------

QJsonObject WebFrontEnd::stateOf(int index) const {
    QJsonObject state = pumpStateJson(station, index);
    const int32_t port = station.portNumber(index);
    state.insert(QStringLiteral("pump"), index + 1);
    state.insert(QStringLiteral("port"),
                 port > 0 ? QJsonValue(QStringLiteral("COM%1").arg(port)) : QJsonValue());
    state.insert(QStringLiteral("max_speed"), station.session(index).pumpType().highestSpeed());
    return state;
}

void WebFrontEnd::stateChanged(int index) {
    PumpOut& o = *out[size_t(index)];
    if (finished || o.pending.isActive())
        return;
    const qint64 gone = o.since.isValid() ? o.since.elapsed() : minimumGapMs;
    if (gone >= minimumGapMs)
        pushState(index);
    else
        o.pending.start(int(minimumGapMs - gone));
}

void WebFrontEnd::pushState(int index) {
    PumpOut& o = *out[size_t(index)];
    const QByteArray state = compact(stateOf(index));
    if (state == o.sent)
        return;
    o.sent = state;
    o.since.start();
    push(R"({"event":"state","pump":)" + QByteArray::number(index + 1) + R"(,"state":)" + state +
         '}');
}

void WebFrontEnd::push(const QByteArray& message) {
    const QString text = QString::fromUtf8(message);
    std::vector<EventClient*> slow;
    for (const std::unique_ptr<EventClient>& client : clients) {
        if (!client->authorized)
            continue;
        // A client that does not read is not kept: it would hold the station's memory.
        if (client->socket->bytesToWrite() > maxUnsentBytes)
            slow.push_back(client.get());
        else
            client->socket->sendTextMessage(text);
    }
    for (EventClient* client : slow) {
        client->socket->abort();
        drop(client);
    }
}

void WebFrontEnd::opened(QWebSocket* socket) {
    if (finished || int(clients.size()) >= maxEventClients) {
        socket->close(QWebSocketProtocol::CloseCode(1013) /* try again later */,
                      QStringLiteral("too many event connections"));
        socket->deleteLater();
        return;
    }
    clients.push_back(std::make_unique<EventClient>());
    EventClient* client = clients.back().get();
    client->socket = socket;
    socket->setParent(this);
    // Only a key is ever sent here.
    socket->setMaxAllowedIncomingFrameSize(4096);
    socket->setMaxAllowedIncomingMessageSize(4096);
    connect(socket, &QWebSocket::disconnected, this, [this, client] { drop(client); });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, client](const QString& text) {
        if (client->authorized)
            return;
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (keyAccepted(message.value(QStringLiteral("key")).toString().toUtf8()))
            return authorize(*client);
        client->socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                              QStringLiteral("the key is wrong"));
    });
    // Keys asked for: the handshake gave a right one, or the first message must.
    const QByteArray field = socket->request().rawHeader("Authorization");
    if (web.keys.isEmpty() || (field.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0 &&
                               keyAccepted(field.mid(7).trimmed())))
        return authorize(*client);
    client->keyDeadline.setSingleShot(true);
    connect(&client->keyDeadline, &QTimer::timeout, this, [client] {
        client->socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                              QStringLiteral("a key is needed"));
    });
    client->keyDeadline.start(10000);
}

void WebFrontEnd::authorize(EventClient& client) {
    client.keyDeadline.stop();
    client.authorized = true;
    // The state as it is now, then every change.
    for (int i = 0; i < station.pumpCount(); ++i)
        client.socket->sendTextMessage(
            QString::fromUtf8(R"({"event":"state","pump":)" + QByteArray::number(i + 1) +
                              R"(,"state":)" + compact(stateOf(i)) + '}'));
}

void WebFrontEnd::drop(EventClient* client) {
    const auto it = std::find_if(clients.begin(), clients.end(),
                                 [client](const auto& held) { return held.get() == client; });
    if (it == clients.end())
        return;
    client->socket->disconnect(this);
    client->socket->deleteLater();
    clients.erase(it);
}
