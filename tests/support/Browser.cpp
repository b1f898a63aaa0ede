/*
 * Speaks the DevTools protocol over one WebSocket and turns its asynchronous messages into
 * blocking calls. start() must succeed first: it launches the process, finds the page's socket and
 * switches on the event domains. From then on the page is driven through call(), which sends a
 * numbered command and waits for the reply that the constructor's handler files in replies.
 * Messages without a number collect in events, where open() looks for the load event, and reported
 * errors are also copied as text to errors. The handler fires from Qt's event loop, so waiting has
 * to keep that loop running.
 */
#include "Browser.h"

#include "TestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

namespace dosixtest {

Browser::Browser() {
    // A message with an "id" answers a command and goes to replies alone. Anything else is a
    // notification and is kept in events in order of arrival, even when its text has also gone to
    // errors.
    QObject::connect(&page, &QWebSocket::textMessageReceived, &page, [this](const QString& text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (message.contains(QStringLiteral("id"))) {
            replies.insert(message[QStringLiteral("id")].toInt(), message);
            return;
        }
        const QString method = message[QStringLiteral("method")].toString();
        const QJsonObject params = message[QStringLiteral("params")].toObject();
        // Console arguments are stored as a JSON array because console.error takes several values
        // of mixed types; a test that searches errors should look for a fragment, not for the
        // whole line.
        if (method == QLatin1String("Runtime.exceptionThrown"))
            errors.append(QStringLiteral("exception: ") +
                          params[QStringLiteral("exceptionDetails")]
                              .toObject()[QStringLiteral("exception")]
                              .toObject()[QStringLiteral("description")]
                              .toString());
        else if (method == QLatin1String("Log.entryAdded") &&
                 params[QStringLiteral("entry")].toObject()[QStringLiteral("level")] ==
                     QLatin1String("error"))
            errors.append(
                params[QStringLiteral("entry")].toObject()[QStringLiteral("text")].toString());
        else if (method == QLatin1String("Runtime.consoleAPICalled") &&
                 params[QStringLiteral("type")] == QLatin1String("error"))
            errors.append(QStringLiteral("console: ") +
                          QString::fromUtf8(QJsonDocument(params[QStringLiteral("args")].toArray())
                                                .toJson(QJsonDocument::Compact)));
        events.append(message);
    });
}

// Asks the browser to quit while the socket still works and kills it if it is not gone after 5 s.
// The profile folder is declared before the process, so it is destroyed after it and no running
// browser still writes there.
Browser::~Browser() {
    if (page.state() == QAbstractSocket::ConnectedState) {
        call(QStringLiteral("Browser.close"), {}, 3000);
        page.close();
    }
    // The state is tested first because waitForFinished also returns false for a process that has
    // already ended.
    if (chromium.state() != QProcess::NotRunning && !chromium.waitForFinished(5000)) {
        chromium.kill();
        chromium.waitForFinished(5000);
    }
}

// Works in stages that each need the one before: the process, its address on standard error, the
// list of targets over HTTP, the page's socket. A failed stage stores its reason in problem and
// returns; a process already started is left to the destructor.
bool Browser::start() {
    QString program = QStringLiteral("/usr/lib/chromium/chromium");
    if (!QFile::exists(program)) {
        problem = QStringLiteral("no chromium at %1 (Debian's chromium package)").arg(program);
        return false;
    }
    chromium.setProgram(program);
    // Debugging port 0 lets the system pick a free port, so parallel runs do not collide, but the
    // real number must then be read from the output. The temporary user data folder keeps cookies
    // and cache from passing between runs.
    chromium.setArguments(
        {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--disable-extensions", "--mute-audio",
         "--window-size=1280,900", "--user-data-dir=" + profile.path(),
         "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "about:blank"});
#ifdef Q_OS_LINUX
    // Should the test die, the browser goes with it.
    chromium.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    chromium.start();
    if (!chromium.waitForStarted()) {
        problem = QStringLiteral("chromium does not start: ") + chromium.errorString();
        return false;
    }
    // "DevTools listening on ws://127.0.0.1:PORT/devtools/browser/ID" on standard error.
    static const QRegularExpression listening(QStringLiteral("DevTools listening on (ws://\\S+)"));
    // Output comes in pieces, so it is gathered over all polls and searched as a whole; on failure
    // the same text explains the problem.
    QByteArray said;
    QUrl browserUrl;
    if (!waitUntil(
            [&] {
                said += chromium.readAllStandardError();
                const QRegularExpressionMatch match = listening.match(QString::fromUtf8(said));
                if (match.hasMatch())
                    browserUrl = QUrl(match.captured(1));
                // A browser that exits early ends the wait at once instead of after 20 s.
                // browserUrl is then still invalid, which the check behind the wait reports as a
                // failure.
                return match.hasMatch() || chromium.state() == QProcess::NotRunning;
            },
            20000) ||
        !browserUrl.isValid()) {
        problem = QStringLiteral("chromium said no DevTools address: ") + QString::fromUtf8(said);
        return false;
    }
    QNetworkAccessManager http;
    // Host and port are kept, scheme and path replaced: ws on port 40001 with
    // /devtools/browser/abc becomes http on port 40001 with /json/list.
    QUrl list = browserUrl;
    list.setScheme(QStringLiteral("http"));
    list.setPath(QStringLiteral("/json/list"));
    // Declared after http so that it is destroyed first; the manager is the reply's parent and
    // would otherwise delete it as well.
    std::unique_ptr<QNetworkReply> targets(http.get(QNetworkRequest(list)));
    if (!waitUntil([&] { return targets->isFinished(); }, 5000)) {
        problem = QStringLiteral("chromium's target list did not come");
        return false;
    }
    QUrl pageUrl;
    // The address on standard error belongs to the browser as a whole, while the commands used
    // here need a page's own socket. With several pages listed the last one wins.
    for (const QJsonValue target : QJsonDocument::fromJson(targets->readAll()).array())
        if (target[QStringLiteral("type")] == QLatin1String("page"))
            pageUrl = QUrl(target[QStringLiteral("webSocketDebuggerUrl")].toString());
    if (!pageUrl.isValid()) {
        problem = QStringLiteral("chromium has no page");
        return false;
    }
    page.open(pageUrl);
    if (!waitUntil([&] { return page.state() == QAbstractSocket::ConnectedState; }, 5000)) {
        problem = QStringLiteral("the page's DevTools socket does not open");
        return false;
    }
    // A domain sends its events only once enabled. Without Page, open() would wait in vain for the
    // load event; without Runtime and Log, errors would stay empty.
    for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"})
        call(QLatin1String(domain));
    return true;
}

// Both kinds of failure come back under "error": a text when no reply came in time, the protocol's
// own error value when the command was refused. Callers therefore test for that one key.
QJsonObject Browser::call(const QString& method, const QJsonObject& params, int timeoutMs) {
    const int id = nextId++;
    page.sendTextMessage(
        QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("id"), id},
                                                    {QStringLiteral("method"), method},
                                                    {QStringLiteral("params"), params}})
                              .toJson(QJsonDocument::Compact)));
    if (!waitUntil([&] { return replies.contains(id); }, timeoutMs))
        return QJsonObject{{QStringLiteral("error"), QStringLiteral("no reply to ") + method}};
    // Taking the reply out keeps replies from growing. A reply that comes after its timeout stays
    // there unused, and cannot be mistaken for another since numbers are not reused.
    const QJsonObject reply = replies.take(id);
    if (reply.contains(QStringLiteral("error")))
        return QJsonObject{{QStringLiteral("error"), reply[QStringLiteral("error")]}};
    return reply[QStringLiteral("result")].toObject();
}

