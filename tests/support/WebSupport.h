// What the tests of the HTTP front end share: a client of their own that speaks HTTP/1.1 on a
// plain or TLS connection byte for byte (so that malformed and hostile requests can be sent as
// they are), an event socket client, and a self-signed certificate made with openssl. Every
// wait runs the event loop: the server under test runs on the same thread.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <memory>

namespace dosixtest {

struct HttpReply {
    int status = 0; // 0: no answer came
    QByteArray head;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
    QJsonObject object() const { return json().object(); }
};

// A request as bytes: the request line, Host, the fields given, Content-Length when there is
// a body.
QByteArray requestBytes(const QByteArray& method, const QByteArray& target,
                        const QByteArray& body = QByteArray(),
                        const QList<QPair<QByteArray, QByteArray>>& fields = {},
                        const QByteArray& host = "127.0.0.1");

class HttpClient {
public:
    // TLS when ca is given (the server's certificate must be valid for localhost under it);
    // from another loopback address than 127.0.0.1 when from is given (127.0.0.2 ...), as a
    // client on another machine would be.
    explicit HttpClient(quint16 port, const QSslCertificate* ca = nullptr,
                        const QHostAddress& from = QHostAddress());
    ~HttpClient();

    bool connected(int timeoutMs = 5000);
    // False when the bytes could not be handed to the socket.
    bool send(const QByteArray& bytes);
    // The next answer on the connection (a 100 Continue is one); status 0 when none came.
    HttpReply next(int timeoutMs = 5000);
    // The server closed the connection (or it was never opened).
    bool closed() const;
    bool waitClosed(int timeoutMs = 5000);
    QTcpSocket& socket() { return *sock; }

private:
    std::unique_ptr<QTcpSocket> sock;
    QByteArray buffer;
};

// One request on a connection of its own.
HttpReply request(quint16 port, const QByteArray& method, const QByteArray& target,
                  const QByteArray& body = QByteArray(),
                  const QList<QPair<QByteArray, QByteArray>>& fields = {},
                  const QSslCertificate* ca = nullptr, const QHostAddress& from = QHostAddress());

// The port a started dosix-run --serve --http says it listens on ("Web: listening on
// http://127.0.0.1:PORT"), once it has also said andThen (when given: "answers"); 0 when it
// did not within 10 s. What it said so far is added to said.
quint16 listeningPortOf(QProcess& station, const QByteArray& andThen = QByteArray(),
                        QByteArray* said = nullptr);

// An event socket of the test's own: keeps every message.
class EventClient {
public:
    // url: ws://127.0.0.1:PORT/api/events; the key, when given, sent as the first message.
    EventClient(const QString& url, const QByteArray& key = QByteArray(),
                const QSslCertificate* ca = nullptr,
                const QList<QPair<QByteArray, QByteArray>>& fields = {});
    bool open(int timeoutMs = 5000);
    // Waits for a state of the pump that the predicate takes (any message so far counts).
    bool heardState(int pump, const std::function<bool(const QJsonObject&)>& wanted,
                    int timeoutMs = 5000);
    bool heard(const std::function<bool(const QJsonObject&)>& wanted, int timeoutMs = 5000);
    bool waitClosed(int timeoutMs = 5000);
    QList<QJsonObject> messages;
    QWebSocket socket;
    bool closedByServer = false;
    QWebSocketProtocol::CloseCode closeCode = QWebSocketProtocol::CloseCodeNormal;

private:
    QByteArray firstMessage;
};

// A certificate for localhost and 127.0.0.1 with its key, made with openssl in a folder of
// its own: cert.pem, key.pem (readable by its owner only).
class TestCertificate {
public:
    bool make();
    QString certificateFile() const { return folder.filePath(QStringLiteral("cert.pem")); }
    QString keyFile() const { return folder.filePath(QStringLiteral("key.pem")); }
    QSslCertificate certificate() const;

private:
    QTemporaryDir folder;
};

} // namespace dosixtest
