#include "chart/RunChart.h"

#include "scripts/ScriptSummary.h"

#include <QFileInfo>
#include <QGraphicsLayout>
#include <QHelpEvent>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLocale>
#include <QPainter>
#include <QPdfWriter>
#include <QScopeGuard>
#include <QSvgGenerator>
#include <QToolTip>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Counted points drawn in one piece of the line.
constexpr int pieceSize = 60;
// Pieces of the counted line kept joined before they are merged into one, thinned as the
// planned line is: each piece is a series of its own, some 45 KB with its item and legend
// marker, and a day's polls in pieces of 60 took 70 MB and twice the time per point.
constexpr int maxPieces = 12;
// A merged line is thinned to at least this many columns, however narrow or hidden the chart:
// a window opened or widened later still gets a line within a pixel or so.
constexpr int minCountedColumns = 1024;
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
    setChart(chart);
    // The planned line is thinned to the plot area's pixel columns, so it follows its size.
    connect(chart, &QChart::plotAreaChanged, this, [this] { drawPlanned(); });
    addCountedPiece()->setName(QStringLiteral("counted"));
    replot();
}

QLineSeries* RunChart::addCountedPiece() {
    auto* piece = new QLineSeries(chart());
    piece->setPen(QPen(QColor(0, 140, 70), 2));
    piece->setPointsVisible(countedTotal < markedPoints);
    chart()->addSeries(piece);
    piece->attachAxis(timeAxis);
    piece->attachAxis(volumeAxis);
    // The legend names the counted line once.
    if (!countedPieces.isEmpty())
        for (QLegendMarker* marker : chart()->legend()->markers(piece))
            marker->setVisible(false);
    countedPieces.append(piece);
    return piece;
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
    countedTotal = 0;
    // The pieces are kept, emptied, for the next run: a series deleted leaves some 10 KB behind
    // in its chart until the chart goes. Only a record's many gaps need more than maxPieces.
    while (countedPieces.size() > maxPieces)
        delete countedPieces.takeLast();
    for (QLineSeries* piece : std::as_const(countedPieces)) {
        if (piece->count() > 0)
            piece->clear();
        piece->setPointsVisible(true);
    }
    livePiece = 0;
    joinedPiece = 0;
    joinedPoint = 0;
    plannedSeries->setName(QStringLiteral("planned"));
    plannedSeries->setPointsVisible(points.size() <= markedPoints);
    script.clear();
    step = 0;
    stepSeries->clear();
    replot();
}

