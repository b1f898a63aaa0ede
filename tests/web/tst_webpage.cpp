// The station's page in a real browser (Debian's chromium, headless, driven over its DevTools
// protocol) against the real server and two simulated pumps: each pump's state shown, a click
// on Drain draining the simulator's pump, Stop and Esc stopping it, a run showing its step and
// time left and drawing its chart, a script file checked before it runs, the key asked for
// once, the cards greyed the moment the station goes and live again when it is back; the page
// read as a screen reader reads it; screenshots at a phone's and a desktop's width.
#include "pump/PumpStation.h"
#include "scripts/ScriptFormat.h"
#include "support/Browser.h"
#include "support/TestSupport.h"
#include "support/WebSupport.h"
#include "web/WebFrontEnd.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};

// A string as a JavaScript literal.
QString js(const QString& text) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

} // namespace

class WebPageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(folder.isValid());
        scriptsDir = folder.filePath(QStringLiteral("scripts"));
        QVERIFY(QDir().mkpath(scriptsDir));
        writeScriptFile(scriptsDir + QStringLiteral("/two-steps.ssc"),
                        {"1   Drain   0,01   300   3", "2   Pump   0,5   100   50"});
        clearConfig();
        pumps.push_back(std::make_unique<SimPort>(1));
        pumps.push_back(std::make_unique<SimPort>(2));
        writeSettingsFile({"num%20pump=2", "COM%20port=1", "COM%20port1=2", "type%20pump=4",
                           "speed0=100", "speed1=120"});
        station = std::make_unique<PumpStation>(storedSettings());
        QSignalSpy started(station.get(), &PumpStation::started);
        station->start();
        QVERIFY(waitUntil([&] { return started.count() == 2; }));
        for (int i = 0; i < 2; ++i)
            station->session(i).startUpTick();
        remote = std::make_unique<RemoteCommands>(*station, RemoteCommands::Options{scriptsDir});
        startWeb();
        QVERIFY2(browser.start(), qPrintable(browser.error()));
        QVERIFY(browser.setViewport(1280, 900));
    }

    void cleanupTestCase() {
        web.reset();
        remote.reset();
        station.reset();
    }

    // Each pump's card shows its state as the station has it; the page reads well.
    void showsState() {
        QVERIFY(browser.open(url()));
        QVERIFY(browser.waitFor(QStringLiteral("document.querySelectorAll('.card').length === 2 "
                                               "&& !document.body.classList.contains('stale')")));
        QVERIFY(browser.waitFor(text("#pump1 .port") + " === 'COM1 · answering'"));
        QCOMPARE(browser.eval(text("#pump2 .port")).toString(), QStringLiteral("COM2 · answering"));
        QCOMPARE(browser.eval(text("#pump1 .speed")).toString(), QStringLiteral("100 ul/min"));
        QCOMPARE(browser.eval(text("#pump2 .speed")).toString(), QStringLiteral("120 ul/min"));
        QCOMPARE(browser.eval(text("#pump1 .motion")).toString(), QStringLiteral("stop"));
        QCOMPARE(browser.eval(text("#pump1 .run")).toString(), QStringLiteral("none running"));
        QVERIFY(browser.eval(QStringLiteral("document.querySelector('#offline').hidden")).toBool());
        // As a screen reader has it: named regions, buttons and fields, a live status.
        const QStringList nodes = browser.accessibleNodes();
        for (const char* node :
             {"region: Pump 1", "region: Pump 2", "button: Stop pump 1", "button: Stop pump 2",
              "button: Drain", "button: Fast pump", "button: Pause", "button: Resume",
              "button: Stop all Esc", "spinbutton: Speed of Pump and Drain (ul/min)", "main: Pumps",
              "heading: Pump station"})
            QVERIFY2(nodes.contains(QLatin1String(node)), qPrintable(nodes.join(" | ")));
        QVERIFY(nodes.filter(QRegularExpression("^status: ")).size() >= 2);
        // The first Tab goes to Stop all.
        QVERIFY(browser.press(QStringLiteral("Tab")));
        QCOMPARE(browser.eval(QStringLiteral("document.activeElement.id")).toString(),
                 QStringLiteral("stop-all"));
        QVERIFY2(browser.pageErrors().isEmpty(), qPrintable(browser.pageErrors().join('\n')));
    }

    // A click on Drain drains the simulator's pump; Stop stops it; Esc stops every pump.
    void motionsAndStops() {
        QVERIFY(browser.open(url()));
        QVERIFY(browser.waitFor(QStringLiteral("!document.body.classList.contains('stale')")));
        for (const auto& pump : pumps)
            pump->pump.clearFrames();
        QVERIFY(browser.click(QStringLiteral("#pump1-drain")));
        QVERIFY(waitUntil([&] {
            const sim::PumpState state = pumps[0]->pump.state();
            return state.on && state.moving && state.direction == 1;
        }));
        QVERIFY(browser.waitFor(QStringLiteral("document.querySelector('#pump1').dataset.motion "
                                               "=== 'drain'")));
        QVERIFY(browser.waitFor(text("#pump1 .message") + " === 'Drain: done'"));
        QVERIFY(motionFrames(pumps[1]->pump).isEmpty());
        QVERIFY(browser.click(QStringLiteral("#pump1-stop")));
        QVERIFY(waitUntil([&] { return !pumps[0]->pump.state().on; }));
        QVERIFY(browser.waitFor(QStringLiteral("document.querySelector('#pump1').dataset.motion "
                                               "=== 'stop'")));

        for (const auto& pump : pumps)
            pump->pump.clearFrames();
        QVERIFY(browser.click(QStringLiteral("#pump2-drain")));
        QVERIFY(waitUntil([&] { return pumps[1]->pump.state().moving; }));
        QVERIFY(browser.press(QStringLiteral("Escape")));
        QVERIFY(waitUntil([&] {
            return !pumps[1]->pump.state().on && motionFrames(pumps[0]->pump) == stopFrames;
        }));
        QVERIFY(browser.waitFor(text("#said") + " === 'Every pump stopped.'"));
        QVERIFY2(browser.pageErrors().isEmpty(), qPrintable(browser.pageErrors().join('\n')));
    }

    // A speed out of the pump's range is never sent, neither now nor by the next click: the box
    // goes back to the pump's speed, whose top is the pump's max_speed.
    void speedOutOfRange() {
        QVERIFY(browser.open(url()));
        QVERIFY(browser.waitFor(QStringLiteral("!document.body.classList.contains('stale')")));
        QCOMPARE(browser.eval(QStringLiteral("document.querySelector('#pump1 .speed-input').max"))
                     .toString(),
                 QStringLiteral("500"));
        for (const auto& pump : pumps)
            pump->pump.clearFrames();
        QVERIFY(browser
                    .eval(QStringLiteral("document.querySelector('#pump1 .speed-input').value "
                                         "= '501'; true"))
                    .toBool());
        QVERIFY(browser.click(QStringLiteral("#pump1-drain")));
        QVERIFY(browser.waitFor(text("#pump1 .message") + ".includes('from 1 to 500')"));
        QCOMPARE(browser.eval(QStringLiteral("document.querySelector('#pump1 .speed-input').value"))
                     .toString(),
                 QStringLiteral("100"));
        QTest::qWait(200);
        QVERIFY(motionFrames(pumps[0]->pump).isEmpty());
        QVERIFY(browser.click(QStringLiteral("#pump1-drain")));
        QVERIFY(waitUntil([&] { return !motionFrames(pumps[0]->pump).isEmpty(); }));
        QVERIFY(browser.waitFor(text("#pump1 .message") + " === 'Drain: done'"));
        QCOMPARE(motionFrames(pumps[0]->pump).first(), QStringLiteral("75 18 00 C8 00"));
        QVERIFY(browser.click(QStringLiteral("#pump1-stop")));
        QVERIFY(waitUntil([&] { return !pumps[0]->pump.state().on; }));
        QVERIFY2(browser.pageErrors().isEmpty(), qPrintable(browser.pageErrors().join('\n')));
    }

    // A dose typed into the card's box and clicked: the volume counts "x of 5 ul" while it runs
    // and the answer tells what was given; a volume the station would refuse is never sent.
    void dose() {
        QVERIFY(browser.open(url()));
        QVERIFY(browser.waitFor(QStringLiteral("!document.body.classList.contains('stale')")));
        const QStringList nodes = browser.accessibleNodes();
        for (const char* node :
             {"spinbutton: Volume to dose (ul)", "combobox: Direction of the dose", "button: Dose"})
            QVERIFY2(nodes.contains(QLatin1String(node)), qPrintable(nodes.join(" | ")));
        for (const auto& pump : pumps)
            pump->pump.clearFrames();
        QVERIFY(browser
                    .eval(QStringLiteral("document.querySelector('#pump1-dose-input').value = "
                                         "'-3'; true"))
                    .toBool());
        QVERIFY(browser.click(QStringLiteral("#pump1-dose")));
        QVERIFY(browser.waitFor(text("#pump1 .message") + ".includes('give a volume in ul')"));
        QTest::qWait(200);
        QVERIFY(motionFrames(pumps[0]->pump).isEmpty());
        // 5 ul at the pump's 100 ul/min: three seconds.
        QVERIFY(browser
                    .eval(QStringLiteral("document.querySelector('#pump1-dose-input').value = "
                                         "'5'; true"))
                    .toBool());
        QVERIFY(browser.click(QStringLiteral("#pump1-dose")));
        QVERIFY(browser.waitFor(text("#pump1 .volume") + ".match(/^[0-9.]+ of 5 ul$/) !== null"));
        QVERIFY(station->session(0).dosing());
        QVERIFY(browser.waitFor(text("#pump1 .message") + " === 'Dose: 5 of 5 ul given'", 10000));
        QVERIFY(browser.waitFor(text("#pump1 .volume") + ".match(/^[0-9]+ ul$/) !== null"));
        // 5 ul of type 4 are 528 counts, drained at the speed box's 100 ul/min.
        QCOMPARE(motionFrames(pumps[0]->pump),
                 (QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 01 10 02"}));
        QVERIFY(motionFrames(pumps[1]->pump).isEmpty());
        QVERIFY(browser.click(QStringLiteral("#pump1-stop")));
        QVERIFY(waitUntil([&] { return !pumps[0]->pump.state().on; }));
        QVERIFY2(browser.pageErrors().isEmpty(), qPrintable(browser.pageErrors().join('\n')));
    }

    // An alarm shows once in the banner above the pumps, as a screen reader finds it, with what
    // it asks of the operator beside it; acknowledged, the same place says it is over. A limit of
    // 1 s stops pump 2's Drain.
    void alarmBanner() {
        UpkeepSettings limited = station->upkeep(1).values();
        limited.limitSeconds = 1;
        station->upkeep(1).configure(limited);
        QVERIFY(browser.open(url()));
        QVERIFY(browser.waitFor(QStringLiteral("!document.body.classList.contains('stale')")));
        QVERIFY(browser.eval(QStringLiteral("document.querySelector('#alarms').hidden")).toBool());
        // Every item the banner ever gets, counted as it comes.
        QVERIFY(browser
                    .eval(QStringLiteral(
                        "window.alarmItems = 0; new MutationObserver((changes) => {"
                        "  for (const change of changes) window.alarmItems += "
                        "change.addedNodes.length; })"
                        ".observe(document.querySelector('#alarm-list'), {childList: true}); true"))
                    .toBool());
        QVERIFY(browser.click(QStringLiteral("#pump2-drain")));
        QVERIFY(browser.waitFor(
            text("#alarm-list") +
                ".startsWith('Pump 2 · limit: Limit: a motion without a set end ran 1 s')",
            5000));
        QVERIFY(waitUntil([&] { return !pumps[1]->pump.state().on; }));
        QVERIFY(browser.waitFor(QStringLiteral("document.querySelector('#pump2').dataset.motion "
                                               "=== 'stop'")));
        // The polls and states that follow tell it no more.
        QTest::qWait(2500);
        QCOMPARE(browser.eval(QStringLiteral("window.alarmItems")).toInt(), 1);
        QCOMPARE(browser.eval(QStringLiteral("document.querySelectorAll('#alarm-list li').length"))
                     .toInt(),
                 1);
        const QStringList nodes = browser.accessibleNodes();
        for (const char* node : {"region: Alarms", "button: Acknowledge, pump 2"})
            QVERIFY2(nodes.contains(QLatin1String(node)), qPrintable(nodes.join(" | ")));
        QCOMPARE(browser
                     .eval(QStringLiteral("document.querySelector('#alarm-list')"
                                          ".getAttribute('aria-live')"))
                     .toString(),
                 QStringLiteral("assertive"));
        // The pump waits for the acknowledgement.
        QVERIFY(browser.click(QStringLiteral("#pump2-drain")));
        QVERIFY(
            browser.waitFor(text("#pump2 .message") + ".includes('acknowledge the alarm first')"));
        // The browser tells of the refusal (409) as of every answer that is not a success.
        const QStringList refused = browser.takePageErrors();
        QVERIFY2(refused.size() == 1 && refused.first().contains(QLatin1String("409")),
                 qPrintable(refused.join('\n')));
        QVERIFY(browser.click(QStringLiteral("#alarm-list button")));
        QVERIFY(browser.waitFor(
            text("#alarm-list") +
            ".startsWith('Pump 2 · limit cleared: The limit\\'s alarm was acknowledged')"));
        QCOMPARE(browser.eval(QStringLiteral("window.alarmItems")).toInt(), 1);
        // A page that comes later shows what is active now: nothing; and the one that saw it
        // dismisses it.
        QVERIFY(browser.click(QStringLiteral("#alarm-list button")));
        QVERIFY(browser.waitFor(QStringLiteral("document.querySelector('#alarms').hidden")));
        limited.limitSeconds = 0;
        station->upkeep(1).configure(limited);
        QVERIFY2(browser.pageErrors().isEmpty(), qPrintable(browser.pageErrors().join('\n')));
    }

    // A run of a script from the station's folder shows its step and time left and draws its
    // planned and counted volume; screenshots at a desktop's and a phone's width.
    void runAndChart() {
        QVERIFY(browser.open(url()));
        QVERIFY(browser.waitFor(QStringLiteral("!document.body.classList.contains('stale') && "
                                               "document.querySelector('#pump1 .script-select')"
                                               ".options.length === 1")));
        QVERIFY(browser.click(QStringLiteral("#pump1 .runbox summary")));
        QVERIFY(browser.click(QStringLiteral("#pump1 .run-named")));
        QVERIFY(browser.waitFor(text("#pump1 .run") + ".startsWith('two-steps.ssc: step 2 of 2')",
                                10000));
        QVERIFY(browser.eval(text("#pump1 .run")).toString().contains(QLatin1String(" left")));
        QVERIFY(browser.waitFor(
            QStringLiteral("!document.querySelector('#pump1 .chart').hidden && "
                           "document.querySelector('#pump1 .plot .planned').points.length === 3 && "
                           "document.querySelector('#pump1 .plot .counted').points.length >= 3")));
        QVERIFY(browser
                    .eval(QStringLiteral("document.querySelector('#pump1 .plot')"
                                         ".getAttribute('aria-label')"))
                    .toString()
                    .startsWith(QLatin1String("Run of two-steps.ssc: planned ")));
        QVERIFY(browser.screenshot(QStringLiteral("webpage-desktop.png")));
        QVERIFY(browser.setViewport(390, 844, true));
        QVERIFY(browser.waitFor(QStringLiteral("document.documentElement.scrollWidth <= 390")));
        QVERIFY(browser.screenshot(QStringLiteral("webpage-phone.png")));
        QVERIFY(browser.setViewport(1280, 900));
        QVERIFY(browser.click(QStringLiteral("#pump1-stop-script")));
        QVERIFY(waitUntil([&] { return !station->runner(0).running(); }));
        QVERIFY(browser.waitFor(text("#pump1 .run") + " === 'none running'"));
        QVERIFY2(browser.pageErrors().isEmpty(), qPrintable(browser.pageErrors().join('\n')));
    }

    // A script file from the computer is checked first: a bad one shows its line and cannot
    // run; a good one runs.
    void scriptFile() {
        QVERIFY(browser.open(url()));
        QVERIFY(browser.waitFor(QStringLiteral("!document.body.classList.contains('stale')")));
        QVERIFY(browser.click(QStringLiteral("#pump2 .runbox summary")));
        const QString bad = folder.filePath(QStringLiteral("bad.ssc"));
        writeScriptFile(bad, {"1   Drain   0,01   100   0", "2   Drain   abc   100   0"});
        QVERIFY(chooseFile(QStringLiteral("#pump2 .script-file"), bad));
        QVERIFY(browser.waitFor(text("#pump2 .check") + ".includes('the run halts at line 2')"));
        QVERIFY(browser.eval(text("#pump2 .check")).toString().contains(QLatin1String("line 2: ")));
        QVERIFY(browser.eval(QStringLiteral("document.querySelector('#pump2 .run-file').disabled"))
                    .toBool());
        const QString good = folder.filePath(QStringLiteral("good.ssc"));
        writeScriptFile(good, {"1   Pump   0,005   50   0"});
        QVERIFY(chooseFile(QStringLiteral("#pump2 .script-file"), good));
        QVERIFY(browser.waitFor(
            QStringLiteral("!document.querySelector('#pump2 .run-file').disabled")));
        QVERIFY(browser.click(QStringLiteral("#pump2 .run-file")));
        // The station's answer, however long a loaded machine takes to give it: the message
        // no longer says the command is on its way.
        QVERIFY(browser.waitFor(text("#pump2 .message") + ".startsWith('Run: ')", 120000));
        QCOMPARE(browser.eval(text("#pump2 .message")).toString(), QStringLiteral("Run: done"));
        QVERIFY(waitUntil([&] { return !station->runner(1).running(); }));
        QVERIFY(station->runner(1).script().contains(QLatin1String("/remote/remote_")));
        // The run's record, listed for download.
        QVERIFY(browser.click(QStringLiteral("#records-refresh")));
        QVERIFY(browser.waitFor(text("#records") + ".includes('Download remote_')"));
        QVERIFY2(browser.pageErrors().isEmpty(), qPrintable(browser.pageErrors().join('\n')));
    }

    // The station goes: the cards grey at once and say so; it comes back: the page follows
    // it again by itself.
    void stationGone() {
        QVERIFY(browser.open(url()));
        QVERIFY(browser.waitFor(QStringLiteral("!document.body.classList.contains('stale')")));
        const quint16 port = web->port();
        web.reset();
        QVERIFY(browser.waitFor(QStringLiteral("document.body.classList.contains('stale') && "
                                               "!document.querySelector('#offline').hidden"),
                                1000));
        QCOMPARE(browser.eval(text("#offline")).toString(),
                 QStringLiteral("No connection to the station"));
        QVERIFY(browser.eval(QStringLiteral("document.querySelector('#pump1-drain').disabled"))
                    .toBool());
        QVERIFY(!browser.eval(QStringLiteral("document.querySelector('#pump1-stop').disabled"))
                     .toBool());
        QVERIFY(browser.screenshot(QStringLiteral("webpage-offline.png")));
        startWeb(port);
        QVERIFY(browser.waitFor(QStringLiteral("!document.body.classList.contains('stale') && "
                                               "document.querySelector('#offline').hidden"),
                                10000));
    }

    // A station that hangs (its process stopped, here its only thread held) keeps its sockets
    // open: the page greys its cards as soon as the silence passes what the station's alive
    // pace allows, long before the browser would give the socket up, and follows the station
    // again once it is back.
    void stationHung() {
        web->setHeartbeatMs(200);
        QVERIFY(browser.open(url()));
        QVERIFY(browser.waitFor(QStringLiteral("!document.body.classList.contains('stale')")));
        QVERIFY(browser
                    .eval(QStringLiteral(
                        "window.staleAt = 0; new MutationObserver(() => {"
                        "  if (!window.staleAt && document.body.classList.contains('stale'))"
                        "    window.staleAt = Date.now(); })"
                        ".observe(document.body, {attributes: true}); true"))
                    .toBool());
        // The page has heard the pace: an alive of the new pace came.
        QTest::qWait(500);
        const qint64 hungAt = QDateTime::currentMSecsSinceEpoch();
        QThread::msleep(2500);
        const qint64 backAt = QDateTime::currentMSecsSinceEpoch();
        const double staleAt = browser.eval(QStringLiteral("window.staleAt")).toDouble();
        QVERIFY2(staleAt > hungAt && staleAt < backAt,
                 qPrintable(QStringLiteral("hung %1, greyed %2, back %3")
                                .arg(hungAt)
                                .arg(qint64(staleAt))
                                .arg(backAt)));
        QVERIFY(
            browser.waitFor(QStringLiteral("!document.body.classList.contains('stale')"), 10000));
        web->setHeartbeatMs(10000);
        QVERIFY2(browser.pageErrors().isEmpty(), qPrintable(browser.pageErrors().join('\n')));
    }

    // With a key file the page asks for the key once and keeps it for the tab.
    void key() {
        const quint16 port = web->port();
        web.reset();
        startWeb(port, {"tab-key-42"});
        QVERIFY(browser.open(url()));
        QVERIFY(browser.waitFor(QStringLiteral("!document.querySelector('#key-form').hidden")));
        // Asked for before anything else: nothing of the API was requested without it.
        QTest::qWait(200);
        QCOMPARE(web->http().answersByStatus().value(401), 0u);
        QVERIFY(browser.eval(QStringLiteral("document.querySelectorAll('.card').length === 0"))
                    .toBool());
        // The prompt is a landmark of its own, as a screen reader finds it.
        QVERIFY2(browser.accessibleNodes().contains(QStringLiteral("form: The station's key")),
                 qPrintable(browser.accessibleNodes().join(" | ")));
        QVERIFY(browser
                    .eval(QStringLiteral("document.getElementById('key').value = 'wrong';"
                                         "document.querySelector('#key-form button').click();"
                                         "true"))
                    .toBool());
        QVERIFY(browser.waitFor(text("#key-error") + " === 'The key is wrong.'"));
        QVERIFY(browser
                    .eval(QStringLiteral("document.getElementById('key').value = 'tab-key-42';"
                                         "document.querySelector('#key-form button').click();"
                                         "true"))
                    .toBool());
        QVERIFY(browser.waitFor(QStringLiteral("document.querySelectorAll('.card').length === 2 "
                                               "&& !document.body.classList.contains('stale')")));
        // Kept for the tab: a reload asks no more.
        QVERIFY(browser.open(url()));
        QVERIFY(browser.waitFor(QStringLiteral("!document.body.classList.contains('stale')")));
        QVERIFY(
            browser.eval(QStringLiteral("document.querySelector('#key-form').hidden")).toBool());
        // Nothing of the key in the page.
        QVERIFY(!browser.eval(QStringLiteral("document.documentElement.outerHTML"))
                     .toString()
                     .contains(QLatin1String("tab-key-42")));
        web.reset();
        startWeb(port);
    }

private:
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(web->port()); }

    static QString text(const char* selector) {
        return QStringLiteral("document.querySelector(%1).textContent").arg(js(selector));
    }

    void startWeb(quint16 port = 0, const QList<QByteArray>& keys = {}) {
        WebConfig config;
        config.listen = QStringLiteral("127.0.0.1:%1").arg(port);
        config.address = QHostAddress(QHostAddress::LocalHost);
        config.port = port;
        for (const QByteArray& key : keys)
            config.keys.append(WebKey(key));
        web = std::make_unique<WebFrontEnd>(*station, config, *remote, scriptsDir);
        web->setMinimumGapMs(10);
        QString error;
        QVERIFY2(web->start(error), qPrintable(error));
    }

    // A file put in a file input, as a person's choice would (its change event included).
    bool chooseFile(const QString& selector, const QString& path) {
        const QJsonObject document = browser.call(QStringLiteral("DOM.getDocument"));
        const QJsonObject found = browser.call(
            QStringLiteral("DOM.querySelector"),
            {{QStringLiteral("nodeId"), document[QStringLiteral("root")][QStringLiteral("nodeId")]},
             {QStringLiteral("selector"), selector}});
        return !browser
                    .call(QStringLiteral("DOM.setFileInputFiles"),
                          {{QStringLiteral("files"), QJsonArray{path}},
                           {QStringLiteral("nodeId"), found[QStringLiteral("nodeId")]}})
                    .contains(QStringLiteral("error"));
    }

    QTemporaryDir folder;
    QString scriptsDir;
    std::vector<std::unique_ptr<SimPort>> pumps;
    std::unique_ptr<PumpStation> station;
    std::unique_ptr<RemoteCommands> remote;
    std::unique_ptr<WebFrontEnd> web;
    Browser browser;
};

DOSIX_CORE_TEST_MAIN(WebPageTest)
#include "tst_webpage.moc"
