// What a monitor asks of the HTTP front end: GET /api/health, whether the station is ready
// (every pump's port open and its pump answering, with the pumps that are not), and GET
// /metrics in Prometheus' text format: per pump its motion, volume, polls, unanswered commands
// and the age of its last answer; of the front end its connections, answers by status and
// requests refused for their key.
#pragma once

#include "pump/PumpStation.h"
#include "web/HttpServer.h"
#include "web/WebAccess.h"

#include <QElapsedTimer>
#include <QObject>
#include <vector>

class WebHealth : public QObject {
    Q_OBJECT
public:
    WebHealth(PumpStation& station, const HttpServer& server, const WebAccess& access,
              QObject* parent = nullptr);

    // 200 when ready, 503 when not: {"ready": ..., "pumps": [{"pump", "ready", "connection"}]}.
    HttpResponse health() const;
    HttpResponse metrics() const;

private:
    struct Counts {
        quint64 polls = 0;
        quint64 unanswered = 0;
        QElapsedTimer lastAnswer;
    };

    PumpStation& station;
    const HttpServer& server;
    const WebAccess& access;
    std::vector<Counts> counts;
};
