/*
 * Builds HTTP responses from compiled-in resources and from files in two folders. Names that come
 * from a request or a folder listing pass through fileInside, which answers with a resolved path
 * or an empty string, and the callers treat empty as not there. The record list and the record
 * download both read RunRecord::folder(), so a name taken from the list can be asked for as a
 * download. No state is kept between calls: each one looks at the disk again.
 */
#include "web/WebFiles.h"

#include "pump/RunRecord.h"
#include "web/WebReplies.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocale>
#include <QRegularExpression>
#include <QUrl>

namespace webfiles {

namespace {

// Unicode category Cc: U+0000 to U+001F and U+007F to U+009F, so line breaks, tabs and NUL count.
bool isControl(QChar c) {
    return c.category() == QChar::Other_Control;
}

// ISO 8601 with the offset from UTC, so that a client elsewhere reads the same moment.
QString withOffset(const QDateTime& local) {
    // Qt::ISODate writes no offset for a plain local time, hence the conversion first: an offset
    // of 7200 seconds ends the text with +02:00.
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

} // namespace

QString fileInside(const QString& folder, const QString& name) {
    // The name is judged as text before the disk is touched. Refusing a leading dot rules out "."
    // and ".." as well as hidden files, and refusing both slashes keeps the name to one path
    // segment.
    if (folder.isEmpty() || name.isEmpty() || name.startsWith(QLatin1Char('.')) ||
        name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        std::any_of(name.begin(), name.end(), isControl))
        return QString();
    // Both paths are made canonical, with links followed, so that they can be compared as text.
    // canonicalFilePath is empty for something that does not exist, which the check below takes as
    // a refusal.
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QFileInfo file(QDir(folder).filePath(name));
    const QString resolved = file.canonicalFilePath();
    // The slash after root matters: without it, a link to /data/runs2/a.csv would pass as being
    // inside /data/runs. A directory or a device fails isFile.
    if (root.isEmpty() || resolved.isEmpty() || !resolved.startsWith(root + QLatin1Char('/')) ||
        !QFileInfo(resolved).isFile())
        return QString();
    // The resolved path is returned, not the one asked for, so the caller opens the file that was
    // checked.
    return resolved;
}

QByteArray resource(const QString& name) {
    // A resource that cannot be opened and one with no content both give an empty array.
    QFile file(QStringLiteral(":/web/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

HttpResponse page(const QString& path, bool keysAsked) {
    struct File {
        const char* path;
        const char* resource;
        const char* type;
    };
    // The request path is only compared with this table and never becomes part of a file name. A
    // new page file needs a line here.
    static const File files[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "style.css", "text/css; charset=utf-8"},
        {"/icon.svg", "calderdosixxe.svg", "image/svg+xml"},
    };
    for (const File& file : files)
        if (path == QLatin1String(file.path)) {
            QByteArray content = resource(QLatin1String(file.resource));
            // The replacement needs this exact tag in index.html; if the tag there is written
            // differently, nothing is replaced and the page is not told that a key is needed.
            if (keysAsked && path == QLatin1String("/"))
                content.replace("<html lang=\"en\">", "<html lang=\"en\" data-key=\"needed\">");
            HttpResponse response = HttpResponse::text(200, file.type, content);
            // Nothing but the page's own files, and no frame around it.
            response.headers.append(HttpHeader{
                "Content-Security-Policy",
                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                "connect-src 'self'; base-uri 'none'; form-action 'none'; "
                "frame-ancestors 'none'"});
            return response;
        }
    // The path is cut to 200 characters so that a long request does not come back whole in the
    // message.
    return failure(404, QStringLiteral("there is nothing at %1").arg(path.left(200)),
                   QStringLiteral("not_found"));
}

HttpResponse scripts(const QString& folder) {
    QJsonArray names;
    if (!folder.isEmpty()) {
        const QStringList files = QDir(folder).entryList(
            {QStringLiteral("*.ssc"), QStringLiteral("*.SSC")}, QDir::Files, QDir::Name);
        // Listed names go through the same check as requested ones, so a link that leads out of
        // the folder is not listed.
        for (const QString& name : files)
            if (!fileInside(folder, name).isEmpty())
                names.append(name);
    }
    return HttpResponse::json(200, compact(names));
}

HttpResponse records(const HttpRequest& request) {
    const QString folder = RunRecord::folder();
    int limit = 100;
    if (request.query.hasQueryItem(QStringLiteral("limit"))) {
        bool ok = false;
        limit = request.query.queryItemValue(QStringLiteral("limit")).toInt(&ok);
        if (!ok || limit < 1 || limit > 1000)
            return failure(400, QStringLiteral("limit must be a number from 1 to 1000"),
                           QStringLiteral("bad_request"));
    }
    // Fully decoded, which undoes the percent-encoding that the Link header below puts on the
    // name.
    const QString after = request.query.queryItemValue(QStringLiteral("after"), QUrl::FullyDecoded);
    QJsonArray list;
    // QDir::Time sorts by modification time, newest first; paging depends on that order.
    const QFileInfoList files =
        QDir(folder).entryInfoList({QStringLiteral("*.csv")}, QDir::Files, QDir::Time);
    // Without "after" the list begins at the first file; with it, files are passed over until that
    // name is met.
    bool started = after.isEmpty();
    QString last;
    bool more = false;
    for (const QFileInfo& file : files) {
        if (fileInside(folder, file.fileName()).isEmpty())
            continue;
        // The file named by "after" is itself skipped, since it ended the page before. A name that
        // is not met leaves the list empty.
        if (!started) {
            started = file.fileName() == after;
            continue;
        }
        // Checked before adding, so "more" is set only when a further record really exists. With
        // limit 100 and 250 records, the 101st ends the loop and the link names the 100th; with
        // exactly 100 there is no link.
        if (list.size() == limit) {
            more = true;
            break;
        }
        last = file.fileName();
        // The size goes in as a double, the number type of JSON, exact for whole numbers up to
        // 2^53.
        list.append(QJsonObject{{QStringLiteral("name"), file.fileName()},
                                {QStringLiteral("size"), double(file.size())},
                                {QStringLiteral("modified"), withOffset(file.lastModified())}});
    }
    HttpResponse response = HttpResponse::json(200, compact(list));
    if (more)
        response.headers.append(
            HttpHeader{"Link", "</api/records?limit=" + QByteArray::number(limit) +
                                   "&after=" + QUrl::toPercentEncoding(last) + ">; rel=\"next\""});
    return response;
}

HttpResponse record(const QString& name, const HttpRequest& request) {
    // Another ending is refused before the folder is looked at, so other files lying there are not
    // served.
    const QString path =
        name.endsWith(QLatin1String(".csv")) ? fileInside(RunRecord::folder(), name) : QString();
    // Wrong ending, refused name and missing file get the same 404. The echoed name is shortened
    // and its control characters replaced.
    if (path.isEmpty())
        return failure(404,
                       QStringLiteral("there is no record \"%1\"")
                           .arg(QString(name.left(200))
                                    .replace(QRegularExpression(QStringLiteral("\\p{Cc}")),
                                             QStringLiteral("\uFFFD"))),
                       QStringLiteral("not_found"));
    // What a cache asks again with: the file's size and time, and its time as HTTP has it.
    const QFileInfo info(path);
    // In UTC, because the HTTP date below carries a literal GMT.
    const QDateTime modified = info.lastModified().toUTC();
    // Size and milliseconds in hexadecimal: 255 bytes changed at 4096 ms give "ff-1000", quotes
    // included. A record that is still growing thus gets a new tag.
    const QByteArray tag = '"' + QByteArray::number(info.size(), 16) + '-' +
                           QByteArray::number(modified.toMSecsSinceEpoch(), 16) + '"';
    // The C locale keeps the day and month names English whatever the system's language, as HTTP
    // requires.
    const QByteArray httpDate =
        QLocale::c()
            .toString(modified, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
            .toLatin1();
    const HttpHeaders validators{{"ETag", tag}, {"Last-Modified", httpDate}};
    const QByteArray noneMatch = request.header("if-none-match");
    bool unchanged = false;
    if (!noneMatch.isEmpty()) {
        // The header may list several tags. Splitting at commas cannot cut ours, which holds only
        // hexadecimal digits and a dash between its quotes. When this header is given,
        // If-Modified-Since is not looked at.
        for (const QByteArray& given : noneMatch.split(','))
            unchanged |= given.trimmed() == tag || given.trimmed() == "*";
    } else if (request.hasHeader("if-modified-since")) {
        const QDateTime since =
            QLocale::c().toDateTime(QString::fromLatin1(request.header("if-modified-since")),
                                    QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
        // The parsed time counts as local because GMT was matched as plain text, so its date and
        // time are read again as UTC. Whole seconds are compared since the header has no fraction:
        // a file changed at 10.7 s was sent as 10 and still counts as unchanged.
        unchanged = since.isValid() &&
                    modified.toSecsSinceEpoch() <=
                        QDateTime(since.date(), since.time(), Qt::UTC).toSecsSinceEpoch();
    }
    if (unchanged) {
        // A 304 has no body, but repeats the validators so that the cache can keep using them.
        HttpResponse same;
        same.status = 304;
        same.headers = validators;
        return same;
    }
    HttpResponse response;
    response.contentType = "text/csv; charset=utf-8";
    // Only the path is handed over; the content is not read here.
    response.file = path;
    response.headers += validators;
    // The name as the browser saves it: plain ASCII, and the name itself in UTF-8.
    QByteArray ascii;
    // Quotes and backslashes would end or escape the quoted file name, so they become underscores
    // like anything outside printable ASCII: "é1.csv" is sent as "_1.csv". Clients that know
    // filename* take the real name from there.
    for (const QChar c : name)
        ascii += c.unicode() >= 0x20 && c.unicode() < 0x7F && c != QLatin1Char('"') &&
                         c != QLatin1Char('\\')
                     ? char(c.unicode())
                     : '_';
    response.headers.append(HttpHeader{"Content-Disposition", "attachment; filename=\"" + ascii +
                                                                  "\"; filename*=UTF-8''" +
                                                                  QUrl::toPercentEncoding(name)});
    return response;
}

} // namespace webfiles
