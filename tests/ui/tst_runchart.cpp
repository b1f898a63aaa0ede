// The run chart window against the simulated pump: the planned curve of the running script,
// a counted point per answered poll ending where the record's count ends, past runs opened
// from their records, pictures saved, and what a screen reader gets.
#include "app/Settings.h"
#include "chart/RunChart.h"
#include "pump/PumpStation.h"
#include "pump/RunRecord.h"
#include "pump/RunRecordReader.h"
#include "scripts/PlannedVolume.h"
#include "scripts/ScriptFormat.h"
#include "support/WindowTest.h"
#include "ui/RunChartWindow.h"

#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <memory>

using namespace dosixtest;

class RunChartTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        clearConfig();
        QVERIFY(folder.isValid());
        sim = std::make_unique<SimPort>(3);
        writeSettingsFile({"COM%20port=3", "type%20pump=4"});
        station = std::make_unique<PumpStation>(storedSettings());
        QSignalSpy started(station.get(), &PumpStation::started);
        station->start();
        QVERIFY(waitUntil([&] { return started.count() == 1; }));
        station->session(0).startUpTick();
        station->session(0).setPollInterval(100);
        station->session(0).switchPollOn();
        window = std::make_unique<RunChartWindow>(station->session(0), station->runner(0));
        window->show();
    }

    void cleanup() {
        window.reset();
        station.reset();
        sim.reset();
        recorder.verifyNothingLeft();
    }

    // A run drawn live: the planned curve of its lines, a counted point per answered poll,
    // the last step marked; after the run the picture stays, and the counted volume ends
    // within 1 ul of what the record counted.
    void liveRun() {
        // Steps that last some polls at the pace motions are polled, a second.
        const QStringList lines{"1   Drain   0.06   100   0", "2   Pump   0.03   60   0",
                                "3   Stop   0.005   0   0"};
        ScriptRunner& runner = station->runner(0);
        int polls = 0;
        bool running = false;
        connect(&runner, &ScriptRunner::runStarted, this, [&] { running = true; });
        connect(&runner, &ScriptRunner::runEnded, this, [&] { running = false; });
        connect(&station->session(0), &PumpSession::pollAnswered, this, [&] { polls += running; });
        QSignalSpy ended(&runner, &ScriptRunner::runEnded);
        runner.run(script(lines));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 10000));
        RunChart* chart = window->chart();
        QVERIFY2(polls >= 4, qPrintable(QString::number(polls)));
        QCOMPARE(chart->countedCount(), polls);

        const QList<PlannedPoint> planned = plannedVolume(lines);
        const auto* curve = qobject_cast<QLineSeries*>(chart->chart()->series().first());
        QVERIFY(curve);
        QCOMPARE(curve->count(), planned.size());
        for (int i = 0; i < planned.size(); ++i)
            QCOMPARE(curve->at(i), QPointF(planned[i].ms / 60000.0, planned[i].ul));

        QString error;
        const std::optional<RecordedRun> run = readRunRecord(station->record(0).path(), &error);
        QVERIFY2(run, qPrintable(error));
        double counted = 0;
        for (const RecordedStep& step : run->steps)
            counted += step.sign() * step.countedUl.value_or(0);
        QVERIFY2(
            std::abs(chart->lastCountedUl() - counted) <= 1,
            qPrintable(
                QStringLiteral("%1 drawn, %2 recorded").arg(chart->lastCountedUl()).arg(counted)));
        QVERIFY2(chart->accessibleDescription().startsWith(
                     QLatin1String("planned 4 ul over 0 min 6 s;")),
                 qPrintable(chart->accessibleDescription()));
        // A run that is over has no step under way.
        QVERIFY2(!chart->accessibleDescription().contains(QLatin1String(" of step")),
                 qPrintable(chart->accessibleDescription()));
        QCOMPARE(qobject_cast<QLineSeries*>(chart->chart()->series().at(1))->count(), 0);

        // The picture stays as the run ended.
        QTest::qWait(300);
        QCOMPARE(chart->countedCount(), polls);
        // A picture saved of it names its script, its pump and its start.
        static const QRegularExpression title(QStringLiteral(
            "^script\\.ssc · pump 1 · started \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
        QVERIFY2(title.match(chart->title()).hasMatch(), qPrintable(chart->title()));
        const QString picture = folder.filePath(QStringLiteral("run.svg"));
        QVERIFY(window->savePicture(picture));
        QFile svg(picture);
        QVERIFY(svg.open(QIODevice::ReadOnly));
        QVERIFY(svg.readAll().contains("<title>" + chart->title().toUtf8() + "</title>"));
        QCOMPARE(accessibleNameFaults(window.get()).join(QStringLiteral("; ")), QString());
    }

    // A past run opens from its record: no step marked, the title names the script, the start
    // and the end; a file that is not one is told and changes nothing.
    void openRecord() {
        const QString path = folder.filePath(QStringLiteral("halted_20261214-093000.csv"));
        writeFile(path, olderRecordHeader() + "\r\n" +
                            "2026-12-14T09:30:00+01:00,1,Drain,0.5,100,50,48,time\r\n"
                            "2026-12-14T09:30:30+01:00,2,Pump,1,20,20,12,\"error: a, b\"\r\n"
                            "2026-12-14T09:30:40+01:00,,end,,,,,\"error: a, b\"\r\n");
        recorder.fileAnswers = {path};
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("openRecord")),
                          Qt::LeftButton);
        RunChart* chart = window->chart();
        QCOMPARE(chart->title(),
                 QStringLiteral("halted · started 2026-12-14 09:30:00 · ended by: error: a, b"));
        const QList<QAbstractSeries*> series = chart->chart()->series();
        // The halted step planned what its 10 s of the 60 commanded: 20 ul / 6.
        const auto* curve = qobject_cast<QLineSeries*>(series.first());
        QCOMPARE(curve->points(), (QList<QPointF>{{0, 0}, {0.5, 50}, {40 / 60.0, 50 - 20 / 6.0}}));
        QCOMPARE(countedLines(chart),
                 (QList<QList<QPointF>>{{{0, 0}, {0.5, 48}, {40 / 60.0, 36}}}));
        QCOMPARE(chart->lastCountedUl(), 36.0);
        QCOMPARE(qobject_cast<QLineSeries*>(series.at(1))->count(), 0); // no current step
        QCOMPARE(chart->accessibleDescription(),
                 QStringLiteral("commanded 47 ul over 0 min 40 s; counted 36 ul at 00:40"));

        const QString notRecord = folder.filePath(QStringLiteral("notes.csv"));
        writeFile(notRecord, "a,b\r\n");
        QVERIFY(!window->openRecord(notRecord));
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        QCOMPARE(recorder.takeErrors(),
                 QStringList{QStringLiteral("\"%1\" is not a run record: its first line is not the "
                                            "header of one")
                                 .arg(notRecord)});
        QCOMPARE(chart->lastCountedUl(), 36.0);
    }

    // The window and the chart's heading name the record shown, whole however narrow the
    // window: the parts of a long heading go on lines of their own, none cut short; a run that
    // starts brings the pump's title back.
    void recordNamesWindowAndHeading() {
        window->setWindowTitle(QStringLiteral("Run chart - Pump 2"));
        const QString name =
            QStringLiteral("a-rather-long-script-name-for-the-night_20261214-093000.csv");
        const QString path = folder.filePath(name);
        writeFile(path, "# pump 1 on COM3\r\n" + olderRecordHeader() + "\r\n" +
                            "2026-12-14T09:30:00+01:00,1,Drain,0.5,100,50,48,time\r\n"
                            "2026-12-14T09:30:30+01:00,,end,,,,,stop script\r\n");
        window->resize(500, 400);
        QVERIFY(window->openRecord(path));
        QCOMPARE(window->windowTitle(), QStringLiteral("Run chart - ") + name);
        RunChart* chart = window->chart();
        QCOMPARE(chart->title(), QStringLiteral("a-rather-long-script-name-for-the-night · pump 1 "
                                                "on COM3 · started 2026-12-14 09:30:00 · ended "
                                                "by: stop script"));
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QString drawn;
        for (QGraphicsItem* item : chart->scene()->items())
            if (auto* text = qgraphicsitem_cast<QGraphicsTextItem*>(item);
                text && text->toPlainText().contains(QLatin1String("started")))
                drawn = text->toPlainText();
        QVERIFY2(!drawn.contains(QChar(0x2026)) && !drawn.contains(QLatin1String("...")),
                 qPrintable(drawn));
        const QStringList parts = chart->title().split(QStringLiteral(" · "));
        for (const QString& part : parts)
            QVERIFY2(drawn.contains(part), qPrintable(drawn + " lacks " + part));
        QVERIFY2(drawn.count(QChar::LineSeparator) + drawn.count(QLatin1Char('\n')) >= 1,
                 qPrintable(drawn));

        QSignalSpy ended(&station->runner(0), &ScriptRunner::runEnded);
        station->runner(0).run(script({"1   Stop   0.005   0   0"}));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        QCOMPARE(window->windowTitle(), QStringLiteral("Run chart - Pump 2"));
    }

    // A step over which nothing was counted leaves a gap in the counted line, not a step of
    // 0 ul; a record cut short by a crash opens with the rows it has, and says so.
    void openRecordWithGapsAndCut() {
        const QString path = folder.filePath(QStringLiteral("died_20261214-093000.csv"));
        writeFile(path, olderRecordHeader() + "\r\n" +
                            "2026-12-14T09:30:00+01:00,1,Drain,0.5,100,50,48,time\r\n"
                            "2026-12-14T09:30:30+01:00,2,Pump,0.5,20,10,,time\r\n"
                            "2026-12-14T09:31:00+01:00,3,Drain,0.5,60,30,30,time\r\n"
                            "2026-12-14T09:31:30+01:00,4,Drai\r\n"
                            "2026-12-14T09:31:30+01:00,,end,,,,,ended: the program died\r\n");
        QVERIFY(window->openRecord(path));
        RunChart* chart = window->chart();
        QCOMPARE(chart->title(),
                 QStringLiteral("died · started 2026-12-14 09:30:00 · ended by: ended: the "
                                "program died · its last row was cut short"));
        const auto* curve = qobject_cast<QLineSeries*>(chart->chart()->series().first());
        QCOMPARE(curve->count(), 4);
        QCOMPARE(curve->at(2), QPointF(1, 40));
        QCOMPARE(countedLines(chart),
                 (QList<QList<QPointF>>{{{0, 0}, {0.5, 48}}, {{1, 48}, {1.5, 78}}}));
        QCOMPARE(chart->lastCountedUl(), 78.0);
    }

    // An hour's polls drawn as one line through every counted point in order, named once in
    // the legend, inside the axes however far past the plan it runs; a new plan starts afresh.
    void countedLineHoldsEveryPoint() {
        RunChart* chart = window->chart();
        chart->setPlanned(plannedVolume({"1   Drain   2   100   0", "2   Pump   1   50   0"}));
        QList<QPointF> points;
        for (int i = 0; i < 250; ++i) {
            // Past the planned 3 min and 150 ul at the end.
            const qint64 ms = i * 1000;
            const double ul = i * 0.9 - 20;
            chart->addCounted(ms, ul);
            points.append({ms / 60000.0, ul});
        }
        const auto drawn = [chart] {
            const QList<QList<QPointF>> lines = chart->countedLines();
            return lines.size() == 1 ? lines.first() : QList<QPointF>();
        };
        const auto legend = [chart] {
            QStringList names;
            for (QLegendMarker* marker : chart->chart()->legend()->markers())
                if (marker->isVisible())
                    names.append(marker->label());
            return names;
        };
        QTRY_COMPARE(legend(), (QStringList{"planned", "current step", "counted"}));
        QCOMPARE(drawn(), points);
        QCOMPARE(chart->countedCount(), 250);
        // Drawn as it came, every point, in a few items.
        QCOMPARE(chart->drawnCountedPoints(), 250);
        QVERIFY2(chart->countedItemCount() <= 8,
                 qPrintable(QString::number(chart->countedItemCount())));
        const auto* time = qobject_cast<QValueAxis*>(chart->chart()->axes(Qt::Horizontal).first());
        const auto* volume = qobject_cast<QValueAxis*>(chart->chart()->axes(Qt::Vertical).first());
        for (const QPointF& point : points) {
            QVERIFY(point.x() >= time->min() && point.x() <= time->max());
            QVERIFY(point.y() >= volume->min() && point.y() <= volume->max());
        }

        chart->setPlanned(plannedVolume({"1   Drain   2   100   0"}));
        QCOMPARE(chart->countedCount(), 0);
        QCOMPARE(drawn(), QList<QPointF>());
        chart->addCounted(500, 1);
        QCOMPARE(drawn(), (QList<QPointF>{{500 / 60000.0, 1}}));
    }

    // A day's polls at 1 Hz: the counted line is kept in a bounded number of pieces and points,
    // thinned to the pixel columns as the planned line is, without a gap, with both its ends
    // and its extremes; every point is counted.
    void dayOfPollsBounded() {
        RunChart* chart = window->chart();
        chart->setPlanned(plannedVolume({"1   Drain   1440   100   0"}));
        const int points = 86400;
        QList<QPointF> added;
        for (int i = 0; i < points; ++i) {
            const double ul = 100.0 * i / 60 + 50 * std::sin(i / 500.0);
            chart->addCounted(qint64(i) * 1000, ul);
            added.append({i / 60.0, ul});
        }
        QCOMPARE(chart->countedCount(), points);
        QCOMPARE(chart->chart()->series().size(), 3);
        QVERIFY2(chart->countedItemCount() <= 32,
                 qPrintable(QString::number(chart->countedItemCount())));
        const QList<QList<QPointF>> lines = countedLines(chart);
        QCOMPARE(lines.size(), 1);
        const QList<QPointF>& drawn = lines.first();
        QVERIFY2(drawn.size() <= 5000, qPrintable(QString::number(drawn.size())));
        QCOMPARE(drawn.first(), added.first());
        QCOMPARE(drawn.last(), added.last());
        QCOMPARE(chart->lastCountedUl(), added.last().y());
        const auto byVolume = [](QPointF a, QPointF b) { return a.y() < b.y(); };
        const auto [lowest, highest] = std::minmax_element(added.begin(), added.end(), byVolume);
        const auto [low, high] = std::minmax_element(drawn.begin(), drawn.end(), byVolume);
        QCOMPARE(*low, *lowest);
        QCOMPARE(*high, *highest);
        // Points that were added, each once, in their order.
        auto next = added.begin();
        for (const QPointF& point : drawn) {
            next = std::find(next, added.end(), point);
            QVERIFY(next != added.end());
            ++next;
        }
    }

    // A chart window nobody has open tells a screen reader nothing of the polls and steps
    // (the main window keeps one per pump, hidden); once opened, it tells the run as it is.
    void hiddenChartTellsNothing() {
        RunChart* chart = window->chart();
        chart->setPlanned(plannedVolume({"1   Drain   1   100   0"}));
        window->hide();
        const QString before = chart->accessibleDescription();
        chart->setCurrentStep(1);
        chart->addCounted(30000, 50);
        QCOMPARE(chart->accessibleDescription(), before);
        QCOMPARE(chart->toolTip(), before);
        window->show();
        QCOMPARE(chart->accessibleDescription(),
                 QStringLiteral("planned 100 ul over 1 min; counted 50 ul at 00:30 of step 1"));
        QCOMPARE(chart->toolTip(), chart->accessibleDescription());
    }

    // A record of more steps than the pieces hold before they are merged keeps its gap where
    // nothing was counted, and every point of both stretches.
    void longRecordKeepsItsGap() {
        const int steps = 2400;
        const int uncounted = 801;
        const QDateTime start(QDate(2026, 12, 14), QTime(9, 30), QTimeZone(3600));
        QByteArray text = olderRecordHeader() + "\r\n";
        QList<QList<QPointF>> expected{{}, {}};
        double ul = 0;
        for (int step = 1; step <= steps; ++step) {
            const QByteArray at = start.addSecs(30 * (step - 1)).toString(Qt::ISODate).toUtf8();
            text += at + "," + QByteArray::number(step) + ",Drain,0.5,100,1," +
                    (step == uncounted ? QByteArray() : QByteArray("1")) + ",time\r\n";
            if (step == uncounted)
                continue;
            QList<QPointF>& stretch = expected[step < uncounted ? 0 : 1];
            if (stretch.isEmpty())
                stretch.append({(step - 1) * 0.5, ul});
            ul += 1;
            stretch.append({step * 0.5, ul});
        }
        text += start.addSecs(30 * steps).toString(Qt::ISODate).toUtf8() +
                ",,end,,,,,end of script\r\n";
        const QString path = folder.filePath(QStringLiteral("long_20261214-093000.csv"));
        writeFile(path, text);
        QVERIFY(window->openRecord(path));
        RunChart* chart = window->chart();
        QCOMPARE(chart->countedCount(), steps + 1);
        QCOMPARE(countedLines(chart), expected);
    }

    // A plan far denser than the plot area's pixels is drawn thinned to them, at every size of
    // the window: a bounded number of the plan's own points, in order, with its extremes and
    // both ends. Hover still names the line under the pointer, and a picture saved gets the
    // whole plan.
    void longPlanDrawnThinned() {
        QStringList lines;
        for (int i = 1; i <= 10000; ++i)
            lines.append(i == 5000 ? QStringLiteral("5000   Pause   3000   0   0")
                                   : QStringLiteral("%1   %2   0,5   %3   0")
                                         .arg(i)
                                         .arg(actionNames().at(i % 6))
                                         .arg(1 + i % 90));
        const QList<PlannedPoint> plan = plannedVolume(lines);
        QList<QPointF> full;
        for (const PlannedPoint& p : plan)
            full.append({p.ms / 60000.0, p.ul});
        const auto byVolume = [](QPointF a, QPointF b) { return a.y() < b.y(); };
        const auto [lowest, highest] = std::minmax_element(full.begin(), full.end(), byVolume);

        RunChart* chart = window->chart();
        chart->setScript(lines);
        auto* curve = qobject_cast<QLineSeries*>(chart->chart()->series().first());
        QList<QPointF> drawn;
        for (const int width : {720, 1400}) {
            window->resize(width, 480);
            QTRY_VERIFY(chart->chart()->plotArea().width() > width - 200);
            // Drawn anew for the wider plot area, with more of the plan's points.
            QVERIFY(curve->count() > drawn.size());
            drawn = curve->points();
            // At most two points per pixel column, and the ends.
            QVERIFY2(drawn.size() <= 2 * int(chart->chart()->plotArea().width()) + 2,
                     qPrintable(QString::number(drawn.size())));
            QCOMPARE(drawn.first(), full.first());
            QCOMPARE(drawn.last(), full.last());
            const auto [low, high] = std::minmax_element(drawn.begin(), drawn.end(), byVolume);
            QCOMPARE(low->y(), lowest->y());
            QCOMPARE(high->y(), highest->y());
            // The long pause drawn as it is, from its start to its end.
            QCOMPARE(drawn.indexOf(full[5000]), drawn.indexOf(full[4999]) + 1);
            // The plan's own points in the plan's order.
            auto next = full.begin();
            for (const QPointF& point : drawn) {
                next = std::find(next, full.end(), point);
                QVERIFY(next != full.end());
            }
            // The middle of the long pause, between thousands of short steps.
            const QPointF middle = (full[4999] + full[5000]) / 2;
            const QPoint at = chart->mapFromScene(
                chart->chart()->mapToScene(chart->chart()->mapToPosition(middle, curve)));
            QCOMPARE(chart->segmentAt(at), QStringLiteral("Line 5000: Pause"));
        }

        // The whole line in a picture (a segment is a polyline in SVG), the thinned one on
        // screen after it.
        const QString path = folder.filePath(QStringLiteral("long.svg"));
        QString error;
        QVERIFY2(chart->save(path, &error), qPrintable(error));
        QFile svg(path);
        QVERIFY(svg.open(QIODevice::ReadOnly));
        const qsizetype segments = svg.readAll().count("<polyline");
        QVERIFY2(segments >= full.size() - 1, qPrintable(QString::number(segments)));
        QCOMPARE(curve->points(), drawn);
    }

    void savePicture_data() {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("magic");
        QTest::newRow("png") << "png" << QByteArray("PNG");
        QTest::newRow("svg") << "svg" << QByteArray("<svg");
        QTest::newRow("pdf") << "pdf" << QByteArray("%PDF");
    }

    void savePicture() {
        QFETCH(QString, suffix);
        window->chart()->setPlanned(plannedVolume({"1   Drain   1   100   0"}));
        const QString path = folder.filePath(QStringLiteral("chart.") + suffix);
        recorder.fileAnswers = {path};
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("savePicture")),
                          Qt::LeftButton);
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        const QByteArray content = file.readAll();
        QVERIFY(content.size() > 1000);
        QFETCH(QByteArray, magic);
        QVERIFY(content.left(200).contains(magic));
        // A folder that is not there: told, not shown as saved.
        QVERIFY(!window->savePicture(folder.filePath(QStringLiteral("missing/chart.") + suffix)));
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
        QVERIFY(recorder.takeErrors().first().startsWith(QLatin1String("Cannot create file")));
    }

private:
    // The counted line as the chart keeps it: a list per stretch drawn without a gap.
    static QList<QList<QPointF>> countedLines(RunChart* chart) { return chart->countedLines(); }

    QString script(const QStringList& lines) {
        const QString path = folder.filePath(QStringLiteral("script.ssc"));
        writeScriptFile(path, lines);
        return path;
    }

    static void writeFile(const QString& path, const QByteArray& content) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }

    DialogRecorder recorder;
    QTemporaryDir folder;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<PumpStation> station;
    std::unique_ptr<RunChartWindow> window;
};

DOSIX_TEST_MAIN(RunChartTest)
#include "tst_runchart.moc"
