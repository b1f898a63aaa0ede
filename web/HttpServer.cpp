#include "web/HttpServer.h"

#include <QFile>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

// What a connection hands the socket at a time, and how much of an answer may wait unread
// before the next request is taken.
constexpr qint64 chunkBytes = 64 * 1024;

// Over the cap, a plain connection hears 503 and is closed; nothing waits on it.
void refuseOverCap(qintptr descriptor, bool tls) {
    QTcpSocket socket;
    if (!socket.setSocketDescriptor(descriptor))
        return;
    if (!tls) {
        socket.write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n");
        socket.flush();
    }
    socket.abort();
}

class CappedTcpServer : public QTcpServer {
public:
    std::function<bool()> full;

protected:
    void incomingConnection(qintptr descriptor) override {
        if (full())
            refuseOverCap(descriptor, false);
        else
            QTcpServer::incomingConnection(descriptor);
    }
};

class CappedSslServer : public QSslServer {
public:
    std::function<bool()> full;

protected:
    void incomingConnection(qintptr descriptor) override {
        if (full())
            refuseOverCap(descriptor, true);
        else
            QSslServer::incomingConnection(descriptor);
    }
};

} // namespace

class HttpConnection : public QObject {
public:
    HttpConnection(HttpServer& server, QTcpSocket* socket);

    void respond(quint64 serial, const HttpResponse& response);
    bool waiting(quint64 serial) const { return serial == requestSerial && phase == Handling; }
    // The server closes: what was written goes out as far as it can, then the connection ends.
    void shut();

private:
    enum Phase { Idle, Head, Body, Handling, Writing, Closing };

    void readMore();
    bool readHead();
    void readBody();
    void refuse(int status, const QByteArray& text);
    void sendHead(const HttpResponse& response, qint64 length);
    void written();
    void close();
    // The connection is over (closed by either side, or cut): it is forgotten and deleted.
    void ended();
    void arm(int ms);
    void expired();

    HttpServer& server;
    QTcpSocket* socket;
    QTimer deadline;
    Phase phase = Idle;
    HttpRequest request;
    quint64 requestSerial = 0;
    bool closeAfter = false;
    // A refused request's body may still be coming: it is read and thrown away for a while, so
    // that closing with it unread (a reset) does not take the refusal from the client.
    bool lingering = false;
    bool halfClosed = false;
    bool over = false;
    QFile file;
};

struct HttpResponder::Owed {
    QPointer<HttpConnection> connection;
    quint64 serial = 0;
    bool sent = false;
    HttpHeaders headers;
    ~Owed() {
        // A handler that forgot to answer: the client is not left waiting.
        if (!sent && connection)
            connection->respond(serial, HttpResponse::error(500, "no answer was made"));
    }
};

HttpResponder::HttpResponder(HttpConnection* connection) : owed(std::make_shared<Owed>()) {
    owed->connection = connection;
}

void HttpResponder::send(const HttpResponse& response) const {
    if (!owed || owed->sent)
        return;
    owed->sent = true;
    if (!owed->connection)
        return;
    HttpResponse answer = response;
    answer.headers = owed->headers + response.headers;
    owed->connection->respond(owed->serial, answer);
}

void HttpResponder::addHeaders(const HttpHeaders& headers) const {
    if (owed)
        owed->headers += headers;
}

bool HttpResponder::waiting() const {
    return owed && !owed->sent && owed->connection && owed->connection->waiting(owed->serial);
}

HttpConnection::HttpConnection(HttpServer& server_, QTcpSocket* socket_)
    : QObject(&server_), server(server_), socket(socket_) {
    socket->setParent(this);
    // Qt reads no more than this ahead: the rest waits in the kernel, which slows the client.
    socket->setReadBufferSize(std::max<qint64>(server.bounds.maxHeadBytes + 4, chunkBytes));
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, &HttpConnection::expired);
    connect(socket, &QIODevice::readyRead, this, &HttpConnection::readMore);
    connect(socket, &QIODevice::bytesWritten, this, [this] {
        if (phase == Writing)
            written();
        else if (phase == Closing)
            close();
    });
    connect(socket, &QAbstractSocket::disconnected, this, &HttpConnection::ended);
    arm(server.bounds.idleMs);
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &HttpConnection::readMore);
}

void HttpConnection::ended() {
    if (over)
        return;
    over = true;
    phase = Closing;
    deadline.stop();
    server.forget(this);
    deleteLater();
}

