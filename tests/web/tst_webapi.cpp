// The station's HTTP API against the real server on a free loopback port and a simulated
// pump: requests good and bad (paths, methods, JSON, keys missing and wrong, oversized
// bodies), with frames on the wire only for the good ones; answers that come when the pump
// has answered; the event socket following a drain, a stop and a run; the scripts and the run
// records; TLS with a certificate made by openssl; the API's description checked against
// what the server answers; the settings' checks; and the programs (dosix-run --serve and the
// window program) as processes.
#include "frontends/NetworkFrontEnds.h"
#include "pump/PumpStation.h"
#include "pump/StationJson.h"
#include "scripts/ScriptFormat.h"
#include "support/TestSupport.h"
#include "support/WebSupport.h"
#include "web/WebAccess.h"
#include "web/WebEvents.h"
#include "web/WebFrontEnd.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCipher>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <memory>

using namespace dosixtest;

namespace {

// The lists of frames here are what motionFrames() is compared with: hex bytes, parted by spaces,
// in the order they went over the wire. A stop is two frames, so a test that looks for a stop at
// the end of a longer exchange has to take the last two.
const QStringList stopFrames{"75 15", "75 19 00 01"};
// The speed frame comes first, then the switch, then the move. QCOMPARE on the whole list also
// checks this order, and a frame sent twice fails it just as a missing one does.
const QStringList fastPumpFrames{"75 18 00 E8 03", "75 19 00 00", "75 12 00 00 90 01"};
const QStringList drainAt200Frames{"75 18 00 90 01", "75 19 00 00", "75 12 00 01 00 00"};
// Both keys also stand in the key file that initTestCase() writes, and checkWebSettings() reads it
// in the settings and TLS tests. So they must keep to that file's rule of at least 22 characters:
// this one has 26, the second 24.
const QByteArray goodKey = "k3y-0f-the-lab-7f2c-Qx9pLm";
const QByteArray secondKey = "second-key-of-the-lab-04";

using Fields = QList<QPair<QByteArray, QByteArray>>;

// Tells false when the file does not open or when fewer bytes are written than given. A file that
// exists is emptied and filled again, which leaves its permissions as they were;
// keyFileReadAgain() needs that when it changes a key file in place.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

} // namespace

