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
//   GET  /                              the page
#pragma once

#include "pump/PumpStation.h"
#include "pump/RemoteCommands.h"
#include "web/HttpServer.h"
#include "web/WebSettings.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

class QWebSocket;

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
    int eventClientCount() const { return int(clients.size()); }

    // A pushed state waits at least this long after the one before (tests shorten it).
    void setMinimumGapMs(int ms) { minimumGapMs = ms; }
    // How often an idle event socket hears that the station is there.
    void setHeartbeatMs(int ms) { heartbeat.setInterval(ms); }
    HttpServer& http() { return server; }

    // The largest command taken, as over MQTT.
    static constexpr int maxCommandBytes = 64 * 1024;
    // Event sockets at once.
    static constexpr int maxEventClients = 100;
    // An event socket that leaves this much unread is closed: it reconnects and starts afresh.
    static constexpr qint64 maxUnsentBytes = 1024 * 1024;

signals:
    void stateTextChanged(const QString& text);

private:
    struct PumpOut {
        QByteArray sent;     // the last state pushed
        QElapsedTimer since; // since it was pushed
        QTimer pending;      // the next state, held back to keep the pace
        QElapsedTimer runClock;
        int runStartVolume = 0;
    };
    struct EventClient;

    void handle(const HttpRequest& request, HttpResponder responder);
    std::optional<HttpResponse> checkUpgrade(const HttpRequest& request);
    // The refusal of a request from elsewhere than the page's own origin or an allowed one, or
    // (with no key) to a host name that is not this machine's.
    std::optional<HttpResponse> refusalOfOrigin(const HttpRequest& request) const;
    bool keyAccepted(const QByteArray& key) const;
    HttpHeaders corsHeaders(const HttpRequest& request) const;

    void routeApi(const HttpRequest& request, const HttpResponder& responder,
                  const QStringList& parts);
    void command(int index, const HttpRequest& request, const HttpResponder& responder);
    void stopAll(const HttpResponder& responder, const HttpRequest& request);
    HttpResponse scripts() const;
    HttpResponse checkScript(const HttpRequest& request);
    HttpResponse records() const;
    HttpResponse record(const QString& name) const;
    HttpResponse runOf(int index) const;
    HttpResponse page(const QString& path) const;

    QJsonObject stateOf(int index) const;
    void stateChanged(int index);
    void pushState(int index);
    void push(const QByteArray& message);
    void opened(QWebSocket* socket);
    void authorize(EventClient& client);
    void drop(EventClient* client);

    PumpStation& station;
    const WebConfig web;
    RemoteCommands& commands;
    const QString scriptsFolder;
    HttpServer server;
    std::vector<std::unique_ptr<PumpOut>> out;
    std::vector<std::unique_ptr<EventClient>> clients;
    QTimer heartbeat;
    int minimumGapMs = 20;
    QString listenText;
    bool finished = false;
};
