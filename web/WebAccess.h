// Who may ask the HTTP front end: the page's own origin and the allowed ones, the host names a
// station without keys answers to (this machine's loopback names alone), and the keys.
#pragma once

#include "web/HttpMessage.h"
#include "web/WebSettings.h"

#include <optional>

class WebAccess {
public:
    explicit WebAccess(const WebConfig& config) : web(config) {}

    // The refusal of a request from elsewhere than the page's own origin or an allowed one, or
    // (with no key) to a host name that is not this machine's.
    std::optional<HttpResponse> refusalOfOrigin(const HttpRequest& request) const;
    // What an answer to an allowed origin carries, or its page may not read it.
    HttpHeaders corsHeaders(const HttpRequest& request) const;

    bool keysAsked() const { return !web.keys.isEmpty(); }
    bool keyAccepted(const QByteArray& key) const;
    // Whether an Authorization field ("Bearer KEY") gives a right key.
    bool fieldAccepted(const QByteArray& field) const;
    // The 401 of an API request that gives no right key; nothing when it may go on.
    std::optional<HttpResponse> refusalOfKey(const HttpRequest& request) const;

private:
    const WebConfig& web;
};
