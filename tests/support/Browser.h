// A real browser for the tests of the station's page: Debian's chromium, headless, in a
// profile of its own, driven over its DevTools protocol with a WebSocket (no npm, nothing
// downloaded). Clicks and keys go through the browser's input as a person's do.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWebSocket>
#include <functional>
#include <memory>
#include <utility>

namespace dosixtest {

class Browser {
public:
    Browser();
    ~Browser();

    // Starts chromium and connects to its page; false with the reason in error().
    bool start();
    QString error() const { return problem; }

    // Loads the page and waits for its load event.
    bool open(const QString& url);
    // The value of a JavaScript expression in the page (promises awaited).
    QJsonValue eval(const QString& expression);
    // Waits until the expression is true in the page.
    bool waitFor(const QString& expression, int timeoutMs = 5000);
    // A left click at the middle of the first element the selector finds, scrolled into view.
    bool click(const QString& selector);
    // A key pressed and released in the page: "Escape", "Tab", "Enter".
    bool press(const QString& key);
    // The viewport's size; mobile: a phone's (touch, device scale 2).
    bool setViewport(int width, int height, bool mobile = false);
    // The whole page as PNG.
    bool screenshot(const QString& path);
    // The accessibility tree's nodes that are not ignored, as "role: name".
    QStringList accessibleNodes();
    // What the page reported as errors: exceptions, console errors, refused loads (CSP).
    QStringList pageErrors() const { return errors; }
    // The same, forgotten from now on: after a refusal the test asked for.
    QStringList takePageErrors() { return std::exchange(errors, {}); }

    // A DevTools command; the reply's "result", or an object with "error".
    QJsonObject call(const QString& method, const QJsonObject& params = {}, int timeoutMs = 10000);

private:
    bool waitEvent(const QString& method, int timeoutMs);

    QTemporaryDir profile;
    QProcess chromium;
    QWebSocket page;
    int nextId = 1;
    QHash<int, QJsonObject> replies;
    QList<QJsonObject> events;
    QStringList errors;
    QString problem;
};

} // namespace dosixtest
