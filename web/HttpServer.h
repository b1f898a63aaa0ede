// A small HTTP/1.1 server for the station's API and page, on the station's event loop. Every
// client is bounded: the head's size and fields, the body's size, the time a head may take to
// arrive, the time a connection may stay idle or leave an answer unread, the connections and
// the requests in flight of one address, and the connections in all. One request at a time per
// connection, so answers come in order; an answer may come later (when the pump has answered)
// and is dropped safely when the client has gone. An upgrade to a WebSocket is handed,
// untouched, to a QWebSocketServer once the handler agrees.
//
// A station that can stop pumps must let a stop through whoever else is connected: a
// connection that has shown a valid key (the trust check) is kept ahead of the others and may
// stay idle longer; an address holds at most so many connections that have shown no key, and
// when the server's are all taken, a new one takes the place of the oldest connection that has
// shown no key and owes no answer, of the address that holds the most
// (idle, or still sending its request, or in its TLS handshake) and has had a moment to send
// its head. Only when there is none is it refused: 503 with the Error object and Retry-After.
#pragma once

#include "web/HttpMessage.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QWebSocketServer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class HttpConnection;
class QSslSocket;
class QWebSocket;

// Answers one request, once, whenever the handler is ready: at once or after the pump has
// answered. Copies share the answer. Answering after the client has gone does nothing; a
// request whose every copy is dropped unanswered gets a 500.
class HttpResponder {
public:
    HttpResponder() = default;
    void send(const HttpResponse& response) const;
    // Headers the answer will carry, whatever it is.
    void addHeaders(const HttpHeaders& headers) const;
    // The client is still there to hear the answer.
    bool waiting() const;

private:
    friend class HttpConnection;
    struct Owed;
    explicit HttpResponder(HttpConnection* connection);
    std::shared_ptr<Owed> owed;
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int maxHeadBytes = 16 * 1024; // request line and fields
        int maxFields = 100;
        qint64 maxBodyBytes = 1024 * 1024;
        int maxConnections = 128;       // HTTP connections at once, TLS handshakes included
        int maxPerAddress = 32;         // of one address that have shown no key
        int maxInFlightPerAddress = 16; // requests of one address waiting for their answer
        int headMs = 5000;              // from a connection's start or a request's first byte to
                                        // its whole head
        int bodyMs = 10000;             // for the whole body after the head
        int idleMs = 5000;              // a kept-alive connection with no request, no key shown
        int trustedIdleMs = 30000;      // the same, a key shown
        int writeMs = 30000;            // an answer the client does not read
        int lingerMs = 2000;            // after a refusal, for what the client still sends
        int retryAfterSeconds = 1;      // what a 503 of the limits tells the client
        int graceMs = 1000; // a new connection's time to send its head before it may be cut
    };

    // Handles a request; answers through the responder (the request is the handler's to keep).
    using Handler = std::function<void(const HttpRequest&, HttpResponder)>;
    // A WebSocket upgrade: nothing to accept it, or the refusal to send.
    using UpgradeCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
    // Whether a request's head shows a valid key (its connection is then kept ahead), or, for
    // the urgency check, whether the request must be taken whatever the limits (a stop).
    using RequestCheck = std::function<bool(const HttpRequest&)>;

    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    void setLimits(const Limits& limits) { bounds = limits; }
    const Limits& limits() const { return bounds; }
    void setHandler(Handler handler) { handle = std::move(handler); }
    void setUpgradeCheck(UpgradeCheck check) { upgradeCheck = std::move(check); }
    void setTrustCheck(RequestCheck check) { trustCheck = std::move(check); }
    void setUrgencyCheck(RequestCheck check) { urgencyCheck = std::move(check); }
    // Headers every answer carries (the caller's security headers).
    void setCommonHeaders(const HttpHeaders& headers) { common = headers; }

    // Listens; TLS when a configuration is given. False with the reason when it cannot.
    bool listen(const QHostAddress& address, quint16 port,
                const std::optional<QSslConfiguration>& tls, QString& error);
    quint16 port() const;
    bool secure() const { return tlsOn; }
    // Stops listening and closes every HTTP connection (what they were sent is flushed first).
    void close();
    int connectionCount() const { return int(connections.size() + handshakes.size()); }
    // The connections refused or cut to make room since the server started.
    int refusedCount() const { return refused; }
    int evictedCount() const { return evicted; }
    // The answers sent since the server started, by status.
    const QMap<int, quint64>& answersByStatus() const { return statuses; }

signals:
    // A WebSocket the upgrade check accepted, with its handshake done; the receiver owns it.
    void webSocketOpened(QWebSocket* socket);

private:
    friend class HttpConnection;
    struct Handshake; // a TLS connection before it is encrypted
    void incoming(qintptr descriptor);
    void takeConnection(QTcpSocket* socket);
    // Room for one more connection from address: true when there is or was made.
    bool makeRoom(const QHostAddress& address);
    // Cuts the oldest connection that shows no key and owes no answer, of the address with the
    // most such; false when there is none.
    bool evictOne();
    void refuseBusy(qintptr descriptor);
    void upgrade(HttpConnection* connection, QTcpSocket* socket);
    void forget(HttpConnection* connection);
    void acceptWebSockets();
    // Requests of the address waiting for their answer.
    int inFlight(const QHostAddress& address) const;

    Limits bounds;
    Handler handle;
    UpgradeCheck upgradeCheck;
    RequestCheck trustCheck;
    RequestCheck urgencyCheck;
    HttpHeaders common;
    std::unique_ptr<QTcpServer> server;
    QSslConfiguration tlsConfiguration;
    QWebSocketServer webSockets;
    QSet<HttpConnection*> connections;
    std::vector<std::unique_ptr<Handshake>> handshakes;
    qint64 activity = 0; // counts the connections' starts and requests: what "oldest" is by
    QElapsedTimer clock; // what a connection's grace is measured by
    int refused = 0;
    int evicted = 0;
    QMap<int, quint64> statuses;
    bool tlsOn = false;
};
