#include "chart/RunChart.h"

#include "scripts/ScriptSummary.h"

#include <QFileInfo>
#include <QGraphicsLayout>
#include <QGraphicsPathItem>
#include <QGraphicsRectItem>
#include <QHelpEvent>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QScopeGuard>
#ifndef Q_OS_WIN
#include <QSvgGenerator>
#endif
#include <QToolTip>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// A counted line is thinned to at least this many columns, however narrow or hidden the chart:
// a window opened or widened later still gets a line within a pixel or so.
constexpr int minCountedColumns = 1024;
// The counted line is drawn by items of this many points as it grows (a new point repaints
// the last item alone), and by at most maxItems of them when it is drawn anew.
constexpr int chunkPoints = 64;
constexpr int maxItems = 16;
// Up to this many counted points each get a marker.
constexpr int markedPoints = 200;
// A plan of up to this many points per pixel column of the plot area is drawn whole; a denser
// one is thinned to about two per column (see thinned).
constexpr int pointsPerColumn = 3;

double minutesOf(qint64 ms) {
    return ms / 60000.0;
}

// Sets an axis to round numbers around `low` to `high` (high > low) with about five ticks, as
// QValueAxis::applyNiceNumbers makes them (loose labels), in one step: each change of an axis
// re-lays every series, and one that changes nothing costs nothing.
void setRoundRange(QValueAxis* axis, double low, double high) {
    // 1, 2 or 5 times a power of ten: the next up, or the nearest.
    const auto round = [](double x, bool up) {
        const double power = std::pow(10.0, std::floor(std::log10(x)));
        const double q = x / power;
        const double limits[][2] = {{1, 1.5}, {2, 3}, {5, 7}};
        for (const auto& [one, nearest] : limits)
            if (up ? q <= one : q < nearest)
                return one * power;
        return 10 * power;
    };
    const double step = round(round(high - low, true) / 4, false);
    const double min = std::floor(low / step) * step;
    const double max = std::ceil(high / step) * step;
    axis->setRange(min, max);
    axis->setTickCount(int(std::lround((max - min) / step)) + 1);
}

// The points of `line` (in time order) that draw it on `columns` pixel columns spanning `from`
// to `to` minutes, by their indexes: in each column the lowest and the highest point in their
// order, and where the line comes from or goes on to a column further than the next one, the
// point where it enters or leaves the column. The rest of a column lies between its lowest and
// highest, and lines between neighbouring columns stay within a pixel of where they were, so
// the line on screen keeps its shape, its extremes and its ends, while Qt Charts, which strokes
// the whole line on every repaint, strokes about two points per column instead of thousands.
QList<int> thinnedIndexes(const QList<QPointF>& line, double from, double to, int columns) {
    const double perMinute = columns / std::max(to - from, 1e-9);
    const auto column = [&](int i) {
        return std::clamp(int((line[i].x() - from) * perMinute), 0, columns - 1);
    };
    QList<int> kept;
    for (int first = 0; first < line.size();) {
        const int here = column(first);
        int last = first;
        int low = first;
        int high = first;
        while (last + 1 < line.size() && column(last + 1) == here) {
            ++last;
            if (line[last].y() < line[low].y())
                low = last;
            if (line[last].y() > line[high].y())
                high = last;
        }
        const bool entersFromAfar = first == 0 || column(first - 1) < here - 1;
        const bool leavesForAfar = last + 1 == line.size() || column(last + 1) > here + 1;
        int previous = -1;
        for (const int i : {entersFromAfar ? first : -1, std::min(low, high), std::max(low, high),
                            leavesForAfar ? last : -1})
            if (i > previous) {
                kept.append(i);
                previous = i;
            }
        first = last + 1;
    }
    return kept;
}

QList<QPointF> thinned(const QList<QPointF>& line, double from, double to, int columns) {
    QList<QPointF> kept;
    for (const int i : thinnedIndexes(line, from, to, columns))
        kept.append(line[i]);
    return kept;
}

// "2026-12-14 09:30:00": a run's start, the same in every locale.
QString timeText(const QDateTime& time) {
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString volumeText(double ul) {
    return QLocale().toString(qint64(std::llround(ul))) + QStringLiteral(" ul");
}

} // namespace