// Looks at events already received before waiting for new ones, so an event that arrived during an
// earlier call() is not missed.
bool Browser::waitEvent(const QString& method, int timeoutMs) {
    return waitUntil(
        [&] {
            for (qsizetype i = 0; i < events.size(); ++i)
                if (events[i][QStringLiteral("method")] == method) {
                    // Drops the match and everything before it: waiting for B in A, B, C leaves C,
                    // and a second wait for B needs a new B.
                    events.remove(0, i + 1);
                    return true;
                }
            return false;
        },
        timeoutMs);
}

bool Browser::open(const QString& url) {
    // Must come before the navigation, or a load event left from the previous page would end the
    // wait too early. errors is not cleared and spans all pages opened.
    events.clear();
    const QJsonObject navigated =
        call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), url}});
    // A load that fails, such as a refused connection, is still a successful command; its reason
    // is in "errorText" of the result.
    if (navigated.contains(QStringLiteral("error")) ||
        navigated.contains(QStringLiteral("errorText")))
        return false;
    return waitEvent(QStringLiteral("Page.loadEventFired"), 10000);
}

// A failed command leaves no value to read, which then counts as false in toBool() and as an empty
// object in toObject().
QJsonValue Browser::eval(const QString& expression) {
    const QJsonObject result =
        call(QStringLiteral("Runtime.evaluate"), {{QStringLiteral("expression"), expression},
                                                  {QStringLiteral("returnByValue"), true},
                                                  {QStringLiteral("awaitPromise"), true}});
    return result[QStringLiteral("result")].toObject()[QStringLiteral("value")];
}

