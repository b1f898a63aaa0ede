// The HTTP front end against the simulator:
// - how long a stop POSTed to the API takes to reach the wire, beside a click on Stop in the
//   window (the session's stop called directly): median and 99th percentile over 200 of each;
// - in the page (headless chromium): from a click on a pump's Stop to its frame on the wire,
//   and from a change of the pump's state in the station to the page showing it (median of 30);
// - what 50 open event sockets (a page each) cost the station, dosix-run --serve as a process
//   of its own, while a pump drains and is polled once a second: its processor time as a share
//   of one core, over 20 s without them and 20 s with them;
// - a stop's time to the wire while 200 connections from one address (127.0.0.2) load
//   dosix-run --serve with requests back to back, beside the same without the load: median
//   and 99th percentile of 50 stops POSTed from another address.
#include "pump/PumpStation.h"
#include "support/Browser.h"
#include "support/TestSupport.h"
#include "support/WebSupport.h"
#include "web/WebFrontEnd.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace dosixtest;

namespace {

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %.2f ms, 99th percentile %.2f ms (%zu)\n", what, ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.size());
}

// Wall-clock time in ms, as a page's performance.timeOrigin + performance.now() gives it.
double wallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::unique_ptr<PumpStation> startStation() {
    writeSettingsFile({"COM%20port=1", "type%20pump=4"});
    auto station = std::make_unique<PumpStation>(storedSettings());
    bool answered = false;
    QObject::connect(station.get(), &PumpStation::started,
                     [&](int, PumpStation::StartOutcome outcome) {
                         answered = outcome == PumpStation::StartOutcome::Answered;
                     });
    station->start();
    waitUntil([&] { return answered; });
    station->session(0).startUpTick();
    return station;
}

bool isStop(const QByteArray& frame) {
    return frame.size() >= 2 && uint8_t(frame[1]) == 0x15;
}

void stopLatency(PumpStation& station, WebFrontEnd& web) {
    PumpLink& link = station.link(0);
    QElapsedTimer clock;
    qint64 sentAt = -1;
    const QMetaObject::Connection watch =
        QObject::connect(&link, &PumpLink::frameSent, [&](const QByteArray& frame) {
            if (isStop(frame) && sentAt < 0)
                sentAt = clock.nsecsElapsed();
        });
    const QByteArray stop = requestBytes("POST", "/api/pumps/1/commands", R"({"cmd":"stop"})", {},
                                         "127.0.0.1:" + QByteArray::number(web.port()));
    const auto measure = [&](const std::function<void()>& send) {
        std::vector<double> ms;
        for (int i = 0; i < 200; ++i) {
            waitUntil([&] { return link.idle(); });
            sentAt = -1;
            clock.start();
            send();
            waitUntil([&] { return sentAt >= 0; });
            ms.push_back(sentAt / 1e6);
        }
        return ms;
    };
    report("click on Stop to the wire", measure([&] { station.session(0).stop(); }));
    // Connected just before: a connection that sends no request for 5 s is closed.
    HttpClient client(web.port());
    client.connected();
    report("stop POSTed to the wire", measure([&] {
               client.send(stop);
               client.next();
           }));
    QObject::disconnect(watch);
}