void RunChart::setScript(const QStringList& lines) {
    setPlanned(plannedVolume(lines));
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

QLineSeries* RunChart::nextCountedPiece() {
    ++livePiece;
    QLineSeries* piece =
        livePiece < countedPieces.size() ? countedPieces[livePiece] : addCountedPiece();
    piece->setPointsVisible(countedTotal < markedPoints);
    return piece;
}

void RunChart::breakCounted() {
    if (countedPieces[livePiece]->count() == 0)
        return;
    nextCountedPiece();
    joinedPiece = livePiece;
    joinedPoint = int(counted.size());
}

void RunChart::addCounted(qint64 ms, double ul) {
    QLineSeries* piece = countedPieces[livePiece];
    if (piece->count() >= pieceSize) {
        if (livePiece - joinedPiece + 1 >= maxPieces)
            mergeCounted();
        const QLineSeries* last = countedPieces[livePiece];
        const QPointF joint = last->at(last->count() - 1);
        piece = nextCountedPiece();
        piece->append(joint);
    }
    counted.append({ms, ul});
    ++countedTotal;
    piece->append(minutesOf(ms), ul);
    // Markers on a few points (a record's steps); a long run's polls make a line, as drawing
    // thousands of markers on every poll would cost far more.
    if (countedTotal == markedPoints)
        for (QLineSeries* one : std::as_const(countedPieces))
            one->setPointsVisible(false);
    // The axes grow with a run that takes longer or moves more than planned.
    if (minutesOf(ms) > timeAxis->max() || ul > volumeAxis->max() || ul < volumeAxis->min())
        replot();
    updateDescription();
}

void RunChart::mergeCounted() {
    QList<QPointF> line;
    line.reserve(counted.size() - joinedPoint);
    for (qsizetype i = joinedPoint; i < counted.size(); ++i)
        line.append({minutesOf(counted[i].ms), counted[i].ul});
    const int columns = std::max(minCountedColumns, int(chart()->plotArea().width()));
    if (line.size() > pointsPerColumn * columns) {
        const QList<int> kept = thinnedIndexes(line, timeAxis->min(),
                                               std::max(timeAxis->max(), line.last().x()), columns);
        QList<QPointF> thinnedLine;
        QList<PlannedPoint> keptPoints;
        thinnedLine.reserve(kept.size());
        keptPoints.reserve(kept.size());
        for (const int i : kept) {
            thinnedLine.append(line[i]);
            keptPoints.append(counted[joinedPoint + i]);
        }
        line = thinnedLine;
        counted.resize(joinedPoint);
        counted.append(keptPoints);
    }
    for (int i = joinedPiece + 1; i <= livePiece; ++i)
        countedPieces[i]->clear();
    countedPieces[joinedPiece]->replace(line);
    livePiece = joinedPiece;
}

void RunChart::setCurrentStep(int current) {
    step = current;
    stepSeries->clear();
    if (step >= 1 && step < planned.size())
        stepSeries->replace({{minutesOf(planned[step - 1].ms), planned[step - 1].ul},
                             {minutesOf(planned[step].ms), planned[step].ul}});
    updateDescription();
}

void RunChart::setRecord(const RecordedRun& run) {
    QList<PlannedPoint> commanded{{0, 0}};
    // The counted line's points, a gap before each entry whose flag is set.
    QList<std::pair<PlannedPoint, bool>> countedPoints;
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
                countedPoints.append({{began, countedUl}, !countedPoints.isEmpty()});
            countedUl += s.sign() * *s.countedUl;
            countedPoints.append({{ms, countedUl}, false});
            joined = true;
        }
    }
    setPlanned(commanded);
    plannedSeries->setName(QStringLiteral("commanded"));
    for (const auto& [p, gapBefore] : countedPoints) {
        if (gapBefore)
            breakCounted();
        addCounted(p.ms, p.ul);
    }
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
    double maxMin = 1;
    double low = 0;
    double high = 0;
    for (const QList<PlannedPoint>* list : {&planned, &counted})
        for (const PlannedPoint& p : *list) {
            maxMin = std::max(maxMin, minutesOf(p.ms));
            low = std::min(low, p.ul);
            high = std::max(high, p.ul);
        }
    if (high - low < 10)
        high = low + 10;
    const double margin = (high - low) * 0.05;
    setRoundRange(timeAxis, 0, maxMin);
    setRoundRange(volumeAxis, low - margin, high + margin);
    drawPlanned();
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
    QString text = planned.size() > 1
                       ? QStringLiteral("%1 %2 over %3")
                             .arg(plannedSeries->name(), volumeText(planned.last().ul),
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
    // A title or a series set just now is laid out when the layout next activates.
    if (chart()->layout())
        chart()->layout()->activate();
    // A picture is drawn at its own resolution (a vector one may be zoomed into): the whole
    // planned line goes into it, not the one thinned for the screen.
    drawPlanned(true);
    const auto thinAgain = qScopeGuard([this] { drawPlanned(); });
    bool ok = false;
    if (suffix == QLatin1String("png")) {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        render(&painter);
        painter.end();
        ok = image.save(path, "PNG");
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
        *error = QStringLiteral("\"%1\": a picture is saved as .png, .svg or .pdf").arg(path);
        return false;
    }
    // The generators say nothing of a file they could not write: look at it.
    if (!ok || QFileInfo(path).size() <= 0) {
        *error = QStringLiteral("Cannot create file \"%1\".").arg(path);
        return false;
    }
    return true;
}