// Only a JSON true ends the wait. A merely truthy result such as 1 or a text does not, so
// expressions should compare or use !!.
bool Browser::waitFor(const QString& expression, int timeoutMs) {
    return waitUntil([&] { return eval(expression).toBool(); }, timeoutMs);
}

bool Browser::click(const QString& selector) {
    // The selector becomes a JavaScript literal by way of JSON, so quotes in it are escaped.
    // QJsonDocument needs an array around it, whose brackets are then cut off: ["#a"] becomes
    // "#a". The scroll comes before the measuring because the mouse events take viewport
    // coordinates; x 10 and width 40 give 30.
    const QJsonObject box =
        eval(QStringLiteral("(() => { const e = document.querySelector(%1); if (!e) return null;"
                            " e.scrollIntoView({block: 'center'});"
                            " const r = e.getBoundingClientRect();"
                            " return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()")
                 .arg(QString::fromUtf8(QJsonDocument(QJsonArray{selector})
                                            .toJson(QJsonDocument::Compact)
                                            .mid(1)
                                            .chopped(1))))
            .toObject();
    if (box.isEmpty())
        return false;
    // The move comes first so that hover effects apply before the press. The events hit whatever
    // lies on top at that point, so a covered element does not get the click.
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
        const QJsonObject done = call(QStringLiteral("Input.dispatchMouseEvent"),
                                      {{QStringLiteral("type"), QLatin1String(type)},
                                       {QStringLiteral("x"), box[QStringLiteral("x")]},
                                       {QStringLiteral("y"), box[QStringLiteral("y")]},
                                       {QStringLiteral("button"), QStringLiteral("left")},
                                       {QStringLiteral("clickCount"), 1}});
        if (done.contains(QStringLiteral("error")))
            return false;
    }
    return true;
}

bool Browser::press(const QString& key) {
    // Keys outside this table are sent with key code 0. The same text serves as "key" and "code",
    // which holds for these three but not for letters, where "a" has the code "KeyA".
    static const QHash<QString, int> codes{
        {QStringLiteral("Escape"), 27}, {QStringLiteral("Tab"), 9}, {QStringLiteral("Enter"), 13}};
    for (const char* type : {"rawKeyDown", "keyUp"}) {
        const QJsonObject done =
            call(QStringLiteral("Input.dispatchKeyEvent"),
                 {{QStringLiteral("type"), QLatin1String(type)},
                  {QStringLiteral("key"), key},
                  {QStringLiteral("code"), key},
                  {QStringLiteral("windowsVirtualKeyCode"), codes.value(key)}});
        if (done.contains(QStringLiteral("error")))
            return false;
    }
    return true;
}

// Sizes are in CSS pixels: a mobile width of 400 at scale 2 gives a screenshot 800 pixels wide.
bool Browser::setViewport(int width, int height, bool mobile) {
    return !call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                 {{QStringLiteral("width"), width},
                  {QStringLiteral("height"), height},
                  {QStringLiteral("deviceScaleFactor"), mobile ? 2 : 1},
                  {QStringLiteral("mobile"), mobile}})
                .contains(QStringLiteral("error"));
}

bool Browser::screenshot(const QString& path) {
    const QJsonObject shot = call(QStringLiteral("Page.captureScreenshot"),
                                  {{QStringLiteral("format"), QStringLiteral("png")},
                                   {QStringLiteral("captureBeyondViewport"), true}});
    const QByteArray png =
        QByteArray::fromBase64(shot[QStringLiteral("data")].toString().toLatin1());
    QFile file(path);
    // The order matters: an empty image, as after a failed command, returns before the file is
    // opened, so an existing file is not emptied.
    return !png.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(png) == png.size();
}

// A node without a name still gives an entry, such as "button: ", which lets a test find
// unlabelled controls. A failed command gives an empty list.
QStringList Browser::accessibleNodes() {
    QStringList nodes;
    const QJsonArray tree =
        call(QStringLiteral("Accessibility.getFullAXTree"))[QStringLiteral("nodes")].toArray();
    for (const QJsonValue node : tree) {
        if (node[QStringLiteral("ignored")].toBool())
            continue;
        nodes.append(node[QStringLiteral("role")][QStringLiteral("value")].toString() +
                     QStringLiteral(": ") +
                     node[QStringLiteral("name")][QStringLiteral("value")].toString());
    }
    return nodes;
}

} // namespace dosixtest