RunChart::RunChart(QWidget* parent) : QChartView(parent) {
    setObjectName(QStringLiteral("RunChart"));
    setAccessibleName(QStringLiteral("Run chart"));
    setRenderHint(QPainter::Antialiasing);
    setFocusPolicy(Qt::StrongFocus); // the screen reader reaches the description by Tab
    setMinimumSize(480, 300);
    QChart* chart = new QChart;
    plannedSeries = new QLineSeries(chart);
    plannedSeries->setName(QStringLiteral("planned"));
    plannedSeries->setMarkerSize(4);
    stepSeries = new QLineSeries(chart);
    stepSeries->setName(QStringLiteral("current step"));
    QPen stepPen(QColor(230, 120, 0));
    stepPen.setWidth(5);
    stepSeries->setPen(stepPen);
    timeAxis = new QValueAxis(chart);
    timeAxis->setTitleText(QStringLiteral("time (min)"));
    timeAxis->setLabelFormat(QStringLiteral("%g"));
    volumeAxis = new QValueAxis(chart);
    volumeAxis->setTitleText(QStringLiteral("volume (ul)"));
    volumeAxis->setLabelFormat(QStringLiteral("%g"));
    chart->addAxis(timeAxis, Qt::AlignBottom);
    chart->addAxis(volumeAxis, Qt::AlignLeft);
    for (QLineSeries* one : {plannedSeries, stepSeries}) {
        chart->addSeries(one);
        one->attachAxis(timeAxis);
        one->attachAxis(volumeAxis);
    }
    QFont titleFont = chart->titleFont();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    chart->setTitleFont(titleFont);
    const QPen countedPen(QColor(0, 140, 70), 2);
    countedLegend = new QLineSeries(chart);
    countedLegend->setName(QStringLiteral("counted"));
    countedLegend->setPen(countedPen);
    chart->addSeries(countedLegend);
    countedLegend->attachAxis(timeAxis);
    countedLegend->attachAxis(volumeAxis);
    setChart(chart);
    // Over the series, under the legend; nothing of it outside the plot area.
    countedArea = new QGraphicsRectItem(chart);
    countedArea->setPen(Qt::NoPen);
    countedArea->setFlag(QGraphicsItem::ItemClipsChildrenToShape);
    countedArea->setZValue(4.5); // Qt Charts' series lie at 4, its legend at 5
    countedMarkers = new QGraphicsPathItem(countedArea);
    countedMarkers->setPen(Qt::NoPen);
    countedMarkers->setBrush(countedPen.color());
    // The planned line is thinned to the plot area's pixel columns, so it follows its size;
    // the counted line is placed on it anew.
    connect(chart, &QChart::plotAreaChanged, this, [this] {
        if (plotStale || !isVisible()) {
            plotStale = true;
            return;
        }
        drawPlanned();
        drawCounted();
    });
    replot();
}

void RunChart::setTitle(const QString& title) {
    heading = title;
    showTitle();
}

void RunChart::resizeEvent(QResizeEvent* event) {
    QChartView::resizeEvent(event);
    showTitle();
}

void RunChart::showTitle() {
    // The chart cuts a title wider than itself short with "...": the parts go on lines of
    // their own where they must, and a part wider than a line is broken inside it. The chart
    // reads its title as rich text: what the parts say is escaped.
    const QFontMetricsF metrics(chart()->titleFont());
    const QMargins margins = chart()->margins();
    const qreal room =
        std::max<qreal>(60, width() - margins.left() - margins.right() - 4 * metrics.height());
    const QString separator = QStringLiteral(" · ");
    QStringList lines;
    QString line;
    const auto fits = [&](const QString& text) { return metrics.horizontalAdvance(text) <= room; };
    for (QString part : heading.split(separator)) {
        if (!line.isEmpty() && fits(line + separator + part)) {
            line += separator + part;
            continue;
        }
        if (!line.isEmpty())
            lines.append(std::exchange(line, QString()));
        // A part too wide for a line alone: as much of it on each line as fits.
        while (!fits(part) && part.size() > 1) {
            qsizetype cut = part.size() - 1;
            while (cut > 1 && !fits(part.left(cut)))
                --cut;
            lines.append(part.left(cut));
            part.remove(0, cut);
        }
        line = part;
    }
    if (!line.isEmpty())
        lines.append(line);
    for (QString& shown : lines)
        shown = shown.toHtmlEscaped();
    const QString html = lines.join(QStringLiteral("<br>"));
    if (html != chart()->title())
        chart()->setTitle(html);
}