void pageLatency(PumpStation& station, WebFrontEnd& web) {
    Browser browser;
    if (!browser.start() || !browser.open(QStringLiteral("http://127.0.0.1:%1/").arg(web.port())) ||
        !browser.waitFor(QStringLiteral("document.querySelector('#pump1') && "
                                        "!document.body.classList.contains('stale')"))) {
        std::printf("the page: no browser (%s)\n", qPrintable(browser.error()));
        return;
    }
    PumpLink& link = station.link(0);
    double frameAt = -1;
    QObject::connect(&link, &PumpLink::frameSent, [&](const QByteArray& frame) {
        if (isStop(frame) && frameAt < 0)
            frameAt = wallMs();
    });
    // The click's time as the page has it, and when the page shows each motion.
    browser.eval(QStringLiteral(
        "window.clicks = []; window.shown = [];"
        "document.querySelector('#pump1-stop').addEventListener('click', (e) =>"
        "  clicks.push(performance.timeOrigin + e.timeStamp), true);"
        "new MutationObserver(() => shown.push([document.querySelector('#pump1').dataset.motion,"
        "  performance.timeOrigin + performance.now()]))"
        "  .observe(document.querySelector('#pump1'), {attributes: true,"
        "           attributeFilter: ['data-motion']}); true"));
    std::vector<double> toWire;
    for (int i = 0; i < 30; ++i) {
        waitUntil([&] { return link.idle(); });
        frameAt = -1;
        browser.click(QStringLiteral("#pump1-stop"));
        waitUntil([&] { return frameAt >= 0; });
        const QJsonArray clicks = browser.eval(QStringLiteral("clicks")).toArray();
        toWire.push_back(frameAt - clicks.last().toDouble());
    }
    report("the page: click on Stop to the wire", toWire);

    std::vector<double> toPage;
    PumpSession& session = station.session(0);
    for (int i = 0; i < 30; ++i) {
        const bool drain = i % 2 == 0;
        waitUntil([&] { return link.idle(); });
        double changedAt = -1;
        const QMetaObject::Connection changed =
            QObject::connect(&session, &PumpSession::motionChanged, [&] { changedAt = wallMs(); });
        browser.eval(QStringLiteral("shown = []; true"));
        drain ? session.drain() : session.stop();
        const QString wanted = drain ? QStringLiteral("drain") : QStringLiteral("stop");
        QJsonArray shown;
        waitUntil(
            [&] {
                shown = browser.eval(QStringLiteral("shown")).toArray();
                return !shown.isEmpty() && shown.last()[0] == wanted;
            },
            5000);
        QObject::disconnect(changed);
        if (!shown.isEmpty() && changedAt > 0)
            toPage.push_back(shown.last()[1].toDouble() - changedAt);
    }
    report("the page: a change of state to the page", toPage);
    session.stop();
    waitUntil([&] { return link.idle(); });
}

// utime + stime of a process, in ms.
double processCpuMs(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// dosix-run --serve --http on a free port, its pump answering; 0 when it does not start.
quint16 startServe(QProcess& station, QByteArray* said = nullptr) {
    station.setProcessChannelMode(QProcess::SeparateChannels);
    station.start(QStringLiteral(DOSIX_RUN), {"--serve", "--http", "127.0.0.1:0"});
    return listeningPortOf(station, "answers", said);
}

void fiftyPages() {
    writeSettingsFile({"COM%20port=1", "type%20pump=4"});
    QProcess station;
    QByteArray said;
    const quint16 port = startServe(station, &said);
    if (!port) {
        std::printf("50 pages: dosix-run did not start: %s\n", said.constData());
        return;
    }
    // A drain: the volume changes at every poll, and every change goes to every page.
    request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"drain"})");
    const auto share = [&](int seconds) {
        QTest::qWait(1000);
        const double before = processCpuMs(station.processId());
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(seconds * 1000);
        return 100.0 * (processCpuMs(station.processId()) - before) / double(clock.elapsed());
    };
    const double alone = share(20);
    std::vector<std::unique_ptr<EventClient>> pages;
    // One after the other, as pages open: one address may not hold more than 32 connections
    // that show no key at once, and a handshake is one until it is a WebSocket.
    for (int i = 0; i < 50; ++i) {
        pages.push_back(std::make_unique<EventClient>(
            QStringLiteral("ws://127.0.0.1:%1/api/events").arg(port)));
        pages.back()->open();
    }
    const double withPages = share(20);
    qsizetype heard = 0;
    for (const auto& page : pages)
        heard += page->messages.size();
    std::printf("50 pages: the station's processor time %.2f %% of a core without them, %.2f %% "
                "with them (%lld messages heard in all)\n",
                alone, withPages, qlonglong(heard));
    pages.clear();
    station.terminate();
    station.waitForFinished(10000);
}

