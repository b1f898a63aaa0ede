#include "web/HttpServer.h"

#include <QFile>
#include <QFileInfo>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {

// What a connection hands the socket at a time, and how much of an answer may wait unread
// before the next request is taken.
constexpr qint64 chunkBytes = 64 * 1024;

// The address of the far end of a connection the system has just accepted.
QHostAddress peerOf(qintptr descriptor) {
    sockaddr_storage address{};
#ifdef Q_OS_WIN
    int length = int(sizeof address);
    if (::getpeername(SOCKET(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return QHostAddress();
#else
    socklen_t length = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return QHostAddress();
#endif
    return QHostAddress(reinterpret_cast<const sockaddr*>(&address));
}

// Hands each connection the system accepted over as it is, before Qt spends anything on it.
class DescriptorServer : public QTcpServer {
public:
    std::function<void(qintptr)> take;

protected:
    void incomingConnection(qintptr descriptor) override { take(descriptor); }
};

} // namespace

class HttpConnection : public QObject {
public:
    HttpConnection(HttpServer& server, QTcpSocket* socket);

    void respond(quint64 serial, const HttpResponse& response);
    // Both tests are needed: the phase drops a second answer to the same request, the serial a
    // late answer to request 4 while request 5 is being handled.
    bool waiting(quint64 serial) const { return serial == requestSerial && phase == Handling; }
    // The server closes: what was written goes out as far as it can, then the connection ends.
    void shut();

    const QHostAddress peer;
    // A request of it showed a valid key.
    bool trusted = false;
    // When it last began a request (or was made), on the server's count of them.
    qint64 lastActive = 0;
    // When it was made, on the server's clock.
    const qint64 madeAt;
    // It shows no key, owes no answer and has had its moment to send a head: it may make room
    // for another.
    bool evictable() const {
        return !trusted && (phase == Idle || phase == Head || phase == Body) &&
               server.clock.elapsed() - madeAt >= server.bounds.graceMs;
    }
    bool handling() const { return phase == Handling; }
    // Cut to make room for another.
    void evict();

private:
    // Input is parsed in Idle, Head and Body, left in the socket during Handling and Writing, and
    // thrown away in Closing.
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
    // Set by the first ended(): abort() may reach it through the disconnected signal before the
    // caller calls it directly.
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
    // Set even when the connection has gone, so the destructor does not try to answer again.
    owed->sent = true;
    if (!owed->connection)
        return;
    HttpResponse answer = response;
    // Fields added beforehand come first. A name in both lists is sent twice, not replaced.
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
    : QObject(&server_), peer(socket_->peerAddress()), madeAt(server_.clock.elapsed()),
      server(server_), socket(socket_) {
    lastActive = ++server.activity;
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
    // The first request's head must come soon after the connection.
    arm(server.bounds.headMs);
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
    // Not deleted at once, since this often runs inside a signal of the socket, which is its
    // child.
    deleteLater();
}

void HttpConnection::evict() {
    socket->abort();
    ended();
}

void HttpConnection::arm(int ms) {
    deadline.start(ms);
}

void HttpConnection::expired() {
    switch (phase) {
    case Head:
    case Body:
        // Part of a request has come, so the client is told why; in the phases below there is
        // nothing left to say and the socket is just cut.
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
        // Emptying the read buffer lets the rest of a refused body keep coming in.
        socket->readAll();
        return;
    }
    // A request sent ahead during Handling or Writing stays in the socket until written() returns
    // to Idle and schedules another read.
    if (phase == Idle || phase == Head) {
        if (!readHead())
            return;
    }
    // Body bytes that came along with the head may raise no further signal, so the same call goes
    // on to them. A request without a body passes through here too.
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
        lastActive = ++server.activity;
        // The first request's deadline runs from the connection's start.
        if (requestSerial > 0)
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
    request.peer = peer;
    if (!trusted && server.trustCheck && server.trustCheck(request))
        trusted = true;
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
    closeAfter = !request.keepAlive;
    // One address may not hold every answer the station owes; a stop is always taken.
    const bool urgent = server.urgencyCheck && server.urgencyCheck(request);
    if (!urgent && server.inFlight(peer) >= server.bounds.maxInFlightPerAddress) {
        phase = Handling;
        ++requestSerial;
        HttpResponse busy =
            HttpResponse::error(503, "too many requests of this address wait for their answer");
        busy.headers.append(
            HttpHeader{"Retry-After", QByteArray::number(server.bounds.retryAfterSeconds)});
        respond(requestSerial, busy);
        return;
    }
    phase = Handling;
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
    ++server.statuses[response.status];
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

void HttpConnection::respond(quint64 serial, const HttpResponse& given) {
    if (!waiting(serial))
        return;
    const bool headOnly = request.method == "HEAD";
    HttpResponse response = given;
    // Over 1 KiB and taken so: gzip, a file too when it is small enough to hold at once.
    constexpr qint64 smallFile = 4 * 1024 * 1024;
    if (response.compressible && response.status == 200 &&
        acceptsGzip(request.header("accept-encoding"))) {
        if (!response.file.isEmpty() && QFileInfo(response.file).size() <= smallFile) {
            QFile whole(response.file);
            if (whole.open(QIODevice::ReadOnly)) {
                response.body = whole.readAll();
                response.file.clear();
            }
        }
        if (response.file.isEmpty() && response.body.size() > 1024) {
            response.body = gzipped(response.body);
            response.headers +=
                HttpHeaders{{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}};
        }
    }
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
    arm(trusted ? server.bounds.trustedIdleMs : server.bounds.idleMs);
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
    // From here readMore discards input until the client closes, which leads to ended(), or this
    // time runs out and expired() cuts the socket.
    arm(server.bounds.lingerMs);
}

void HttpConnection::shut() {
    // Does not wait: what the kernel does not take now is lost with abort().
    socket->flush();
    socket->abort();
    ended();
}

// A TLS connection in its handshake, until it is encrypted (a connection of ours) or gone.
struct HttpServer::Handshake {
    QPointer<QSslSocket> socket;
    QHostAddress peer;
    qint64 since = 0;
    qint64 madeAt = 0; // on the server's clock
};

HttpServer::HttpServer(QObject* parent)
    : QObject(parent), webSockets(QStringLiteral("dosix"), QWebSocketServer::NonSecureMode) {
    clock.start();
    connect(&webSockets, &QWebSocketServer::newConnection, this, &HttpServer::acceptWebSockets);
}

// Connections call forget() as they end, so they are shut while the set still exists.
HttpServer::~HttpServer() {
    close();
}

bool HttpServer::listen(const QHostAddress& address, quint16 port,
                        const std::optional<QSslConfiguration>& tls, QString& error) {
    close();
    tlsOn = bool(tls);
    if (tls)
        tlsConfiguration = *tls;
    auto listener = std::make_unique<DescriptorServer>();
    listener->take = [this](qintptr descriptor) { incoming(descriptor); };
    server = std::move(listener);
    webSockets.setHandshakeTimeout(bounds.headMs);
    if (!server->listen(address, port)) {
        error = server->errorString();
        server.reset();
        return false;
    }
    return true;
}

void HttpServer::incoming(qintptr descriptor) {
    // Let in, or refused, before anything (a TLS handshake) is spent on it.
    if (!makeRoom(peerOf(descriptor))) {
        ++refused;
        refuseBusy(descriptor);
        return;
    }
    if (!tlsOn) {
        auto* socket = new QTcpSocket(this);
        if (socket->setSocketDescriptor(descriptor))
            takeConnection(socket);
        else
            delete socket;
        return;
    }
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(tlsConfiguration);
    auto handshake = std::make_unique<Handshake>();
    handshake->socket = socket;
    handshake->peer = socket->peerAddress();
    handshake->since = ++activity;
    handshake->madeAt = clock.elapsed();
    Handshake* held = handshake.get();
    handshakes.push_back(std::move(handshake));
    const auto forgotten = [this, held] {
        const auto it = std::find_if(handshakes.begin(), handshakes.end(),
                                     [held](const auto& h) { return h.get() == held; });
        if (it == handshakes.end())
            return false;
        handshakes.erase(it);
        return true;
    };
    connect(socket, &QSslSocket::encrypted, this, [this, socket, forgotten] {
        forgotten();
        socket->disconnect(this);
        takeConnection(socket);
    });
    // A failed handshake, or one the client never finishes, holds nothing.
    const auto failed = [socket, forgotten] {
        forgotten();
        socket->abort();
        socket->deleteLater();
    };
    connect(socket, &QSslSocket::disconnected, this, failed);
    connect(socket, &QAbstractSocket::errorOccurred, this, failed);
    QTimer::singleShot(bounds.headMs, socket, [socket, failed] {
        if (!socket->isEncrypted())
            failed();
    });
    socket->startServerEncryption();
}

quint16 HttpServer::port() const {
    // After listening on port 0 this tells the port the system chose.
    return server ? server->serverPort() : 0;
}

void HttpServer::close() {
    if (server)
        server->close();
    const QSet<HttpConnection*> open = connections;
    for (HttpConnection* connection : open)
        connection->shut();
    connections.clear();
    const std::vector<std::unique_ptr<Handshake>> unfinished = std::move(handshakes);
    handshakes.clear();
    for (const std::unique_ptr<Handshake>& handshake : unfinished)
        if (handshake->socket) {
            handshake->socket->disconnect(this);
            handshake->socket->abort();
            handshake->socket->deleteLater();
        }
}

void HttpServer::takeConnection(QTcpSocket* socket) {
    connections.insert(new HttpConnection(*this, socket));
}

bool HttpServer::makeRoom(const QHostAddress& address) {
    int ofAddress = 0;
    for (const HttpConnection* connection : std::as_const(connections))
        ofAddress += !connection->trusted && connection->peer == address;
    for (const std::unique_ptr<Handshake>& handshake : handshakes)
        ofAddress += handshake->peer == address;
    // An address that holds its share is refused at once, before any work (a TLS handshake)
    // is spent on it: cutting its older connections would only have them come again.
    if (ofAddress >= bounds.maxPerAddress)
        return false;
    return connectionCount() < bounds.maxConnections || evictOne();
}

bool HttpServer::evictOne() {
    // Of the address with the most connections that show no key.
    QHostAddress from;
    {
        QHash<QHostAddress, int> counts;
        int most = 0;
        for (const HttpConnection* connection : std::as_const(connections))
            if (!connection->trusted)
                most = std::max(most, ++counts[connection->peer]);
        for (const std::unique_ptr<Handshake>& handshake : handshakes)
            most = std::max(most, ++counts[handshake->peer]);
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (it.value() == most)
                from = it.key();
    }
    HttpConnection* oldest = nullptr;
    for (HttpConnection* connection : std::as_const(connections))
        if (connection->evictable() && connection->peer == from &&
            (!oldest || connection->lastActive < oldest->lastActive))
            oldest = connection;
    Handshake* oldestHandshake = nullptr;
    for (const std::unique_ptr<Handshake>& handshake : handshakes)
        if (handshake->peer == from && handshake->socket &&
            clock.elapsed() - handshake->madeAt >= bounds.graceMs &&
            (!oldestHandshake || handshake->since < oldestHandshake->since))
            oldestHandshake = handshake.get();
    if (oldestHandshake && (!oldest || oldestHandshake->since <= oldest->lastActive)) {
        ++evicted;
        QPointer<QSslSocket> socket = oldestHandshake->socket;
        handshakes.erase(
            std::remove_if(handshakes.begin(), handshakes.end(),
                           [oldestHandshake](const auto& h) { return h.get() == oldestHandshake; }),
            handshakes.end());
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        return true;
    }
    if (!oldest)
        return false;
    ++evicted;
    oldest->evict();
    return true;
}

void HttpServer::refuseBusy(qintptr descriptor) {
    QTcpSocket socket;
    if (!socket.setSocketDescriptor(descriptor))
        return;
    // A TLS client could not read a plain answer: it is closed at once.
    if (!tlsOn) {
        // What the client sent is taken first: closing with it unread would reset the
        // connection, and the refusal with it.
        socket.readAll();
        const HttpResponse busy =
            HttpResponse::error(503, "the station has no connection free: try again");
        QByteArray head = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          QByteArray::number(busy.body.size()) +
                          "\r\nRetry-After: " + QByteArray::number(bounds.retryAfterSeconds) +
                          "\r\nConnection: close\r\n";
        for (const auto& field : common)
            head += field.first + ": " + field.second + "\r\n";
        socket.write(head + "\r\n" + busy.body);
        ++statuses[503];
        socket.flush();
    }
    socket.abort();
}

int HttpServer::inFlight(const QHostAddress& address) const {
    int count = 0;
    for (const HttpConnection* connection : std::as_const(connections))
        count += connection->handling() && connection->peer == address;
    return count;
}

void HttpServer::forget(HttpConnection* connection) {
    connections.remove(connection);
}

void HttpServer::upgrade(HttpConnection* connection, QTcpSocket* socket) {
    forget(connection);
    // Must lose its parent before the connection is deleted, or it would be deleted along with it.
    socket->setParent(nullptr);
    connection->deleteLater();
    webSockets.handleConnection(socket);
}

void HttpServer::acceptWebSockets() {
    while (QWebSocket* socket = webSockets.nextPendingConnection())
        emit webSocketOpened(socket);
}