void RunChart::setPlanned(const QList<PlannedPoint>& points) {
    planned = points;
    counted.clear();
    // Its memory too: a new run does not keep the last one's length.
    counted.squeeze();
    countedTotal = 0;
    thinnedAt = 0;
    countedStale = true;
    plannedName = QStringLiteral("planned");
    script.clear();
    step = 0;
    replotIfShown();
}

void RunChart::replotIfShown() {
    // A hidden chart (the main window keeps one per pump) keeps the data alone: Qt Charts lays
    // out and strokes its series even then. It is drawn when shown, or saved.
    if (isVisible())
        replot();
    else
        plotStale = true;
    updateDescription();
}

void RunChart::setScript(const QStringList& lines, const PumpType& type) {
    setPlanned(plannedVolume(lines, type));
    script = lines;
}

QString RunChart::segmentAt(const QPoint& pos) const {
    if (script.isEmpty())
        return {};
    // In the chart's pixels: a segment within a few pixels of the pointer is under it.
    constexpr qreal reach = 4;
    const QPointF at = chart()->mapFromScene(mapToScene(pos));
    const auto msAt = [this](QPointF place) {
        return chart()->mapToValue(place, plannedSeries).x() * 60000;
    };
    const auto place = [this](const PlannedPoint& p) {
        return chart()->mapToPosition({minutesOf(p.ms), p.ul}, plannedSeries);
    };
    const double ms = msAt(at);
    const double slack = std::abs(msAt(at + QPointF(reach, 0)) - ms);
    // The segments whose time overlaps the pointer's reach; the nearest of them wins.
    const auto byTime = [](const PlannedPoint& p, double t) { return p.ms < t; };
    const int first =
        std::max(1, int(std::lower_bound(planned.begin(), planned.end(), ms - slack, byTime) -
                        planned.begin()));
    int nearest = -1;
    qreal best = reach;
    for (int i = first; i < planned.size() && planned[i - 1].ms <= ms + slack; ++i) {
        const QPointF a = place(planned[i - 1]);
        const QPointF b = place(planned[i]);
        const QPointF ab = b - a;
        const qreal length2 = QPointF::dotProduct(ab, ab);
        const qreal t =
            length2 > 0 ? std::clamp(QPointF::dotProduct(at - a, ab) / length2, 0.0, 1.0) : 0;
        const QPointF off = at - (a + ab * t);
        const qreal distance = std::hypot(off.x(), off.y());
        if (distance <= best) {
            best = distance;
            nearest = i;
        }
    }
    if (nearest < 0)
        return {};
    const ScriptLineFields fields = scriptLineFields(script.at(nearest - 1));
    const QString number = fields.number.trimmed();
    return QStringLiteral("Line %1: %2")
        .arg(number.isEmpty() ? QString::number(nearest) : number, fields.action.trimmed());
}

bool RunChart::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString name = segmentAt(help->pos());
        if (!name.isEmpty()) {
            QToolTip::showText(help->globalPos(), name, viewport());
            return true;
        }
    }
    return QChartView::viewportEvent(event);
}

void RunChart::addCounted(qint64 ms, double ul) {
    appendCounted({ms, ul, false});
    ++countedTotal;
    if (plotStale || !isVisible()) {
        plotStale = true;
        updateDescription();
        return;
    }
    // Markers on a few points (a record's steps); a long run's polls make a line, as drawing
    // thousands of markers would cost far more.
    if (countedTotal == markedPoints)
        countedStale = true;
    // The axes grow with a run that takes longer or moves more than planned.
    if (minutesOf(ms) > timeAxis->max() || ul > volumeAxis->max() || ul < volumeAxis->min())
        replot();
    else
        drawNewCounted();
    updateDescription();
}

void RunChart::appendCounted(const CountedPoint& point) {
    counted.append(point);
    const int columns = std::max(minCountedColumns, int(chart()->plotArea().width()));
    if (counted.size() > std::max<qsizetype>(pointsPerColumn * columns, thinnedAt + columns))
        thinCounted();
}