// Each slot builds what it needs from the private helpers: startStation() for the simulated pump
// and the station on it, then startWeb() for the server, whose real port is asked with
// web->port(). cleanup() takes everything down after each slot and each data row, so no test finds
// a pump moving or a key blocked by the one before. The folder, the scripts and the certificate
// are shared by all of them.
class WebApiTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before every test. What it leaves in the folder is only read later; tests that
    // need another key file, or one with other permissions, write their own beside it.
    void initTestCase() {
        QVERIFY(folder.isValid());
        keyFile = folder.filePath(QStringLiteral("keys"));
        // The empty first line, the CRLF after the first key and the plain LF after the second are
        // meant: settingsChecks() expects exactly two keys from this file, so an empty line must
        // not count as a key and no line's end may stick to one.
        QVERIFY(writeFile(keyFile, "\n" + goodKey + "\r\n" + secondKey + "\n"));
        // With reading left to anyone but the owner, checkWebSettings() would refuse the file, and
        // every test that gives it as its key file would fail at the start.
        QVERIFY(QFile::setPermissions(keyFile, QFile::ReadOwner | QFile::WriteOwner));
        scriptsDir = folder.filePath(QStringLiteral("scripts"));
        QVERIFY(QDir().mkpath(scriptsDir));
        // Times in scripts are minutes with a decimal comma: 0,5 is a drain of 30 s, long enough
        // to be still running while description() asks its questions.
        writeScriptFile(scriptsDir + QStringLiteral("/long.ssc"),
                        {"1   Drain   0,5   100   50", "2   Stop   0,1   0   0"});
        // Two steps of 0,005 min, 300 ms each, so a whole run takes 0.6 s. The tests that wait for
        // a run's end use this script.
        writeScriptFile(scriptsDir + QStringLiteral("/short.ssc"),
                        {"1   Pump   0,005   50   0", "2   Drain   0,005   60   0"});
        // Stands in the folder to be left out: scriptsAndRecords() expects the list to hold
        // long.ssc and short.ssc alone.
        QVERIFY(writeFile(scriptsDir + QStringLiteral("/notes.txt"), "not a script"));
        writeScriptFile(folder.filePath(QStringLiteral("outside.ssc")), {"1   Stop   0,1   0   0"});
        // The link's own name is a good script name inside the folder, but it leads to a file
        // outside. A check of the name alone would let it pass, so the server has to look at where
        // it leads; it must be neither listed nor run.
        QVERIFY(QFile::link(folder.filePath(QStringLiteral("outside.ssc")),
                            scriptsDir + QStringLiteral("/link-out.ssc")));
    }

    // Each test starts from an empty configuration, so a reservoir or a limit that one test sets
    // does not reach the next.
    void init() { clearConfig(); }

    // The order is the reverse of the building: the web front end holds references to the remote
    // commands and the station, the remote commands one to the station, and the station talks to
    // the simulated pump. Any other order would leave one of them with a reference to something
    // gone. The recorder is asked last, so errors told during the taking down count too; a test
    // that causes errors on purpose must call takeErrors() before it ends.
    void cleanup() {
        web.reset();
        remote.reset();
        station.reset();
        pump.reset();
        recorder.verifyNothingLeft();
    }

    // The state and a step's row as both network front ends give them.
    void stationJson() {
        // No reservoir, limit or tubing life is among the settings written here, which is why the
        // first half of the test finds null for them.
        startStation();
        QJsonObject state = pumpStateJson(*station, 0);
        // QJsonObject gives its keys in alphabetical order, so the list here has to be kept in
        // that order. It is the full set: a key added to the state or dropped from it fails here
        // first.
        QCOMPARE(state.keys(),
                 (QStringList{"alarms", "calibration", "connection", "dose", "limits", "motion",
                              "reservoir", "run", "speed", "status", "total", "tubing", "volume"}));
        QCOMPARE(state["connection"], "answering");
        QCOMPARE(state["motion"], "stop");
        QCOMPARE(state["speed"], 100);
        QVERIFY(state["run"].isNull());
        // What is not set reads as null; volumes in ul whatever unit the settings keep.
        QVERIFY(state["dose"].isNull());
        QCOMPARE(state["total"], 0);
        // The volume is a count that starts at 0, while the life is a setting: not set, it is null
        // and not 0, which a client could take for a tubing already worn out.
        QCOMPARE(state["tubing"].toObject(), (QJsonObject{{"volume", 0}, {"life", QJsonValue()}}));
        QVERIFY(state["reservoir"].isNull());
        QCOMPARE(
            state["limits"].toObject(),
            (QJsonObject{{"time", QJsonValue()}, {"run", QJsonValue()}, {"hour", QJsonValue()}}));
        QCOMPARE(state["alarms"].toArray(), QJsonArray());
        UpkeepSettings upkeep;
        // The settings are in ml and the state in ul, so each value comes back a thousand times
        // larger: 500 ml of tubing life as 500000, the run's limit of 1.5 ml as 1500.
        upkeep.tubingLifeMl = 500;
        upkeep.reservoirMl = 250;
        upkeep.reservoirLow = 20;
        // Makes the 20 above a share of the reservoir and not a volume: 20 % of 250 ml are 50 ml,
        // which the state gives as 50000 ul. The empty mark below is a volume in any case, 10 ml
        // or 10000 ul.
        upkeep.reservoirLowPercent = true;
        upkeep.reservoirEmptyMl = 10;
        upkeep.limitSeconds = 60;
        upkeep.limitRunMl = 1.5;
        upkeep.limitHourMl = 100;
        station->upkeep(0).configure(upkeep);
        state = pumpStateJson(*station, 0);
        QCOMPARE(state.value("tubing")["life"], 500000);
        QCOMPARE(
            state["reservoir"].toObject(),
            (QJsonObject{{"volume", 250000}, {"left", 250000}, {"low", 50000}, {"empty", 10000}}));
        QCOMPARE(state["limits"].toObject(),
                 (QJsonObject{{"time", 60}, {"run", 1500}, {"hour", 100000}}));
        station->session(0).drain();
        // The command only starts the exchange with the pump; the state turns to "drain" when the
        // answers have come, so the test waits and does not compare at once.
        QVERIFY(waitUntil([&] { return pumpStateJson(*station, 0)["motion"] == "drain"; }));
        // A step's report filled by hand, so the row can be checked without a run. 6000 ms become
        // 0.1 in the column in minutes.
        StepReport step;
        step.startedAt = QDateTime::currentDateTime();
        step.line = 3;
        step.job.actCode = actDrain;
        step.job.timeMs = 6000;
        step.job.speed = 100;
        step.speed = 100; // what ran: no calibration
        step.timeRead = true;
        step.countedVolume = 9;
        const QJsonObject row = stepRowJson(step);
        QCOMPARE(row["line"], 3);
        QCOMPARE(row["action"], "Drain");
        QCOMPARE(row["time (min)"], 0.1);
        QCOMPARE(row["speed (ul/min)"], 100);
        QCOMPARE(row["volume counted (ul)"], 9);
        QCOMPARE(row["ended by"], "time");
        QVERIFY(row["started at"].isString());
        // Without a counted volume the cell is null. A 0 there would say that the step was
        // measured and moved nothing.
        step.countedVolume.reset();
        QVERIFY(stepRowJson(step)["volume counted (ul)"].isNull());
    }

    // What the settings take, and what keeps the front end from starting.
    void settingsChecks_data() {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<bool>("keys");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("refusal"); // empty: accepted
        QTest::addColumn<QString>("address");

        QTest::newRow("port alone") << "8080" << false << false << ""
                                    << ""
                                    << "127.0.0.1";
        QTest::newRow("loopback") << "127.0.0.1:8080" << false << false << ""
                                  << ""
                                  << "127.0.0.1";
        QTest::newRow("localhost") << "localhost:8080" << false << false << ""
                                   << ""
                                   << "127.0.0.1";
        QTest::newRow("IPv6 loopback") << "[::1]:8080" << false << false << ""
                                       << ""
                                       << "::1";
        // Port 0 leaves the choice of a free port to the system. It has to be accepted, since the
        // tests and the programs they start listen this way.
        QTest::newRow("any free port") << "127.0.0.1:0" << false << false << ""
                                       << ""
                                       << "127.0.0.1";
        // The one row that listens beyond this machine and is accepted. The three rows after it
        // each lack the certificate or the keys, and that one lack is enough for the refusal.
        QTest::newRow("elsewhere with TLS and keys") << "0.0.0.0:8443" << true << true << ""
                                                     << ""
                                                     << "0.0.0.0";
        QTest::newRow("elsewhere in the clear") << "0.0.0.0:8080" << true << false << ""
                                                << "needs TLS"
                                                << "";
        QTest::newRow("elsewhere without keys") << "192.168.1.5:8443" << false << true << ""
                                                << "needs TLS"
                                                << "";
        QTest::newRow("IPv6 any without TLS") << "[::]:8080" << true << false << ""
                                              << "needs TLS"
                                              << "";
        QTest::newRow("host name") << "lab.example:8080" << false << false << ""
                                   << "not of the form"
                                   << "";
        // Ports are 16 bits wide, so 65535 is the largest. 70000 must be refused and not cut down
        // to 4464, the rest it leaves modulo 65536.
        QTest::newRow("port too large") << "70000" << false << false << ""
                                        << "not of the form"
                                        << "";
        // Without brackets nobody can tell whether 8080 is the port or the last group of the
        // address, so the text is refused and not guessed at.
        QTest::newRow("unbracketed IPv6") << "::1:8080" << false << false << ""
                                          << "not of the form"
                                          << "";
        QTest::newRow("origins") << "8080" << false << false << "https://dash.lab, http://PC7:8000/"
                                 << ""
                                 << "127.0.0.1";
        QTest::newRow("origin with a path") << "8080" << false << false << "https://dash.lab/page"
                                            << "not of the form"
                                            << "";
        QTest::newRow("any origin") << "8080" << false << false << "*"
                                    << "not of the form"
                                    << "";
    }
    void settingsChecks() {
        QFETCH(QString, listen);
        QFETCH(bool, keys);
        QFETCH(bool, tls);
        QFETCH(QString, origin);
        QFETCH(QString, refusal);
        QFETCH(QString, address);
        WebSettings settings;
        settings.listen = listen;
        settings.allowOrigin = origin;
        if (keys)
            settings.keyFile = keyFile;
        if (tls) {
            // The certificate is made at the first call and kept, so only the first row that needs
            // it waits for openssl.
            QVERIFY(certificate());
            settings.certificate = cert->certificateFile();
            settings.privateKey = cert->keyFile();
        }
        QString error;
        const std::optional<WebConfig> config = checkWebSettings(settings, error);
        // The optional holds a config exactly when the row names no refusal. The text is checked
        // next: contains() with an empty refusal is true for any text, so that line only bites in
        // the refused rows.
        QCOMPARE(bool(config), refusal.isEmpty());
        QVERIFY2(error.contains(refusal), qPrintable(error));
        if (config) {
            QCOMPARE(config->address.toString(), address);
            QCOMPARE(config->keys.size(), keys ? 2 : 0);
            QCOMPARE(bool(config->tls), tls);
        }
        // Only the "origins" row reaches this line, since the other rows with an origin are
        // refused. A new accepted row with another origin would need an expected list of its own.
        if (config && !origin.isEmpty())
            QCOMPARE(config->allowedOrigins, (QStringList{"https://dash.lab", "http://pc7:8000"}));
    }

    // The keys come from a file only its owner can read; a line that is not a key is named by
    // its number, never shown; so is the private key's file.
    void secretFiles_data() {
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<bool>("othersRead");
        QTest::addColumn<bool>("keyOthersRead");
        QTest::addColumn<QString>("refusal");
        const QByteArray key = "Zq3v-5hT0bXw_9LmRkP2sA7c\n";
        QTest::newRow("owner only") << key << false << false << "";
        QTest::newRow("others read the keys") << key << true << false << "can be read by others";
        QTest::newRow("others read the private key")
            << key << false << true << "The private key file";
        QTest::newRow("a key with a space") << key + "secret words\n"
                                            << false << false << "Line 2 of the key file";
        // Blank lines alone are not an empty set of keys to be accepted: a station listening
        // elsewhere would then stand open or refuse everyone, so the file as a whole is refused.
        QTest::newRow("no key") << QByteArray("\n \n") << false << false << "holds no key";
    }
    void secretFiles() {
        QFETCH(QByteArray, keys);
        QFETCH(bool, othersRead);
        QFETCH(bool, keyOthersRead);
        QFETCH(QString, refusal);
        QVERIFY(certificate());
        const QString file = folder.filePath(QStringLiteral("keys-case"));
        QVERIFY(writeFile(file, keys));
        const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner;
        // Set on every row, for the file stays from one row to the next and writing it again keeps
        // its old permissions. Without this the row after "others read the keys" would inherit the
        // open file.
        QVERIFY(QFile::setPermissions(file, othersRead ? owner | QFile::ReadOther : owner));
        // Reading by the group alone is enough for the refusal; it need not be open to everyone.
        QVERIFY(QFile::setPermissions(cert->keyFile(),
                                      keyOthersRead ? owner | QFile::ReadGroup : owner));
        WebSettings settings;
        // An address beyond this machine needs TLS and keys both, so each of the two files is
        // really read and checked in every row.
        settings.listen = QStringLiteral("0.0.0.0:8443");
        settings.keyFile = file;
        settings.certificate = cert->certificateFile();
        settings.privateKey = cert->keyFile();
        QString error;
        const bool accepted = bool(checkWebSettings(settings, error));
        // The certificate is shared with the other tests, so its key file gets its owner's
        // permissions back before any comparison. A comparison that fails leaves the function at
        // once, and the restoring after it would be skipped.
        QVERIFY(QFile::setPermissions(cert->keyFile(), owner));
        QCOMPARE(accepted, refusal.isEmpty());
        QVERIFY2(error.contains(refusal), qPrintable(error));
        QVERIFY2(!error.contains(QLatin1String("secret")), qPrintable(error));
    }

    // A private key that is not the certificate's is refused when the settings are checked,
    // with both files named: else every handshake would fail, and nothing would say why.
    void mismatchedKey() {
        QVERIFY(certificate());
        // A second certificate with a key of its own. Each file is good by itself, so only a check
        // of the pair can find that they do not fit.
        TestCertificate other;
        QVERIFY(other.make());
        WebSettings settings;
        settings.listen = QStringLiteral("127.0.0.1:0");
        settings.certificate = cert->certificateFile();
        settings.privateKey = other.keyFile();
        QString error;
        QVERIFY(!checkWebSettings(settings, error));
        QVERIFY2(error.contains(QLatin1String("do not belong together")), qPrintable(error));
        QVERIFY2(error.contains(settings.certificate) && error.contains(settings.privateKey),
                 qPrintable(error));
        // The same settings with the right key must pass. This shows that the refusal came from
        // the pair and not from anything else in the settings.
        settings.privateKey = cert->keyFile();
        QVERIFY2(checkWebSettings(settings, error), qPrintable(error));
    }

    // A key file's lines: a key of 128 random bits at least, its scope, its label; a key too
    // short or a scope mistyped refuses the file (a mistyped scope must not leave a key with
    // every right), and the line is named, never shown.
    void keyLines_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("scope"); // empty: refused
        QTest::addColumn<QString>("label"); // or a part of the refusal
        // 24 characters of an alphabet of 64 letters, digits and signs, so six bits each. The rows
        // below cut it: 22 characters carry 132 bits, enough for the 128 asked, and 21 carry only
        // 126.
        const QByteArray key = "Zq3v-5hT0bXw_9LmRkP2sA7c";
        QTest::newRow("a key alone") << key << "admin"
                                     << "key 1";
        QTest::newRow("read") << key + " read"
                              << "read"
                              << "key 1";
        // A tab and two spaces part the fields here. Runs of blanks count as one, and what follows
        // the scope is the label as a whole, with the single spaces inside it kept.
        QTest::newRow("operate, labelled") << key + "\toperate  dashboard of lab 2"
                                           << "operate"
                                           << "dashboard of lab 2";
        QTest::newRow("admin, labelled") << key + " admin robot-7"
                                         << "admin"
                                         << "robot-7";
        QTest::newRow("a scope mistyped") << key + " reed robot"
                                          << ""
                                          << "after the key comes its scope";
        // The word after the key is taken as a scope in any case. "robot" is none, so the line is
        // refused; it is not read as a label on a key with every right.
        QTest::newRow("a label without a scope") << key + " robot"
                                                 << ""
                                                 << "after the key comes its scope";
        QTest::newRow("21 characters") << key.left(21) << ""
                                       << "fewer than 22 characters";
        QTest::newRow("22 characters") << key.left(22) << "admin"
                                       << "key 1";
        QTest::newRow("one character") << QByteArray("x") << ""
                                       << "fewer than 22 characters";
    }
    void keyLines() {
        QFETCH(QByteArray, line);
        QFETCH(QString, scope);
        QFETCH(QString, label);
        QString error;
        const std::optional<QList<WebKey>> keys = keysOf(line + "\n", QStringLiteral("K"), error);
        QCOMPARE(bool(keys), !scope.isEmpty());
        if (keys) {
            QCOMPARE(keys->size(), 1);
            // A line without a scope gives "admin", and one without a label gives "key 1", after
            // the number of its line. Both defaults are checked through the rows, not here.
            QCOMPARE(scopeName(keys->first().scope), scope);
            QCOMPARE(keys->first().label, label);
            QCOMPARE(keys->first().key, line.simplified().split(' ').first());
        } else {
            QVERIFY2(error.contains(label) &&
                         error.startsWith(QLatin1String("Line 1 of the key file K")),
                     qPrintable(error));
            // Two of the refused lines hold the word "robot". The message may name the line's
            // number and the rule, but nothing of what the line says, since a mistyped line can
            // hold a key.
            QVERIFY2(!error.contains(QLatin1String("robot")), qPrintable(error));
        }
    }

    // What each scope may do: read (and stop), operate (also commands and the folder's
    // scripts), admin (also scripts sent as lines); a key without a scope does everything.
    // A refusal names the scope.
    void scopes_data() {
        QTest::addColumn<QString>("scope"); // of the key; "" for none
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        const QByteArray commands = "/api/pumps/1/commands";
        // The script comes with the request and not from the folder, which is what sets this apart
        // from a run by name: 403 for operate here, 200 there.
        const QByteArray lines = R"({"cmd":"run","lines":["1   Stop   0,001   0   0"]})";
        const QByteArray named = R"({"cmd":"run","script":"short.ssc"})";
        // One request with the status expected for each of the four kinds of key. scopes_data()
        // unfolds the 13 rows into 52 cases, named like "drain, read".
        struct Row {
            const char* name;
            QByteArray method;
            QByteArray target;
            QByteArray body;
            int read, operate, admin, none;
        };
        // Where all four columns are equal, the scope plays no part. stop_script gives 409 for
        // every key because no script runs: the scope lets it through and the station has nothing
        // to stop.
        const Row rows[] = {
            {"state", "GET", "/api/pumps", {}, 200, 200, 200, 200},
            {"records", "GET", "/api/records", {}, 200, 200, 200, 200},
            {"check", "POST", "/api/scripts/check", "1   Stop   0,1   0   0", 200, 200, 200, 200},
            {"stop every pump", "POST", "/api/stop", {}, 200, 200, 200, 200},
            {"stop", "POST", commands, R"({"cmd":"stop"})", 200, 200, 200, 200},
            {"stop_script", "POST", commands, R"({"cmd":"stop_script"})", 409, 409, 409, 409},
            {"drain", "POST", commands, R"({"cmd":"drain"})", 403, 200, 200, 200},
            {"run by name", "POST", commands, named, 403, 200, 200, 200},
            {"run as lines", "POST", commands, lines, 403, 403, 200, 200},
            {"dose", "POST", commands, R"({"cmd":"dose","volume":0.5,"speed":500})", 403, 200, 200,
             200},
            {"refilled", "POST", commands, R"({"cmd":"refilled"})", 403, 200, 200, 200},
            {"tubing_changed", "POST", commands, R"({"cmd":"tubing_changed"})", 403, 200, 200, 200},
            // Taken by the scope, then refused by the pump: no limit's alarm waits.
            {"acknowledge", "POST", commands, R"({"cmd":"acknowledge"})", 403, 409, 409, 409},
        };
        // The scope goes into the case's name and into its first column; a case without a scope
        // has an empty one, so its name ends with the comma and a space.
        for (const Row& row : rows)
            for (const auto& [scope, status] :
                 {std::pair{"read", row.read}, std::pair{"operate", row.operate},
                  std::pair{"admin", row.admin}, std::pair{"", row.none}})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(row.name, scope)))
                    << QString(scope) << row.method << row.target << row.body << status;
    }
    void scopes() {
        QFETCH(QString, scope);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        // With a reservoir in the settings "refilled" has something to do and gives 200. The same
        // command in requests(), where none is set, gives 409.
        startStation({"reservoir0=100"});
        const QByteArray key = "Zq3v-5hT0bXw_9LmRkP2sA7c";
        QString error;
        const std::optional<QList<WebKey>> keys =
            keysOf(key + ' ' + scope.toLatin1() + '\n', QStringLiteral("K"), error);
        QVERIFY2(keys, qPrintable(error));
        WebConfig config = localConfig();
        config.keys = *keys;
        startWeb(config);
        const HttpReply reply =
            request(web->port(), method, target, body, {{"Authorization", "Bearer " + key}});
        QCOMPARE(reply.status, status);
        if (status == 403) {
            // The code "scope" sets this 403 apart from the ones for a foreign origin or host
            // name: the key is right, it only may not do this.
            QCOMPARE(reply.object()["code"], "scope");
            QVERIFY2(reply.object()["error"].toString().contains("scope is " + scope),
                     reply.body.constData());
        }
        // Some rows leave a run or an exchange with the pump under way. The wait lets it end
        // before cleanup() takes the station down; short.ssc needs 0.6 s, and the 10 s are only
        // the upper bound.
        QVERIFY(waitUntil([&] { return !station->runner(0).running() && station->link(0).idle(); },
                          10000));
    }

    // The health: ready while the pump answers, 503 with the pump that does not; no key from
    // this machine (the tests have no other address to ask from). The metrics: behind a key,
    // counting what happened.
    void healthAndMetrics() {
        startStation();
        WebConfig config = localConfig();
        // The keys are set although the server listens on this machine alone, so that the health
        // without a key and the metrics behind one can be told apart.
        config.keys = {WebKey(goodKey)};
        startWeb(config);
        const quint16 port = web->port();
        const QList<QPair<QByteArray, QByteArray>> key{{"Authorization", "Bearer " + goodKey}};
        const HttpReply ready = request(port, "GET", "/api/health");
        QCOMPARE(ready.status, 200);
        QCOMPARE(ready.object()["ready"], true);
        QCOMPARE(ready.object()["pumps"][0]["connection"], "answering");
        // This one request without a key is counted below: the metrics must show one refused key
        // and one answer with 401. Another request without a key before them would change both
        // numbers.
        QCOMPARE(request(port, "GET", "/metrics").status, 401);
        // The pump is polled on the station's own time, so the count may still be 0 when the
        // server is up. The page is asked again until the first poll shows.
        QVERIFY(waitUntil([&] {
            return request(port, "GET", "/metrics", {}, key)
                .body.contains("dosix_pump_polls_total{pump=\"1\"} 1");
        }));
        const HttpReply metrics = request(port, "GET", "/metrics", {}, key);
        QCOMPARE(metrics.header("content-type"),
                 QByteArray("text/plain; version=0.0.4; charset=utf-8"));
        for (const char* line :
             {"dosix_pump_moving{pump=\"1\",motion=\"stop\"} 0",
              "dosix_pump_volume_microlitres{pump=\"1\"} 0",
              "dosix_pump_unanswered_commands_total{pump=\"1\"} 0",
              "dosix_http_refused_keys_total 1", "dosix_http_responses_total{status=\"401\"} 1",
              "# TYPE dosix_pump_polls_total counter"})
            QVERIFY2(metrics.body.contains(line), metrics.body.constData());
        // The age changes from one request to the next, so only the name and the label are
        // checked, with the space before the value.
        QVERIFY(metrics.body.contains("dosix_pump_last_answer_age_seconds{pump=\"1\"} "));
        // The pump silent: not ready, and its unanswered commands counted.
        sim::Faults silent;
        silent.silent = true;
        pump->pump.setFaults(silent);
        // The station has to miss answers before it says that the pump is gone, so the 503 does
        // not come at once. Until then the health still answers 200 and the test asks again.
        QVERIFY(
            waitUntil([&] { return request(port, "GET", "/api/health").status == 503; }, 10000));
        const HttpReply notReady = request(port, "GET", "/api/health");
        QCOMPARE(notReady.object()["ready"], false);
        QCOMPARE(notReady.object()["pumps"][0]["ready"], false);
        QCOMPARE(notReady.object()["pumps"][0]["connection"], "no answer");
        // How many commands went unanswered depends on the time passed, so the test asks only that
        // the count is no longer the 0 seen above.
        QVERIFY(!request(port, "GET", "/metrics", {}, key)
                     .body.contains("dosix_pump_unanswered_commands_total{pump=\"1\"} 0"));
        pump->pump.setFaults(sim::Faults());
        // The silence also gave error texts, which startStation() leads into the recorder. They
        // are expected here and taken out, else cleanup() would find them.
        recorder.takeErrors();
    }

    // Wrong keys from an address: after a few it is refused for a while (429, Retry-After)
    // without its keys being tried, and told of once; another address's right key is never
    // slowed by it.
    void wrongKeys() {
        startStation();
        WebConfig config = localConfig();
        config.keys = {WebKey(goodKey)};
        startWeb(config);
        // Watches the front end's notices from before the first wrong key, so that one told too
        // early, or twice, is counted as well.
        QSignalSpy told(web.get(), &WebFrontEnd::notice);
        const QHostAddress guesser(QStringLiteral("127.0.0.2"));
        const QHostAddress other(QStringLiteral("127.0.0.3"));
        const auto ask = [&](const QByteArray& key, const QHostAddress& from) {
            return request(web->port(), "GET", "/api/pumps", {},
                           {{"Authorization", "Bearer " + key}}, nullptr, from);
        };
        // The bound comes from WebAccess, so the test follows when it is changed. Each of these
        // guesses still gets its plain 401; the block shows only at the request after them.
        for (int i = 0; i < WebAccess::failuresBeforeBlock; ++i)
            QCOMPARE(ask("guess-" + QByteArray::number(i), guesser).status, 401);
        // The key sent now is the right one, and still the answer is 429: while the address is
        // blocked its keys are not looked at, so an answer tells a guesser nothing about them.
        const HttpReply blocked = ask(goodKey, guesser);
        QCOMPARE(blocked.status, 429);
        QCOMPARE(blocked.header("retry-after"), QByteArray("1"));
        QCOMPARE(blocked.object()["code"], "too_many_wrong_keys");
        QCOMPARE(ask(goodKey, other).status, 200);
        QCOMPARE(told.count(), 1);
        QVERIFY2(told.first().first().toString().contains(QLatin1String("127.0.0.2")),
                 qPrintable(told.first().first().toString()));
        // The notice names the address and not the key that was tried, since a wrong key is often
        // a right one mistyped.
        QVERIFY(!told.first().first().toString().contains(QLatin1String("guess")));
        // The wait over, the right key is taken again.
        QVERIFY(waitUntil([&] { return ask(goodKey, guesser).status == 200; }, 3000));
    }

    // Requests good and bad, with a key file: each answered with its status and text; only
    // the good commands put frames on the wire, after which the answer comes.
    void requests_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("authorization"); // "" for none
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error"); // a part of the error; empty: none
        QTest::addColumn<QStringList>("frames");

        const QByteArray key = "Bearer " + goodKey;
        const QByteArray commands = "/api/pumps/1/commands";
        QTest::newRow("all pumps") << QByteArray("GET") << QByteArray("/api/pumps") << QByteArray()
                                   << key << QByteArray() << 200 << "" << QStringList();
        QTest::newRow("one pump") << QByteArray("GET") << QByteArray("/api/pumps/1") << QByteArray()
                                  << key << QByteArray() << 200 << "" << QStringList();
        // The scheme's name is not case-sensitive in HTTP, but the key after it is compared as it
        // stands.
        QTest::newRow("second key, scheme in lower case")
            << QByteArray("GET") << QByteArray("/api/pumps/1") << QByteArray()
            << QByteArray("bearer " + secondKey) << QByteArray() << 200 << "" << QStringList();
        QTest::newRow("fast_pump")
            << QByteArray("POST") << commands << QByteArray(R"({"id":"a1","cmd":"fast_pump"})")
            << key << QByteArray() << 200 << "" << fastPumpFrames;
        QTest::newRow("drain at a speed")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"drain","speed":200})") << key
            << QByteArray() << 200 << "" << drainAt200Frames;
        QTest::newRow("stop") << QByteArray("POST") << commands << QByteArray(R"({"cmd":"stop"})")
                              << key << QByteArray() << 200 << "" << stopFrames;
        // A stop looks at nothing but its name. A speed that would refuse a drain must not keep
        // the pump moving, so the same two frames go out.
        QTest::newRow("stop with junk fields")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"stop","speed":"fast"})")
            << key << QByteArray() << 200 << "" << stopFrames;
        QTest::newRow("stop every pump")
            << QByteArray("POST") << QByteArray("/api/stop") << QByteArray() << key << QByteArray()
            << 200 << "" << stopFrames;
        // PORT is a placeholder: the rows are made before the server has a port, and requests()
        // puts the real one in.
        QTest::newRow("own origin")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"stop"})") << key
            << QByteArray("http://127.0.0.1:PORT") << 200 << "" << stopFrames;
        QTest::newRow("allowed origin")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"stop"})") << key
            << QByteArray("https://dash.lab") << 200 << "" << stopFrames;
        // The unknown name comes back in the error, in quotes. Like every refused row it also
        // checks that nothing went to the pump.
        QTest::newRow("unknown command")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"explode"})") << key
            << QByteArray() << 400 << "unknown command \"explode\"" << QStringList();
        QTest::newRow("no cmd") << QByteArray("POST") << commands << QByteArray(R"({"id":1})")
                                << key << QByteArray() << 400 << "needs \"cmd\"" << QStringList();
        // The closing brace is missing. A command in a text that breaks off is not carried out,
        // even where the part that can be read names one.
        QTest::newRow("malformed JSON")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"stop")") << key
            << QByteArray() << 400 << "not JSON" << QStringList();
        QTest::newRow("not an object")
            << QByteArray("POST") << commands << QByteArray(R"(["stop"])") << key << QByteArray()
            << 400 << "not a JSON object" << QStringList();
        QTest::newRow("empty body") << QByteArray("POST") << commands << QByteArray() << key
                                    << QByteArray() << 400 << "not JSON" << QStringList();
        QTest::newRow("speed too high")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"drain","speed":501})") << key
            << QByteArray() << 400 << "from 1 to 500" << QStringList();
        QTest::newRow("speed not whole")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"drain","speed":12.5})")
            << key << QByteArray() << 400 << "whole number" << QStringList();
        QTest::newRow("dose without a volume")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"dose","speed":100})") << key
            << QByteArray() << 400 << "needs a \"volume\" in ul" << QStringList();
        QTest::newRow("dose of text")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"dose","volume":"250"})")
            << key << QByteArray() << 400 << "must be a number of ul" << QStringList();
        // By the count in dose(), 10 ul are 1056 counts, so one ul is 105.6 and 0.001 ul only
        // about a tenth of a count. The pump cannot move that, and a dose of nothing answered as
        // given would be untrue.
        QTest::newRow("dose of less than a count")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"dose","volume":0.001})")
            << key << QByteArray() << 400 << "the volume must be from" << QStringList();
        // 1e8 ul are 100 litres. Written with an exponent it is still an ordinary JSON number, so
        // it passes the check of the type and fails on the range.
        QTest::newRow("dose over ten litres")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"dose","volume":1e8})") << key
            << QByteArray() << 400 << "the volume must be from" << QStringList();
        QTest::newRow("dose in no direction")
            << QByteArray("POST") << commands
            << QByteArray(R"({"cmd":"dose","volume":5,"direction":"up"})") << key << QByteArray()
            << 400 << "\"drain\" or \"pump\"" << QStringList();
        QTest::newRow("dose too fast")
            << QByteArray("POST") << commands
            << QByteArray(R"({"cmd":"dose","volume":5,"speed":501})") << key << QByteArray() << 400
            << "from 1 to 500" << QStringList();
        // The command is known and well formed, and the answer is 409 and not 400: it is the
        // station's state that stands against it, as no reservoir is set.
        QTest::newRow("refilled without a reservoir")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"refilled"})") << key
            << QByteArray() << 409 << "no reservoir" << QStringList();
        QTest::newRow("script with a path")
            << QByteArray("POST") << commands
            << QByteArray(R"({"cmd":"run","script":"../outside.ssc"})") << key << QByteArray()
            << 400 << "without a path" << QStringList();
        // The name is a plain one and the file is there, but it is the link that initTestCase()
        // made to a script outside. The text is that of a script that does not exist, so the
        // answer does not tell where the link leads.
        QTest::newRow("script leading out of the folder")
            << QByteArray("POST") << commands
            << QByteArray(R"({"cmd":"run","script":"link-out.ssc"})") << key << QByteArray() << 400
            << "no script \"link-out.ssc\"" << QStringList();
        // A JSON parser commonly keeps one of two equal keys, so "stop" could turn into "drain"
        // without a word. Such a body is refused as a whole.
        QTest::newRow("cmd twice")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"stop","cmd":"drain"})")
            << key << QByteArray() << 400 << "holds \"cmd\" more than once" << QStringList();
        // The escape stands in the raw string as written, and only the JSON parser turns it into a
        // NUL. Code that takes a name as a C string would end it there, so the name checked and
        // the file opened could differ.
        QTest::newRow("script with a NUL")
            << QByteArray("POST") << commands
            << QByteArray(R"({"cmd":"run","script":"link-out.ssc\u0000"})") << key << QByteArray()
            << 400 << "without control characters" << QStringList();
        // %01 becomes a control character when the path is decoded. The answer is the 404 of any
        // record that is not there.
        QTest::newRow("record with a control character")
            << QByteArray("GET") << QByteArray("/api/records/a%01b.csv") << QByteArray() << key
            << QByteArray() << 404 << "there is no record" << QStringList();
        QTest::newRow("lines not strings")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"run","lines":[1,2]})") << key
            << QByteArray() << 400 << "array of strings" << QStringList();
        // 65536 letters and the 23 bytes around them make 65559, just over the 64 KiB a command
        // may have and far below the 1024 KiB the server takes at all. So it is the command's
        // bound that answers here.
        QTest::newRow("command too large")
            << QByteArray("POST") << commands
            << QByteArray(R"({"cmd":"stop","pad":")") + QByteArray(64 * 1024, 'x') +
                   QByteArray(R"("})")
            << key << QByteArray() << 413 << "larger than 64 KiB" << QStringList();
        // 2 MiB are over the server's own bound, and the text names that one. The body is blanks
        // alone, so an answer about its JSON would show that it had been read to the end first.
        QTest::newRow("body too large for the server")
            << QByteArray("POST") << commands << QByteArray(2 * 1024 * 1024, ' ') << key
            << QByteArray() << 413 << "larger than 1024 KiB" << QStringList();
        QTest::newRow("no such pump") << QByteArray("POST") << QByteArray("/api/pumps/3/commands")
                                      << QByteArray(R"({"cmd":"stop"})") << key << QByteArray()
                                      << 404 << "no pump 3" << QStringList();
        // Read as a number, "01" would be pump 1. Only the plain way of writing it is taken, so
        // each pump has one path; the error quotes the text, while for pump 3 above it gives the
        // number.
        QTest::newRow("not a pump") << QByteArray("POST") << QByteArray("/api/pumps/01/commands")
                                    << QByteArray(R"({"cmd":"stop"})") << key << QByteArray() << 404
                                    << "no pump \"01\"" << QStringList();
        QTest::newRow("read of no such pump")
            << QByteArray("GET") << QByteArray("/api/pumps/2") << QByteArray() << key
            << QByteArray() << 404 << "no pump 2" << QStringList();
        QTest::newRow("GET of commands") << QByteArray("GET") << commands << QByteArray() << key
                                         << QByteArray() << 405 << "takes POST" << QStringList();
        QTest::newRow("POST to the pumps")
            << QByteArray("POST") << QByteArray("/api/pumps") << QByteArray(R"({"cmd":"stop"})")
            << key << QByteArray() << 405 << "takes GET" << QStringList();
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray("/api/pumps/1")
                                << QByteArray() << key << QByteArray() << 405 << "takes GET"
                                << QStringList();
        QTest::newRow("no such path")
            << QByteArray("GET") << QByteArray("/api/valves") << QByteArray() << key << QByteArray()
            << 404 << "nothing at /api/valves" << QStringList();
        // 426 tells the client to come back with an upgrade to a WebSocket. It comes after the
        // check of the key, as the row sends a right one.
        QTest::newRow("events without upgrade")
            << QByteArray("GET") << QByteArray("/api/events") << QByteArray() << key << QByteArray()
            << 426 << "WebSocket" << QStringList();
        // The rows without a right key or with a foreign origin are made in a helper of their own.
        // They belong to the same table and run through requests() like these.
        keyAndOriginRows(commands);
    }
    void requests() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, authorization);
        QFETCH(QByteArray, origin);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QStringList, frames);
        startStation();
        WebConfig config = localConfig();
        config.keys = {WebKey(goodKey), WebKey(secondKey)};
        config.allowedOrigins = {QStringLiteral("https://dash.lab")};
        startWeb(config);
        // The station has already talked with the pump while starting. Those frames go, so the
        // list compared at the end holds only what the request caused.
        pump->pump.clearFrames();
        Fields fields;
        if (!authorization.isEmpty())
            fields.append({"Authorization", authorization});
        if (!origin.isEmpty())
            fields.append({"Origin", origin.replace("PORT", QByteArray::number(web->port()))});
        const HttpReply reply = request(web->port(), method, target, body, fields);
        QCOMPARE(reply.status, status);
        // This holds for the refusals too, also those that come before a command is looked at,
        // such as 401, 404 or 413: a client can read each answer of this table as JSON.
        QCOMPARE(reply.header("content-type"), QByteArray("application/json"));
        const QJsonDocument answer = reply.json();
        QVERIFY2(!answer.isNull(), reply.body.left(200).constData());
        // No answer tells where anything is on the station's machine.
        QVERIFY2(!reply.body.contains(folder.path().toUtf8()), reply.body.constData());
        if (error.isEmpty()) {
            // The list of all pumps is an array and has no fields to look at, hence the two ways
            // to pass.
            QVERIFY2(answer.isArray() || !answer.object().contains("error"),
                     reply.body.constData());
        } else {
            QCOMPARE(answer.object()["ok"], false);
            QVERIFY2(answer.object()["error"].toString().contains(error), reply.body.constData());
            // Beside the text, what a client matches on.
            QVERIFY2(!answer.object()["code"].toString().isEmpty(), reply.body.constData());
        }
        if (status == 401)
            QVERIFY(reply.header("www-authenticate").startsWith("Bearer"));
        // Only an allowed foreign origin is named back, and then exactly it. The server's own
        // origin needs no such header, and a refused one gets none, so the browser keeps the
        // answer from that page.
        QCOMPARE(reply.header("access-control-allow-origin"),
                 origin == "https://dash.lab" ? origin : QByteArray());
        if (target.endsWith("/commands") && status == 200)
            QCOMPARE(answer.object()["ok"], true);
        // The wait matters most for the rows that expect no frames: a frame sent by mistake would
        // otherwise still be on its way when the list is compared.
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        QCOMPARE(motionFrames(pump->pump), frames);
    }

    // With no key file, only this machine's names: a page of another site whose name leads
    // here (DNS rebinding) is refused; so is another origin's page.
    void withoutKeys_data() {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<int>("status");
        QTest::newRow("127.0.0.1") << QByteArray("127.0.0.1:PORT") << QByteArray() << 200;
        QTest::newRow("localhost") << QByteArray("localhost:PORT") << QByteArray() << 200;
        QTest::newRow("own page") << QByteArray("localhost:PORT")
                                  << QByteArray("http://localhost:PORT") << 200;
        // The name is looked at in the Host header, since the address reached is this machine's in
        // every row. With a rebound name the page's origin and the host agree, as the next row
        // shows, so comparing the two would not be enough.
        QTest::newRow("another name") << QByteArray("rebound.example:PORT") << QByteArray() << 403;
        QTest::newRow("another name, its own page")
            << QByteArray("rebound.example:PORT") << QByteArray("http://rebound.example:PORT")
            << 403;
        // Both names mean this machine, but for a browser they are two origins. The page has to
        // come from the very host and port it asks.
        QTest::newRow("another page")
            << QByteArray("127.0.0.1:PORT") << QByteArray("http://localhost:PORT") << 403;
    }
    void withoutKeys() {
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, origin);
        QFETCH(int, status);
        startStation();
        startWeb(localConfig());
        const QByteArray port = QByteArray::number(web->port());
        Fields fields;
        if (!origin.isEmpty())
            fields.append({"Origin", origin.replace("PORT", port)});
        // A client used directly, since request() does not take the Host header, which is what
        // differs from row to row here.
        HttpClient client(web->port());
        QVERIFY(client.send(requestBytes("POST", "/api/pumps/1/commands", R"({"cmd":"stop"})",
                                         fields, host.replace("PORT", port))));
        QCOMPARE(client.next().status, status);
    }

    // The answer to a command comes when the pump has answered it: not before the last of its
    // answers, and "the pump did not answer" when it does not.
    void answerAfterPump() {
        startStation();
        startWeb(localConfig());
        // Each answer comes late: the command's answer comes after the last of them.
        sim::Faults late;
        late.lateMs = 150;
        pump->pump.clearFrames();
        pump->pump.setFaults(late);
        HttpClient client(web->port());
        QVERIFY(client.send(
            requestBytes("POST", "/api/pumps/1/commands", R"({"cmd":"drain","speed":200})")));
        const HttpReply reply = client.next();
        // Taken as soon as the reply is there, in milliseconds of the steady clock, to be set
        // against the simulated pump's times for its frames.
        const qint64 answeredAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
        QCOMPARE(reply.status, 200);
        QCOMPARE(motionFrames(pump->pump), drainAt200Frames);
        // The move's frame is the last; its answer came lateMs after it.
        const QList<QByteArray> frames = pump->pump.frames();
        // The last of such frames is the move of this command. Its place in the list is also its
        // place in frameTimes().
        const qsizetype move = frames.lastIndexOf(QByteArray::fromHex("751200010000"));
        QVERIFY(move >= 0);
        QVERIFY2(answeredAt - pump->pump.frameTimes()[move] >= late.lateMs,
                 qPrintable(QString::number(answeredAt - pump->pump.frameTimes()[move])));
        pump->pump.setFaults(sim::Faults());

        sim::Faults silent;
        silent.silent = true;
        pump->pump.setFaults(silent);
        const HttpReply unanswered =
            request(web->port(), "POST", "/api/pumps/1/commands", R"({"cmd":"fast_pump"})");
        // 504 and not 500: the server itself works, but the pump behind it stays silent. The
        // simulated pump answers again before the test ends.
        QCOMPARE(unanswered.status, 504);
        QCOMPARE(unanswered.object()["error"], "the pump did not answer");
        pump->pump.setFaults(sim::Faults());
        recorder.takeErrors();
    }

    // A dose is answered once it is given, with the volume the pump counted, to the count; the
    // event socket follows it meanwhile. One that a stop ends tells what was given.
    void dose() {
        startStation();
        startWeb(localConfig());
        // The socket is open before the dose begins, so no state on the way is missed.
        EventClient events(QStringLiteral("ws://127.0.0.1:%1/api/events").arg(web->port()));
        QVERIFY(events.open());
        pump->pump.clearFrames();
        // 10 ul of type 4 are 1056 counts: one move of that length, at 500 ul/min.
        const HttpReply given = request(web->port(), "POST", "/api/pumps/1/commands",
                                        R"({"id":"d1","cmd":"dose","volume":10,"speed":500})");
        QCOMPARE(given.status, 200);
        QCOMPARE(given.object(),
                 (QJsonObject{{"ok", true}, {"id", "d1"}, {"given", 10}, {"target", 10}}));
        // The length stands in the last two bytes, the low one first: 20 04 is 0x0420, which is
        // 1056, the counts of 10 ul. So the dose is one move of a set length and does not depend
        // on a stop sent in time.
        QCOMPARE(motionFrames(pump->pump),
                 (QStringList{"75 18 00 E8 03", "75 19 00 00", "75 12 00 01 20 04"}));
        QVERIFY(events.heardState(1, [](const QJsonObject& s) {
            return s["dose"]["target"] == 10 && s["dose"]["given"].toDouble() < 10;
        }));
        QVERIFY(events.heardState(1, [](const QJsonObject& s) {
            return s["dose"].isNull() && s["status"] == "Dose: 10.0 ul given" && s["total"] == 10;
        }));

        // This dose holds its connection until it ends, so it is sent without waiting for the
        // reply, and the stop goes over a connection of its own. Even at the top speed 100 ul
        // would take 12 s, which leaves time to end it on the way.
        HttpClient dosing(web->port());
        QVERIFY(dosing.send(requestBytes("POST", "/api/pumps/1/commands",
                                         R"({"cmd":"dose","volume":100,"direction":"pump"})")));
        // Forgets the states of the first dose, so the next check can only be met by the second.
        events.messages.clear();
        QVERIFY(events.heardState(1, [](const QJsonObject& s) {
            return s["dose"]["target"] == 100 && s["dose"]["given"].toDouble() >= 1;
        }));
        QCOMPARE(request(web->port(), "POST", "/api/pumps/1/commands", R"({"cmd":"stop"})").status,
                 200);
        const HttpReply ended = dosing.next();
        // The request was good and the pump obeyed, but the dose was not given in full, so it is
        // no 200. The answer carries the target and the part given, and the client can work out
        // the rest.
        QCOMPARE(ended.status, 409);
        const QJsonObject answer = ended.object();
        QCOMPARE(answer["code"], "dropped");
        QCOMPARE(answer["target"], 100);
        const double part = answer["given"].toDouble();
        QVERIFY2(part > 0 && part < 100, ended.body.constData());
        // The text gives the same part as the field "given", rounded to one decimal. The C locale
        // keeps the decimal point whatever language the machine is set to.
        QVERIFY2(answer["error"].toString().startsWith(
                     QStringLiteral("the dose ended: a stop came first (%1 of 100 ul given)")
                         .arg(QLocale::c().toString(part, 'f', 1))),
                 ended.body.constData());
        QVERIFY(!pump->pump.state().on);
    }

    // An alarm is told once on the event socket, its state carries it and keeps motions back
    // until it is acknowledged; the acknowledgement is told as its clearing, once.
    void alarmEvents() {
        // Sets the limit for a motion without a set end to 1 s. A dose or a script's step has an
        // end of its own; the plain drain below has none and runs into the limit.
        startStation({"limit%20time0=1"});
        startWeb(localConfig());
        EventClient events(QStringLiteral("ws://127.0.0.1:%1/api/events").arg(web->port()));
        QVERIFY(events.open());
        const quint16 port = web->port();
        QCOMPARE(request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"drain"})").status, 200);
        // Counts what the socket has heard so far, either the raised alarms or the cleared ones.
        // Adding a comparison's result adds 1 for each message that fits.
        const auto limitEvents = [&](bool cleared) {
            int count = 0;
            for (const QJsonObject& m : events.messages)
                count += m["event"] == "alarm" && m["kind"] == "limit" && m["cleared"] == cleared;
            return count;
        };
        QVERIFY(waitUntil([&] { return limitEvents(false) == 1; }, 5000));
        // The alarm is more than a message: the pump itself must have been stopped.
        QVERIFY(waitUntil([&] { return !pump->pump.state().on; }));
        QVERIFY(events.heard([](const QJsonObject& m) {
            return m["event"] == "alarm" && m["pump"] == 1 && m["blocks"] == true &&
                   m["alarm"] == true &&
                   m["text"].toString().startsWith("Limit: a motion without a set end ran 1 s");
        }));
        const QJsonObject state = request(port, "GET", "/api/pumps/1").object();
        QCOMPARE(state["alarms"].toArray().size(), 1);
        QCOMPARE(state["alarms"][0]["kind"], "limit");
        QCOMPARE(state["alarms"][0]["blocks"], true);
        QCOMPARE(state["limits"]["time"], 1);
        // Another motion than the one that raised the alarm, and it is refused all the same. The
        // block lies on the pump and not on the command.
        const HttpReply kept =
            request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"fast_drain"})");
        QCOMPARE(kept.status, 409);
        QCOMPARE(kept.object()["code"], "alarm");
        QCOMPARE(request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"acknowledge"})").status,
                 200);
        QVERIFY(waitUntil([&] { return limitEvents(true) == 1; }));
        QVERIFY(
            events.heardState(1, [](const QJsonObject& s) { return s["alarms"] == QJsonArray(); }));
        QCOMPARE(request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"stop"})").status, 200);
        // Time for a second message, should one come wrongly. Only after it does a count of one
        // mean that the alarm was told once.
        QTest::qWait(300);
        QCOMPARE(limitEvents(false), 1);
        QCOMPARE(limitEvents(true), 1);
    }

    // The last command wins: two drains and a stop sent at once leave the pump stopped, the
    // wire's last motion a stop, and every command answered.
    void lastCommandWins() {
        startStation();
        startWeb(localConfig());
        pump->pump.clearFrames();
        // One connection for each command, as from three clients. All three are sent before any
        // answer is read, so the later ones arrive while the first may still be under way.
        std::vector<std::unique_ptr<HttpClient>> clients;
        for (const char* command :
             {R"({"cmd":"drain"})", R"({"cmd":"drain","speed":150})", R"({"cmd":"stop"})"}) {
            clients.push_back(std::make_unique<HttpClient>(web->port()));
            QVERIFY(clients.back()->send(requestBytes("POST", "/api/pumps/1/commands", command)));
        }
        QList<int> statuses;
        for (const auto& client : clients)
            statuses.append(client->next().status);
        QCOMPARE(statuses.last(), 200);
        // A drain overtaken by a later command is told so with 409; one that was carried out in
        // time gives 200. Which of the two it is depends on the timing, so both are taken, but
        // never silence or a failure of the server.
        for (int status : statuses)
            QVERIFY2(status == 200 || status == 409, qPrintable(QString::number(status)));
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        // The frames before the last two depend on how far the drains came. The end does not: the
        // stop must be last on the wire, with no drain's frame after it.
        QCOMPARE(motionFrames(pump->pump).mid(motionFrames(pump->pump).size() - 2), stopFrames);
        QCOMPARE(request(web->port(), "GET", "/api/pumps/1").object()["motion"], "stop");
    }

    // The event socket: the state at once, then every change: a drain, a stop, a run with its
    // steps; the run's plan; and the state as the page sees it.
    void events() {
        startStation();
        startWeb(localConfig());
        EventClient events(QStringLiteral("ws://127.0.0.1:%1/api/events").arg(web->port()));
        QVERIFY(events.open());
        QVERIFY(events.heardState(1, [](const QJsonObject& s) {
            return s["pump"] == 1 && s["port"] == "COM1" && s["connection"] == "answering" &&
                   s["motion"] == "stop" && s["max_speed"] == 500;
        }));
        QCOMPARE(request(web->port(), "POST", "/api/pumps/1/commands", R"({"cmd":"drain"})").status,
                 200);
        QVERIFY(events.heardState(1, [](const QJsonObject& s) {
            return s["motion"] == "drain" && s["status"] == "Drain";
        }));
        QVERIFY(events.heardState(1, [](const QJsonObject& s) { return s["volume"].toInt() > 0; }));
        QCOMPARE(request(web->port(), "POST", "/api/stop").status, 200);
        // The stop for every pump gives the same kind of state on the socket as a stop for one.
        QVERIFY(events.heardState(1, [](const QJsonObject& s) { return s["motion"] == "stop"; }));

        const HttpReply run = request(web->port(), "POST", "/api/pumps/1/commands",
                                      R"({"cmd":"run","script":"short.ssc"})");
        QCOMPARE(run.status, 200);
        QVERIFY(events.heard([](const QJsonObject& m) {
            return m["event"] == "run" && m["pump"] == 1 && m["script"] == "short.ssc";
        }));
        const QJsonObject plan = request(web->port(), "GET", "/api/pumps/1/run").object();
        QCOMPARE(plan["script"], "short.ssc");
        QCOMPARE(plan["steps"], 2);
        // Two steps make three points: the start, the border between the steps and the end. The
        // last lies at 600 ms, twice 0,005 min.
        QCOMPARE(plan["planned"].toArray().size(), 3);
        QCOMPARE(plan["planned"][2][0], 600.0);
        QVERIFY(events.heardState(1, [](const QJsonObject& s) {
            return s["run"]["script"] == "short.ssc" && s["run"]["steps"] == 2;
        }));
        // A step is told when it is over, with the row that stepRowJson() makes. The second step's
        // row can come only after the whole run of 0.6 s.
        QVERIFY(events.heard(
            [](const QJsonObject& m) {
                return m["event"] == "step" && m["row"]["line"] == 2 &&
                       m["row"]["action"] == "Drain" && m["row"]["ended by"] == "time";
            },
            10000));
        // Once the run is over, the state and the plan no longer name a script; both are checked,
        // as they are asked in different ways.
        QVERIFY(events.heardState(1, [](const QJsonObject& s) { return s["run"].isNull(); }));
        QVERIFY(request(web->port(), "GET", "/api/pumps/1/run").object()["script"].isNull());
    }

    // With nobody listening nothing is built or pushed; whoever comes hears the state as it is
    // then, and every change after it, also one back to a state heard before.
    void eventsAfterNobody() {
        startStation();
        startWeb(localConfig());
        const QString url = QStringLiteral("ws://127.0.0.1:%1/api/events").arg(web->port());
        {
            EventClient first(url);
            QVERIFY(
                first.heardState(1, [](const QJsonObject& s) { return s["motion"] == "stop"; }));
        }
        QVERIFY(waitUntil([&] { return web->eventClientCount() == 0; }));
        // Goes to the session directly and not over HTTP, so the motion changes while the event
        // socket has no listener at all.
        station->session(0).drain();
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        EventClient second(url);
        QVERIFY(second.heardState(1, [](const QJsonObject& s) { return s["motion"] == "drain"; }));
        // Nothing changes between the second client and the third. A server that pushes only
        // changes would leave the third without a state, so each newcomer has to be given one.
        EventClient third(url);
        QVERIFY(third.heardState(1, [](const QJsonObject& s) { return s["motion"] == "drain"; }));
        // "stop" is also the last state the first client heard. It must be sent again, since for
        // the two listening now it is a change; a comparison with what was last pushed long ago
        // would hold it back.
        station->session(0).stop();
        for (EventClient* client : {&second, &third})
            QVERIFY(
                client->heardState(1, [](const QJsonObject& s) { return s["motion"] == "stop"; }));
        QCOMPARE(request(web->port(), "GET", "/api/pumps").json().array().at(0)["motion"], "stop");
    }

    // With keys, the event socket takes its key as the first message or in the handshake;
    // a wrong key closes it (policy), and nothing is pushed before the key.
    void eventKeys_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<bool>("opens");
        QTest::newRow("key first") << goodKey << QByteArray() << true;
        // Both ways lead to the same: the state comes as soon as the key is known. The first is
        // for clients that cannot set headers in the handshake, as the scripts of a web page
        // cannot.
        QTest::newRow("key in the handshake") << QByteArray() << "Bearer " + goodKey << true;
        QTest::newRow("wrong key first") << QByteArray("nope") << QByteArray() << false;
    }
    void eventKeys() {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, authorization);
        QFETCH(bool, opens);
        startStation();
        WebConfig config = localConfig();
        config.keys = {goodKey};
        startWeb(config);
        Fields fields;
        if (!authorization.isEmpty())
            fields.append({"Authorization", authorization});
        EventClient events(QStringLiteral("ws://127.0.0.1:%1/api/events").arg(web->port()), message,
                           nullptr, fields);
        // The socket opens even in the row with a wrong key, for that key is sent as a message and
        // can be judged only afterwards.
        QVERIFY(events.open());
        if (opens) {
            QVERIFY(events.heardState(1, [](const QJsonObject& s) { return s["pump"] == 1; }));
        } else {
            QVERIFY(events.waitClosed());
            // The closing code tells the client why, so it need not try again with the same key.
            // That no message came shows that the state was not pushed first and the key checked
            // later.
            QCOMPARE(events.closeCode, QWebSocketProtocol::CloseCodePolicyViolated);
            QVERIFY(events.messages.isEmpty());
        }
        // A wrong key in the handshake is refused before the socket opens.
        EventClient refused(QStringLiteral("ws://127.0.0.1:%1/api/events").arg(web->port()), {},
                            nullptr, {{"Authorization", "Bearer nope"}});
        QSignalSpy failed(&refused.socket,
                          QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error));
        QVERIFY(waitUntil([&] { return failed.count() > 0; }));
        QVERIFY(refused.socket.state() != QAbstractSocket::ConnectedState);
    }

    // One address cannot take every event socket with ones that never give their key: the
    // ninth waiting for its key is closed (try again later); one with its key still opens.
    void keylessEventSockets() {
        startStation();
        WebConfig config = localConfig();
        config.keys = {WebKey(goodKey)};
        startWeb(config);
        const QString url = QStringLiteral("ws://127.0.0.1:%1/api/events").arg(web->port());
        std::vector<std::unique_ptr<EventClient>> waiting;
        // Each of these opens and then keeps silent about its key, which uses up the places one
        // address has for sockets that wait.
        for (int i = 0; i < WebEvents::maxKeylessPerAddress; ++i) {
            waiting.push_back(std::make_unique<EventClient>(url));
            QVERIFY(waiting.back()->open());
        }
        // One more than the bound. It is closed by the server without having heard anything, while
        // the ones before it stay as they are.
        EventClient ninth(url);
        QVERIFY(ninth.waitClosed());
        QVERIFY(ninth.messages.isEmpty());
        // The key comes in the handshake, so this socket never counts as a waiting one. It opens
        // although the address has no place left for those.
        EventClient keyed(url, {}, nullptr, {{"Authorization", "Bearer " + goodKey}});
        QVERIFY(keyed.heardState(1, [](const QJsonObject& s) { return s["pump"] == 1; }));
    }

    // The scripts of the folder (only .ssc files inside it), the check of a script's text, and
    // the records of the runs with their download.
    void scriptsAndRecords() {
        startStation();
        startWeb(localConfig());
        const quint16 port = web->port();
        // The text file and the link to outside lie in the same folder, and neither is listed. The
        // names come in alphabetical order.
        QCOMPARE(request(port, "GET", "/api/scripts").json().array(),
                 (QJsonArray{"long.ssc", "short.ssc"}));

        // The time in the second line is no number. The text ends with a line break, and that must
        // not count as a third line, as the size of "lines" shows below.
        const HttpReply check = request(port, "POST", "/api/scripts/check?pump=1",
                                        "1   Drain   0,1   100   0\r\n2   Drain   x   100   0\r\n");
        QCOMPARE(check.status, 200);
        const QJsonObject checked = check.object();
        // A script with faults is still answered with 200: the check has done its work, and its
        // finding stands in "runs", "halts_at" and the problems.
        QCOMPARE(checked["runs"], false);
        QCOMPARE(checked["halts_at"], 2);
        QVERIFY2(checked["summary"].toString().contains("the run halts at line 2"),
                 check.body.constData());
        QCOMPARE(checked["problems"][0]["line"], 2);
        QCOMPARE(checked["lines"].toArray().size(), 2);
        // A file's bytes in UTF-16 with its mark read as the file would.
        QByteArray utf16("\xFF\xFE", 2);
        for (const char c : QByteArray("1   Stop   0,1   0   0\r\n")) {
            // For plain ASCII the low byte is the character itself and the high one is zero. Read
            // as an 8-bit text it would be full of NULs, and no line would be a step.
            utf16 += c;
            utf16 += '\0';
        }
        const QJsonObject unicode = request(port, "POST", "/api/scripts/check", utf16).object();
        QCOMPARE(unicode["runs"], true);
        QCOMPARE(unicode["lines"], (QJsonArray{"1   Stop   0,1   0   0"}));
        // There is only pump 1. The pump is looked up first, so the answer is 404 although the
        // text would not pass as a script either.
        QCOMPARE(request(port, "POST", "/api/scripts/check?pump=2", "x").status, 404);

        // A run's record, listed and downloaded.
        QCOMPARE(
            request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"run","script":"short.ssc"})")
                .status,
            200);
        QVERIFY(waitUntil([&] { return !station->runner(0).running(); }, 10000));
        // The newest first.
        const QJsonArray records = request(port, "GET", "/api/records").json().array();
        QVERIFY(!records.isEmpty());
        // The name comes from the list and not from the station, as a client would get it; the
        // line after checks that it is the record just written.
        const QString name = records[0]["name"].toString();
        QCOMPARE(name, QFileInfo(station->record(0).path()).fileName());
        QVERIFY2(name.startsWith("short_") && name.endsWith(".csv"), qPrintable(name));
        const HttpReply csv = request(port, "GET", "/api/records/" + QUrl::toPercentEncoding(name));
        QCOMPARE(csv.status, 200);
        QCOMPARE(csv.header("content-type"), QByteArray("text/csv; charset=utf-8"));
        QVERIFY(csv.header("content-disposition").contains(name.toUtf8()));
        QFile file(station->record(0).path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The download is the file byte for byte, and its length is the size that the list gives.
        QCOMPARE(csv.body, file.readAll());
        QCOMPARE(records[0]["size"].toInt(), csv.body.size());
        // The moment as anyone elsewhere reads it: with its offset from UTC.
        QVERIFY2(QRegularExpression(QStringLiteral("(Z|[+-][0-9]{2}:[0-9]{2})$"))
                     .match(records[0]["modified"].toString())
                     .hasMatch(),
                 qPrintable(records[0]["modified"].toString()));
        // Nothing outside the records' folder.
        QVERIFY(QFile::link(folder.filePath(QStringLiteral("keys")),
                            RunRecord::folder() + QStringLiteral("/stolen.csv")));
        // The slashes are sent as %2F, so they are no borders in the path but come to the handler
        // as part of the name. All four get the same 404, whether the target exists or not.
        for (const QByteArray& target :
             {QByteArray("/api/records/..%2Fkeys"), QByteArray("/api/records/stolen.csv"),
              QByteArray("/api/records/%2E%2E%2F%2E%2E%2Fkeys.csv"),
              QByteArray("/api/records/missing.csv")}) {
            const HttpReply refused = request(port, "GET", target);
            QCOMPARE(refused.status, 404);
            QVERIFY(!refused.body.contains(goodKey));
        }
        // Taken away, so the tests after this one do not meet the link when they list the folder's
        // .csv files, as recordName() does.
        QVERIFY(QFile::remove(RunRecord::folder() + QStringLiteral("/stolen.csv")));
    }

    // What caches and large lists want: records in pages with a Link to the next, a record's
    // ETag and Last-Modified (304 when the client has it), and answers over 1 KiB
    // gzip-compressed when asked (gzip itself reads them back).
    void recordsPagedCachedCompressed() {
        startStation();
        startWeb(localConfig());
        const quint16 port = web->port();
        // Three records, the newest first.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(request(port, "POST", "/api/pumps/1/commands",
                             R"({"cmd":"run","lines":["1   Stop   0,001   0   0"]})")
                         .status,
                     200);
            QVERIFY(waitUntil([&] { return !station->runner(0).running(); }, 10000));
            // Record names carry their time to the second, so more than a second between the runs
            // gives each its own name and a clear place in the order.
            QTest::qWait(1100); // records apart by their time
        }
        const QJsonArray all = request(port, "GET", "/api/records").json().array();
        // More than three is right too, since earlier tests can have left records in the same
        // folder. The three new ones stand first.
        QVERIFY(all.size() >= 3);
        const HttpReply first = request(port, "GET", "/api/records?limit=2");
        QCOMPARE(first.json().array().size(), 2);
        QCOMPARE(first.json().array().at(0)["name"], all.at(0)["name"]);
        // The header gives the target in angle brackets and then its relation. The target ends
        // with where to go on, so the client need not work out the next page itself.
        const QByteArray next = first.header("link");
        QVERIFY2(next.startsWith("</api/records?limit=2&after=") &&
                     next.endsWith(">; rel=\"next\""),
                 next.constData());
        // Cuts out what stands between the brackets: from the second character up to the one
        // before the closing bracket. It is asked as it is, which shows that the link works.
        const HttpReply second = request(port, "GET", next.mid(1, next.indexOf('>') - 1));
        // With two records to a page the second page starts at the third of the whole list:
        // nothing is left out at the border and nothing given twice.
        QCOMPARE(second.json().array().at(0)["name"], all.at(2)["name"]);
        // A page of no records could never lead to a next one, so the limit has to be at least 1.
        QCOMPARE(request(port, "GET", "/api/records?limit=0").status, 400);

        const QByteArray target =
            "/api/records/" + QUrl::toPercentEncoding(all[0]["name"].toString());
        const HttpReply csv = request(port, "GET", target);
        const QByteArray tag = csv.header("etag");
        QVERIFY(tag.startsWith('"') && tag.endsWith('"'));
        QVERIFY(!csv.header("last-modified").isEmpty());
        // The tag comes back as it was sent, quotes included. 304 says that the client's copy is
        // still good; the record does not travel again.
        QCOMPARE(request(port, "GET", target, {}, {{"If-None-Match", tag}}).status, 304);
        QCOMPARE(
            request(port, "GET", target, {}, {{"If-Modified-Since", csv.header("last-modified")}})
                .status,
            304);
        // The record has not changed, but this client holds something else, so it gets the whole
        // of it.
        QCOMPARE(request(port, "GET", target, {}, {{"If-None-Match", "\"other\""}}).status, 200);

        const HttpReply plain = request(port, "GET", "/api/openapi.json");
        const HttpReply packed =
            request(port, "GET", "/api/openapi.json", {}, {{"Accept-Encoding", "br, gzip"}});
        QCOMPARE(packed.header("content-encoding"), QByteArray("gzip"));
        QVERIFY(packed.body.size() < plain.body.size() / 2);
        QProcess gunzip;
        // An independent program unpacks the answer. It also checks the checksum and the length at
        // the end of the data, so exit code 0 says more than that the bytes could be read.
        gunzip.start(QStringLiteral("gzip"), {"-dc"});
        QVERIFY(gunzip.waitForStarted());
        gunzip.write(packed.body);
        // Ends the input. gzip reads until then, and without it the wait for its end would run
        // out.
        gunzip.closeWriteChannel();
        QVERIFY(gunzip.waitForFinished());
        QCOMPARE(gunzip.exitCode(), 0);
        QCOMPARE(gunzip.readAllStandardOutput(), plain.body);
        QVERIFY(plain.header("content-encoding").isEmpty());
        // A quality of 0 means that this coding is not wanted. Looking only for the word gzip in
        // the header would get it wrong.
        QVERIFY(request(port, "GET", "/api/openapi.json", {}, {{"Accept-Encoding", "gzip;q=0"}})
                    .header("content-encoding")
                    .isEmpty());
        // A small answer stays as it is.
        QVERIFY(request(port, "GET", "/api/pumps/1", {}, {{"Accept-Encoding", "gzip"}})
                    .header("content-encoding")
                    .isEmpty());
    }

    // Runs sent as lines leave their script and record behind for the station's retention (30
    // days unless told otherwise), no longer; the records of other runs are never deleted.
    void remoteRunsForgotten() {
        // The retention is not among the settings, so the 30 days apply that hold without one.
        startStation();
        startWeb(localConfig());
        QVERIFY(QDir().mkpath(RemoteCommands::remoteScriptFolder()));
        QVERIFY(QDir().mkpath(RunRecord::folder()));
        const QString oldScript =
            RemoteCommands::remoteScriptFolder() + "/remote_20000101-000000-000.ssc";
        const QString oldRecord =
            RunRecord::folder() + "/remote_20000101-000000-000_20000101-000001.csv";
        // As old as the other two, but its name is that of a script's run and does not begin with
        // "remote_". Age alone must not delete a record.
        const QString realRecord = RunRecord::folder() + "/long_20000101-000000.csv";
        const QString youngRecord = RunRecord::folder() + "/remote_young.csv";
        for (const QString& file : {oldScript, oldRecord, realRecord, youngRecord}) {
            QVERIFY(writeFile(file, "x\n"));
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // 31 days lie just beyond the 30. The young record keeps the time at which it was
            // written, now, though its name is of the kind that is cleared away.
            if (file != youngRecord)
                QVERIFY(f.setFileTime(QDateTime::currentDateTime().addDays(-31),
                                      QFileDevice::FileModificationTime));
        }
        // The run sent as lines is what sets the clearing going. By the time it is over the old
        // files have to be gone; the test does not wait for them any further.
        QCOMPARE(request(web->port(), "POST", "/api/pumps/1/commands",
                         R"({"cmd":"run","lines":["1   Stop   0,001   0   0"]})")
                     .status,
                 200);
        QVERIFY(waitUntil([&] { return !station->runner(0).running(); }, 10000));
        QVERIFY(!QFile::exists(oldScript));
        QVERIFY(!QFile::exists(oldRecord));
        QVERIFY(QFile::exists(realRecord));
        QVERIFY(QFile::exists(youngRecord));
        // The script and the record of the run just made are of the same kind and must outlive the
        // clearing.
        QVERIFY(QFile::exists(station->runner(0).script()));
        QVERIFY(QFile::exists(station->record(0).path()));
    }

    // TLS with a certificate made by openssl: the API and the events over it; a plain client
    // on the TLS port hears no answer.
    void tls() {
        QVERIFY(certificate());
        startStation();
        WebSettings settings;
        settings.listen = QStringLiteral("127.0.0.1:0");
        // The whole way through the settings is taken here, with the files, and not localConfig():
        // the certificate and the key must be loaded as they are for a station in use.
        settings.keyFile = keyFile;
        settings.certificate = cert->certificateFile();
        settings.privateKey = cert->keyFile();
        QString error;
        const std::optional<WebConfig> config = checkWebSettings(settings, error);
        QVERIFY2(config, qPrintable(error));
        startWeb(*config);
        QVERIFY(web->stateText().startsWith(QLatin1String("Web: listening on https://")));
        // The test's certificate is signed by no known authority, so each client gets it as the
        // one authority it trusts. The clients check it as they would any other.
        const QSslCertificate ca = cert->certificate();
        pump->pump.clearFrames();
        const HttpReply reply =
            request(web->port(), "POST", "/api/pumps/1/commands", R"({"cmd":"stop"})",
                    {{"Authorization", "Bearer " + goodKey}}, &ca);
        QCOMPARE(reply.status, 200);
        // The browser is told to come back over TLS only.
        QCOMPARE(reply.header("strict-transport-security"), QByteArray("max-age=31536000"));
        // TLS 1.2 only with an ephemeral key exchange and an AEAD cipher.
        for (const auto& [cipher, taken] :
             {std::pair{"ECDHE-ECDSA-AES128-GCM-SHA256", true},
              std::pair{"ECDHE-ECDSA-CHACHA20-POLY1305", true},
              std::pair{"ECDHE-ECDSA-AES128-SHA", false}, std::pair{"AES128-SHA", false}}) {
            QSslSocket client;
            QSslConfiguration offer = client.sslConfiguration();
            offer.setCaCertificates({ca});
            // Held at TLS 1.2, because TLS 1.3 has suites of its own and would connect whatever is
            // offered here.
            offer.setProtocol(QSsl::TlsV1_2);
            offer.setCiphers({QSslCipher(QLatin1String(cipher))});
            client.setSslConfiguration(offer);
            client.connectToHostEncrypted(QStringLiteral("localhost"), web->port());
            // Ends either way, with a connection or with the client back where it began, so a
            // refused suite does not cost the full waiting time.
            QVERIFY2(waitUntil([&] {
                         return client.isEncrypted() ||
                                client.state() == QAbstractSocket::UnconnectedState;
                     }),
                     cipher);
            QVERIFY2(client.isEncrypted() == taken, cipher);
        }
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        QCOMPARE(motionFrames(pump->pump), stopFrames);
        EventClient events(QStringLiteral("wss://localhost:%1/api/events").arg(web->port()),
                           goodKey, &ca);
        QVERIFY(events.heardState(1, [](const QJsonObject& s) { return s["pump"] == 1; }));
        {
            // Speaks HTTP to a port that expects a handshake. The server closes; a status of 0
            // from the client means that no answer came, not even an error in the clear.
            HttpClient plain(web->port());
            QVERIFY(plain.send(requestBytes("GET", "/api/pumps")));
            QVERIFY(plain.waitClosed());
            QCOMPARE(plain.next(100).status, 0);
        }
        // The failed handshake holds nothing; the server goes on.
        QVERIFY(waitUntil([&] { return web->http().connectionCount() == 0; }));
        QCOMPARE(request(web->port(), "GET", "/api/pumps", {},
                         {{"Authorization", "Bearer " + goodKey}}, &ca)
                     .status,
                 200);
    }

    // The API's description against what the server answers: every path and method it names
    // is answered with a status it names and a body its schema takes; a method it does not
    // name is refused.
    void description() {
        startStation();
        startWeb(localConfig());
        const quint16 port = web->port();
        // The long script, so that the walk begins with a run under way and the run in the state
        // has its fields filled and not null when it is held against its schema.
        QCOMPARE(
            request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"run","script":"long.ssc"})")
                .status,
            200);
        QVERIFY(waitUntil([&] { return station->runner(0).currentStep() == 1; }));
        const HttpReply got = request(port, "GET", "/api/openapi.json");
        QCOMPARE(got.status, 200);
        const QJsonObject api = got.object();
        QVERIFY(api["openapi"].toString().startsWith("3."));
        // Kept in the member, for matches() looks up the references there.
        schemas = api["components"]["schemas"].toObject();
        const QJsonObject paths = api["paths"].toObject();
        QStringList covered;
        // What code generators and automation tools need: a licence, a name for each call, the
        // server's own refusals with the Error object.
        QVERIFY(!api["info"]["license"]["name"].toString().isEmpty());
        QSet<QString> operationIds;
        for (auto path = paths.begin(); path != paths.end(); ++path) {
            const QJsonObject operations = path.value().toObject();
            for (const char* method : {"get", "post", "put", "delete", "patch"}) {
                // The placeholders become pump 1 and a record that exists. Without a record the
                // name is "none.csv", and the 404 that follows must be in the description as well.
                const QString target =
                    QString(path.key()).replace("{pump}", "1").replace("{name}", recordName());
                if (!operations.contains(method)) {
                    // The event socket's path is left out here: without an upgrade it is not
                    // answered like the others.
                    if (path.key() != "/api/events")
                        QCOMPARE(request(port, QByteArray(method).toUpper(), target.toUtf8(), "{}")
                                     .status,
                                 405);
                    continue;
                }
                const QJsonObject operation = operations[method].toObject();
                const QString operationId = operation["operationId"].toString();
                // Code generators make a function's name from it, so it must be there and must not
                // come twice, across all the paths and not just within one.
                QVERIFY2(!operationId.isEmpty() && !operationIds.contains(operationId),
                         qPrintable(path.key()));
                operationIds.insert(operationId);
                // These can come from the server before it looks at what was asked, so every call
                // has to name them, whatever it does.
                for (const char* status : {"400", "405", "408", "429", "431", "501", "503"})
                    QVERIFY2(operation["responses"].toObject().contains(status),
                             qPrintable(path.key() + ' ' + method + ' ' + status));
                QByteArray body;
                if (operation.contains("requestBody")) {
                    // The body sent is the example in the description, taken from its first
                    // content type. So the examples are tested too: one that the server does not
                    // take shows up as a status not named or a body that does not fit.
                    const QJsonValue example = operation["requestBody"]["content"]
                                                   .toObject()
                                                   .begin()
                                                   .value()
                                                   .toObject()["example"];
                    // A script's text is given as a string and sent as it is; a command is an
                    // object and is sent as JSON.
                    body = example.isString() ? example.toString().toUtf8()
                                              : QJsonDocument(example.toObject()).toJson();
                }
                if (path.key() == "/api/events") {
                    EventClient events(QStringLiteral("ws://127.0.0.1:%1/api/events").arg(port));
                    // A message that does not fit leaves its fault in schemaFaults, so the check
                    // after this one fails even if a later message fits. The first one heard has
                    // to match.
                    QVERIFY(events.heard([&](const QJsonObject& m) {
                        return matches(m, operation["x-event-schema"].toObject(), "event");
                    }));
                    QVERIFY2(schemaFaults.isEmpty(), qPrintable(schemaFaults.join('\n')));
                    covered << "GET /api/events";
                    continue;
                }
                const HttpReply reply =
                    request(port, QByteArray(method).toUpper(), target.toUtf8(), body);
                const QString status = QString::number(reply.status);
                const QJsonObject responses = operation["responses"].toObject();
                QVERIFY2(responses.contains(status),
                         qPrintable(QStringLiteral("%1 %2 answered %3 %4")
                                        .arg(method, target, status, reply.body.left(200))));
                // For anything but JSON, such as the metrics or a record, only the content type is
                // compared, without what follows the semicolon.
                const QJsonObject content = responses[status]["content"].toObject();
                if (content.contains("application/json")) {
                    QVERIFY2(matches(reply.json().isArray() ? QJsonValue(reply.json().array())
                                                            : QJsonValue(reply.object()),
                                     content["application/json"]["schema"].toObject(),
                                     path.key() + ' ' + method),
                             qPrintable(reply.body.left(300)));
                } else {
                    QVERIFY2(content.contains(QString::fromLatin1(
                                 reply.header("content-type").split(';').first())),
                             reply.head.constData());
                }
                covered << QString(method).toUpper() + ' ' + path.key();
            }
        }
        // Everything the server answers is described.
        for (const char* route :
             {"GET /api/pumps", "GET /api/pumps/{pump}", "POST /api/pumps/{pump}/commands",
              "GET /api/pumps/{pump}/run", "POST /api/stop", "GET /api/events", "GET /api/scripts",
              "POST /api/scripts/check", "GET /api/records", "GET /api/records/{name}",
              "GET /api/openapi.json", "GET /api/health", "GET /metrics"})
            QVERIFY2(covered.contains(QLatin1String(route)), route);
        QVERIFY2(schemaFaults.isEmpty(), qPrintable(schemaFaults.join('\n')));
        // Ends whatever the run and the examples have left moving, before cleanup().
        QCOMPARE(request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"stop"})").status, 200);
    }

    // The programs: dosix-run --serve with --http alone, and the window program with its
    // settings, serve the API; a SIGTERM stops the pump and closes the event socket; a plain
    // listener elsewhere than this machine is refused at start.
    void programs_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("serve") << "serve";
        QTest::newRow("window") << "window";
    }
    void programs() {
        QFETCH(QString, program);
        // Only the simulated port is made here; the station and the server live in the process
        // that is started, which finds the port through the settings file.
        pump = std::make_unique<SimPort>(1);
        QStringList settings{"COM%20port=1", "type%20pump=4", "speed0=100"};
        QStringList arguments;
        // The same front end set in two ways: for the window program through its settings, for
        // dosix-run through its arguments. Everything after the search for the port is the same
        // for both.
        if (program == QLatin1String("window"))
            settings << "http%20listen=127.0.0.1:0"
                     << "http%20key%20file=" + keyFile;
        else
            arguments << "--serve"
                      << "--http"
                      << "127.0.0.1:0"
                      << "--http-key-file" << keyFile << "--scripts" << scriptsDir;
        writeSettingsFile(settings);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Lets the window program run where there is no display. dosix-run gets it too, and it
        // does no harm there.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.start(program == QLatin1String("window") ? QStringLiteral(DOSIX_PROGRAM)
                                                         : QStringLiteral(DOSIX_RUN),
                      arguments);
        QVERIFY(process.waitForStarted());
        quint16 port = 0;
        QByteArray said;
        if (program == QLatin1String("serve")) {
            static const QRegularExpression listening(
                QStringLiteral("Web: listening on http://127.0.0.1:([0-9]+)"));
            QVERIFY(waitUntil(
                [&] {
                    // The output comes in pieces of any size, so it is gathered and searched as a
                    // whole; one line can be split over two reads. Without a match the captured
                    // text is empty and the port stays 0.
                    said += process.readAllStandardError();
                    const QRegularExpressionMatch match = listening.match(QString::fromUtf8(said));
                    port = quint16(match.captured(1).toUInt());
                    return match.hasMatch();
                },
                10000));
            QVERIFY2(!said.contains(goodKey), said.constData());
        } else {
            // The window tells its address in the lamp's tooltip; the test finds the port by
            // the program's listening socket.
            QVERIFY(
                waitUntil([&] { return (port = listeningPort(process.processId())) != 0; }, 10000));
        }
        const Fields key{{"Authorization", "Bearer " + goodKey}};
        // The server can listen before the pump has answered the station. A command sent too early
        // could be refused, so the test waits for the connection first.
        QVERIFY(waitUntil([&] {
            return request(port, "GET", "/api/pumps/1", {}, key).object()["connection"] ==
                   "answering";
        }));
        EventClient events(QStringLiteral("ws://127.0.0.1:%1/api/events").arg(port), goodKey);
        QVERIFY(events.heardState(1, [](const QJsonObject& s) { return s["pump"] == 1; }));
        pump->pump.clearFrames();
        QCOMPARE(
            request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"drain","speed":200})", key)
                .status,
            200);
        // No wait is needed: the reply comes only when the pump has answered, so all the frames of
        // the drain are already there.
        QCOMPARE(motionFrames(pump->pump), drainAt200Frames);
        // Cleared once more, so that what follows is only what the signal causes.
        pump->pump.clearFrames();
        ::kill(pid_t(process.processId()), SIGTERM);
        // The state with the stop must still reach the client before the socket is closed, so a
        // dashboard ends with the truth and not with a pump that seems to drain.
        QVERIFY(events.heardState(
            1, [](const QJsonObject& s) { return s["motion"] == "stop"; }, 10000));
        QVERIFY(events.waitClosed(10000));
        // The code for a server that goes away. A client can tell it from a refused key and may
        // try again later.
        QCOMPARE(events.closeCode, QWebSocketProtocol::CloseCodeGoingAway);
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        // Exactly one stop went to the pump: ending the program neither leaves it running nor
        // sends the stop twice.
        QCOMPARE(motionFrames(pump->pump), stopFrames);
        said += process.readAllStandardError();
        QVERIFY2(!said.contains(goodKey), said.constData());
    }

    // dosix-run --serve tells each alarm on standard error once, naming its pump: raised and,
    // once acknowledged over HTTP, cleared.
    void serveTellsAlarms() {
        // No key is set, which a server on this machine's address alone may do. That keeps the
        // requests short.
        pump = std::make_unique<SimPort>(1);
        writeSettingsFile({"COM%20port=1", "type%20pump=4", "limit%20time0=1"});
        QProcess process;
        process.start(QStringLiteral(DOSIX_RUN), {"--serve", "--http", "127.0.0.1:0"});
        QVERIFY(process.waitForStarted());
        QByteArray said;
        const quint16 port = listeningPortOf(process, "pump 1: the pump on COM1 answers", &said);
        QVERIFY2(port != 0, said.constData());
        QCOMPARE(request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"drain"})").status, 200);
        // The whole line is compared, to its line break, so it is also a check that the pump's
        // number, the kind and the text stand together in one line.
        const QByteArray raised =
            "pump 1: alarm (limit): Limit: a motion without a set end ran 1 "
            "s. The pump is stopped; acknowledge the alarm to move it again\n";
        QVERIFY(waitUntil([&] { return (said += process.readAllStandardError()).contains(raised); },
                          5000));
        QCOMPARE(request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"acknowledge"})").status,
                 200);
        const QByteArray cleared =
            "pump 1: alarm cleared (limit): The limit's alarm was acknowledged\n";
        QVERIFY(waitUntil(
            [&] { return (said += process.readAllStandardError()).contains(cleared); }, 5000));
        ::kill(pid_t(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(20000));
        said += process.readAllStandardError();
        // Counted only after the program has ended and the rest of its output is read, so a line
        // repeated later would be found too.
        QCOMPARE(said.count(raised), 1);
        QCOMPARE(said.count(cleared), 1);
        QCOMPARE(process.exitCode(), 0);
    }

    // A key withdrawn from the key file is withdrawn from the running station: dosix-run
    // --serve reads the file again on SIGHUP (and goes on), the window program when the file
    // changes. The output names the key that did a command by its label, never the key.
    void keyFileReadAgain_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("serve") << "serve";
        QTest::newRow("window") << "window";
    }
    void keyFileReadAgain() {
        QFETCH(QString, program);
        pump = std::make_unique<SimPort>(1);
        // Each has 25 characters and so passes the check for the length. Only one of them is in
        // the file at any time.
        const QByteArray first = "first-key-of-the-lab-0001";
        const QByteArray second = "second-key-of-the-lab-002";
        const QString keys = folder.filePath(QStringLiteral("keys-read-again"));
        // The scope "operate" is enough for the drain below. The label is what the output has to
        // show in the key's place.
        QVERIFY(writeFile(keys, first + " operate lab-robot\n"));
        QVERIFY(QFile::setPermissions(keys, QFile::ReadOwner | QFile::WriteOwner));
        QStringList settings{"COM%20port=1", "type%20pump=4", "speed0=100"};
        QStringList arguments;
        if (program == QLatin1String("window"))
            settings << "http%20listen=127.0.0.1:0"
                     << "http%20key%20file=" + keys;
        else
            arguments << "--serve"
                      << "--http"
                      << "127.0.0.1:0"
                      << "--http-key-file" << keys;
        writeSettingsFile(settings);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.start(program == QLatin1String("window") ? QStringLiteral(DOSIX_PROGRAM)
                                                         : QStringLiteral(DOSIX_RUN),
                      arguments);
        QVERIFY(process.waitForStarted());
        quint16 port = 0;
        QVERIFY(waitUntil([&] { return (port = listeningPort(process.processId())) != 0; }, 10000));
        // Sends a drain and gives only the status: 200 with a key that holds, 401 with one that
        // does not. So it shows at the same time that the key is known and that its scope allows a
        // motion.
        const auto status = [&](const QByteArray& key) {
            return request(port, "POST", "/api/pumps/1/commands", R"({"cmd":"drain"})",
                           {{"Authorization", "Bearer " + key}})
                .status;
        };
        // Asked until it works, since the port can be open before the pump has answered the
        // station.
        QVERIFY(waitUntil([&] { return status(first) == 200; }, 10000));
        QCOMPARE(status(second), 401);
        // Written in place, so the file keeps its owner's permissions; it would be refused with
        // wider ones. The new line has no scope, which gives the second key every right.
        QVERIFY(writeFile(keys, second + "\n"));
        // Only dosix-run needs to be told. The window program gets no signal here, so it has to
        // see the change by itself.
        if (program == QLatin1String("serve"))
            ::kill(pid_t(process.processId()), SIGHUP);
        QVERIFY(waitUntil([&] { return status(first) == 401; }, 10000));
        QCOMPARE(status(second), 200);
        // SIGHUP ends a process that does not handle it, so this also shows that the signal is
        // handled.
        QCOMPARE(process.state(), QProcess::Running);
        ::kill(pid_t(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 0);
        if (program == QLatin1String("serve")) {
            const QByteArray said = process.readAllStandardError();
            // The label from the key file, in brackets after the command. It is the old label: the
            // drain was done while the first key still held.
            QVERIFY2(said.contains("pump 1: Remote: drain (lab-robot)"), said.constData());
            QVERIFY2(said.contains("read again"), said.constData());
            QVERIFY2(!said.contains(first) && !said.contains(second), said.constData());
        }
    }

    // Refused at start, with the reason and status 2: nothing listens.
    void refusedAtStart_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("reason");
        QTest::newRow("plain elsewhere")
            << QStringList{"--serve", "--http", "0.0.0.0:0"} << "needs TLS";
        // OPEN and, further down, KEYS stand for paths that refusedAtStart() puts in. The 0 alone
        // is the short form of a listen address: any free port on this machine.
        QTest::newRow("keys others read")
            << QStringList{"--serve", "--http", "0", "--http-key-file", "OPEN"}
            << "can be read by others";
        QTest::newRow("serve needs a front end") << QStringList{"--serve"} << "--serve needs";
        // An argument that would have no effect is refused and not passed over: whoever gives a
        // key file expects that something is kept behind it.
        QTest::newRow("key file without --http")
            << QStringList{"--serve", "--http-key-file", "KEYS"} << "--http-key-file needs --http";
    }
    void refusedAtStart() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, reason);
        const QString open = folder.filePath(QStringLiteral("open-keys"));
        QVERIFY(writeFile(open, goodKey));
        QVERIFY(
            QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        arguments.replaceInStrings(QStringLiteral("OPEN"), open);
        arguments.replaceInStrings(QStringLiteral("KEYS"), keyFile);
        QProcess process;
        process.start(QStringLiteral(DOSIX_RUN), arguments);
        // The process has to end by itself. One that went on to serve would run into the 10 s and
        // fail here.
        QVERIFY(process.waitForFinished(10000));
        // 2 stands for a command line or settings that are wrong. A front end that fails later
        // gives 3, as startErrors() checks.
        QCOMPARE(process.exitCode(), 2);
        const QByteArray said = process.readAllStandardError();
        QVERIFY2(said.contains(reason.toUtf8()), said.constData());
        QVERIFY2(!said.contains(goodKey), said.constData());
    }

    // The front ends built as one: a front end that cannot start is told in the errors and
    // dropped, the others go on; dosix-run tells it as a failure (3), not as a command line
    // that is wrong, and a broker that is down is no reason to end.
    void startErrors() {
        startStation();
        // Holds its port through the whole test, so both the front end built here and the program
        // started below find it taken.
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        QTcpServer closed; // a port nobody listens on: the broker is down
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        // The port was free a moment ago and has just been given back, so a connection to it is
        // refused at once and does not run into a time limit.
        const quint16 down = closed.serverPort();
        closed.close();
        NetworkConfig config;
        MqttSettings mqtt;
        mqtt.url = QStringLiteral("mqtt://127.0.0.1:%1").arg(down);
        mqtt.topic = QStringLiteral("lab/start-errors");
        QString error;
        config.mqtt = checkMqttSettings(mqtt, error);
        QVERIFY2(config.mqtt, qPrintable(error));
        config.web = localConfig();
        // The config of localConfig() with its port replaced by the taken one; everything else
        // about it is good, so the port is the only reason to fail.
        config.web->port = taken.serverPort();
        NetworkFrontEnds fronts(*station, config);
        const NetworkErrors errors = fronts.start();
        // The broker is down and still there is no error: the front end has started and goes on
        // trying to connect. Only the HTTP one, which cannot listen, is reported.
        QVERIFY(errors.mqtt.isEmpty());
        QVERIFY2(!errors.web.isEmpty(), "the HTTP front end started on a port that is taken");
        QVERIFY(fronts.mqtt() && !fronts.web());
        // One text for the front end that is left; the one that was dropped must not go on showing
        // a state.
        QCOMPARE(fronts.stateTexts().size(), 1);
        fronts.finish();

        // The first round has the taken port and must end, the second leaves HTTP out and must
        // stay. The broker is down in both, which shows that it is not what ends the first.
        for (const bool httpTaken : {true, false}) {
            QStringList arguments{"--serve", "--mqtt", mqtt.url, "--mqtt-topic", mqtt.topic};
            if (httpTaken)
                arguments << "--http" << QStringLiteral("127.0.0.1:%1").arg(taken.serverPort());
            QProcess process;
            process.start(QStringLiteral(DOSIX_RUN), arguments);
            QVERIFY(process.waitForStarted());
            if (httpTaken) {
                QVERIFY(process.waitForFinished(10000));
                QCOMPARE(process.exitCode(), 3);
                const QByteArray said = process.readAllStandardError();
                QVERIFY2(said.contains("the HTTP front end cannot start"), said.constData());
                // This hint belongs to a command line that is wrong. Here the arguments were
                // right, and the hint would send the reader the wrong way.
                QVERIFY2(!said.contains("Try 'dosix-run --help'"), said.constData());
            } else {
                // Serving, the broker tried again and again.
                QVERIFY(!process.waitForFinished(1500));
                ::kill(pid_t(process.processId()), SIGTERM);
                QVERIFY(process.waitForFinished(10000));
                QCOMPARE(process.exitCode(), 0);
            }
        }
    }

