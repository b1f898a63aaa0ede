/*
 * Talks to a server as its clients would, over plain or TLS connections on loopback. HttpClient
 * sends raw bytes and cuts answers one by one out of a buffer that lasts as long as the
 * connection, while request wraps a whole exchange in a connection of its own. EventClient
 * collects JSON messages as they arrive, and its waits search that collection. TestCertificate
 * must have made its files before its certificate is handed to either client, which then accepts
 * it as the sole authority.
 */
#include "WebSupport.h"

#include "TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>

namespace dosixtest {

QByteArray HttpReply::header(const QByteArray& name) const {
    // Splitting at LF leaves a CR on each line, which trimming removes. The status line has no
    // colon before its end in the usual form and is passed over. The first field of that name
    // wins; an absent field and an empty one both read as empty.
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

QByteArray requestBytes(const QByteArray& method, const QByteArray& target, const QByteArray& body,
                        const QList<QPair<QByteArray, QByteArray>>& fields,
                        const QByteArray& host) {
    // Nothing is checked or escaped, so method, target and fields reach the wire as given. A
    // Content-Length among the fields does not replace the computed one.
    QByteArray bytes = method + ' ' + target + " HTTP/1.1\r\n";
    if (!host.isEmpty())
        bytes += "Host: " + host + "\r\n";
    for (const auto& field : fields)
        bytes += field.first + ": " + field.second + "\r\n";
    // A POST without a body still states its length, as 0; other methods state one only when they
    // have a body.
    if (!body.isEmpty() || method == "POST")
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return bytes + "\r\n" + body;
}

HttpClient::HttpClient(quint16 port, const QSslCertificate* ca, const QHostAddress& from) {
    // The constructor only starts the connection; connected() waits for it. The local address has
    // to be bound before connecting.
    if (ca) {
        auto secure = std::make_unique<QSslSocket>();
        if (!from.isNull())
            secure->bind(from);
        QSslConfiguration tls = secure->sslConfiguration();
        // This replaces the list of authorities, so the system's own do not count on this
        // connection.
        tls.setCaCertificates({*ca});
        secure->setSslConfiguration(tls);
        // The name is used instead of the address because the certificate is checked against it.
        secure->connectToHostEncrypted(QStringLiteral("localhost"), port);
        sock = std::move(secure);
    } else {
        sock = std::make_unique<QTcpSocket>();
        if (!from.isNull())
            sock->bind(from);
        sock->connectToHost(QHostAddress::LocalHost, port);
    }
}

HttpClient::~HttpClient() = default;

bool HttpClient::connected(int timeoutMs) {
    // The cast gives null for a plain socket. A TLS socket is in ConnectedState before its
    // handshake is over, so encryption is awaited as well.
    auto* secure = qobject_cast<QSslSocket*>(sock.get());
    return waitUntil(
        [&] {
            return sock->state() == QAbstractSocket::ConnectedState &&
                   (!secure || secure->isEncrypted());
        },
        timeoutMs);
}

bool HttpClient::send(const QByteArray& bytes) {
    if (!connected())
        return false;
    // True means that the socket has taken the bytes, not that the server has them; they go out as
    // events are processed, such as in next().
    return sock->write(bytes) == bytes.size();
}

HttpReply HttpClient::next(int timeoutMs) {
    HttpReply reply;
    // Both stay at -1 while unknown. The head is parsed once, when its blank line has arrived, and
    // later rounds only wait for the body.
    qint64 headEnd = -1;
    qint64 length = -1;
    const auto complete = [&] {
        buffer += sock->readAll();
        if (headEnd < 0) {
            headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return false;
            reply.head = buffer.left(headEnd);
            // In "HTTP/1.1 200 OK" the code follows nine characters and is three long.
            reply.status = reply.head.mid(9, 3).toInt();
            const QByteArray given = reply.header("content-length");
            // Answers 100, 204 and 304 carry no body whatever their fields say. For others a
            // missing length is kept as -1.
            length = reply.status == 100 || reply.status == 204 || reply.status == 304 ? 0
                     : given.isEmpty()                                                 ? -1
                                       : given.toLongLong();
        }
        // Without a length the body ends with the connection.
        if (length < 0)
            return sock->state() == QAbstractSocket::UnconnectedState;
        // The 4 is the blank line's CR LF CR LF. With headEnd 40 and length 5, the answer is whole
        // at 49 bytes.
        return buffer.size() >= headEnd + 4 + length;
    };
    if (!waitUntil(complete, timeoutMs)) {
        // A half-read answer is not handed out. Its bytes stay in the buffer, so a later call
        // starts on the same answer again.
        return HttpReply();
    }
    reply.body = length < 0 ? buffer.mid(headEnd + 4) : buffer.mid(headEnd + 4, length);
    // Only this answer is cut off; bytes of a following one, already received, are kept for the
    // next call.
    buffer.remove(0, headEnd + 4 + reply.body.size());
    return reply;
}

bool HttpClient::closed() const {
    return sock->state() == QAbstractSocket::UnconnectedState;
}

bool HttpClient::waitClosed(int timeoutMs) {
    return waitUntil(
        [&] {
            // Reading on while waiting keeps what the server sent before it closed, so next() can
            // still return it.
            buffer += sock->readAll();
            return closed();
        },
        timeoutMs);
}

HttpReply request(quint16 port, const QByteArray& method, const QByteArray& target,
                  const QByteArray& body, const QList<QPair<QByteArray, QByteArray>>& fields,
                  const QSslCertificate* ca, const QHostAddress& from) {
    HttpClient client(port, ca, from);
    const QByteArray host = (ca ? "localhost:" : "127.0.0.1:") + QByteArray::number(port);
    if (!client.send(requestBytes(method, target, body, fields, host)))
        return HttpReply();
    return client.next(10000);
}

quint16 listeningPortOf(QProcess& station, const QByteArray& andThen, QByteArray* said) {
    static const QRegularExpression listening(
        QStringLiteral("Web: listening on https?://127.0.0.1:([0-9]+)"));
    QByteArray heard;
    quint16 port = 0;
    waitUntil(
        [&] {
            // Output may come in pieces, so the pattern is tried on all text so far. Reading takes
            // it from the process, which is why the caller gets it back through said, after a
            // timeout too.
            heard += station.readAllStandardError();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(heard));
            port = quint16(match.captured(1).toUInt());
            return match.hasMatch() && (andThen.isEmpty() || heard.contains(andThen));
        },
        10000);
    if (said)
        *said += heard;
    return port;
}

EventClient::EventClient(const QString& url, const QByteArray& key, const QSslCertificate* ca,
                         const QList<QPair<QByteArray, QByteArray>>& fields)
    : firstMessage(key) {
    // The handlers are connected before the socket opens so that no early message is missed. Text
    // that is not a JSON object is kept as an empty object.
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                     [this](const QString& text) {
                         messages.append(QJsonDocument::fromJson(text.toUtf8()).object());
                     });
    QObject::connect(&socket, &QWebSocket::disconnected, &socket, [this] {
        closedByServer = true;
        closeCode = socket.closeCode();
    });
    QObject::connect(&socket, &QWebSocket::connected, &socket, [this] {
        // The key abc goes out as {"key":"abc"}; with an empty key nothing is sent.
        if (!firstMessage.isEmpty())
            socket.sendTextMessage(QString::fromUtf8(
                QJsonDocument(QJsonObject{{QStringLiteral("key"), QString::fromUtf8(firstMessage)}})
                    .toJson(QJsonDocument::Compact)));
    });
    if (ca) {
        // The TLS settings must be in place before open, which starts the connection.
        QSslConfiguration tls = socket.sslConfiguration();
        tls.setCaCertificates({*ca});
        socket.setSslConfiguration(tls);
    }
    QNetworkRequest request{QUrl(url)};
    for (const auto& field : fields)
        request.setRawHeader(field.first, field.second);
    socket.open(request);
}