void RunChart::thinCounted() {
    const int columns = std::max(minCountedColumns, int(chart()->plotArea().width()));
    const double from = timeAxis->min();
    const double to = std::max(timeAxis->max(), minutesOf(counted.last().ms));
    const double perMinute = columns / std::max(to - from, 1e-9);
    const auto column = [&](qsizetype i) {
        return int((minutesOf(counted[i].ms) - from) * perMinute);
    };
    QList<CountedPoint> kept;
    kept.reserve(std::min<qsizetype>(counted.size(), 4 * qsizetype(columns) + 16));
    QList<QPointF> line;
    for (qsizetype first = 0; first < counted.size();) {
        // A stretch goes on over a gap that does not reach past the next column.
        qsizetype last = first;
        while (last + 1 < counted.size() &&
               !(counted[last + 1].gapBefore && column(last + 1) > column(last) + 1))
            ++last;
        line.clear();
        for (qsizetype i = first; i <= last; ++i)
            line.append({minutesOf(counted[i].ms), counted[i].ul});
        const QList<int> indexes = thinnedIndexes(line, from, to, columns);
        for (qsizetype k = 0; k < indexes.size(); ++k) {
            CountedPoint point = counted[first + indexes[k]];
            point.gapBefore = k == 0 && first > 0;
            kept.append(point);
        }
        first = last + 1;
    }
    counted = kept;
    thinnedAt = counted.size();
    countedStale = true;
}

QPointF RunChart::positionOf(const CountedPoint& point) const {
    return chart()->mapToPosition({minutesOf(point.ms), point.ul}, plannedSeries);
}

void RunChart::drawCounted() {
    drawCountedNow(false);
}

void RunChart::drawCountedNow(bool evenHidden) {
    // A hidden chart (the main window keeps one per pump) draws nothing: it is drawn when
    // shown, or saved.
    if (!isVisible() && !evenHidden) {
        countedStale = true;
        return;
    }
    countedStale = false;
    countedArea->setRect(chart()->plotArea());
    const qsizetype n = counted.size();
    const qsizetype per = std::max<qsizetype>(chunkPoints, (n + maxItems - 1) / maxItems);
    const bool marked = countedTotal < markedPoints;
    QPainterPath path;
    QPainterPath markers;
    int used = 0;
    qsizetype inPath = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const QPointF at = positionOf(counted[i]);
        if (inPath == 0) {
            // An item goes on from where the one before it ended.
            path = QPainterPath();
            if (i > 0 && !counted[i].gapBefore) {
                path.moveTo(positionOf(counted[i - 1]));
                path.lineTo(at);
            } else {
                path.moveTo(at);
            }
        } else if (counted[i].gapBefore) {
            path.moveTo(at);
        } else {
            path.lineTo(at);
        }
        if (marked)
            markers.addEllipse(at, 3, 3);
        if (++inPath == per || i + 1 == n) {
            if (used == countedItems.size()) {
                auto* item = new QGraphicsPathItem(countedArea);
                item->setPen(countedLegend->pen());
                countedItems.append(item);
            }
            countedItems[used++]->setPath(path);
            liveItemPoints = int(inPath);
            inPath = 0;
        }
    }
    // Items beyond what the line needs go: a record of many gaps leaves no more of them.
    while (countedItems.size() > std::max(used, 1))
        delete countedItems.takeLast();
    if (used == 0 && !countedItems.isEmpty())
        countedItems.first()->setPath(QPainterPath());
    liveItem = std::max(used - 1, 0);
    if (used == 0)
        liveItemPoints = 0;
    countedMarkers->setPath(markers);
    drawnCount = int(n);
}

void RunChart::drawNewCounted() {
    if (!isVisible() || countedStale || drawnCount + 1 != counted.size() ||
        liveItem + 1 >= 2 * maxItems) {
        drawCounted(); // packed into fewer items anew
        return;
    }
    const CountedPoint& point = counted.last();
    const QPointF at = positionOf(point);
    if (countedItems.isEmpty() || liveItemPoints >= chunkPoints) {
        QPainterPath path;
        if (drawnCount > 0 && !point.gapBefore) {
            path.moveTo(positionOf(counted[drawnCount - 1]));
            path.lineTo(at);
        } else {
            path.moveTo(at);
        }
        auto* item = new QGraphicsPathItem(countedArea);
        item->setPen(countedLegend->pen());
        countedItems.append(item);
        liveItem = int(countedItems.size()) - 1;
        countedItems[liveItem]->setPath(path);
        liveItemPoints = 1;
    } else {
        QPainterPath path = countedItems[liveItem]->path();
        if (point.gapBefore || path.elementCount() == 0)
            path.moveTo(at);
        else
            path.lineTo(at);
        countedItems[liveItem]->setPath(path);
        ++liveItemPoints;
    }
    if (countedTotal < markedPoints) {
        QPainterPath markers = countedMarkers->path();
        markers.addEllipse(at, 3, 3);
        countedMarkers->setPath(markers);
    }
    ++drawnCount;
}

