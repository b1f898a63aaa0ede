// The record of a run: a row per step as it ended, the run's end and its reason, read back
// as CSV; the record's name in the data folder; a record that cannot be written.
#include "pump/RunRecord.h"
#include "support/SessionAccess.h"
#include "support/StationFixture.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSignalSpy>
#include <cmath>

using namespace dosixtest;

namespace {

const QStringList stopFrames{"75 15", "75 19 00 01"};
const QString lostText = QStringLiteral("Serial port COM3 lost: the device was disconnected");

// The record's header row, as docs/records.md gives it.
const QStringList header{"started at",          "line",           "action",
                         "time (min)",          "speed (ul/min)", "volume commanded (ul)",
                         "volume counted (ul)", "ended by",       "calibration"};

} // namespace

class RunRecordTest : public QObject {
    Q_OBJECT

private slots:
    // Scripts as the German locale writes their decimals.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::German)); }
    void init() { clearConfig(); }
    void cleanup() { fixture.reset(); }

    // The record of a run, read back as CSV: its header, a row per step as it ended, and the
    // run's end with its reason; the volume counted over a drain within a unit of what the
    // pump counted.
    void recordOfARun_data() {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("drainRow"); // action, time, speed, volume commanded
        QTest::addColumn<QStringList>("stepEnds");
        QTest::addColumn<QString>("runEnd");
        // Each step long enough for a poll at the pace a drain is polled (a second).
        const QStringList drainThenStop{"1   Drain   0,05   100   0", "2   Stop   0,02   0   0"};
        const QStringList drainRow{"Drain", "0.05", "100", "5"};
        QTest::newRow("end of script")
            << "end" << drainThenStop << drainRow << QStringList{"time", "time"} << "end of script";
        QTest::newRow("stop script")
            << "stop" << drainThenStop << drainRow << QStringList{"stop script"} << "stop script";
        const QString badTime = QStringLiteral("error: 'abc ' is not a valid floating point value");
        QTest::newRow("bad line") << "bad"
                                  << QStringList{"1   Drain   0,03   100   0",
                                                 "2   Drain   abc   100   0"}
                                  << QStringList{"Drain", "0.03", "100", "3"}
                                  << QStringList{"time", badTime} << badTime;
        QTest::newRow("port lost")
            << "lost" << drainThenStop << drainRow << QStringList{"port lost: " + lostText}
            << "port lost: " + lostText;
    }

