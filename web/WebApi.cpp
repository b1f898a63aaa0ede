/*
 * Answers the API's requests: handle matches the path and method against a table of routes, checks
 * the key's scope and calls the route's method with a Call made for that request. The methods read
 * the station's state, pass commands on to the pumps or serve files, and reply through the call's
 * responder. Most reply before they return; those that command pumps hand a copy of the responder
 * to a callback and reply when the pumps have answered. The one state kept here is the start of
 * each pump's last run, noted when its runner signals it and read when a run is asked for.
 */
#include "web/WebApi.h"

#include "scripts/PlannedVolume.h"
#include "scripts/ScriptCheck.h"
#include "scripts/ScriptFormat.h"
#include "web/WebAccess.h"
#include "web/WebFiles.h"
#include "web/WebReplies.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <memory>

WebApi::WebApi(PumpStation& station_, RemoteCommands& commands_, WebStates& states_,
               const WebHealth& health_, const QString& scriptsDir, QObject* parent)
    : QObject(parent), station(station_), commands(commands_), states(states_), health(health_),
      scriptsFolder(scriptsDir), runStarts(size_t(station_.pumpCount())) {
    // runStarts gets its size once, from the pump count at construction, and is indexed like the
    // station's pumps from 0. The index is captured by value because the loop variable is gone
    // when the signal comes.
    for (int i = 0; i < station.pumpCount(); ++i)
        connect(&station.runner(i), &ScriptRunner::runStarted, this, [this, i] {
            runStarts[size_t(i)].clock.start();
            runStarts[size_t(i)].volume = station.session(i).volume();
        });
}

// Paths are written without their leading /api/, and a segment in braces takes any text. Every
// route asks for Read alone, commands included: what a command needs depends on its body, so
// command() checks that itself. A new route that changes something needs its own scope here or
// such a check.
const std::vector<WebApi::Route>& WebApi::routes() {
    using S = WebScope;
    static const std::vector<Route> table{
        {"GET", "pumps", S::Read, &WebApi::pumps},
        {"GET", "pumps/{pump}", S::Read, &WebApi::pump},
        {"POST", "pumps/{pump}/commands", S::Read, &WebApi::command},
        {"GET", "pumps/{pump}/run", S::Read, &WebApi::run},
        {"POST", "stop", S::Read, &WebApi::stopAll},
        {"GET", "events", S::Read, &WebApi::eventsWithoutUpgrade},
        {"GET", "scripts", S::Read, &WebApi::scripts},
        {"POST", "scripts/check", S::Read, &WebApi::checkScript},
        {"GET", "records", S::Read, &WebApi::records},
        {"GET", "records/{name}", S::Read, &WebApi::record},
        {"GET", "openapi.json", S::Read, &WebApi::description},
        {"GET", "health", S::Read, &WebApi::healthOf},
    };
    return table;
}

void WebApi::handle(const HttpRequest& request, const HttpResponder& responder, const WebKey* key) {
    // The path starts with a slash, so its first part is empty: /api/pumps/2 splits into "",
    // "api", "pumps" and "2", and the two left are what the patterns are compared with. The
    // dropped parts are not looked at.
    const QStringList parts = request.path.split(QLatin1Char('/')).mid(2);
    const bool reading = request.method == "GET" || request.method == "HEAD";
    // A path that fits with the wrong method is only remembered, since a later route may have the
    // same path with the right one. The 405 is sent once the whole table has been tried.
    const Route* wrongMethod = nullptr;
    for (const Route& route : routes()) {
        const QStringList pattern = QString::fromLatin1(route.path).split(QLatin1Char('/'));
        if (pattern.size() != parts.size())
            continue;
        // Made anew for each route, so that a placeholder filled in by a pattern that then fails
        // does not reach another route's method.
        Call call{request, responder, key, {}, {}};
        bool fits = true;
        for (qsizetype i = 0; i < pattern.size() && fits; ++i) {
            // Decoding comes after the split, so an encoded slash does not add a segment:
            // records/a%2Fb still has two and gives the name a/b. Fixed segments are compared as
            // they were sent, not decoded.
            const QString decoded = QUrl::fromPercentEncoding(parts[i].toLatin1());
            if (pattern[i] == QLatin1String("{pump}"))
                call.pump = decoded;
            else if (pattern[i] == QLatin1String("{name}"))
                call.name = decoded;
            else
                fits = pattern[i] == parts[i];
        }
        if (!fits)
            continue;
        const bool post = qstrcmp(route.method, "POST") == 0;
        // HEAD is taken wherever GET is, and a POST route takes nothing but POST.
        if (post ? request.method != "POST" : !reading) {
            wrongMethod = &route;
            continue;
        }
        if (std::optional<HttpResponse> refused = WebAccess::refusalOfScope(key, route.scope))
            return responder.send(*refused);
        return (this->*route.answer)(call);
    }
    if (wrongMethod) {
        const bool post = qstrcmp(wrongMethod->method, "POST") == 0;
        HttpResponse wrong = failure(
            405, post ? QStringLiteral("this takes POST") : QStringLiteral("this takes GET"),
            QStringLiteral("method_not_allowed"));
        // HTTP requires a 405 to name the methods that are allowed.
        wrong.headers.append(HttpHeader{"Allow", post ? "POST" : "GET, HEAD"});
        return responder.send(wrong);
    }
    responder.send(failure(404,
                           QStringLiteral("there is nothing at %1 (the API is described at "
                                          "/api/openapi.json)")
                               .arg(request.path.left(200)),
                           QStringLiteral("not_found")));
}