QList<QList<QPointF>> RunChart::countedLines() const {
    QList<QList<QPointF>> lines;
    for (const CountedPoint& point : counted) {
        if (lines.isEmpty() || point.gapBefore)
            lines.append(QList<QPointF>());
        lines.last().append({minutesOf(point.ms), point.ul});
    }
    return lines;
}

int RunChart::drawnCountedPoints() const {
    return countedStale ? 0 : drawnCount;
}

void RunChart::showEvent(QShowEvent* event) {
    QChartView::showEvent(event);
    if (plotStale)
        replot();
    else if (countedStale)
        drawCounted();
}

void RunChart::setCurrentStep(int current) {
    step = current;
    if (!plotStale && isVisible())
        drawStep();
    else
        plotStale = true;
    updateDescription();
}

void RunChart::drawStep() {
    if (step >= 1 && step < planned.size())
        stepSeries->replace({{minutesOf(planned[step - 1].ms), planned[step - 1].ul},
                             {minutesOf(planned[step].ms), planned[step].ul}});
    else if (stepSeries->count() > 0)
        stepSeries->clear();
}

void RunChart::setRecord(const RecordedRun& run) {
    QList<PlannedPoint> commanded{{0, 0}};
    // The counted line's points, a gap before each entry whose flag is set.
    QList<CountedPoint> countedPoints;
    if (!run.steps.isEmpty()) {
        const QDateTime start = run.steps.first().startedAt;
        double commandedUl = 0;
        double countedUl = 0;
        bool joined = false; // the counted line reaches the start of this step
        for (int i = 0; i < run.steps.size(); ++i) {
            const RecordedStep& s = run.steps[i];
            // A step ends where the next starts, the last where the run ended; a record
            // without its end row draws its last step for its planned time.
            const QDateTime end = i + 1 < run.steps.size() ? run.steps[i + 1].startedAt
                                  : run.endedAt.isValid()
                                      ? run.endedAt
                                      : s.startedAt.addMSecs(qint64(s.minutes.value_or(0) * 60000));
            const qint64 began = commanded.last().ms;
            const qint64 ms = std::max<qint64>(start.msecsTo(end), began);
            // A step that ended before its time commanded only what its time until then would:
            // its speed over the time it ran.
            double stepUl = s.commandedUl.value_or(0);
            const double plannedMs = s.minutes.value_or(0) * 60000;
            const bool endedByTime =
                s.endedBy == QLatin1String("time") || s.endedBy == QLatin1String("end of script");
            if (!endedByTime && plannedMs > 0 && double(ms - began) < plannedMs)
                stepUl *= double(ms - began) / plannedMs;
            commandedUl += s.sign() * stepUl;
            commanded.append({ms, commandedUl});
            // Nothing counted is not 0 counted: the line leaves the step out.
            if (!s.countedUl) {
                joined = false;
                continue;
            }
            if (!joined)
                countedPoints.append({began, countedUl, !countedPoints.isEmpty()});
            countedUl += s.sign() * *s.countedUl;
            countedPoints.append({ms, countedUl, false});
            joined = true;
        }
    }
    setPlanned(commanded);
    plannedName = QStringLiteral("commanded");
    // The axes take the counted line too before it is thinned and drawn, once.
    for (const CountedPoint& point : std::as_const(countedPoints))
        appendCounted(point);
    countedTotal = int(countedPoints.size());
    replotIfShown();
    // A record is of a run that is over: no step is under way.
    setCurrentStep(0);
    QStringList title{run.script};
    if (run.pump > 0)
        title.append(QStringLiteral("pump %1 on %2").arg(run.pump).arg(run.port));
    if (run.startedAt.isValid())
        title.append(QStringLiteral("started ") + timeText(run.startedAt));
    title.append(run.endedAt.isValid() ? QStringLiteral("ended by: %1").arg(run.endReason)
                                       : QStringLiteral("the record has no end"));
    if (run.cut)
        title.append(QStringLiteral("its last row was cut short"));
    setTitle(title.join(QStringLiteral(" · ")));
}

void RunChart::setRun(const QString& scriptFile, int pump, const QDateTime& started) {
    setTitle(QStringLiteral("%1 · pump %2 · started %3")
                 .arg(scriptFile)
                 .arg(pump)
                 .arg(timeText(started)));
}

