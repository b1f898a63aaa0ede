// An HTTP/1.1 request as the station's server takes it, the reading of its head (request line
// and header fields), and the response a handler gives. Hostile input meets this first, so the
// head's reader is small, bounded and kept apart (fuzz/http_head.cpp feeds it).
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

using HttpHeader = QPair<QByteArray, QByteArray>;
using HttpHeaders = QList<HttpHeader>;

struct HttpRequest {
    QByteArray method; // "GET", "POST" ...: case-sensitive, as HTTP has it
    QByteArray target; // as sent: "/api/pumps/1?x=y"
    QString path;      // the target's path, percent-encoding kept: "/api/records/a%20b.csv"
    QUrlQuery query;
    bool http10 = false;
    HttpHeaders headers; // as sent, in order
    QByteArray body;
    QHostAddress peer;
    bool keepAlive = true;
    qint64 contentLength = 0;
    bool expectsContinue = false;

    // The first field of the name (case-insensitive); empty when there is none.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // An upgrade to a WebSocket: GET with "Upgrade: websocket".
    bool upgradesToWebSocket() const;
};

// How the reading of a head went: 0 when it is a request the server takes, else the status
// of the refusal (400 malformed, two Host or Authorization fields ...; 431 too many fields, 501
// a transfer coding, 505 not HTTP/1.x).
// head: the bytes before the empty line that ends it, without that line's CR LF CR LF.
int parseHttpHead(const QByteArray& head, HttpRequest& request, int maxFields = 100);

struct HttpResponse {
    int status = 200;
    QByteArray contentType; // empty: no body type
    QByteArray body;
    HttpHeaders headers;
    // A file sent as the body, in pieces as the client takes them (body is then unused).
    QString file;
    // Sent gzip-compressed when the client takes it and the body is larger than 1 KiB.
    bool compressible = true;

    static HttpResponse json(int status, const QByteArray& compactJson);
    // The Error object, {"ok": false, "error": text, "code": httpCode(status)}; text is plain
    // ASCII without quotes or backslashes.
    static HttpResponse error(int status, const QByteArray& text);
    static HttpResponse text(int status, const QByteArray& contentType, const QByteArray& body);
};

// The bytes as one gzip member (RFC 1952), deflated by Qt's zlib.
QByteArray gzipped(const QByteArray& bytes);
// Whether an Accept-Encoding field takes gzip.
bool acceptsGzip(const QByteArray& acceptEncoding);

// "OK", "Not Found" ... for the statuses the server sends.
QByteArray httpReason(int status);
// What a client matches on for a status the server itself refuses with: "bad_request",
// "timeout", "too_large", "busy" ...
QByteArray httpCode(int status);