private:
    // Requests without a right key, or from an origin that is not allowed.
    static void keyAndOriginRows(const QByteArray& commands) {
        const QByteArray key = "Bearer " + goodKey;
        QTest::newRow("no key") << QByteArray("POST") << commands << QByteArray(R"({"cmd":"stop"})")
                                << QByteArray() << QByteArray() << 401 << "a key is needed"
                                << QStringList();
        // Differs from the right key in its last character only, so a comparison that stops early
        // would let it through.
        QTest::newRow("wrong key")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"stop"})")
            << QByteArray("Bearer k3y-0f-the-lab-7f2c-Qx9pLn") << QByteArray() << 401
            << "the key is wrong" << QStringList();
        // The key is right but comes under another scheme. The answer is that a key is needed, not
        // that it is wrong: what follows "Basic" is not taken for a key at all.
        QTest::newRow("key of another scheme")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"stop"})")
            << QByteArray("Basic " + goodKey) << QByteArray() << 401 << "a key is needed"
            << QStringList();
        QTest::newRow("key as a prefix") << QByteArray("GET") << QByteArray("/api/pumps")
                                         << QByteArray() << QByteArray("Bearer k3y") << QByteArray()
                                         << 401 << "the key is wrong" << QStringList();
        // The description is behind the key like the rest, though it tells nothing about the
        // pump's state.
        QTest::newRow("key for the description")
            << QByteArray("GET") << QByteArray("/api/openapi.json") << QByteArray() << QByteArray()
            << QByteArray() << 401 << "a key is needed" << QStringList();
        // The key is right and still the answer is 403. A key that a browser holds must not let
        // pages of other origins command the pump.
        QTest::newRow("another origin")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"stop"})") << key
            << QByteArray("http://evil.example") << 403
            << "the origin http://evil.example are refused" << QStringList();
        // Browsers send the word "null" for pages without an origin of their own, such as
        // sandboxed frames. It is refused like any foreign origin and not treated as a header left
        // out.
        QTest::newRow("origin null")
            << QByteArray("POST") << commands << QByteArray(R"({"cmd":"stop"})") << key
            << QByteArray("null") << 403 << "are refused" << QStringList();
    }

    // The order matters: the simulated port must exist before the station opens it, and the
    // settings must be written before storedSettings() reads them. The extra lines are appended to
    // the three standing ones, in the form of the settings file, with %20 for a space in a key.
    void startStation(const QStringList& more = {}) {
        pump = std::make_unique<SimPort>(1);
        writeSettingsFile(QStringList{"COM%20port=1", "type%20pump=4", "speed0=100"} + more);
        station = std::make_unique<PumpStation>(storedSettings());
        // Every error text of the session goes to the recorder, so an error that a test does not
        // expect fails it in cleanup().
        connect(&station->session(0), &PumpSession::errorOccurred, this,
                [this](const QString& text) { recorder.error(text); });
        // Connected before start(), so the signal cannot be missed. Its second argument is the
        // outcome, and only a pump that has answered will do: the tests count on one that is
        // ready.
        QSignalSpy started(station.get(), &PumpStation::started);
        station->start();
        QVERIFY(waitUntil([&] { return started.count() == 1; }));
        QCOMPARE(started.first().at(1).value<PumpStation::StartOutcome>(),
                 PumpStation::StartOutcome::Answered);
        station->session(0).startUpTick();
    }

    // The config as the tests mostly need it: this machine, a free port, no keys, no TLS. It is
    // filled directly and not by checkWebSettings(), so a test can add keys or origins to the copy
    // it gets.
    WebConfig localConfig() const {
        WebConfig config;
        config.listen = QStringLiteral("127.0.0.1:0");
        config.address = QHostAddress(QHostAddress::LocalHost);
        return config;
    }

    void startWeb(const WebConfig& config) {
        // Made before the front end, which keeps working through it. Both get the same folder, one
        // to run the scripts in it and the other to list them.
        remote = std::make_unique<RemoteCommands>(*station, RemoteCommands::Options{scriptsDir});
        web = std::make_unique<WebFrontEnd>(*station, config, *remote, scriptsDir);
        // A short gap between pushes, so the tests do not spend their time waiting for events. It
        // is set before the server starts.
        web->setMinimumGapMs(10);
        QString error;
        QVERIFY2(web->start(error), qPrintable(error));
    }

    // Makes the certificate at the first call and gives the same one to all later callers. If
    // openssl fails, the pointer is emptied again, so the next test that needs it tries anew and
    // does not work with half a certificate.
    bool certificate() {
        if (!cert) {
            cert = std::make_unique<TestCertificate>();
            if (!cert->make()) {
                cert.reset();
                return false;
            }
        }
        return true;
    }

    // Any record will do, so it is the first by name. With none there the default is a name that
    // no record has, and the request then gets its 404.
    QString recordName() const {
        const QStringList files = QDir(RunRecord::folder()).entryList({"*.csv"}, QDir::Files);
        return files.value(0, QStringLiteral("none.csv"));
    }

    // The port a process listens on, from /proc/net/tcp and the process's sockets.
    static quint16 listeningPort(qint64 pid) {
        QSet<QByteArray> inodes;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        // The links in this folder to sockets lead to no real file. QDir::System is what makes
        // such links appear in the list.
        for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::Files)) {
            const QString target = fd.symLinkTarget();
            if (target.contains(QLatin1String("socket:[")))
                inodes.insert(target.section('[', 1).chopped(1).toLatin1());
        }
        QFile tcp(QStringLiteral("/proc/net/tcp"));
        if (!tcp.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray& line : tcp.readAll().split('\n')) {
            // The columns are parted by runs of blanks, so these are made single first. The
            // address and the port are hex: "0100007F:1F90" has its port from the tenth character
            // on, and 1F90 is 8080. The heading has no 0A in its fourth field and falls out by
            // itself.
            const QList<QByteArray> fields = line.simplified().split(' ');
            // Local address 0100007F:PORT, state 0A (listening), inode in field 9.
            if (fields.size() > 9 && fields[3] == "0A" && fields[1].startsWith("0100007F:") &&
                inodes.contains(fields[9]))
                return quint16(fields[1].mid(9).toUInt(nullptr, 16));
        }
        return 0;
    }

    // A small part of JSON Schema: type, nullable, enum, properties, required, items, oneOf
    // and references to the description's schemas.
    bool matches(const QJsonValue& value, const QJsonObject& schema, const QString& where) {
        if (schema.contains("$ref")) {
            // The name is what follows the last slash: "#/components/schemas/Pump" gives "Pump". A
            // name that is not there is a fault of the description's and is noted like any other.
            const QString name = schema["$ref"].toString().section('/', -1);
            if (!schemas.contains(name))
                return fault(where, "no schema " + name);
            return matches(value, schemas[name].toObject(), where);
        }
        if (value.isNull() && schema["nullable"].toBool())
            return true;
        if (schema.contains("oneOf")) {
            // The options that do not fit are no fault of the value's.
            int fits = 0;
            const qsizetype faults = schemaFaults.size();
            for (const QJsonValue option : schema["oneOf"].toArray())
                fits += matches(value, option.toObject(), where) ? 1 : 0;
            schemaFaults.resize(faults);
            return fits == 1 || fault(where, "oneOf fits " + QString::number(fits));
        }
        // The value is compared with its type, so the text "1" is not the number 1. A type named
        // beside the enum is still checked after this.
        if (schema.contains("enum") && !schema["enum"].toArray().contains(value))
            return fault(where, "not in the enum");
        const QString type = schema["type"].toString();
        if (type == "object") {
            if (!value.isObject())
                return fault(where, "not an object");
            const QJsonObject object = value.toObject();
            for (const QJsonValue name : schema["required"].toArray())
                if (!object.contains(name.toString()))
                    return fault(where, "no " + name.toString());
            const QJsonObject properties = schema["properties"].toObject();
            // A key that the schema does not name is let pass, as JSON Schema does, unless
            // additionalProperties is false there. The two directions are checked apart: above,
            // what is required and not there; here, what is there.
            for (auto it = object.begin(); it != object.end(); ++it) {
                if (!properties.contains(it.key())) {
                    if (schema["additionalProperties"] == false)
                        return fault(where, "undescribed " + it.key());
                    continue;
                }
                if (!matches(it.value(), properties[it.key()].toObject(), where + '.' + it.key()))
                    return false;
            }
            return true;
        }
        if (type == "array") {
            if (!value.isArray())
                return fault(where, "not an array");
            for (const QJsonValue item : value.toArray())
                if (!matches(item, schema["items"].toObject(), where + "[]"))
                    return false;
            return true;
        }
        if (type == "string")
            return value.isString() || fault(where, "not a string");
        if (type == "boolean")
            return value.isBool() || fault(where, "not a boolean");
        if (type == "integer")
            return (value.isDouble() && value.toDouble() == std::floor(value.toDouble())) ||
                   fault(where, "not an integer");
        if (type == "number")
            return value.isDouble() || fault(where, "not a number");
        // A schema with no type, or one not listed above, takes any value that has come this far.
        return true;
    }
    // Gives false in every case, so a caller can note the fault and fail in one expression, as in
    // "fits or fault". The list grows until the test reads it, so description() can show all the
    // faults at once.
    bool fault(const QString& where, const QString& what) {
        schemaFaults.append(where + ": " + what);
        return false;
    }

    // Removes itself with all that lies in it when the test object goes: the keys, the scripts and
    // the links.
    QTemporaryDir folder;
    QString keyFile;
    QString scriptsDir;
    // Empty until a test calls certificate(), and then kept to the end. secretFiles() changes its
    // key file's permissions for a moment and has to set them back.
    std::unique_ptr<TestCertificate> cert;
    // Declared before the station, so it is still there when the station is destroyed and can take
    // what is told until then.
    DialogRecorder recorder;
    // These four are declared in the order in which they depend on each other. Members are
    // destroyed in reverse, so even without cleanup() the web front end would go first and the
    // simulated port last.
    std::unique_ptr<SimPort> pump;
    std::unique_ptr<PumpStation> station;
    std::unique_ptr<RemoteCommands> remote;
    std::unique_ptr<WebFrontEnd> web;
    // Filled by description() before its first call of matches(), which finds the target of each
    // reference here.
    QJsonObject schemas;
    QStringList schemaFaults;
};

DOSIX_CORE_TEST_MAIN(WebApiTest)
#include "tst_webapi.moc"