// 200 connections from 127.0.0.2, each sending GET /api/pumps as soon as the answer before
// came (and again when the station closes it), until destroyed.
class Load {
public:
    explicit Load(quint16 port) : port(port) {
        for (int i = 0; i < 200; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket* s = sockets.back().get();
            QObject::connect(s, &QTcpSocket::connected, [s] { s->write(ask()); });
            QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
                const int count = int(s->readAll().count("HTTP/1.1 "));
                answers += count;
                for (int n = 0; n < count; ++n)
                    s->write(ask());
            });
            QObject::connect(s, &QTcpSocket::disconnected,
                             [this, s] { QTimer::singleShot(50, s, [this, s] { open(*s); }); });
            open(*s);
        }
    }
    ~Load() {
        for (const auto& s : sockets) {
            s->disconnect();
            s->abort();
        }
    }
    qint64 answers = 0;

private:
    static QByteArray ask() { return requestBytes("GET", "/api/pumps"); }
    void open(QTcpSocket& s) {
        s.bind(QHostAddress(QStringLiteral("127.0.0.2")));
        s.connectToHost(QHostAddress::LocalHost, port);
    }
    const quint16 port;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
};

void stopUnderLoad(SimPort& port) {
    writeSettingsFile({"COM%20port=1", "type%20pump=4"});
    QProcess station;
    const quint16 http = startServe(station);
    if (!http) {
        std::printf("stop under load: dosix-run did not start\n");
        return;
    }
    const auto stops = [&] {
        std::vector<double> ms;
        for (int i = 0; i < 50; ++i) {
            port.pump.clearFrames();
            HttpClient client(http);
            client.connected();
            const qint64 sent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
            client.send(
                requestBytes("POST", "/api/stop", {}, {}, "127.0.0.1:" + QByteArray::number(http)));
            qint64 onWire = -1;
            waitUntil(
                [&] {
                    const QList<QByteArray> frames = port.pump.frames();
                    for (qsizetype f = 0; f < frames.size(); ++f)
                        if (frames[f].startsWith(QByteArray::fromHex("7515"))) {
                            onWire = port.pump.frameTimes()[f];
                            return true;
                        }
                    return false;
                },
                5000);
            client.next();
            if (onWire >= 0)
                ms.push_back(double(onWire - sent));
            QTest::qWait(100);
        }
        return ms;
    };
    report("stop POSTed to the wire, no load", stops());
    qint64 answered = 0;
    {
        Load load(http);
        QTest::qWait(1500);
        const qint64 before = load.answers;
        QElapsedTimer clock;
        clock.start();
        report("the same, 200 connections loading it", stops());
        answered = (load.answers - before) * 1000 / std::max<qint64>(1, clock.elapsed());
    }
    std::printf("  (the load answered %lld requests a second meanwhile)\n", qlonglong(answered));
    station.terminate();
    station.waitForFinished(10000);
}

} // namespace

int main(int argc, char** argv) {
    useTemporaryConfig();
    QCoreApplication app(argc, argv);
    {
        SimPort port(1);
        auto station = startStation();
        RemoteCommands commands(*station, {});
        WebConfig config;
        config.address = QHostAddress(QHostAddress::LocalHost);
        WebFrontEnd web(*station, config, commands, QString());
        QString error;
        if (!web.start(error)) {
            std::printf("the HTTP front end does not start: %s\n", qPrintable(error));
            return 1;
        }
        stopLatency(*station, web);
        pageLatency(*station, web);
    }
    {
        SimPort port(1);
        fiftyPages();
    }
    {
        SimPort port(1);
        stopUnderLoad(port);
    }
    return 0;
}
