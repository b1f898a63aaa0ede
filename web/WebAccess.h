// Who may ask the HTTP front end: the page's own origin and the allowed ones, the host names a
// station without keys answers to (this machine's loopback names alone), the keys and what
// each may do. Wrong keys from an address are counted: after a few in a minute the address is
// refused for a while (a second, then twice as long each time, at most a minute) without its
// keys being tried, and it is told of in the station's output once a minute at most. Other
// addresses are never slowed by it.
#pragma once

#include "web/HttpMessage.h"
#include "web/WebSettings.h"

#include <QElapsedTimer>
#include <QHash>
#include <functional>
#include <optional>

class WebAccess {
public:
    explicit WebAccess(const WebConfig& config);

    // The refusal of a request from elsewhere than the page's own origin or an allowed one, or
    // (with no key) to a host name that is not this machine's.
    std::optional<HttpResponse> refusalOfOrigin(const HttpRequest& request) const;
    // What an answer to an allowed origin carries, or its page may not read it.
    HttpHeaders corsHeaders(const HttpRequest& request) const;

    bool keysAsked() const { return !keys.isEmpty(); }
    // The key a text is, if it is one.
    const WebKey* keyOf(const QByteArray& key) const;
    // The key an Authorization field ("Bearer KEY") gives, if it gives a right one.
    const WebKey* keyOfField(const QByteArray& field) const;
    // The refusal (401, or 429 for an address refused for a while) of an API request that
    // gives no right key; nothing when it may go on, with its key (nullptr without keys).
    std::optional<HttpResponse> refusalOfKey(const HttpRequest& request, const WebKey*& key);
    // A wrong key given another way (the event socket's first message).
    void wrongKey(const QHostAddress& peer);
    // The 403 of a key whose scope does not reach what the request needs.
    static std::optional<HttpResponse> refusalOfScope(const WebKey* key, WebScope needed);

    // The key file read again: false, with the reason, when it cannot be (the keys stay).
    bool reloadKeys(QString& error);
    // Where the output of the station goes ("Web: wrong keys from ...").
    void setTell(std::function<void(const QString&)> tell) { told = std::move(tell); }

    // The requests refused for their key (401, 429) since the start.
    quint64 refusedKeys() const { return refusedCount; }

    // How many wrong keys make an address wait, and how long it waits at most.
    static constexpr int failuresBeforeBlock = 10;
    static constexpr int maxBlockMs = 60000;

private:
    struct Failures {
        int count = 0;       // in the window
        qint64 windowAt = 0; // when the window began
        qint64 blockedUntil = 0;
        int blocks = 0;     // the wait doubles with each
        qint64 toldAt = -1; // when it was last told of
        int untold = 0;     // wrong keys since
    };
    void failed(const QHostAddress& peer);
    // The milliseconds the address must still wait; 0 when it need not.
    qint64 blockedFor(const QHostAddress& peer) const;

    const WebConfig& web;
    QList<WebKey> keys;
    QHash<QHostAddress, Failures> failures;
    QElapsedTimer clock;
    std::function<void(const QString&)> told;
    quint64 refusedCount = 0;
};
