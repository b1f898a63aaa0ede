// A small HTTP/1.1 server for the station's API and page, on the station's event loop. Every
// client is bounded: the head's size and fields, the body's size, the time a head may take to
// arrive, the time a connection may stay idle or leave an answer unread, and the number of
// connections. One request at a time per connection, so answers come in order; an answer may
// come later (when the pump has answered) and is dropped safely when the client has gone. An
// upgrade to a WebSocket is handed, untouched, to a QWebSocketServer once the handler agrees.
#pragma once

#include "web/HttpMessage.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QWebSocketServer>
#include <functional>
#include <memory>
#include <optional>

class HttpConnection;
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
        int maxConnections = 128; // HTTP connections at once, TLS handshakes included
        int headMs = 10000;       // from a request's first byte to its whole head
        int bodyMs = 30000;       // for the whole body after the head
        int idleMs = 30000;       // a kept-alive connection with no request
        int writeMs = 30000;      // an answer the client does not read
        int lingerMs = 2000;      // after a refusal, for what the client still sends
    };

    // Handles a request; answers through the responder (the request is the handler's to keep).
    using Handler = std::function<void(const HttpRequest&, HttpResponder)>;
    // A WebSocket upgrade: nothing to accept it, or the refusal to send.
    using UpgradeCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    void setLimits(const Limits& limits) { bounds = limits; }
    const Limits& limits() const { return bounds; }
    void setHandler(Handler handler) { handle = std::move(handler); }
    void setUpgradeCheck(UpgradeCheck check) { upgradeCheck = std::move(check); }
    // Headers every answer carries (the caller's security headers).
    void setCommonHeaders(const HttpHeaders& headers) { common = headers; }

    // Listens; TLS when a configuration is given. False with the reason when it cannot.
    bool listen(const QHostAddress& address, quint16 port,
                const std::optional<QSslConfiguration>& tls, QString& error);
    quint16 port() const;
    bool secure() const { return tlsOn; }
    // Stops listening and closes every HTTP connection (what they were sent is flushed first).
    void close();
    int connectionCount() const { return int(connections.size()) + handshakes; }

signals:
    // A WebSocket the upgrade check accepted, with its handshake done; the receiver owns it.
    void webSocketOpened(QWebSocket* socket);

private:
    friend class HttpConnection;
    void takeConnection(QTcpSocket* socket);
    void upgrade(HttpConnection* connection, QTcpSocket* socket);
    void forget(HttpConnection* connection);
    void acceptWebSockets();

    Limits bounds;
    Handler handle;
    UpgradeCheck upgradeCheck;
    HttpHeaders common;
    std::unique_ptr<QTcpServer> server;
    QWebSocketServer webSockets;
    QSet<HttpConnection*> connections;
    int handshakes = 0;
    bool tlsOn = false;
};
