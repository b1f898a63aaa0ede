/*
 * Turns the bytes of a request's head into a checked HttpRequest, and supplies what answers are
 * made of: JSON error bodies, reason phrases, error codes and gzip. parseHttpHead works in stages,
 * each relying on the one before: line endings, field count, request line, fields, then rules
 * across fields. The first broken rule ends it with a status, and only 0 means the request is
 * completely filled in. Nothing is kept between calls but a constant checksum table.
 */
#include "web/HttpMessage.h"

#include <array>

namespace {

// tchar of RFC 9110: what a method or a field name is made of.
bool isToken(const QByteArray& text) {
    // Refusing empty text matters to the request line: " / HTTP/1.1" still splits into three
    // parts, the first of them empty.
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))
            continue;
        if (!QByteArray("!#$%&'*+-.^_`|~").contains(c))
            return false;
    }
    return true;
}

// A field value: visible characters, spaces and tabs, and bytes above 127; never CR, LF or NUL.
bool isFieldValue(const QByteArray& text) {
    for (const char c : text) {
        // Where char is signed, a byte above 127 is negative and would fail the test against 0x20
        // without this cast.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

// The request target in origin form: "/" then visible ASCII, no fragment.
bool isOriginForm(const QByteArray& target) {
    // "//host/x" is refused because URL rules read what follows two slashes as a host, not a path.
    if (!target.startsWith('/') || target.startsWith("//"))
        return false;
    for (const char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '#')
            return false;
    }
    return true;
}

QByteArray trimmedOws(const QByteArray& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Text of blanks alone ends with begin equal to end, which gives an empty value.
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

QByteArray HttpRequest::header(const QByteArray& name) const {
    // The first match wins, and an empty result may also mean a field sent without a value;
    // hasHeader tells the two apart.
    for (const auto& field : headers)
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    return QByteArray();
}

bool HttpRequest::hasHeader(const QByteArray& name) const {
    for (const auto& field : headers)
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool HttpRequest::upgradesToWebSocket() const {
    return method == "GET" && header("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

int parseHttpHead(const QByteArray& head, HttpRequest& request, int maxFields) {
    // Starts from defaults, so nothing of an earlier request survives. A refusal can leave the
    // request partly filled, and HttpConnection::respond still reads its method and
    // Accept-Encoding.
    request = HttpRequest();
    const QList<QByteArray> lines = head.split('\n');
    // Every line ends in CR LF; a bare LF or CR is not taken (it is how requests are smuggled).
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const bool last = i == lines.size() - 1;
        // The caller cuts the head before its final CR LF CR LF, so the last line must have no CR
        // while each earlier one must end in it.
        if ((!last && !line.endsWith('\r')) || (last && line.endsWith('\r')))
            return 400;
        if (line.left(last ? line.size() : line.size() - 1).contains('\r'))
            return 400;
    }
    // The request line is not a field: with maxFields 100, 101 lines pass and 102 do not.
    if (lines.size() - 1 > maxFields)
        return 431;
    const QByteArray requestLine = lines[0].endsWith('\r') ? lines[0].chopped(1) : lines[0];
    // split keeps empty parts, so a doubled space gives four parts and a 400.
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || !isOriginForm(parts[1]))
        return 400;
    if (parts[2] == "HTTP/1.0")
        request.http10 = true;
    else if (parts[2] != "HTTP/1.1")
        return parts[2].startsWith("HTTP/") ? 505 : 400;
    request.method = parts[0];
    request.target = parts[1];
    // For "/api/pumps/1?x=y" this is 12: the path is the first 12 characters and the query is
    // "x=y". isOriginForm let only ASCII through, so fromLatin1 loses nothing.
    const qsizetype queryStart = request.target.indexOf('?');
    request.path =
        QString::fromLatin1(queryStart < 0 ? request.target : request.target.left(queryStart));
    if (queryStart >= 0)
        request.query.setQuery(QString::fromLatin1(request.target.mid(queryStart + 1)));

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        // Only the first colon divides: "Host: a:80" has the value "a:80". A folded line begins
        // with a blank, which isToken refuses.
        const qsizetype colon = line.indexOf(':');
        // No folded lines, no space before the colon.
        if (colon <= 0 || !isToken(line.left(colon)))
            return 400;
        const QByteArray value = trimmedOws(line.mid(colon + 1));
        if (!isFieldValue(value))
            return 400;
        request.headers.append({line.left(colon), value});
    }

    int hosts = 0;
    int lengths = 0;
    int keys = 0;
    // Repeats must be caught here, since header() would quietly return the first. Names keep the
    // case they were sent in, hence the case-insensitive compares.
    for (const auto& field : request.headers) {
        if (field.first.compare("host", Qt::CaseInsensitive) == 0)
            ++hosts;
        // Two keys: which one counts would be a guess.
        if (field.first.compare("authorization", Qt::CaseInsensitive) == 0 && ++keys > 1)
            return 400;
        if (field.first.compare("content-length", Qt::CaseInsensitive) == 0) {
            // Several lengths, or one that is not a plain number, make the body's end unsure.
            if (++lengths > 1 || field.second.isEmpty() || field.second.size() > 15)
                return 400;
            for (const char c : field.second)
                if (c < '0' || c > '9')
                    return 400;
            // At most 15 digits reach this, so the number fits a qint64. It is not held to a body
            // limit here; HttpConnection::readHead does that and answers 413.
            request.contentLength = field.second.toLongLong();
        }
    }
    // HTTP/1.1 needs exactly one Host; HTTP/1.0 may leave it out.
    if (hosts > 1 || (hosts == 0 && !request.http10))
        return 400;
    // readBody finds the body's end by Content-Length alone, so coded data would be misread as the
    // next request. hasHeader makes even an empty field count.
    if (request.hasHeader("transfer-encoding"))
        return 501;
    // Without the field this is empty, so HTTP/1.1 stays open and HTTP/1.0 closes.
    const QByteArray connection = request.header("connection").toLower();
    request.keepAlive =
        request.http10 ? connection.contains("keep-alive") : !connection.contains("close");
    request.expectsContinue =
        request.header("expect").compare("100-continue", Qt::CaseInsensitive) == 0;
    return 0;
}

HttpResponse HttpResponse::json(int status, const QByteArray& compactJson) {
    return text(status, "application/json", compactJson);
}

HttpResponse HttpResponse::error(int status, const QByteArray& text) {
    // The text goes in unescaped, so a quote or backslash in it would break the JSON. error(404,
    // "nothing here") gives {"ok":false,"error":"nothing here","code":"not_found"}.
    return json(status,
                R"({"ok":false,"error":")" + text + R"(","code":")" + httpCode(status) + R"("})");
}

HttpResponse HttpResponse::text(int status, const QByteArray& contentType, const QByteArray& body) {
    HttpResponse response;
    response.status = status;
    response.contentType = contentType;
    response.body = body;
    return response;
}

QByteArray httpReason(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    }
    // An unlisted status still gets a phrase for its status line.
    return "Status";
}

namespace {

quint32 crc32Of(const QByteArray& bytes) {
    // Each entry is the CRC-32 remainder of one byte value, worked out bit by bit once, so that
    // the loop below takes a whole byte per step.
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes)
        crc = table[(crc ^ quint8(c)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void appendLittle(QByteArray& to, quint32 value) {
    // Least significant byte first, as gzip stores its numbers: 0x01020304 is appended as 04 03 02
    // 01.
    for (int i = 0; i < 4; ++i)
        to += char((value >> (8 * i)) & 0xFF);
}

} // namespace

QByteArray gzipped(const QByteArray& bytes) {
    // qCompress gives a 4-byte length, a zlib stream's 2-byte head, the deflated data and its
    // 4-byte Adler-32: the data is what a gzip member holds, between a head and a trailer of
    // its own.
    const QByteArray zlib = qCompress(bytes, 6);
    // The length is given because the zero bytes would otherwise end the literal early.
    QByteArray member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    // Skips 4 + 2 bytes in front and leaves off 4 at the end, 10 in all: of 110 bytes, the 100
    // from offset 6 are kept.
    member += zlib.mid(6, zlib.size() - 10);
    // The checksum and then the size, both of the uncompressed bytes; the size is kept modulo
    // 2^32.
    appendLittle(member, crc32Of(bytes));
    appendLittle(member, quint32(bytes.size()));
    return member;
}

bool acceptsGzip(const QByteArray& acceptEncoding) {
    // The first gzip entry decides: "br, gzip;q=0.5" passes over br and returns true. An empty
    // field, or one that names only other codings, gives false.
    for (const QByteArray& coding : acceptEncoding.split(',')) {
        const QList<QByteArray> parts = coding.split(';');
        if (parts.first().trimmed().compare("gzip", Qt::CaseInsensitive) != 0)
            continue;
        // "gzip;q=0" refuses it.
        for (const QByteArray& parameter : parts.mid(1)) {
            const QByteArray p = parameter.trimmed();
            if (p.startsWith("q=") && p.mid(2).toDouble() == 0)
                return false;
        }
        return true;
    }
    return false;
}

QByteArray httpCode(int status) {
    switch (status) {
    case 400:
        return "bad_request";
    case 404:
        return "not_found";
    case 405:
        return "method_not_allowed";
    case 408:
        return "timeout";
    case 413:
    case 414:
    case 431:
        return "too_large";
    case 501:
        return "not_implemented";
    case 503:
        return "busy";
    case 505:
        return "http_version";
    }
    // Statuses without a code of their own fall into two groups: 500 and 504 give "internal", 401
    // and 429 give "refused".
    return status >= 500 ? "internal" : "refused";
}
