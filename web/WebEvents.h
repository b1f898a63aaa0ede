// The HTTP front end's event socket (GET /api/events, a WebSocket): each pump's state at once,
// then every change of it at a bounded pace, every run's start and finished step, every alarm
// raised or cleared and each run's end, and {"event": "alive", "every_ms": N} at once and every
// N ms, so that a client can tell a station that hangs from one that has nothing to say. With keys, nothing is pushed to a
// socket before its key: in the handshake, or as its first message.
#pragma once

#include "pump/PumpStation.h"
#include "web/WebAccess.h"
#include "web/WebStates.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

class QWebSocket;

class WebEvents : public QObject {
    Q_OBJECT
public:
    WebEvents(PumpStation& station, WebStates& states, WebAccess& access,
              QObject* parent = nullptr);
    ~WebEvents() override;

    // Sockets at once, and of one address that have not given their key yet.
    static constexpr int maxClients = 100;
    static constexpr int maxKeylessPerAddress = 8;
    // A socket that leaves this much unread is closed: it reconnects and starts afresh.
    static constexpr qint64 maxUnsentBytes = 1024 * 1024;

    void start() { heartbeat.start(); }
    // The last state of each pump pushed, every socket closed ("going away"), with a moment
    // for the clients to take it.
    void finish();
    bool full() const { return finished || int(clients.size()) >= maxClients; }
    int clientCount() const { return int(clients.size()); }
    // A socket whose upgrade was accepted, its handshake done: the events' to keep.
    void opened(QWebSocket* socket);

    void setMinimumGapMs(int ms) { minimumGapMs = ms; }
    void setHeartbeatMs(int ms) { heartbeat.setInterval(ms); }

private:
    struct PumpOut {
        QByteArray sent;     // the last state pushed
        QElapsedTimer since; // since it was pushed
        QTimer pending;      // the next state, held back to keep the pace
    };
    struct Client;

    void stateChanged(int index);
    // A socket has its key and hears the events.
    bool listened() const;
    void pushState(int index);
    void push(const QByteArray& message);
    void authorize(Client& client);
    QByteArray aliveMessage() const;
    void drop(Client* client);

    PumpStation& station;
    WebStates& states;
    WebAccess& access;
    std::vector<std::unique_ptr<PumpOut>> out;
    std::vector<std::unique_ptr<Client>> clients;
    QTimer heartbeat;
    int minimumGapMs = 20;
    bool finished = false;
};
