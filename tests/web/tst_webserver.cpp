// The HTTP/1.1 server under the station's API, alone, with small limits and a handler of the
// test's own, against a client that sends bytes as they are: malformed and oversized requests
// refused with the right status and the connection closed, answers in order on a connection,
// keep-alive and Connection: close, the deadlines of a slow client, the cap on connections,
// a late answer to a client that has gone, Expect: 100-continue and HEAD.
#include "support/TestSupport.h"
#include "support/WebSupport.h"
#include "web/HttpServer.h"

#include <QTemporaryFile>
#include <QTimer>

using namespace dosixtest;

class WebServerTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        server = std::make_unique<HttpServer>();
        HttpServer::Limits limits;
        limits.maxHeadBytes = 1024;
        limits.maxFields = 10;
        limits.maxBodyBytes = 1024;
        limits.maxConnections = 4;
        limits.maxPerAddress = 3;
        limits.maxInFlightPerAddress = 2;
        limits.headMs = 300;
        limits.bodyMs = 300;
        limits.idleMs = 300;
        limits.trustedIdleMs = 5000;
        limits.graceMs = 0;
        limits.writeMs = 300;
        server->setLimits(limits);
        server->setTrustCheck([](const HttpRequest& r) { return r.header("x-key") == "right"; });
        server->setUrgencyCheck([](const HttpRequest& r) { return r.path == "/later/urgent"; });
        server->setHandler([this](const HttpRequest& request, HttpResponder responder) {
            handled.append(request.path);
            if (request.path.startsWith(QLatin1String("/later"))) {
                const int ms = request.query.queryItemValue(QStringLiteral("ms")).toInt();
                QTimer::singleShot(ms, server.get(), [responder, ms] {
                    responder.send(
                        HttpResponse::text(200, "text/plain", "later " + QByteArray::number(ms)));
                });
            } else if (request.path == QLatin1String("/never")) {
                // The responder goes unanswered.
            } else if (request.path == QLatin1String("/file")) {
                HttpResponse response;
                response.contentType = "application/octet-stream";
                response.file = bigFile;
                responder.send(response);
            } else {
                responder.send(HttpResponse::text(200, "text/plain", "now " + request.body));
            }
        });
        QString error;
        QVERIFY2(server->listen(QHostAddress::LocalHost, 0, std::nullopt, error),
                 qPrintable(error));
        port = server->port();
        handled.clear();
    }

    void cleanup() { server.reset(); }

    // Refused with its status, nothing handled, and the connection closed after the answer.
    void refused_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        const QByteArray fields(10, 'x');
        QTest::newRow("not a request line") << QByteArray("GARBAGE\r\n\r\n") << 400;
        QTest::newRow("bare LF in the head")
            << QByteArray("GET /now HTTP/1.1\r\nHost: a\nX: y\r\n\r\n") << 400;
        QTest::newRow("no Host") << QByteArray("GET /now HTTP/1.1\r\n\r\n") << 400;
        QTest::newRow("two Hosts")
            << QByteArray("GET /now HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n") << 400;
        QTest::newRow("two keys")
            << QByteArray("GET /now HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer x\r\n"
                          "authorization: Bearer y\r\n\r\n")
            << 400;
        QTest::newRow("two lengths")
            << QByteArray("POST /now HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n"
                          "Content-Length: 2\r\n\r\nab")
            << 400;
        QTest::newRow("length not a number")
            << QByteArray("POST /now HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\nab") << 400;
        QTest::newRow("negative length")
            << QByteArray("POST /now HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n") << 400;
        QTest::newRow("transfer coding")
            << QByteArray("POST /now HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "1\r\na\r\n0\r\n\r\n")
            << 501;
        QTest::newRow("HTTP/2") << QByteArray("GET /now HTTP/2.0\r\nHost: a\r\n\r\n") << 505;
        QTest::newRow("absolute target")
            << QByteArray("GET http://a/now HTTP/1.1\r\nHost: a\r\n\r\n") << 400;
        QTest::newRow("folded field")
            << QByteArray("GET /now HTTP/1.1\r\nHost: a\r\nX: 1\r\n  2\r\n\r\n") << 400;
        QTest::newRow("space before the colon")
            << QByteArray("GET /now HTTP/1.1\r\nHost : a\r\n\r\n") << 400;
        QTest::newRow("NUL in the target")
            << QByteArray("GET /n" + QByteArray(1, '\0') + "w HTTP/1.1\r\nHost: a\r\n\r\n") << 400;
        QTest::newRow("control character in a field")
            << QByteArray("GET /now HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n") << 400;
        QTest::newRow("head too large")
            << QByteArray("GET /now HTTP/1.1\r\nHost: a\r\nX: " + QByteArray(2000, 'a') +
                          "\r\n\r\n")
            << 431;
        QTest::newRow("target too long")
            << QByteArray("GET /" + QByteArray(2000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n") << 414;
        QByteArray many = "GET /now HTTP/1.1\r\nHost: a\r\n";
        for (int i = 0; i < 10; ++i)
            many += "X" + QByteArray::number(i) + ": 1\r\n";
        QTest::newRow("too many fields") << QByteArray(many + "\r\n") << 431;
        // Refused from its head alone: the body is never sent.
        QTest::newRow("body too large")
            << QByteArray("POST /now HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n")
            << 413;
    }
    void refused() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        HttpClient client(port);
        QVERIFY(client.send(bytes));
        const HttpReply reply = client.next();
        QCOMPARE(reply.status, status);
        QVERIFY2(reply.object()[QStringLiteral("error")].isString(), reply.body.constData());
        QVERIFY(client.waitClosed());
        QVERIFY(handled.isEmpty());
    }

    // One request at a time on a connection: answers in the order of the requests, however
    // long the first takes.
    void inOrder() {
        HttpClient client(port);
        QVERIFY(client.send(requestBytes("GET", "/later?ms=200") + requestBytes("GET", "/now") +
                            requestBytes("POST", "/now", "body")));
        QCOMPARE(client.next().body, QByteArray("later 200"));
        QCOMPARE(client.next().body, QByteArray("now "));
        QCOMPARE(client.next().body, QByteArray("now body"));
        QVERIFY(!client.closed());
    }

    // Kept alive unless the client says otherwise.
    void connectionEnd_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("closes");
        QTest::newRow("HTTP/1.1") << requestBytes("GET", "/now") << false;
        QTest::newRow("Connection: close")
            << requestBytes("GET", "/now", {}, {{"Connection", "close"}}) << true;
        QTest::newRow("HTTP/1.0") << QByteArray("GET /now HTTP/1.0\r\n\r\n") << true;
        QTest::newRow("HTTP/1.0 keep-alive")
            << QByteArray("GET /now HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << false;
    }
    void connectionEnd() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, closes);
        HttpClient client(port);
        QVERIFY(client.send(bytes));
        const HttpReply reply = client.next();
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("connection") == "close", closes);
        if (closes) {
            QVERIFY(client.waitClosed());
        } else {
            QVERIFY(client.send(requestBytes("GET", "/now")));
            QCOMPARE(client.next().status, 200);
        }
    }

    // A client that sends its head or body too slowly hears 408; one that sends nothing is
    // closed; neither holds anything else up.
    void deadlines_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status"); // 0: closed without an answer
        QTest::newRow("nothing sent") << QByteArray() << 0;
        QTest::newRow("head unfinished") << QByteArray("GET /now HTTP/1.1\r\nHo") << 408;
        QTest::newRow("body unfinished")
            << QByteArray("POST /now HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc") << 408;
    }
    void deadlines() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        HttpClient slow(port);
        QVERIFY(slow.connected());
        if (!bytes.isEmpty())
            QVERIFY(slow.send(bytes));
        // Meanwhile another client is served at once.
        QCOMPARE(request(port, "GET", "/now").status, 200);
        if (status)
            QCOMPARE(slow.next(2000).status, status);
        QVERIFY(slow.waitClosed(2000));
        QVERIFY(!handled.contains(QStringLiteral("/now")) || handled.size() == 1);
    }

    // A trickling client does not stretch its head's deadline.
    void trickle() {
        HttpClient slow(port);
        QVERIFY(slow.send("GET /now HTTP/1.1\r\n"));
        QElapsedTimer clock;
        clock.start();
        QTimer drip;
        connect(&drip, &QTimer::timeout, this, [&slow] { slow.socket().write("X: y\r\n"); });
        drip.start(50);
        QCOMPARE(slow.next(2000).status, 408);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    }

    // Every connection taken by clients that showed a key: one more hears 503 with the Error
    // object and Retry-After, and is closed; once one ends, a new one is served.
    void connectionCap() {
        std::vector<std::unique_ptr<HttpClient>> held;
        for (int i = 0; i < 4; ++i) {
            // Two addresses, so that the address's own limit is not what refuses.
            held.push_back(std::make_unique<HttpClient>(port, nullptr, loopback(2 + i % 2)));
            QVERIFY(held.back()->send(requestBytes("GET", "/now", {}, {{"X-Key", "right"}})));
            QCOMPARE(held.back()->next().status, 200);
        }
        HttpClient over(port);
        const HttpReply refused = over.next();
        QCOMPARE(refused.status, 503);
        QCOMPARE(refused.header("retry-after"), QByteArray("1"));
        QCOMPARE(refused.object()["code"], "busy");
        QVERIFY(refused.object()["error"].isString());
        QVERIFY(over.waitClosed());
        QCOMPARE(server->refusedCount(), 1);
        held.front().reset();
        QVERIFY(waitUntil([&] { return server->connectionCount() < 4; }));
        QCOMPARE(request(port, "GET", "/now").status, 200);
    }

    // An address holds only so many connections that showed no key: one more is refused,
    // whoever else has room. The server full, a new connection takes the place of the oldest
    // that showed no key and owes no answer, of the address with the most; a connection that
    // owes an answer is never cut.
    void connectionsMakeRoom() {
        slowerDeadlines(3);
        std::vector<std::unique_ptr<HttpClient>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(std::make_unique<HttpClient>(port, nullptr, loopback(2)));
            QVERIFY(idle.back()->connected());
            QVERIFY(waitUntil([&] { return server->connectionCount() == i + 1; }));
        }
        HttpClient fourth(port, nullptr, loopback(2));
        QCOMPARE(fourth.next().status, 503);
        QCOMPARE(server->refusedCount(), 1);
        QVERIFY(!idle[0]->closed());
        // 3 idle of 127.0.0.2 and one of 127.0.0.3 waiting for its answer: another address's
        // client takes the place of 127.0.0.2's oldest; the one waiting is kept.
        HttpClient waiting(port, nullptr, loopback(3));
        QVERIFY(waiting.send(requestBytes("GET", "/later?ms=500")));
        QVERIFY(waitUntil([&] { return handled.size() == 1; }));
        QCOMPARE(server->connectionCount(), 4);
        QCOMPARE(request(port, "GET", "/now").status, 200);
        QVERIFY(idle[0]->waitClosed());
        QVERIFY(!idle[1]->closed());
        QCOMPARE(waiting.next().body, QByteArray("later 500"));
        QCOMPARE(server->evictedCount(), 1);
    }

    // One address may hold only so many answers at once; a request the urgency check takes
    // (a stop) is answered all the same.
    void inFlightPerAddress() {
        slowerDeadlines(4);
        std::vector<std::unique_ptr<HttpClient>> clients;
        for (const char* target :
             {"/later?ms=400", "/later?ms=400", "/later?ms=1", "/later/urgent?ms=1"}) {
            clients.push_back(std::make_unique<HttpClient>(port, nullptr, loopback(2)));
            QVERIFY(clients.back()->send(requestBytes("GET", target)));
            QVERIFY(waitUntil([&] { return server->connectionCount() == int(clients.size()); }));
            QTest::qWait(20);
        }
        const HttpReply third = clients[2]->next();
        QCOMPARE(third.status, 503);
        QCOMPARE(third.header("retry-after"), QByteArray("1"));
        QCOMPARE(clients[3]->next().body, QByteArray("later 1"));
        QCOMPARE(clients[0]->next().body, QByteArray("later 400"));
        // Another address is not held up by it.
        QCOMPARE(request(port, "GET", "/now", {}, {}, nullptr, loopback(3)).status, 200);
    }

    // An answer that comes after the client has gone is dropped; the server goes on.
    void clientGone() {
        {
            HttpClient client(port);
            QVERIFY(client.send(requestBytes("GET", "/later?ms=100")));
            QVERIFY(waitUntil([&] { return handled.size() == 1; }));
        }
        QTest::qWait(200);
        QCOMPARE(request(port, "GET", "/now").status, 200);
    }

    // A handler that never answers leaves no client waiting.
    void unanswered() {
        const HttpReply reply = request(port, "GET", "/never");
        QCOMPARE(reply.status, 500);
    }

    void expectContinue() {
        HttpClient client(port);
        QVERIFY(client.send("POST /now HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                            "Expect: 100-continue\r\n\r\n"));
        QCOMPARE(client.next().status, 100);
        QVERIFY(client.send("body"));
        const HttpReply reply = client.next();
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("now body"));
    }

    // HEAD: the length of what GET would send, and no body (the next answer is framed right).
    void head() {
        HttpClient client(port);
        QVERIFY(client.send(requestBytes("HEAD", "/now") + requestBytes("GET", "/now")));
        QVERIFY(waitUntil([&] { return client.socket().bytesAvailable() > 0; }));
        QTest::qWait(50);
        const QByteArray both = client.socket().readAll();
        QCOMPARE(both.count("HTTP/1.1 200"), 2);
        QVERIFY(both.contains("Content-Length: 4\r\n"));
        QVERIFY(both.endsWith("\r\n\r\nnow "));
        QCOMPARE(both.count("now "), 1);
    }

    // A file goes out whole, in pieces, on a connection kept alive.
    void fileAnswer() {
        QTemporaryFile file;
        QVERIFY(file.open());
        QByteArray content;
        for (int i = 0; i < 300000; ++i)
            content += char('a' + i % 26);
        QCOMPARE(file.write(content), content.size());
        file.flush();
        bigFile = file.fileName();
        HttpClient client(port);
        QVERIFY(client.send(requestBytes("GET", "/file") + requestBytes("GET", "/now")));
        const HttpReply reply = client.next();
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, content);
        QCOMPARE(client.next().status, 200);
    }

private:
    // Deadlines long enough for idle clients to stay, and perAddress of an address.
    void slowerDeadlines(int perAddress) {
        HttpServer::Limits limits = server->limits();
        limits.headMs = limits.idleMs = 3000;
        limits.maxPerAddress = perAddress;
        server->setLimits(limits);
    }

    static QHostAddress loopback(int last) {
        return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
    }

    std::unique_ptr<HttpServer> server;
    quint16 port = 0;
    QStringList handled;
    QString bigFile;
};

DOSIX_CORE_TEST_MAIN(WebServerTest)
#include "tst_webserver.moc"
