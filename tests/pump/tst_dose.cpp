// A dose by volume on the core alone against the simulated pump: the moves whose lengths are
// the volume's counts, each within 16 bits, one after the other; the dose exact to the count;
// a Stop, a Pause and a lost port in the middle; a script's Dose steps and their record.
#include "app/Settings.h"
#include "pump/PumpStation.h"
#include "scripts/ScriptCheck.h"
#include "scripts/ScriptFormat.h"
#include "support/StationFixture.h"

#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cmath>
#include <memory>
#include <optional>

using namespace dosixtest;

namespace {

// The lengths of the moves that went out, in order ("75 12 00 dd LL HH").
QList<int> moveLengths(const sim::PumpSimulator& pump) {
    QList<int> lengths;
    for (const QString& frame : hexFrames(pump.frames()))
        if (frame.startsWith(QLatin1String("75 12 ")))
            lengths.append(frame.mid(15, 2).toInt(nullptr, 16) * 256 +
                           frame.mid(12, 2).toInt(nullptr, 16));
    return lengths;
}

int sum(const QList<int>& values) {
    int total = 0;
    for (const int value : values)
        total += value;
    return total;
}

} // namespace

class DoseTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::German)); }
    void init() { clearConfig(); }
    void cleanup() {
        session = nullptr;
        fixture.reset();
    }

    // A dose of any size is given to the count: moves of 16 bits each, none of the length that
    // reads as "until stopped", their lengths adding up to the volume's counts. The simulated
    // counter runs fast so that a dose of millilitres takes seconds.
    void doseExactToTheCount_data() {
        QTest::addColumn<double>("volume");
        QTest::addColumn<int>("speed");
        QTest::addColumn<bool>("drains");
        QTest::addColumn<int>("moves");
        QTest::newRow("1 ul at 50") << 1.0 << 50 << true << 1;
        QTest::newRow("100 ul at 300, pumped") << 100.0 << 300 << false << 1;
        QTest::newRow("700 ul at 500") << 700.0 << 500 << true << 2;
        QTest::newRow("5000 ul at 500") << 5000.0 << 500 << true << 9;
        // 4095 counts would read as none: the move is one count short, the last count after.
        QTest::newRow("4095 counts") << 4095 / 105.6 << 200 << true << 2;
    }
    void doseExactToTheCount() {
        QFETCH(double, volume);
        QFETCH(int, speed);
        QFETCH(bool, drains);
        QFETCH(int, moves);
        start();
        sim::Faults fast;
        fast.counterScale = 50;
        sim->pump.setFaults(fast);
        std::optional<PumpSession::DoseReport> report;
        session->dose(volume, speed, drains, [&](const PumpSession::DoseReport& r) { report = r; });
        QVERIFY(waitUntil([&] { return session->dosing(); }));
        session->setPollInterval(200); // the test's pace, for the fast counter
        QVERIFY(waitUntil([&] { return report.has_value(); }, 30000));
        QCOMPARE(report->outcome.kind, Outcome::Kind::Answered);
        const QList<int> lengths = moveLengths(sim->pump);
        QCOMPARE(lengths.size(), moves);
        for (const int length : lengths)
            QVERIFY2(length > 0 && length <= 0xFFFF && length != 4095,
                     qPrintable(QString::number(length)));
        QCOMPARE(int64_t(sum(lengths)), session->countsOf(volume, speed));
        QVERIFY2(std::abs(report->givenUl - volume) <= session->ulOf(1),
                 qPrintable(QStringLiteral("%1 of %2").arg(report->givenUl).arg(volume)));
        QCOMPARE(report->targetUl, volume);
        QVERIFY(!session->dosing());
        QVERIFY(!sim->pump.state().moving);
        QCOMPARE(session->motion(), PumpSession::Motion::None);
        QCOMPARE(session->volume(),
                 int(std::nearbyint(drains ? report->givenUl : -report->givenUl)));
    }

    // What ends a dose before it is given tells what was: a Stop (the count read after it), a
    // lost port (what the polls last read). Nothing of it goes out afterwards.
    void doseEndedInTheMiddle_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<Outcome::Kind>("kind");
        QTest::newRow("Stop") << "stop" << Outcome::Kind::Dropped;
        QTest::newRow("another motion") << "drain" << Outcome::Kind::Dropped;
        QTest::newRow("the port lost") << "lost" << Outcome::Kind::PortError;
    }
    void doseEndedInTheMiddle() {
        QFETCH(QString, how);
        QFETCH(Outcome::Kind, kind);
        start();
        std::optional<PumpSession::DoseReport> report;
        session->dose(100, 200, true, [&](const PumpSession::DoseReport& r) { report = r; });
        QSignalSpy answered(session, &PumpSession::pollAnswered);
        QVERIFY(waitUntil([&] {
            return session->dosing() && answered.count() >= 1 && session->doseGivenUl() > 2;
        }));
        if (how == "stop")
            session->stop();
        else if (how == "drain")
            session->drain();
        else
            sim->pump.disconnectLine();
        QVERIFY(waitUntil([&] { return report.has_value(); }));
        if (how == "lost")
            QVERIFY(!recorder.takeErrors().isEmpty());
        QCOMPARE(report->outcome.kind, kind);
        QVERIFY(report->givenUl > 2 && report->givenUl < 100);
        if (how == "stop") {
            QVERIFY(waitUntil([&] { return session->idle(); }));
            // The count read after the stop: what the pump made.
            QCOMPARE(report->givenUl, session->ulOf(sim->pump.state().counter));
            QCOMPARE(moveLengths(sim->pump).size(), 1);
        }
        QVERIFY(!session->dosing());
    }

    // A Pause holds the dose; Resume gives what is left, and the whole is given to the count.
    void pauseHoldsADose() {
        start();
        std::optional<PumpSession::DoseReport> report;
        session->dose(20, 300, true, [&](const PumpSession::DoseReport& r) { report = r; });
        QVERIFY(waitUntil([&] { return session->dosing() && session->doseGivenUl() > 3; }));
        session->setPause(true);
        QVERIFY(waitUntil([&] { return session->idle() && !sim->pump.state().moving; }));
        QTest::qWait(300);
        QVERIFY(!report);
        session->setPause(false);
        QVERIFY(waitUntil([&] { return report.has_value(); }, 10000));
        QCOMPARE(report->outcome.kind, Outcome::Kind::Answered);
        const QList<int> lengths = moveLengths(sim->pump);
        QCOMPARE(lengths.size(), 2);
        // The first move was cut by the Pause: the second is what was left of the dose.
        QCOMPARE(int64_t(lengths[0]), session->countsOf(20, 300));
        QVERIFY(lengths[1] > 0 && lengths[1] < lengths[0]);
        QVERIFY2(std::abs(report->givenUl - 20) <= session->ulOf(1),
                 qPrintable(QString::number(report->givenUl)));
    }

    // A script's Dose steps: each ends when its volume is given, not when a timer says; the
    // record gives the volume commanded and counted; --check plans the volumes.
    void doseSteps() {
        start();
        const QStringList lines{"1   Dose   0,05   300   10", "2   Dose_Pump   0,05   300   5",
                                "3   Stop   0,005   0   0"};
        const ScriptCheck check = checkScriptLines(lines, session->pumpType());
        QVERIFY(check.runs());
        QVERIFY2(check.summary.contains(QStringLiteral("pumped 5 ul · drained 10 ul")),
                 qPrintable(check.summary));
        QSignalSpy ended(&station->runner(0), &ScriptRunner::runEnded);
        station->runner(0).run(script(lines));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 15000));
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::Time);
        QCOMPARE(moveLengths(sim->pump),
                 (QList<int>{int(session->countsOf(10, 300)), int(session->countsOf(5, 300))}));
        const QList<QStringList> rows = readCsv(station->record(0).path());
        QCOMPARE(rows.size(), 5);
        QCOMPARE(rows[1].mid(2, 4), (QStringList{"Dose", "0.05", "300", "10"}));
        QCOMPARE(rows[2].mid(2, 4), (QStringList{"Dose_Pump", "0.05", "300", "5"}));
        QCOMPARE(rows[1][6], QStringLiteral("10"));
        QCOMPARE(rows[2][6], QStringLiteral("5"));
        QCOMPARE(rows[1][7], QStringLiteral("time"));
    }

    // A dose's line that cannot run: a volume less than a count, a speed outside the range.
    void badDoseLines_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no volume") << "1   Dose   1,0   100   0"
                                   << "the volume 0 ul is less than the pump gives in one count";
        QTest::newRow("speed too high")
            << "1   Dose   1,0   900   50"
            << "the speed 900 ul/min is outside the pump's range, 1 to 500 ul/min";
    }
    void badDoseLines() {
        QFETCH(QString, line);
        QFETCH(QString, reason);
        const ScriptCheck check = checkScriptLines({line}, PumpType::of(4));
        QCOMPARE(check.haltLine, 1);
        QCOMPARE(check.problems.first().reason, reason);
    }

    // Reading a file of the six script actions is as it was: only "Dose" and "Dose_Pump" as
    // written are doses.
    void doseNames_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("code");
        QTest::newRow("Dose") << "Dose " << int(actDose);
        QTest::newRow("Dose_Pump") << "Dose_Pump " << int(actDosePump);
        QTest::newRow("Dose_Pump2 is a Pump") << "Dose_Pump2 " << int(actPump);
        QTest::newRow("Dosed is nothing") << "Dosed " << int(actUnknown);
        QTest::newRow("Drain as ever") << "Drain2 " << int(actDrain);
    }
    void doseNames() {
        QFETCH(QString, field);
        QFETCH(int, code);
        QCOMPARE(actionCode(field), code);
    }

private:
    void start() {
        QVERIFY(fixture.start());
        session = &fixture.session();
        sim = &fixture.port();
        station = &fixture.station();
    }
    QString script(const QStringList& lines) { return fixture.script(lines); }

    StationFixture fixture;
    DialogRecorder& recorder = fixture.recorder;
    SimPort* sim = nullptr;
    PumpStation* station = nullptr;
    PumpSession* session = nullptr;
};

DOSIX_CORE_TEST_MAIN(DoseTest)
#include "tst_dose.moc"
