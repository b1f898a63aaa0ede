// The pictures' data on the core alone: the planned volume of a script point for point, as the
// summary adds it up, and run records read back as RunRecord writes them.
#include "app/Settings.h"
#include "device/PumpLink.h"
#include "pump/PumpSession.h"
#include "pump/RunRecord.h"
#include "pump/RunRecordReader.h"
#include "pump/ScriptRunner.h"
#include "scripts/PlannedVolume.h"
#include "scripts/ScriptSummary.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

using namespace dosixtest;

using Points = QList<QPair<qint64, double>>;

// The header of a run record, as docs/records.md gives it, and that of a record from before the
// calibration's column (which still reads).
const QByteArray currentHeader = "started at,line,action,time (min),speed (ul/min),volume "
                                 "commanded (ul),volume counted (ul),ended by,calibration";
// Eight fields, the count that the messages in notARecord_data name; the current header adds a
// ninth. The tests of damaged files build on this shorter form, so their rows carry no
// calibration.
const QByteArray recordHeader = "started at,line,action,time (min),speed (ul/min),volume commanded "
                                "(ul),volume counted (ul),ended by";
// Lets the list travel as a column of a data table, from newRow to QFETCH.
Q_DECLARE_METATYPE(Points)

struct CountedStep {
    // One step of a run as a row of recordsReadBack_data gives it: the test builds the runner's
    // report from it and later expects the same values back from the file.
    int line;
    QString action;
    double commanded;
    // Without a value the report's count stays unset, and the reader must return no value either,
    // not 0.
    std::optional<double> counted;
    // The text expected in the row's "ended by" field; recordsReadBack also picks the step's
    // RunEnd by it.
    QString endedBy;
};
Q_DECLARE_METATYPE(QList<CountedStep>)

class PlannedVolumeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // A comma for the decimals by default: the script's point must read all the same.
        QLocale::setDefault(QLocale(QLocale::German));
    }

    // The points leave out the start at 0 ms and 0 ul, which plannedVolume puts before the first
    // line's point; the empty script therefore expects no points here and one in the plan.
    void plannedSeries_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<Points>("points"); // after each line: ms since the start, ul

        QTest::newRow("empty script") << QStringList{} << Points{};
        QTest::newRow("all six actions")
            << QStringList{"1 Fast_Drain 0,1 0 0 ", "2 Drain 0.5 100 0 ", "3 Pause 1 0 0 ",
                           "4 Fast_Pump 0,2 0 0 ",  "5 Pump 1,5 40 0 ",   "6 Stop 0,25 0 0 "}
            << Points{{6000, 50},  {36000, 100},  {96000, 100},
                      {108000, 0}, {198000, -60}, {213000, -60}};
        // The fast actions move at the fast speed whatever the line's speed says.
        QTest::newRow("fast speed over the line's")
            << QStringList{"1 Fast_Pump 1 20 0 ", "2 Fast_Drain 2 20 0 "}
            << Points{{60000, -500}, {180000, 500}};
        // Each line gives a point, whether it reads or not, so that points and lines keep the same
        // index. Blank rows and times that are no number or negative repeat the point before. The
        // unknown action still takes its 2 min, from 60000 to 180000 ms, and moves nothing. A time
        // of 0 counts as 10 ms, in which the pump moves 10 * 10 / 60000 ul.
        QTest::newRow("empty rows and unreadable lines")
            << QStringList{"",
                           "1 Drain 1 10 0 ",
                           "   ",
                           "2 Drain abc 10 0 ",
                           "3 Drain -1 10 0 ",
                           "4 Swirl 2 10 0 ",
                           "5 Pump 0 10 0 "}
            << Points{{0, 0},
                      {60000, 10},
                      {60000, 10},
                      {60000, 10},
                      {60000, 10},
                      {180000, 10},
                      {180010, 10 - 10 * 10 / 60000.0}};
    }

    // Checks the plan point by point, then its end against the summary's totals.
    void plannedSeries() {
        QFETCH(QStringList, lines);
        QFETCH(Points, points);
        const QList<PlannedPoint> planned = plannedVolume(lines);
        // The size is checked before the points are indexed: a failing QCOMPARE leaves the method,
        // so the loop below can't read past the end.
        QCOMPARE(planned.size(), points.size() + 1);
        QCOMPARE(planned[0].ms, 0);
        QCOMPARE(planned[0].ul, 0.0);
        for (int i = 0; i < points.size(); ++i) {
            QCOMPARE(planned[i + 1].ms, points[i].first);
            QVERIFY2(
                qAbs(planned[i + 1].ul - points[i].second) < 1e-9,
                qPrintable(QStringLiteral("line %1: %2 ul").arg(i + 1).arg(planned[i + 1].ul)));
        }
        checkAgainstSummary(lines, planned);
    }

    void longScript() {
        QStringList lines;
        // The remainders 6, 9 and 200 vary action, time and speed independently of each other. The
        // time runs from 0,1 to 0,9 min, written with a comma; the speed is 0 on each 200th line.
        for (int n = 1; n <= 10000; ++n)
            lines << QStringLiteral("%1 %2 0,%3 %4 0 ")
                         .arg(n)
                         .arg(actionNames().at(n % 6))
                         .arg(n % 9 + 1)
                         .arg(n % 200);
        const QList<PlannedPoint> planned = plannedVolume(lines);
        QCOMPARE(planned.size(), 10001);
        for (int n = 1; n <= 10000; ++n) {
            // A tenth of a minute is 6000 ms.
            const qint64 ms = (n % 9 + 1) * 6000;
            // Index into actionNames() and action code at once: the comparisons below hold only
            // while the names stand in the order of the codes.
            const int action = n % 6;
            const double speed = action == actFastDrain || action == actFastPump ? 500 : n % 200;
            const int sign = action == actFastDrain || action == actDrain ? 1
                             : action == actFastPump || action == actPump ? -1
                                                                          : 0;
            // Differences between neighbouring points are compared, not the points themselves, so
            // a failure shows at the line that causes it. The volume's tolerance is wider than in
            // plannedSeries because rounding adds up in a running total over this many lines.
            QCOMPARE(planned[n].ms - planned[n - 1].ms, ms);
            QVERIFY(qAbs(planned[n].ul - planned[n - 1].ul - sign * speed * ms / 60000.0) < 1e-6);
        }
        checkAgainstSummary(lines, planned);
    }

    // Records as RunRecord writes them, for every way a run ends, read back step for step.
    void recordsReadBack_data() {
        // The columns "detail" and "reason" differ on purpose: the first is what the runner
        // reports, the second what the reader must return for the whole run.
        QTest::addColumn<QList<CountedStep>>("steps");
        QTest::addColumn<RunEnd>("end");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QByteArray>("endField"); // the reason as the file holds it
        QTest::newRow("finished") << QList<CountedStep>{{1, "Drain", 5, 5, "time"},
                                                        {2, "Fast_Pump", 50, 49, "time"},
                                                        {3, "Stop", 0, 0, "time"}}
                                  << RunEnd::Time << QString() << "end of script"
                                  << QByteArray("end of script");
        QTest::newRow("stopped") << QList<CountedStep>{{1, "Pump", 40, 12, "stop script"}}
                                 << RunEnd::StopScript << QString() << "stop script"
                                 << QByteArray("stop script");
        // The second step commands 0 ul without being a Stop, which recordsReadBack turns into a
        // time that could not be read. The detail holds a comma and quotes, so its field must be
        // quoted in the file.
        QTest::newRow("halted") << QList<CountedStep>{{1, "Drain", 5, std::nullopt, "time"},
                                                      {2, "Drain", 0, std::nullopt,
                                                       "error: 'a,\"b\"' is not valid"}}
                                << RunEnd::Error << "'a,\"b\"' is not valid"
                                << "error: 'a,\"b\"' is not valid"
                                << QByteArray("\"error: 'a,\"\"b\"\"' is not valid\"");
        // The carriage return in the detail must reach the file as a space; a line break inside
        // the field would upset the row-by-row check at the end of the test.
        QTest::newRow("lost port")
            << QList<CountedStep>{{1, "Fast_Drain", 50, 20, "port lost: gone for good"}}
            << RunEnd::PortLost << "gone\rfor good"
            << "port lost: gone for good" << QByteArray("port lost: gone for good");
    }

    // No pump and no script take part: the test emits the runner's signals itself, in the order of
    // a run (started, each step, ended), and RunRecord writes its file from them.
    void recordsReadBack() {
        QFETCH(QList<CountedStep>, steps);
        QFETCH(RunEnd, end);
        QFETCH(QString, detail);
        PumpLink link;
        PumpSession session(link, 0);
        ScriptRunner runner(session);
        // Must exist before runStarted is emitted, or it would miss the start of the run.
        RunRecord record(runner);
        emit runner.runStarted(QStringLiteral("test.scr"), int(steps.size()));
        const QDateTime start = QDateTime::currentDateTime();
        for (const CountedStep& s : steps) {
            StepReport report;
            // A minute apart by line number, so that a row read back in the wrong place shows by
            // its time.
            report.startedAt = start.addSecs(60 * s.line);
            report.line = s.line;
            report.job.actCode = int32_t(actionNames().indexOf(s.action));
            report.job.speed = 10;
            // The speed that turns the commanded volume back into a time. Stop gets 1 merely as a
            // divisor, since it commands 0 ul.
            const bool fast = s.action.startsWith(QLatin1String("Fast"));
            const double speed = s.action == QLatin1String("Stop") ? 1
                                 : fast                            ? PumpType::fastSpeed
                                                                   : 10;
            // Nothing commanded and no Stop stands for a line whose time did not read, as in the
            // second step of "halted".
            report.timeRead = s.commanded > 0 || s.action == QLatin1String("Stop");
            // A Stop has no speed; its report leaves the field unset.
            if (s.action != QLatin1String("Stop"))
                report.speed = speed;
            // 5 ul at 10 ul/min is half a minute, 30000 ms.
            report.job.timeMs = int32_t(s.commanded / speed * 60000);
            if (s.action == QLatin1String("Stop"))
                report.job.timeMs = 3000;
            if (s.counted)
                report.countedVolume = int32_t(*s.counted);
            // Chosen by the expected text; anything that is neither time, a stopped script nor a
            // lost port counts as an error.
            report.end = s.endedBy == QLatin1String("time")            ? RunEnd::Time
                         : s.endedBy == QLatin1String("stop script")   ? RunEnd::StopScript
                         : s.endedBy.startsWith(QLatin1String("port")) ? RunEnd::PortLost
                                                                       : RunEnd::Error;
            // Set for each step, also for one that ended by time: the first step of "halted" must
            // read back as plain "time", without the detail.
            report.detail = detail;
            emit runner.stepEnded(report);
        }
        emit runner.runEnded(end, detail);
        QVERIFY(QFile::exists(record.path()));

        QString error;
        const std::optional<RecordedRun> run = readRunRecord(record.path(), &error);
        QVERIFY2(run, qPrintable(error));
        QCOMPARE(run->steps.size(), steps.size());
        for (int i = 0; i < steps.size(); ++i) {
            const RecordedStep& read = run->steps[i];
            QCOMPARE(read.line, steps[i].line);
            QCOMPARE(read.action, steps[i].action);
            // A commanded volume of 0 is left unchecked: it stands for a Stop or for a time that
            // did not read.
            if (steps[i].commanded > 0)
                QCOMPARE(read.commandedUl, std::optional<double>(steps[i].commanded));
            QCOMPARE(read.countedUl, steps[i].counted);
            QCOMPARE(read.endedBy, steps[i].endedBy);
            // Whole seconds are compared, because start carries milliseconds too.
            QCOMPARE(read.startedAt.toSecsSinceEpoch(),
                     start.addSecs(60 * steps[i].line).toSecsSinceEpoch());
        }
        QVERIFY(run->endedAt.isValid());
        QTEST(run->endReason, "reason");

        // RFC 4180 as other programs read it: a field with a comma or a quote is quoted, its
        // quotes doubled; the last step's row and the end's both end with the reason.
        QFETCH(QByteArray, endField);
        // Reads the raw bytes, since a reader that undoes its writer's mistakes would hide them
        // from the checks above.
        QFile file(record.path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        // Rows end in CR LF, so splitting at the line feed leaves a CR on each row and an empty
        // piece after the last. Three steps give six pieces.
        QCOMPARE(lines.size(), steps.size() + 3); // header, steps, end, nothing after the last
        QCOMPARE(lines.first(), currentHeader + "\r");
        QCOMPARE(lines.last(), QByteArray());
        // The end row leaves the line number and the four fields from time to counted volume
        // empty; the comma after the reason opens the empty calibration field.
        QVERIFY2(lines[lines.size() - 2].endsWith(",end,,,,," + endField + ",\r"),
                 lines[lines.size() - 2].constData());
        // The row before the end is the last step's. One that ended by time says so, and not the
        // run's reason.
        if (steps.last().endedBy != QLatin1String("time"))
            QVERIFY2(lines[lines.size() - 3].contains(',' + endField + ','),
                     lines[lines.size() - 3].constData());
    }

    void notARecord_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        const QByteArray header = recordHeader + "\r\n";
        QTest::newRow("empty") << QByteArray() << "its first line is not the header of one";
        QTest::newRow("a script") << QByteArray("1 Drain 1 10 0 \r\n")
                                  << "its first line is not the header of one";
        // Only the last step's row may be cut short (by a crash).
        QTest::newRow("short row") << header + "2026-12-14T09:30:00+01:00,1,Drain\r\n" +
                                          "2026-12-14T09:30:00+01:00,2,Drain,1,10,10,10,time\r\n"
                                   << "line 2 does not have 8 fields";
        // Nine fields are one too many here, because the header above them is the one without the
        // calibration.
        QTest::newRow("long row") << header +
                                         "2026-12-14T09:30:00+01:00,1,Drain,1,10,10,10,time,x\r\n"
                                  << "line 2 does not have 8 fields";
        QTest::newRow("no time") << header + "soon,1,Drain,1,10,10,10,time\r\n"
                                 << "line 2 has no start time";
        QTest::newRow("not a number")
            << header + "2026-12-14T09:30:00+01:00,1,Drain,1,10,ten,10,time\r\n"
            << "line 2 has a field that is not a number";
        QTest::newRow("after the end")
            << header + "2026-12-14T09:30:00+01:00,,end,,,,,end of script\r\n" +
                   "2026-12-14T09:30:00+01:00,1,Drain,1,10,10,10,time\r\n"
            << "line 3 follows the end row";
    }

    void notARecord() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("x.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        // Closed before reading, so that the buffered bytes are in the file when the reader opens
        // it.
        file.close();
        QString message;
        QVERIFY(!readRunRecord(path, &message));
        QFETCH(QString, error);
        QCOMPARE(message, QStringLiteral("\"%1\" is not a run record: %2").arg(path, error));
        // A file that can't be opened gets a message of its own and isn't called a wrong record.
        QVERIFY(!readRunRecord(dir.filePath(QStringLiteral("missing.csv")), &message));
        QVERIFY2(message.startsWith(QLatin1String("Cannot open file")), qPrintable(message));
    }

    // A crash while a row was written leaves it cut short, at the end of the file or before
    // the end row the guardian adds: the steps before it read, and the record says it was cut.
    // The script and the start come from the file's name.
    void cutRecord_data() {
        // Rows are told apart by what follows the damage: a short row passes as cut when only the
        // end row or nothing comes after it, while notARecord_data has one with another step
        // behind it, which is refused.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("steps");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<QString>("endReason");
        const QByteArray header = recordHeader + "\r\n";
        const QByteArray step = "2026-12-14T09:30:00+01:00,1,Pump,0.5,20,10,9,time\r\n";
        const QByteArray died = "2026-12-14T09:31:00+01:00,,end,,,,,ended: the program died\r\n";
        QTest::newRow("whole") << header + step + died << 1 << false << "ended: the program died";
        QTest::newRow("cut, then the guardian's end")
            << header + step + "2026-12-14T09:30:30+01:00,2,Dr\r\n" + died << 1 << true
            << "ended: the program died";
        QTest::newRow("cut at the end of the file")
            << header + step + "2026-12-14T09:30:30+01:00,2,Drain,0.5,20,10" << 1 << true << "";
        // All eight fields are there, so their number can't give the cut away; the missing line
        // end does.
        QTest::newRow("the last field cut, no line end")
            << header + step + "2026-12-14T09:30:30+01:00,2,Drain,0.5,20,10,9,ti" << 1 << true
            << "";
        // A record without a single whole step is still a record, with 0 steps.
        QTest::newRow("the first step cut") << header + "2026-12-14T09:3" << 0 << true << "";
    }

    void cutRecord() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        // The script's name holds an underscore itself, and a "-2" follows the time: the reader
        // must split off the stamp alone and leave "drain_test".
        const QString path = dir.filePath(QStringLiteral("drain_test_20261214-093000-2.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        file.close();
        QString error;
        const std::optional<RecordedRun> run = readRunRecord(path, &error);
        QVERIFY2(run, qPrintable(error));
        QTEST(int(run->steps.size()), "steps");
        QTEST(run->cut, "cut");
        QTEST(run->endReason, "endReason");
        QCOMPARE(run->script, QStringLiteral("drain_test"));
        // Taken from the name as local time, so the check holds in any time zone, though the rows
        // carry +01:00.
        QCOMPARE(run->startedAt, QDateTime(QDate(2026, 12, 14), QTime(9, 30)));
    }

    // Today's record (a plain table, its description beside it) and an older one (the pump and
    // the calibration above its header) read alike.
    void bothFormsRead_data() {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QByteArray>("json"); // empty: none
        QTest::addColumn<int>("points");
        QTest::addColumn<bool>("factor");
        QTest::newRow("today's") << currentHeader + "\r\n2026-12-14T09:30:00+01:00,1,Pump,0.5,"
                                                    "20,10,9,time,0.95\r\n"
                                 << QByteArray(R"({"script": "x.ssc", "pump": 2, "port": "COM8",
                                        "calibration": {"factor": 0.95, "date": "2025-01-10",
                                        "points": [{"speed_sent": 100, "factor": 0.9},
                                                   {"speed_sent": 300, "factor": 1.0}]}})")
                                 << 2 << true;
        // The "#" lines give pump, port, calibration and its date, but no points, and the rows
        // have no factor of their own: hence 0 and false.
        QTest::newRow("older") << "# pump 2 on COM8\r\n# calibration 0.95 of 2025-01-10 (true "
                                  "volume per nominal volume)\r\n" +
                                      recordHeader +
                                      "\r\n2026-12-14T09:30:00+01:00,1,Pump,0.5,20,10,9,time\r\n"
                               << QByteArray() << 0 << false;
    }
    void bothFormsRead() {
        QFETCH(QByteArray, csv);
        QFETCH(QByteArray, json);
        QFETCH(int, points);
        QFETCH(bool, factor);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x_pump2_20261214-093000.csv"));
        // Writes the table and, where the row has one, the description at the path that belongs to
        // it.
        for (const auto& [name, content] :
             {std::pair{path, csv}, std::pair{RunRecord::descriptionPath(path), json}}) {
            // Skipping leaves no description at all; an empty file beside the older record would
            // be a different case.
            if (content.isEmpty())
                continue;
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), content.size());
        }
        QString error;
        const std::optional<RecordedRun> run = readRunRecord(path, &error);
        QVERIFY2(run, qPrintable(error));
        QCOMPARE(run->pump, 2);
        QCOMPARE(run->port, QStringLiteral("COM8"));
        QCOMPARE(run->calibration, 0.95);
        QCOMPARE(run->calibrated, QDate(2025, 1, 10));
        QCOMPARE(run->calibrationPoints.size(), points);
        QCOMPARE(run->steps.size(), 1);
        QCOMPARE(run->steps[0].countedUl, std::optional<double>(9));
        // A step has a factor only when its row has the calibration column.
        QCOMPARE(run->steps[0].factor.has_value(), factor);
    }

    // A record of a program that died mid-run has no end row: its steps still read.
    void recordWithoutEnd() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The counted volume is empty, and the row has its line end, so the step is whole although
        // no end row follows.
        const QByteArray text =
            recordHeader + "\r\n2026-12-14T09:30:00+01:00,1,Pump,0.5,20,10,,time\r\n";
        QCOMPARE(file.write(text), text.size());
        file.close();
        QString error;
        const std::optional<RecordedRun> run = readRunRecord(path, &error);
        QVERIFY2(run, qPrintable(error));
        QCOMPARE(run->steps.size(), 1);
        // A pump moves against a drain, as in the plan, where pumped volume counts as negative.
        QCOMPARE(run->steps[0].sign(), -1);
        QCOMPARE(run->steps[0].countedUl, std::nullopt);
        // An invalid end time is how a caller recognizes a run without an end row.
        QVERIFY(!run->endedAt.isValid());
    }

private:
    // The plan's last point must agree with the totals of summarizeScript: for the six actions of
    // plannedSeries, 100 ul drained less 160 pumped gives -60. The list must not be empty, which
    // the callers' size checks ensure. The volumes are sums of doubles added in different orders,
    // hence the tolerance.
    static void checkAgainstSummary(const QStringList& lines, const QList<PlannedPoint>& planned) {
        const ScriptSummary summary = summarizeScript(lines);
        QCOMPARE(planned.last().ms, summary.totalMs);
        QVERIFY(qAbs(planned.last().ul - (summary.drainedUl - summary.pumpedUl)) < 1e-6);
    }
};

DOSIX_CORE_TEST_MAIN(PlannedVolumeTest)
#include "tst_plannedvolume.moc"
