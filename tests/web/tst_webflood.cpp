// A stop gets through whoever else holds the station's HTTP front end: dosix-run --serve as a
// process of its own, flooded from one loopback address (127.0.0.2, as another machine would
// be) with idle sockets, heads that trickle in, a keyless flood on the TLS listener and 200
// connections of wrk-like load; meanwhile a stop POSTed from another address (127.0.0.1) must
// reach the simulated pump's wire within 0.5 s, every time.
#include "support/TestSupport.h"
#include "support/WebSupport.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <memory>
#include <vector>

using namespace dosixtest;

namespace {

const QByteArray key = "Zq3v-5hT0bXw_9LmRkP2sA7c";
const QHostAddress flooder(QStringLiteral("127.0.0.2"));

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Many connections from the flooder's address, each doing what the kind says, made again
// when the station closes them, until the flood is destroyed.
class Flood {
public:
    enum Kind { Idle, SlowHeads, Load };

    Flood(Kind kind, quint16 port, int count, const QSslCertificate* ca)
        : kind(kind), port(port), ca(ca) {
        for (int i = 0; i < count; ++i)
            sockets.push_back(open());
        drip.setInterval(200);
        QObject::connect(&drip, &QTimer::timeout, [this] {
            for (const auto& socket : sockets)
                if (socket->state() == QAbstractSocket::ConnectedState)
                    socket->write("X");
        });
        if (kind == SlowHeads)
            drip.start();
    }
    ~Flood() {
        drip.stop();
        for (const auto& socket : sockets) {
            socket->disconnect();
            socket->abort();
        }
    }
    int answers = 0;

private:
    std::unique_ptr<QSslSocket> open() {
        auto socket = std::make_unique<QSslSocket>();
        QSslSocket* s = socket.get();
        const auto begin = [this, s] {
            if (kind == SlowHeads)
                s->write("GET /api/pumps HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
            else if (kind == Load)
                s->write(requestBytes("GET", "/api/pumps"));
        };
        QObject::connect(s, ca ? &QSslSocket::encrypted : &QSslSocket::connected, begin);
        QObject::connect(s, &QSslSocket::readyRead, [this, s] {
            const QByteArray got = s->readAll();
            const int count = int(got.count("HTTP/1.1 "));
            answers += count;
            if (kind == Load)
                for (int i = 0; i < count; ++i)
                    s->write(requestBytes("GET", "/api/pumps"));
        });
        // Closed by the station: in again, as a flood would.
        QObject::connect(s, &QSslSocket::disconnected,
                         [this, s] { QTimer::singleShot(50, s, [this, s] { connectTo(*s); }); });
        connectTo(*socket);
        return socket;
    }
    void connectTo(QSslSocket& socket) {
        socket.bind(flooder);
        if (ca) {
            QSslConfiguration tls = socket.sslConfiguration();
            tls.setPeerVerifyMode(QSslSocket::VerifyNone);
            socket.setSslConfiguration(tls);
            socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        } else {
            socket.connectToHost(QHostAddress::LocalHost, port);
        }
    }

    const Kind kind;
    const quint16 port;
    const QSslCertificate* ca;
    std::vector<std::unique_ptr<QSslSocket>> sockets;
    QTimer drip;
};

} // namespace

class WebFloodTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(folder.isValid());
        keyFile = folder.filePath(QStringLiteral("keys"));
        QVERIFY(writeFile(keyFile, key + "\n"));
        QVERIFY(QFile::setPermissions(keyFile, QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(cert.make());
        clearConfig();
        pump = std::make_unique<SimPort>(1);
        writeSettingsFile({"COM%20port=1", "type%20pump=4", "speed0=100"});
    }

    void cleanupTestCase() { pump.reset(); }

    void stopThroughFlood_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("tls");
        QTest::newRow("idle sockets") << int(Flood::Idle) << 130 << false;
        QTest::newRow("slow heads") << int(Flood::SlowHeads) << 200 << false;
        QTest::newRow("keyless flood on TLS") << int(Flood::SlowHeads) << 200 << true;
        QTest::newRow("wrk-like load") << int(Flood::Load) << 200 << false;
    }
    void stopThroughFlood() {
        QFETCH(int, kind);
        QFETCH(int, count);
        QFETCH(bool, tls);
        QProcess station;
        QStringList arguments{"--serve", "--http", "127.0.0.1:0"};
        if (tls)
            arguments << "--http-key-file" << keyFile << "--http-certificate"
                      << cert.certificateFile() << "--http-private-key" << cert.keyFile();
        const quint16 port = startStation(station, arguments);
        QVERIFY(port != 0);
        const QSslCertificate ca = cert.certificate();
        const QSslCertificate* caOf = tls ? &ca : nullptr;
        QList<QPair<QByteArray, QByteArray>> fields;
        if (tls)
            fields.append({"Authorization", "Bearer " + key});
        QVERIFY(waitUntil([&] {
            return request(port, "GET", "/api/pumps/1", {}, fields, caOf).object()["connection"] ==
                   "answering";
        }));
        Flood flood(Flood::Kind(kind), port, count, caOf);
        QTest::qWait(1500); // the flood at full strength
        for (int round = 0; round < 5; ++round) {
            pump->pump.clearFrames();
            HttpClient client(port, caOf);
            QVERIFY(client.connected());
            const qint64 sent = steadyMs();
            QVERIFY(client.send(requestBytes("POST", "/api/stop", {}, fields,
                                             "127.0.0.1:" + QByteArray::number(port))));
            qint64 onWire = -1;
            QVERIFY2(waitUntil(
                         [&] {
                             const QList<QByteArray> frames = pump->pump.frames();
                             for (qsizetype i = 0; i < frames.size(); ++i)
                                 if (frames[i].startsWith(QByteArray::fromHex("7515"))) {
                                     onWire = pump->pump.frameTimes()[i];
                                     return true;
                                 }
                             return false;
                         },
                         3000),
                     "the stop never reached the wire");
            // The bound the station promises; the rest of the loop only waits for the event.
            QVERIFY2(onWire - sent < 500, qPrintable(QString::number(onWire - sent)));
            QCOMPARE(client.next().status, 200);
            QTest::qWait(200);
        }
        if (kind == int(Flood::Load))
            QVERIFY2(flood.answers > 0, "the load was never answered");
        ::kill(pid_t(station.processId()), SIGTERM);
        QVERIFY(station.waitForFinished(20000));
        QCOMPARE(station.exitCode(), 0);
    }

private:
    // dosix-run --serve with the arguments; the port it listens on, 0 when it did not start.
    static quint16 startStation(QProcess& station, const QStringList& arguments) {
        station.start(QStringLiteral(DOSIX_RUN), arguments);
        if (!station.waitForStarted())
            return 0;
        QByteArray said;
        const quint16 port = listeningPortOf(station, {}, &said);
        if (!port)
            qWarning("dosix-run: %s", said.constData());
        return port;
    }

    QTemporaryDir folder;
    QString keyFile;
    TestCertificate cert;
    std::unique_ptr<SimPort> pump;
};

DOSIX_CORE_TEST_MAIN(WebFloodTest)
#include "tst_webflood.moc"
