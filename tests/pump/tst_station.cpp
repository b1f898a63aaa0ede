// Two pumps of one station, each on a port of its own, on the core alone: neither waits for the
// other, a Stop reaches its pump at once whatever the other does, each volume follows its own
// counter, and the second pump's settings are its own.
#include "app/Settings.h"
#include "pump/PumpStation.h"
#include "pump/RunRecordReader.h"
#include "pump/StationSetup.h"
#include "scripts/ScriptFormat.h"
#include "support/StationFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSignalSpy>
#include <cmath>
#include <memory>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};

} // namespace

class StationTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::German)); }

    void init() { clearConfig(); }

    void cleanup() {
        station = nullptr;
        fixture.reset();
    }

    // A command that waits long for the first pump holds up nothing of the second's.
    void neitherPumpWaitsForTheOther() {
        start();
        sim::Faults late;
        late.lateMs = 500;
        fixture.pump(0).setFaults(late);
        station->session(0).drain(); // three commands, each answered late
        QVERIFY(waitUntil([&] { return station->link(0).commandInFlight(); }));
        QElapsedTimer clock;
        clock.start();
        station->session(1).stop();
        QVERIFY(waitUntil([&] { return station->link(1).idle(); }));
        QCOMPARE(motionFrames(fixture.pump(1)), stopFrames);
        QVERIFY2(!station->link(0).idle(), "the first pump's drain ended before the stop");
        QVERIFY(waitUntil([&] { return station->link(0).idle(); }));
        QCOMPARE(motionFrames(fixture.pump(0)),
                 (QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 01 00 00"}));
    }

    // A script runs on the second pump while the first drains by hand: each wire gets its own
    // pump's frames, and each volume follows its own pump's counter.
    void scriptOnOnePumpWhileTheOtherDrains() {
        start();
        QSignalSpy ended(&station->runner(1), &ScriptRunner::runEnded);
        station->runner(1).setCueRepeatMs(50);
        station->session(0).drain();
        station->runner(1).run(
            fixture.script({"1   Drain   0,03   300   0", "2   Pause   0,005   0   0",
                            "3   Stop   0,005   0   0"}));
        QVERIFY(waitUntil([&] { return station->runner(1).armedMs() == 1800; }));
        // Both pumps move, the second 3 ul so far: each display follows its own pump's counter.
        QVERIFY(waitUntil([&] { return fixture.pump(1).state().counter >= 3 * 105.6; }));
        for (int i = 0; i < 2; ++i) {
            PumpSession& pump = station->session(i);
            QVERIFY(runJob(station->link(i), [&](LinkJob& job) { pump.poll(job); }));
            const SimPort& port = i == 0 ? fixture.port(0) : fixture.port(1);
            const double counted = port.pump.state().counter / 105.6;
            QVERIFY2(std::abs(pump.volume() - counted) <= 1,
                     qPrintable(QStringLiteral("pump %1 shows %2 ul of %3")
                                    .arg(i + 1)
                                    .arg(pump.volume())
                                    .arg(counted)));
        }
        QVERIFY(station->session(0).volume() < station->session(1).volume()); // 100 < 300 ul/min
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 10000));
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::Time);
        QVERIFY(waitUntil([&] { return station->link(1).idle(); }));
        QCOMPARE(motionFrames(fixture.pump(0)),
                 (QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 01 00 00"}));
        QCOMPARE(motionFrames(fixture.pump(1)),
                 (QStringList{"75 18 00 58 02", "75 19 00 00", "75 12 00 01 08 07"} + stopFrames +
                  stopFrames + stopFrames));
        QVERIFY(fixture.pump(0).state().moving);
        QVERIFY(!fixture.pump(1).state().on);
    }

    // During a long Pause step on one pump while the other drains, Stop on either reaches its
    // own wire within a cue pass, and only its own.
    void stopDuringAPauseStepReachesItsPump_data() {
        QTest::addColumn<int>("stopped");
        QTest::newRow("Stop on the pump that pauses") << 1;
        QTest::newRow("Stop on the pump that drains") << 0;
    }

    void stopDuringAPauseStepReachesItsPump() {
        QFETCH(int, stopped);
        start();
        station->session(0).drain();
        station->runner(1).run(
            fixture.script({"1   Pause   0,2   0   0", "2   Drain   0,01   50   0"}));
        QVERIFY(waitUntil([&] {
            return station->runner(1).state() == ScriptRunner::State::Pausing &&
                   station->link(0).idle();
        }));
        QTest::qWait(300);
        fixture.pump(0).clearFrames();
        fixture.pump(1).clearFrames();
        SimPort& wire = stopped == 0 ? fixture.port(0) : fixture.port(1);
        SimPort& other = stopped == 0 ? fixture.port(1) : fixture.port(0);
        QElapsedTimer clock;
        clock.start();
        station->session(stopped).stop();
        QVERIFY(waitUntil([&] { return motionFrames(wire.pump).size() == 2; }, 3000));
        QVERIFY2(clock.elapsed() < 1700, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(motionFrames(wire.pump), stopFrames);
        QCOMPARE(motionFrames(other.pump), QStringList());
        // Stop ends the script of its own pump, and only that one.
        QCOMPARE(station->runner(1).running(), stopped == 0);
        if (station->runner(1).running())
            station->runner(1).stop();
        QVERIFY(waitUntil([&] { return station->link(1).idle(); }));
    }

    // Two pumps' runs of one script are told apart: each record names its pump and port, in
    // its name and above its header, and reads back with them.
    void recordsNameTheirPump() {
        start();
        const QString path = fixture.script({"1   Stop   0,005   0   0"});
        const QString name = QFileInfo(path).completeBaseName();
        QSignalSpy first(&station->runner(0), &ScriptRunner::runEnded);
        QSignalSpy second(&station->runner(1), &ScriptRunner::runEnded);
        station->runner(0).run(path);
        station->runner(1).run(path);
        QVERIFY(waitUntil([&] { return first.count() == 1 && second.count() == 1; }));
        for (int i = 0; i < 2; ++i) {
            const QString record = station->record(i).path();
            QVERIFY2(QFileInfo(record).fileName().startsWith(
                         QStringLiteral("%1_pump%2_").arg(name).arg(i + 1)),
                     qPrintable(record));
            // A plain table, its header first; the pump and its port in its description.
            QFile file(record);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readLine(), (RunRecord::headerLine() + QStringLiteral("\r\n")).toUtf8());
            const QJsonObject description = readJson(RunRecord::descriptionPath(record));
            QCOMPARE(description["pump"].toInt(), i + 1);
            QCOMPARE(description["port"].toString(), QStringLiteral("COM%1").arg(i + 1));
            QString error;
            const std::optional<RecordedRun> run = readRunRecord(record, &error);
            QVERIFY2(run, qPrintable(error));
            QCOMPARE(run->pump, i + 1);
            QCOMPARE(run->port, QStringLiteral("COM%1").arg(i + 1));
            QCOMPARE(run->script, name);
            QCOMPARE(run->steps.size(), 1);
        }
    }

    // Three and eight pumps, each on its own port: each group of keys is its pump's; a drain
    // of each reaches its own wire only; during a Pause step on one, a Stop on any other
    // reaches its own wire within a cue pass, and only its own.
    void manyPumps_data() {
        QTest::addColumn<int>("pumps");
        QTest::newRow("three") << 3;
        QTest::newRow("eight") << 8;
    }

    void manyPumps() {
        QFETCH(int, pumps);
        QStringList speeds;
        QList<int> ports;
        for (int i = 0; i < pumps; ++i) {
            ports.append(11 + i);
            speeds << QStringLiteral("speed%1=%2").arg(i).arg(10 * (i + 1));
        }
        if (!fixture.start(speeds, ports))
            return;
        station = &fixture.station();
        QCOMPARE(station->pumpCount(), pumps);
        for (int i = 0; i < pumps; ++i)
            station->runner(i).setCueRepeatMs(1700);
        // Each pump drains at its own speed, on its own wire.
        for (int i = 0; i < pumps; ++i)
            station->session(i).drain();
        QVERIFY(waitUntil([&] {
            for (int i = 0; i < pumps; ++i)
                if (!station->link(i).idle())
                    return false;
            return true;
        }));
        for (int i = 0; i < pumps; ++i) {
            const uint16_t wire = PumpType::of(4).speedOnWire(10 * (i + 1));
            QCOMPARE(motionFrames(fixture.pump(i)),
                     (QStringList{QStringLiteral("75 18 00 %1 %2")
                                      .arg(wire & 0xFF, 2, 16, QLatin1Char('0'))
                                      .arg(wire >> 8, 2, 16, QLatin1Char('0'))
                                      .toUpper(),
                                  "75 19 00 00", "75 12 00 01 00 00"}));
        }
        // The last pump rests in a Pause step; every other one, stopped, stops within a cue
        // pass and only on its own wire.
        const int pausing = pumps - 1;
        station->runner(pausing).run(
            fixture.script({"1   Pause   0,2   0   0", "2   Stop   0,01   0   0"}));
        QVERIFY(waitUntil(
            [&] { return station->runner(pausing).state() == ScriptRunner::State::Pausing; }));
        for (int i = 0; i < pumps; ++i)
            fixture.pump(i).clearFrames();
        for (int i = 0; i < pausing; ++i) {
            QElapsedTimer clock;
            clock.start();
            station->session(i).stop();
            QVERIFY(waitUntil([&] { return motionFrames(fixture.pump(i)).size() == 2; }));
            QVERIFY2(clock.elapsed() < 1700, qPrintable(QString::number(clock.elapsed())));
            QCOMPARE(motionFrames(fixture.pump(i)), stopFrames);
        }
        for (int i = 0; i < pumps; ++i)
            QCOMPARE(motionFrames(fixture.pump(i)).size(), i == pausing ? 0 : 2);
        QVERIFY(station->runner(pausing).running());
        station->session(pausing).stop();
        QVERIFY(waitUntil([&] { return station->link(pausing).idle(); }));
        QVERIFY(!station->runner(pausing).running());
        fixture.reset();
    }

    // The second pump takes its own settings, and they are stored as its own only with two
    // pumps.
    void secondPumpsSettings_data() {
        QTest::addColumn<int>("pumps");
        QTest::newRow("two pumps") << 2;
        QTest::newRow("one pump") << 1;
    }

    void secondPumpsSettings() {
        QFETCH(int, pumps);
        writeSettingsFile({QStringLiteral("num%20pump=%1").arg(pumps), "COM%20port=0",
                           "COM%20port1=0", "speed0=100", "speed1=300",
                           "script%20file1=/x/second.ssc"});
        StationSetup setup;
        QVERIFY(setup.readComplete());
        PumpStation& two = setup.build();
        setup.rememberBaseline(setup.settings().position);
        QCOMPARE(two.pumpCount(), pumps);
        QCOMPARE(two.session(0).speed(), 100);
        if (pumps == 2) {
            QCOMPARE(two.session(1).speed(), 300);
            QCOMPARE(two.scriptFile(1), QStringLiteral("/x/second.ssc"));
            two.session(1).setSpeed(250);
        }
        setup.store(setup.settings().position);
        const QString text = settingsText();
        // What the file held stays; the second pump's changed speed is stored with two pumps.
        QCOMPARE(text.contains(QLatin1String("speed1=250")), pumps == 2);
        QVERIFY(text.contains(QLatin1String("script%20file1=/x/second.ssc")));
    }

private:
    // Two simulated pumps of type 4 on COM1 and COM2, as start-up leaves them.
    void start() {
        if (fixture.start({"speed0=100", "speed1=100"}, {1, 2}))
            station = &fixture.station();
    }

    StationFixture fixture;
    PumpStation* station = nullptr;
};

DOSIX_CORE_TEST_MAIN(StationTest)
#include "tst_station.moc"