// On false the 404 has already been sent, so the caller must return without answering; on true
// index is the pump's, from 0.
bool WebApi::pumpOf(const Call& call, int& index) const {
    const std::optional<RemoteReply> noPump = commands.pumpIndex(call.pump, QString(), index);
    if (noPump)
        call.responder.send(failure(404, noPump->error, noPump->code()));
    return !noPump;
}

void WebApi::pumps(const Call& call) {
    call.responder.send(HttpResponse::json(200, states.all()));
}

void WebApi::pump(const Call& call) {
    int index = 0;
    if (pumpOf(call, index))
        call.responder.send(HttpResponse::json(200, states.state(index)));
}

namespace {

// What a command needs of a key: stopping is always safe; a script sent as lines is a program
// of the sender's; every other command moves the pump.
WebScope scopeOf(const QByteArray& body) {
    // A body that is not a JSON object gives an empty one here, and so needs Operate like an
    // unknown command; the scope is settled before the command is taken.
    const QJsonObject command = QJsonDocument::fromJson(body).object();
    const QString cmd = command.value(QStringLiteral("cmd")).toString();
    if (cmd == QLatin1String("stop") || cmd == QLatin1String("stop_script"))
        return WebScope::Read;
    // Only a run that brings its own lines needs Admin; a run without them falls through to
    // Operate.
    if (cmd == QLatin1String("run") && command.contains(QStringLiteral("lines")))
        return WebScope::Admin;
    return WebScope::Operate;
}

} // namespace

void WebApi::command(const Call& call) {
    if (std::optional<HttpResponse> refused =
            WebAccess::refusalOfScope(call.key, scopeOf(call.request.body)))
        return call.responder.send(*refused);
    // The reply may come after this method has returned, when the Call, a local of handle, is
    // gone. The callback therefore holds its own copy of the responder and nothing of call by
    // reference.
    commands.take(
        call.pump, QString(), call.request.body,
        [responder = call.responder](const RemoteReply& reply) {
            QJsonObject answer = reply.json();
            if (reply.id && !reply.id->isUndefined())
                answer.insert(QStringLiteral("id"), *reply.id);
            responder.send(HttpResponse::json(statusOf(reply), compact(answer)));
        },
        call.key ? call.key->label : QString());
}

void WebApi::stopAll(const Call& call) {
    // Each pump's stop, with the operator's priority; the answer once every pump has answered.
    struct Stops {
        QJsonArray pumps;
        int left = 0;
        int status = 200;
        QString code;
        QStringList errors;
    };
    // Shared by the callbacks of all pumps, and freed with the last of them.
    auto stops = std::make_shared<Stops>();
    // The count and the places in the array are complete before the first stop is sent: a reply
    // that came at once would otherwise bring left to 0 and send the answer with pumps missing.
    stops->left = station.pumpCount();
    for (int i = 0; i < station.pumpCount(); ++i)
        stops->pumps.append(QJsonObject());
    for (int i = 0; i < station.pumpCount(); ++i)
        commands.take(QString::number(i + 1), QString(), R"({"cmd":"stop"})",
                      [responder = call.responder, stops, i](const RemoteReply& reply) {
                          QJsonObject pump = reply.json();
                          pump.insert(QStringLiteral("pump"), i + 1);
                          if (!reply.ok()) {
                              stops->errors.append(
                                  QStringLiteral("pump %1: %2").arg(i + 1).arg(reply.error));
                              // The first failure to arrive gives the status and code of the whole
                              // answer; later ones only add their text. If pump 3 fails before
                              // pump 1, pump 3's status is sent with both errors.
                              if (stops->status == 200) {
                                  stops->status = statusOf(reply);
                                  stops->code = reply.code();
                              }
                          }
                          // Replies may come in any order; the index keeps each one in its pump's
                          // place.
                          stops->pumps[i] = pump;
                          if (--stops->left > 0)
                              return;
                          QJsonObject answer{{QStringLiteral("ok"), stops->errors.isEmpty()},
                                             {QStringLiteral("pumps"), stops->pumps}};
                          if (!stops->errors.isEmpty()) {
                              answer.insert(QStringLiteral("error"),
                                            stops->errors.join(QStringLiteral("; ")));
                              answer.insert(QStringLiteral("code"), stops->code);
                          }
                          responder.send(HttpResponse::json(stops->status, compact(answer)));
                      });
}