void HttpConnection::arm(int ms) {
    deadline.start(ms);
}

void HttpConnection::expired() {
    switch (phase) {
    case Head:
    case Body:
        refuse(408, "the request took too long to arrive");
        return;
    case Idle:
    case Writing:
    case Closing:
        socket->abort();
        ended();
        return;
    case Handling:
        return;
    }
}

void HttpConnection::readMore() {
    if (phase == Closing) {
        socket->readAll();
        return;
    }
    if (phase == Idle || phase == Head) {
        if (!readHead())
            return;
    }
    if (phase == Body)
        readBody();
}

bool HttpConnection::readHead() {
    const HttpServer::Limits& bounds = server.bounds;
    // Empty lines before a request are passed over.
    while (socket->bytesAvailable() >= 2 && socket->peek(2) == "\r\n")
        socket->skip(2);
    const QByteArray head = socket->peek(bounds.maxHeadBytes + 4);
    if (head.isEmpty())
        return false;
    if (phase == Idle) {
        phase = Head;
        arm(bounds.headMs);
    }
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() > bounds.maxHeadBytes) {
            if (head.contains("\r\n"))
                refuse(431, "the request's header fields are too large");
            else
                refuse(414, "the request's target is too long");
        }
        return false;
    }
    const int refusal = parseHttpHead(head.left(end), request, bounds.maxFields);
    if (refusal) {
        refuse(refusal, refusal == 431   ? "the request has too many header fields"
                        : refusal == 501 ? "transfer codings are not taken: send Content-Length"
                        : refusal == 505 ? "only HTTP/1.1 and HTTP/1.0 are spoken"
                                         : "the request is malformed");
        return false;
    }
    request.peer = socket->peerAddress();
    if (request.upgradesToWebSocket()) {
        const std::optional<HttpResponse> refused =
            server.upgradeCheck
                ? server.upgradeCheck(request)
                : std::optional<HttpResponse>(HttpResponse::error(404, "no WebSocket here"));
        if (refused) {
            socket->skip(end + 4);
            closeAfter = true;
            phase = Handling;
            ++requestSerial;
            respond(requestSerial, *refused);
            return false;
        }
        // The handshake is still unread: the WebSocket server reads it.
        deadline.stop();
        phase = Closing;
        socket->disconnect(this);
        server.upgrade(this, socket);
        return false;
    }
    socket->skip(end + 4);
    if (request.contentLength > bounds.maxBodyBytes) {
        refuse(413, "the request's body is larger than " +
                        QByteArray::number(bounds.maxBodyBytes / 1024) + " KiB");
        return false;
    }
    if (request.expectsContinue && request.contentLength > 0)
        socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    phase = Body;
    arm(bounds.bodyMs);
    return true;
}

void HttpConnection::readBody() {
    const qint64 left = request.contentLength - request.body.size();
    if (left > 0)
        request.body += socket->read(left);
    if (request.body.size() < request.contentLength)
        return;
    deadline.stop();
    phase = Handling;
    closeAfter = !request.keepAlive;
    HttpResponder responder(this);
    responder.owed->serial = ++requestSerial;
    // The handler decides how long the answer takes (a pump may take its time).
    if (server.handle)
        server.handle(request, responder);
    else
        responder.send(HttpResponse::error(404, "nothing here"));
}

void HttpConnection::refuse(int status, const QByteArray& text) {
    // What follows an unreadable request cannot be read: the connection ends after the answer.
    closeAfter = true;
    lingering = true;
    phase = Handling;
    ++requestSerial;
    respond(requestSerial, HttpResponse::error(status, text));
}

void HttpConnection::sendHead(const HttpResponse& response, qint64 length) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      httpReason(response.status) + "\r\n";
    if (!response.contentType.isEmpty())
        head += "Content-Type: " + response.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    if (closeAfter)
        head += "Connection: close\r\n";
    for (const auto& field : server.common)
        head += field.first + ": " + field.second + "\r\n";
    for (const auto& field : response.headers)
        head += field.first + ": " + field.second + "\r\n";
    head += "\r\n";
    socket->write(head);
}

