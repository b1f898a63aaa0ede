// The station in a browser and for scripts over HTTP: a JSON API with each pump's state and
// the network's commands (the same interpreter, texts and rules as the MQTT front end), a
// WebSocket that pushes every change of state and every finished step, the scripts and run
// records, and one page served from the program's resources. One more view of the station.
//
//   GET  /api/pumps, /api/pumps/N       the state of every pump, of one
//   POST /api/pumps/N/commands          a command; answered when the pump has answered
//   POST /api/stop                      stops every pump
//   GET  /api/pumps/N/run               the running script's planned volume
//   GET  /api/events                    the WebSocket
//   GET  /api/scripts, POST /api/scripts/check, GET /api/records, /api/records/NAME
//   GET  /api/openapi.json              the description of all of it
//   GET  /api/health                    ready or not (no key needed from this machine)
//   GET  /metrics                       Prometheus' text format (a read key)
//   GET  /                              the page
//
// Its parts: WebAccess (origins and keys), WebApi (the routes), WebEvents (the event socket),
// WebFiles (the page, the scripts and the records), HttpServer under them all.
#pragma once

#include "pump/PumpStation.h"
#include "pump/RemoteCommands.h"
#include "web/HttpServer.h"
#include "web/WebAccess.h"
#include "web/WebApi.h"
#include "web/WebEvents.h"
#include "web/WebHealth.h"
#include "web/WebSettings.h"
#include "web/WebStates.h"

#include <QObject>

class WebFrontEnd : public QObject {
    Q_OBJECT
public:
    // commands: who carries out the commands (shared with the other front ends); scriptsDir:
    // the folder it finds scripts in by name. Both must outlive the front end.
    WebFrontEnd(PumpStation& station, const WebConfig& config, RemoteCommands& commands,
                const QString& scriptsDir, QObject* parent = nullptr);
    ~WebFrontEnd() override;

    // Starts listening; false with the reason when it cannot.
    bool start(QString& error);
    // The end, after the station's: the last state of each pump pushed, every event socket
    // closed ("going away"), the server closed.
    void finish();

    // "Web: listening on https://0.0.0.0:8443" and the like.
    QString stateText() const { return listenText; }
    // The port it listens on (the one the system chose for port 0).
    quint16 port() const { return server.port(); }
    int eventClientCount() const { return events.clientCount(); }

    // A pushed state waits at least this long after the one before (tests shorten it).
    void setMinimumGapMs(int ms) { events.setMinimumGapMs(ms); }
    // How often an idle event socket hears that the station is there.
    void setHeartbeatMs(int ms) { events.setHeartbeatMs(ms); }
    HttpServer& http() { return server; }

    // The key file read again (a key withdrawn or added): false, with the reason, when it
    // cannot be, and the keys stay as they were.
    bool reloadKeys(QString& error);
    const WebConfig& config() const { return web; }

signals:
    void stateTextChanged(const QString& text);
    // A line for the station's output: wrong keys from an address, the key file read again.
    void notice(const QString& text);

private:
    void handle(const HttpRequest& request, HttpResponder responder);
    std::optional<HttpResponse> checkUpgrade(const HttpRequest& request);

    const WebConfig web;
    WebAccess access;
    WebStates states;
    HttpServer server;
    WebHealth health;
    WebApi api;
    WebEvents events;
    QString listenText;
    bool finished = false;
};
