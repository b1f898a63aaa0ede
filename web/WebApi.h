// The HTTP front end's API under /api/: a table of routes, one line each, from a method and a
// path to what answers it. A path the table has with another method is 405 with Allow; one it
// does not have is 404. The commands go to the station's RemoteCommands as they came.
#pragma once

#include "pump/PumpStation.h"
#include "pump/RemoteCommands.h"
#include "web/HttpServer.h"
#include "web/WebHealth.h"
#include "web/WebSettings.h"
#include "web/WebStates.h"

#include <QElapsedTimer>
#include <QStringList>
#include <vector>

class WebApi : public QObject {
    Q_OBJECT
public:
    // scriptsDir: where scripts are found by name.
    WebApi(PumpStation& station, RemoteCommands& commands, WebStates& states,
           const WebHealth& health, const QString& scriptsDir, QObject* parent = nullptr);

    // A request whose path starts with /api/, its origin and key already checked; key is
    // the key it gave (nullptr when none are asked for).
    void handle(const HttpRequest& request, const HttpResponder& responder, const WebKey* key);

private:
    // One request as a route takes it: the path's {pump} and {name}, percent-decoded.
    struct Call {
        const HttpRequest& request;
        const HttpResponder& responder;
        const WebKey* key;
        QString pump;
        QString name;
    };
    struct Route {
        const char* method; // GET answers HEAD too
        const char* path;   // after /api/; {pump} and {name} stand for one segment each
        WebScope scope;     // what a key must be allowed (a command: as its cmd says, too)
        void (WebApi::*answer)(const Call&);
    };
    static const std::vector<Route>& routes();
    // The pump's index, or false with the 404 sent.
    bool pumpOf(const Call& call, int& index) const;

    void pumps(const Call& call);
    void pump(const Call& call);
    void command(const Call& call);
    void run(const Call& call);
    void stopAll(const Call& call);
    void eventsWithoutUpgrade(const Call& call);
    void scripts(const Call& call);
    void checkScript(const Call& call);
    void records(const Call& call);
    void record(const Call& call);
    void description(const Call& call);
    void healthOf(const Call& call);

    PumpStation& station;
    RemoteCommands& commands;
    WebStates& states;
    const WebHealth& health;
    const QString scriptsFolder;
    // Per pump: when its run started, and the volume then.
    struct RunStart {
        QElapsedTimer clock;
        int volume = 0;
    };
    std::vector<RunStart> runStarts;
};