void HttpConnection::respond(quint64 serial, const HttpResponse& response) {
    if (!waiting(serial))
        return;
    const bool headOnly = request.method == "HEAD";
    if (!response.file.isEmpty()) {
        file.setFileName(response.file);
        if (!file.open(QIODevice::ReadOnly)) {
            const HttpResponse missing = HttpResponse::error(404, "the file cannot be read");
            sendHead(missing, missing.body.size());
            if (!headOnly)
                socket->write(missing.body);
        } else {
            sendHead(response, file.size());
            if (headOnly)
                file.close();
        }
    } else {
        sendHead(response, response.body.size());
        if (!headOnly)
            socket->write(response.body);
    }
    request = HttpRequest();
    phase = Writing;
    arm(server.bounds.writeMs);
    written();
}

void HttpConnection::written() {
    arm(server.bounds.writeMs);
    if (file.isOpen()) {
        while (socket->bytesToWrite() < chunkBytes && !file.atEnd()) {
            const QByteArray piece = file.read(chunkBytes);
            if (piece.isEmpty())
                break;
            socket->write(piece);
        }
        if (!file.atEnd() && file.error() == QFileDevice::NoError)
            return;
        file.close();
    }
    if (closeAfter) {
        phase = Closing;
        close();
        return;
    }
    // The next request waits until the client has taken most of this answer.
    if (socket->bytesToWrite() > chunkBytes)
        return;
    phase = Idle;
    arm(server.bounds.idleMs);
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &HttpConnection::readMore);
}

void HttpConnection::close() {
    arm(server.bounds.writeMs);
    if (socket->bytesToWrite() > 0)
        return; // again when it has gone out
    if (!lingering) {
        socket->disconnectFromHost();
        return;
    }
    if (halfClosed)
        return;
    halfClosed = true;
#ifdef Q_OS_UNIX
    // The end of the answer, while what the client sends is still taken.
    if (!qobject_cast<QSslSocket*>(socket))
        ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
#endif
    arm(server.bounds.lingerMs);
}

void HttpConnection::shut() {
    socket->flush();
    socket->abort();
    ended();
}

HttpServer::HttpServer(QObject* parent)
    : QObject(parent), webSockets(QStringLiteral("dosix"), QWebSocketServer::NonSecureMode) {
    connect(&webSockets, &QWebSocketServer::newConnection, this, &HttpServer::acceptWebSockets);
}

HttpServer::~HttpServer() {
    close();
}

bool HttpServer::listen(const QHostAddress& address, quint16 port,
                        const std::optional<QSslConfiguration>& tls, QString& error) {
    close();
    const auto full = [this] { return connectionCount() >= bounds.maxConnections; };
    tlsOn = bool(tls);
    if (tls) {
        auto secure = std::make_unique<CappedSslServer>();
        secure->full = full;
        secure->setSslConfiguration(*tls);
        secure->setHandshakeTimeout(bounds.headMs);
        connect(secure.get(), &QSslServer::startedEncryptionHandshake, this,
                [this](QSslSocket* socket) {
                    // Counted until it is a connection of ours, or gone.
                    ++handshakes;
                    auto counted = std::make_shared<bool>(true);
                    const auto done = [this, counted] {
                        if (*counted) {
                            *counted = false;
                            --handshakes;
                        }
                    };
                    connect(socket, &QSslSocket::encrypted, this, done);
                    connect(socket, &QObject::destroyed, this, done);
                });
        server = std::move(secure);
    } else {
        auto plain = std::make_unique<CappedTcpServer>();
        plain->full = full;
        server = std::move(plain);
    }
    connect(server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = server->nextPendingConnection())
            takeConnection(socket);
    });
    webSockets.setHandshakeTimeout(bounds.headMs);
    if (!server->listen(address, port)) {
        error = server->errorString();
        server.reset();
        return false;
    }
    return true;
}

quint16 HttpServer::port() const {
    return server ? server->serverPort() : 0;
}

void HttpServer::close() {
    if (server)
        server->close();
    const QSet<HttpConnection*> open = connections;
    for (HttpConnection* connection : open)
        connection->shut();
    connections.clear();
}

void HttpServer::takeConnection(QTcpSocket* socket) {
    connections.insert(new HttpConnection(*this, socket));
}

void HttpServer::forget(HttpConnection* connection) {
    connections.remove(connection);
}

void HttpServer::upgrade(HttpConnection* connection, QTcpSocket* socket) {
    forget(connection);
    socket->setParent(nullptr);
    connection->deleteLater();
    webSockets.handleConnection(socket);
}

void HttpServer::acceptWebSockets() {
    while (QWebSocket* socket = webSockets.nextPendingConnection())
        emit webSocketOpened(socket);
}