bool EventClient::open(int timeoutMs) {
    return waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs);
}

bool EventClient::heard(const std::function<bool(const QJsonObject&)>& wanted, int timeoutMs) {
    // Within a call each message is tested once, but every call starts from the first message. To
    // wait for something newer, clear messages beforehand or let the predicate tell old from new.
    qsizetype seen = 0;
    return waitUntil(
        [&] {
            for (; seen < messages.size(); ++seen)
                if (wanted(messages[seen]))
                    return true;
            return false;
        },
        timeoutMs);
}

bool EventClient::heardState(int pump, const std::function<bool(const QJsonObject&)>& wanted,
                             int timeoutMs) {
    return heard(
        [&](const QJsonObject& message) {
            // The predicate gets only the inner state object; other events and other pumps are
            // passed over.
            return message[QStringLiteral("event")] == QStringLiteral("state") &&
                   message[QStringLiteral("pump")] == pump &&
                   wanted(message[QStringLiteral("state")].toObject());
        },
        timeoutMs);
}

bool EventClient::waitClosed(int timeoutMs) {
    return waitUntil([&] { return closedByServer; }, timeoutMs);
}

bool TestCertificate::make() {
    if (!folder.isValid())
        return false;
    QProcess openssl;
    openssl.setWorkingDirectory(folder.path());
    // With the channels merged, the warning below also shows what openssl wrote to its error
    // output.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj",
                   "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // The wait also fails when openssl could not be started. It blocks this thread without running
    // the event loop.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        qWarning("openssl: %s", openssl.readAll().constData());
        return false;
    }
    // This comes last because openssl creates the key file; failing to restrict it makes the whole
    // call fail.
    return QFile::setPermissions(keyFile(), QFile::ReadOwner | QFile::WriteOwner);
}

QSslCertificate TestCertificate::certificate() const {
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certificateFile());
    // value(0) gives a null certificate when the file is missing or holds none, where first()
    // would need an element. The files last only as long as this object.
    return certificates.value(0);
}

} // namespace dosixtest