void WebApi::run(const Call& call) {
    int index = 0;
    if (!pumpOf(call, index))
        return;
    ScriptRunner& runner = station.runner(index);
    // A pump with no run is no error: the answer is a 200 whose script is null.
    if (!runner.running())
        return call.responder.send(HttpResponse::json(
            200, compact(QJsonObject{{QStringLiteral("script"), QJsonValue()}})));
    // The clock is invalid when no start was signalled since this object was made, as for a run
    // already under way then; elapsed_ms and start_volume are then null.
    const RunStart& start = runStarts[size_t(index)];
    QJsonArray planned;
    for (const PlannedPoint& point :
         plannedVolume(runner.lines(), station.session(index).pumpType()))
        planned.append(QJsonArray{double(point.ms), point.ul});
    call.responder.send(HttpResponse::json(
        200,
        compact(QJsonObject{{QStringLiteral("script"), QFileInfo(runner.script()).fileName()},
                            {QStringLiteral("step"), runner.currentStep()},
                            {QStringLiteral("steps"), runner.stepCount()},
                            {QStringLiteral("elapsed_ms"),
                             start.clock.isValid() ? double(start.clock.elapsed()) : QJsonValue()},
                            {QStringLiteral("start_volume"),
                             start.clock.isValid() ? QJsonValue(start.volume) : QJsonValue()},
                            {QStringLiteral("planned"), planned}})));
}

void WebApi::eventsWithoutUpgrade(const Call& call) {
    HttpResponse upgrade = failure(426, QStringLiteral("the events come by WebSocket"),
                                   QStringLiteral("upgrade_required"));
    // HTTP requires a 426 to name the protocol in Upgrade, and Connection has to list that field
    // because it concerns this connection alone.
    upgrade.headers += HttpHeaders{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
    call.responder.send(upgrade);
}

void WebApi::scripts(const Call& call) {
    call.responder.send(webfiles::scripts(scriptsFolder));
}

void WebApi::checkScript(const Call& call) {
    const HttpRequest& request = call.request;
    // Without a pump in the query the script is checked for the type of the first pump.
    int index = 0;
    if (request.query.hasQueryItem(QStringLiteral("pump"))) {
        const std::optional<RemoteReply> noPump = commands.pumpIndex(
            request.query.queryItemValue(QStringLiteral("pump")), QString(), index);
        if (noPump)
            return call.responder.send(failure(404, noPump->error, noPump->code()));
    }
    // The bytes as a script file holds them: its encoding by its byte-order mark.
    const std::optional<ScriptText> text = decodeScriptBytes(request.body);
    if (!text)
        return call.responder.send(failure(
            413, QStringLiteral("the script has more than %1 lines").arg(maxScriptFileLines),
            QStringLiteral("too_large")));
    const ScriptCheck check = checkScriptLines(text->lines, station.session(index).pumpType());
    QJsonArray problems;
    for (const ScriptProblem& problem : check.problems)
        problems.append(QJsonObject{{QStringLiteral("line"), problem.line},
                                    {QStringLiteral("reason"), problem.reason},
                                    {QStringLiteral("halts"), problem.halts}});
    // A script with problems still gets a 200, as the check itself succeeded; runs and problems
    // tell the outcome. A haltLine of 0 is sent as null, and the decoded lines go back with the
    // result.
    call.responder.send(HttpResponse::json(
        200,
        compact(QJsonObject{{QStringLiteral("runs"), check.runs()},
                            {QStringLiteral("halts_at"),
                             check.haltLine ? QJsonValue(check.haltLine) : QJsonValue()},
                            {QStringLiteral("summary"), check.summary},
                            {QStringLiteral("problems"), problems},
                            {QStringLiteral("lines"), QJsonArray::fromStringList(text->lines)}})));
}

void WebApi::records(const Call& call) {
    call.responder.send(webfiles::records(call.request));
}

void WebApi::record(const Call& call) {
    call.responder.send(webfiles::record(call.name, call.request));
}

void WebApi::healthOf(const Call& call) {
    call.responder.send(health.health());
}

// The description is a stored resource, not made from routes(), so a change to the table needs the
// same change there.
void WebApi::description(const Call& call) {
    call.responder.send(
        HttpResponse::json(200, webfiles::resource(QStringLiteral("openapi.json"))));
}