    void recordOfARun() {
        QFETCH(QString, ending);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, stepEnds);
        QVERIFY(fixture.start());
        RunRecord& record = fixture.station().record(0);
        QSignalSpy failed(&record, &RunRecord::failed);
        fixture.session().setPollInterval(200);
        fixture.session().switchPollOn();
        QSignalSpy ended(&fixture.runner(), &ScriptRunner::runEnded);
        fixture.runner().run(fixture.script(lines));
        if (ending == QLatin1String("stop") || ending == QLatin1String("lost")) {
            QVERIFY(waitUntil([&] {
                return fixture.runner().currentStep() == 1 && fixture.runner().stepTimerArmed();
            }));
            // Polls answered during the step, for its volume counted.
            QSignalSpy answered(&fixture.session(), &PumpSession::pollAnswered);
            QVERIFY(waitUntil([&] { return answered.count() >= 2; }));
            if (ending == QLatin1String("stop"))
                fixture.runner().stop();
            else
                fixture.pump().disconnectLine();
        }
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 8000));
        QVERIFY(waitUntil([&] { return fixture.session().idle(); }));
        PumpSessionTestAccess::pollTimer(fixture.session()).stop();
        if (ending == QLatin1String("bad"))
            QCOMPARE(fixture.recorder.takeErrors(),
                     QStringList{"'abc ' is not a valid floating point value"});
        if (ending == QLatin1String("lost"))
            QCOMPARE(fixture.recorder.takeErrors(), QStringList{lostText});
        QCOMPARE(failed.count(), 0);

        const QList<QStringList> rows = readCsv(record.path());
        QCOMPARE(rows.size(), stepEnds.size() + 2);
        QCOMPARE(rows.first(), header);
        static const QRegularExpression iso(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$"));
        for (int i = 1; i < rows.size(); ++i) {
            QCOMPARE(rows[i].size(), 9);
            QVERIFY2(iso.match(rows[i][0]).hasMatch(), qPrintable(rows[i][0]));
        }
        for (int i = 0; i < stepEnds.size(); ++i) {
            QCOMPARE(rows[i + 1][1], QString::number(i + 1));
            QCOMPARE(rows[i + 1][7], stepEnds[i]);
        }
        const QStringList& drain = rows[1];
        QTEST(drain.mid(2, 4), "drainRow");
        QVERIFY2(!drain[6].isEmpty(), "no volume counted over the drain");
        if (ending == QLatin1String("end")) {
            // The pump's own count, frozen by the stop step.
            const double counted = fixture.pump().state().counter / 105.6;
            QVERIFY2(std::abs(drain[6].toDouble() - counted) <= 1,
                     qPrintable(drain[6] + " of " + QString::number(counted)));
            QCOMPARE(rows[2].mid(2, 5), (QStringList{"Stop", "0.02", "", "0", "0"}));
        }
        if (ending == QLatin1String("bad"))
            QCOMPARE(rows[2].mid(2, 5), (QStringList{"Drain", "", "", "", ""}));
        QCOMPARE(rows.last().mid(1, 6), (QStringList{"", "end", "", "", "", ""}));
        QTEST(rows.last()[7], "runEnd");
    }

    // A record is named after its script and its start, in the data folder; a name taken
    // already gets "-2", then "-3".
    void recordNames() {
        QVERIFY(fixture.start());
        const QString folder =
            qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Vantisk/Morrel-Dosix/runs");
        const QString path = fixture.script({"1   Stop   0   0   0"});
        const QString base = folder + QLatin1Char('/') + QFileInfo(path).completeBaseName() + '_';
        // Every second the runs may start in is taken once already.
        QVERIFY(QDir().mkpath(folder));
        const QDateTime first = QDateTime::currentDateTime();
        for (int s = 0; s < 30; ++s) {
            QFile taken(base + first.addSecs(s).toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                        QStringLiteral(".csv"));
            QVERIFY(taken.open(QIODevice::WriteOnly));
        }
        const RunRecord& record = fixture.station().record(0);
        QSignalSpy ended(&fixture.runner(), &ScriptRunner::runEnded);
        QStringList names;
        for (int run = 1; run <= 2; ++run) {
            fixture.runner().run(path);
            QVERIFY(waitUntil([&] { return ended.count() == run; }));
            names.append(record.path());
        }
        static const QRegularExpression named(QStringLiteral("^(\\d{8}-\\d{6})(-\\d)\\.csv$"));
        const QRegularExpressionMatch one = named.match(names[0].mid(base.size()));
        const QRegularExpressionMatch two = named.match(names[1].mid(base.size()));
        QVERIFY2(names[0].startsWith(base) && one.hasMatch(), qPrintable(names[0]));
        QVERIFY2(names[1].startsWith(base) && two.hasMatch(), qPrintable(names[1]));
        const QDateTime stamp =
            QDateTime::fromString(one.captured(1), QStringLiteral("yyyyMMdd-HHmmss"));
        QVERIFY2(stamp >= first.addMSecs(-first.time().msec()) &&
                     stamp <= QDateTime::currentDateTime(),
                 qPrintable(names[0]));
        QCOMPARE(one.captured(2), QStringLiteral("-2"));
        QCOMPARE(two.captured(2),
                 one.captured(1) == two.captured(1) ? QStringLiteral("-3") : QStringLiteral("-2"));
        QCOMPARE(readCsv(names[0]).first(), header);
        QCOMPARE(readCsv(names[1]).first(), header);
        QVERIFY(waitUntil([&] { return fixture.session().idle(); }));
    }

    // A record that cannot be written is reported once and changes nothing of the run.
    void recordThatCannotBeWritten() {
        QVERIFY(fixture.start());
        QVERIFY(blockFolder(RunRecord::folder()));
        RunRecord& record = fixture.station().record(0);
        QSignalSpy failed(&record, &RunRecord::failed);
        QSignalSpy ended(&fixture.runner(), &ScriptRunner::runEnded);
        fixture.runner().run(
            fixture.script({"1   Pump   0,005   50   0", "2   Stop   0,005   0   0"}));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        QCOMPARE(failed.count(), 1);
        QVERIFY2(failed.first().at(0).toString().startsWith("Cannot create file"),
                 qPrintable(failed.first().at(0).toString()));
        QCOMPARE(ended.first().at(0).value<RunEnd>(), RunEnd::Time);
        QStringList frames = hexFrames(fixture.pump().frames());
        frames.removeAll(QStringLiteral("75 17")); // the polls
        QCOMPARE(frames.mid(frames.size() - 2), stopFrames);
        QVERIFY(QFile::remove(RunRecord::folder()));
    }

private:
    StationFixture fixture;
};

DOSIX_CORE_TEST_MAIN(RunRecordTest)
#include "tst_runrecord.moc"
