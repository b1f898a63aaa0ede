// What the HTTP front end serves from files: the page's own files (compiled in), the scripts
// of the scripts folder and the records of the runs. A name from a request reaches a file only
// when it is a name alone, of a regular file inside its folder once links are followed.
#pragma once

#include "web/HttpMessage.h"

#include <QString>

namespace webfiles {

// The page: "/", "/app.js", "/style.css", "/icon.svg"; 404 for anything else. keysAsked:
// the page is told so (data-key="needed"), and asks for the key before anything else.
HttpResponse page(const QString& path, bool keysAsked);
// A file of the program's resources under :/web/ ("openapi.json"); empty when missing.
QByteArray resource(const QString& name);

// The .ssc files of the folder, by name.
HttpResponse scripts(const QString& folder);
// The records of the runs, the newest first: name, size, modified; a page of them
// (?limit=N, 1 to 1000, 100 unless given; ?after=NAME: those after that one), with a Link to
// the next page when there is one.
HttpResponse records(const HttpRequest& request);
// A record's CSV as a download, with its ETag and Last-Modified (304 when the client has it
// already); 404 unless it is a record of the folder.
HttpResponse record(const QString& name, const HttpRequest& request);

// The path of name inside folder, or empty (see above).
QString fileInside(const QString& folder, const QString& name);

} // namespace webfiles
