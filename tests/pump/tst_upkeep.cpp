// What a pump moved and may move, on the core alone against the simulated pump: its total and
// its tubing's volume, its reservoir taken down by each drain, the levels that warn and stop,
// the limits of a motion, a run and an hour; each alarm told once, and what a limit or an empty
// reservoir keeps back until the operator has seen to it.
#include "app/Settings.h"
#include "pump/PumpStation.h"
#include "scripts/ScriptFormat.h"
#include "support/StationFixture.h"

#include <QLocale>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cmath>
#include <memory>

using namespace dosixtest;

class UpkeepTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QLocale::setDefault(QLocale(QLocale::German));
        qRegisterMetaType<Notice>();
    }
    void init() { clearConfig(); }
    void cleanup() {
        session = nullptr;
        fixture.recorder.takeErrors();
        fixture.reset();
    }

    // Drains and pumps add to the total and the tubing's volume; zeroing the display touches
    // neither; each drain takes from the reservoir; the counts reach the settings.
    void countsFollowTheMotions() {
        start({"reservoir0=10"});
        drainFor(300, 800);
        const double drained = session->ulOf(sim->pump.state().counter);
        session->zeroVolume();
        QVERIFY(waitUntil([&] { return session->idle(); }));
        PumpUpkeep& upkeep = station->upkeep(0);
        QVERIFY2(std::abs(upkeep.values().totalUl - drained) < 0.01,
                 qPrintable(QString::number(upkeep.values().totalUl)));
        QCOMPARE(upkeep.values().tubingUl, upkeep.values().totalUl);
        QVERIFY(std::abs(*upkeep.reservoirLeftUl() - (10000 - drained)) < 0.01);
        session->pumpShort();
        QVERIFY(waitUntil([&] { return session->idle() && !sim->pump.state().moving; }));
        session->stop();
        QVERIFY(waitUntil([&] { return session->idle(); }));
        // Pumping moves the tubing, not the reservoir.
        const double pumped = session->ulOf(400);
        QVERIFY(std::abs(upkeep.values().totalUl - drained - pumped) < 0.01);
        QVERIFY(std::abs(*upkeep.reservoirLeftUl() - (10000 - drained)) < 0.01);
        station->shutDown({});
        QVERIFY(waitUntil([&] { return session->idle(); }));
        const QSettings file(settingsFilePath(), QSettings::IniFormat);
        QVERIFY(std::abs(file.value("total0").toDouble() - upkeep.values().totalUl) < 0.01);
        QVERIFY(std::abs(file.value("reservoir left0").toDouble() - *upkeep.reservoirLeftUl()) <
                0.01);
    }

    // A reservoir that reaches its empty level during a run stops the pump there and ends the
    // run; no motion starts until it is refilled. The low level warns once before.
    void reservoirEmptiesMidRun() {
        // 30 ul in the reservoir: low at 20 ul, empty at 10 ul.
        start({"reservoir0=0.03", "reservoir low0=0.02", "reservoir empty0=0.01"});
        QSignalSpy notices(station, &PumpStation::notice);
        QSignalSpy ended(&station->runner(0), &ScriptRunner::runEnded);
        station->runner(0).run(script({"1   Drain   1   300   0"}));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 15000));
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::Limit);
        QVERIFY(waitUntil([&] { return session->idle(); }));
        QVERIFY(!sim->pump.state().moving);
        // Stopped at the empty level, between polls, as the counts' pace tells.
        const double left = *station->upkeep(0).reservoirLeftUl();
        QVERIFY2(std::abs(left - 10) <= 1, qPrintable(QString::number(left)));
        QCOMPARE(kinds(notices),
                 (QList<Notice::Kind>{Notice::Kind::ReservoirLow, Notice::Kind::ReservoirEmpty,
                                      Notice::Kind::RunEnded}));
        const Refusal why = session->refusal(PumpSession::Operation::Drain);
        QCOMPARE(why.kind, Refusal::Kind::Alarm);
        QCOMPARE(why.text, QStringLiteral("the reservoir is empty: refill it first"));
        QCOMPARE(session->refusal(PumpSession::Operation::Run).kind, Refusal::Kind::Alarm);
        QVERIFY(session->mayRun(PumpSession::Operation::Stop));
        const QList<QStringList> rows = readCsv(station->record(0).path());
        QCOMPARE(rows.last()[7], QStringLiteral("reservoir empty"));
        notices.clear();
        station->upkeep(0).refilled();
        QVERIFY(session->mayRun(PumpSession::Operation::Drain));
        QCOMPARE(notices.size(), 2); // both levels cleared
        QVERIFY(notices.first().at(1).value<Notice>().cleared);
    }

    // Each limit stops its motion, once, and keeps the next back until acknowledged.
    void limits_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("why");
        QTest::newRow("a motion without a set end") << "limit time0=1"
                                                    << "Limit: a motion without a set end ran 1 s";
        QTest::newRow("one run") << "limit run0=0.01"
                                 << "Limit: 0,0 ml moved in one run";
        QTest::newRow("an hour") << "limit hour0=0.01"
                                 << "Limit: 0,0 ml moved in the last hour";
    }
    void limits() {
        QFETCH(QString, setting);
        QFETCH(QString, why);
        start({setting});
        QSignalSpy notices(station, &PumpStation::notice);
        session->setPollInterval(200);
        session->drain();
        QVERIFY(waitUntil([&] { return notices.count() >= 1; }, 8000));
        QVERIFY(waitUntil([&] { return session->idle() && !sim->pump.state().moving; }));
        const Notice limit = notices.first().at(1).value<Notice>();
        QCOMPARE(limit.kind, Notice::Kind::Limit);
        QVERIFY(limit.blocks);
        QVERIFY2(limit.text.startsWith(why), qPrintable(limit.text));
        QTest::qWait(500);
        QCOMPARE(notices.count(), 1); // once, not once a poll
        QCOMPARE(session->refusal(PumpSession::Operation::FastDrain).kind, Refusal::Kind::Alarm);
        station->upkeep(0).acknowledge();
        QVERIFY(session->mayRun(PumpSession::Operation::FastDrain));
        QCOMPARE(notices.count(), 2);
        QVERIFY(notices.last().at(1).value<Notice>().cleared);
    }

    // The tubing warns at 90 % of its life and at 100 %, each once; new tubing clears both.
    void tubingLife() {
        // 10 ul of life, 8.5 moved already.
        start({"tubing life0=0.01", "tubing0=8.5"});
        QSignalSpy notices(station, &PumpStation::notice);
        session->setPollInterval(200);
        drainFor(60, 2500);
        QCOMPARE(kinds(notices),
                 (QList<Notice::Kind>{Notice::Kind::TubingWorn, Notice::Kind::TubingSpent}));
        QVERIFY(session->mayRun(PumpSession::Operation::Drain)); // a warning: nothing waits
        notices.clear();
        station->upkeep(0).tubingChanged();
        QCOMPARE(station->upkeep(0).values().tubingUl, 0.0);
        QCOMPARE(notices.count(), 2);
    }

private:
    void start(const QStringList& settings = {}) {
        QVERIFY(fixture.start(settings));
        session = &fixture.session();
        sim = &fixture.port();
        station = &fixture.station();
    }

    // A drain at speed for about ms, then Stop.
    void drainFor(int speed, int ms) {
        session->setSpeed(speed);
        session->drain();
        QVERIFY(waitUntil([&] { return session->idle() && sim->pump.state().moving; }));
        QTest::qWait(ms);
        session->stop();
        QVERIFY(waitUntil([&] { return session->idle() && !sim->pump.state().moving; }));
    }

    static QList<Notice::Kind> kinds(const QSignalSpy& spy) {
        QList<Notice::Kind> result;
        for (const QList<QVariant>& call : spy)
            result.append(call.at(1).value<Notice>().kind);
        return result;
    }

    QString script(const QStringList& lines) { return fixture.script(lines); }

    StationFixture fixture;
    SimPort* sim = nullptr;
    PumpStation* station = nullptr;
    PumpSession* session = nullptr;
};

DOSIX_CORE_TEST_MAIN(UpkeepTest)
#include "tst_upkeep.moc"