void RunChart::replot() {
    plotStale = false;
    plannedSeries->setName(plannedName);
    plannedSeries->setPointsVisible(planned.size() <= markedPoints);
    drawStep();
    double maxMin = 1;
    double low = 0;
    double high = 0;
    const auto take = [&](qint64 ms, double ul) {
        maxMin = std::max(maxMin, minutesOf(ms));
        low = std::min(low, ul);
        high = std::max(high, ul);
    };
    for (const PlannedPoint& p : std::as_const(planned))
        take(p.ms, p.ul);
    for (const CountedPoint& p : std::as_const(counted))
        take(p.ms, p.ul);
    if (high - low < 10)
        high = low + 10;
    const double margin = (high - low) * 0.05;
    setRoundRange(timeAxis, 0, maxMin);
    setRoundRange(volumeAxis, low - margin, high + margin);
    drawPlanned();
    drawCounted();
    updateDescription();
}

void RunChart::drawPlanned(bool full) {
    QList<QPointF> line;
    line.reserve(planned.size());
    for (const PlannedPoint& p : std::as_const(planned))
        line.append({minutesOf(p.ms), p.ul});
    const int columns = int(chart()->plotArea().width());
    if (!full && columns > 0 && line.size() > pointsPerColumn * columns)
        line = thinned(line, timeAxis->min(), timeAxis->max(), columns);
    // A line handed over again is laid out and repainted again, even when it is the same.
    if (line != plannedSeries->points())
        plannedSeries->replace(line);
}

QString RunChart::describe() const {
    QString text = planned.size() > 1 ? QStringLiteral("%1 %2 over %3")
                                            .arg(plannedName, volumeText(planned.last().ul),
                                                 runTimeText(planned.last().ms))
                                      : QStringLiteral("nothing planned");
    if (!counted.isEmpty()) {
        text += QStringLiteral("; counted %1 at %2")
                    .arg(volumeText(counted.last().ul),
                         clockText(counted.last().ms, ClockRounding::TimeGone));
        if (step > 0)
            text += QStringLiteral(" of step %1").arg(step);
    }
    return text;
}

void RunChart::updateDescription() {
    if (!descriptionLive) {
        descriptionStale = true;
        return;
    }
    descriptionStale = false;
    setAccessibleDescription(describe());
    setToolTip(accessibleDescription());
}

void RunChart::setDescriptionLive(bool live) {
    descriptionLive = live;
    if (live && descriptionStale)
        updateDescription();
}

bool RunChart::save(const QString& path, QString* error) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    const QSize size = this->size();
    if (plotStale)
        replot();
    // A title or a series set just now is laid out when the layout next activates.
    if (chart()->layout())
        chart()->layout()->activate();
    // A picture is drawn at its own resolution (a vector one may be zoomed into): the whole
    // planned line goes into it, not the one thinned for the screen.
    drawPlanned(true);
    const auto thinAgain = qScopeGuard([this] { drawPlanned(); });
    if (countedStale)
        drawCountedNow(true);
    bool ok = false;
    if (suffix == QLatin1String("png")) {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        render(&painter);
        painter.end();
        ok = image.save(path, "PNG");
#ifndef Q_OS_WIN
    } else if (suffix == QLatin1String("svg")) {
        QSvgGenerator svg;
        svg.setFileName(path);
        svg.setSize(size);
        svg.setViewBox(QRect(QPoint(), size));
        svg.setTitle(heading);
        svg.setDescription(describe());
        QPainter painter;
        ok = painter.begin(&svg);
        if (ok) {
            render(&painter);
            ok = painter.end();
        }
#endif
    } else if (suffix == QLatin1String("pdf")) {
        QPdfWriter pdf(path);
        pdf.setTitle(describe());
        pdf.setPageOrientation(QPageLayout::Landscape);
        QPainter painter;
        ok = painter.begin(&pdf);
        if (ok) {
            render(&painter);
            ok = painter.end();
        }
    } else {
#ifdef Q_OS_WIN
        // No SVG writer in the Windows build.
        *error = QStringLiteral("\"%1\": a picture is saved as .png or .pdf (SVG is not offered "
                                "on Windows)")
                     .arg(path);
#else
        *error = QStringLiteral("\"%1\": a picture is saved as .png, .svg or .pdf").arg(path);
#endif
        return false;
    }
    // The generators say nothing of a file they could not write: look at it.
    if (!ok || QFileInfo(path).size() <= 0) {
        *error = QStringLiteral("Cannot create file \"%1\".").arg(path);
        return false;
    }
    return true;
}
