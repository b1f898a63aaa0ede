// The run as a picture: the planned volume of a script over the run's time, the volume the
// pump counted drawn over it, and the current step marked. Its accessible description says
// the same in words for a screen reader.
#pragma once

#include "pump/RunRecordReader.h"
#include "scripts/PlannedVolume.h"

#include <QChartView>
#include <QList>
#include <algorithm>
#include <climits>

class QGraphicsPathItem;
class QGraphicsRectItem;
class QLineSeries;
class QValueAxis;

class RunChart : public QChartView {
    Q_OBJECT
public:
    explicit RunChart(QWidget* parent = nullptr);

    // A new picture: the planned curve, nothing counted yet, no step marked. Its points (the
    // steps' boundaries) are marked where there are few enough to tell apart.
    void setPlanned(const QList<PlannedPoint>& points);
    // A script's planned curve (plannedVolume), whose segments name their lines when hovered.
    void setScript(const QStringList& lines, const PumpType& type = PumpType::of(4));
    // What hovering the viewport at `pos` names: "Line 3: Drain" for a segment of the script's
    // curve under it, empty for none.
    QString segmentAt(const QPoint& pos) const;
    // A counted volume, ms since the run's start, in ul as the volume display shows it.
    void addCounted(qint64 ms, double ul);
    // The step under way, from 1; 0 marks none.
    void setCurrentStep(int step);
    // A past run: what each step commanded as the planned curve, what the pump counted over
    // it as the counted line, steps placed at the times they started, no step marked; a step
    // nothing was counted over leaves a gap in the counted line, and a step that ended before
    // its time (a stop, a halt) plans what it commanded until then. The title names the
    // script, the start and how the run ended, and says when the record was cut short.
    void setRecord(const RecordedRun& run);
    // The title of a run as it starts: its script's file, its pump (from 1) and its start,
    // which a saved picture then carries.
    void setRun(const QString& scriptFile, int pump, const QDateTime& started);
    // The heading, its parts joined by " · ": shown whole, on as many lines as the chart's
    // width needs, broken between its parts where it can.
    void setTitle(const QString& title);
    QString title() const { return heading; }

    // The counted points added since the plan was set (fewer may be drawn).
    int countedCount() const { return countedTotal; }
    double lastCountedUl() const { return counted.isEmpty() ? 0 : counted.last().ul; }
    // The counted line as it is kept and drawn, in minutes and ul: a list per stretch drawn
    // without a gap.
    QList<QList<QPointF>> countedLines() const;
    // The points of the counted line the chart draws now, and the items that draw it: none
    // while it is hidden, at most a few dozen.
    int drawnCountedPoints() const;
    int countedItemCount() const { return int(countedItems.size()); }
    // "planned 2,350 ul over 1 h 09 min; counted 1,180 ul at 00:35 of step 4"
    QString describe() const;

    // Off: the description and the tooltip wait, so that a chart nobody sees tells a screen
    // reader nothing of every poll and step; on again, they catch up at once. On at first.
    void setDescriptionLive(bool live);

    // Saves the picture as shown, at the view's size, as PNG, SVG or PDF by the file's suffix
    // (PNG or PDF on Windows, whose build has no SVG writer).
    bool save(const QString& path, QString* error);

protected:
    bool viewportEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The picture made anew from the data: axes, planned line, step, counted line.
    void replot();
    // That, once the chart is shown.
    void replotIfShown();
    void drawStep();
    // The heading as the chart draws it: the lines that fit its width.
    void showTitle();
    // Hands the planned curve to its series for drawing: the whole plan, or, for one of more
    // points than the plot area can tell apart, the plan thinned to its pixel columns.
    void drawPlanned(bool full = false);
    void updateDescription();

    // A counted point; the line is not drawn from the point before it to this one when
    // gapBefore: nothing was counted in between.
    // 16 bytes: a run's time in ms fits 32 bits for 24 days (a longer one is drawn at that).
    struct CountedPoint {
        CountedPoint(qint64 at, double volume, bool gap)
            : ul(volume), ms(qint32(std::min<qint64>(at, INT32_MAX))), gapBefore(gap) {}
        double ul;
        qint32 ms;
        bool gapBefore;
    };
    void appendCounted(const CountedPoint& point);
    // Thins the counted line to the plot area's pixel columns (at least minCountedColumns) as
    // the planned line is, once it holds more points than they show: the record on disk keeps
    // every point. A gap that does not reach past the next column is not seen at that width,
    // and the stretches on both sides of it are thinned as one.
    void thinCounted();
    QPointF positionOf(const CountedPoint& point) const;
    // The counted line drawn anew from its points, or only its newest point added; while the
    // chart is hidden it is left to be drawn when shown (or saved: evenHidden).
    void drawCounted();
    void drawCountedNow(bool evenHidden);
    void drawNewCounted();
    QLineSeries* plannedSeries;
    // The counted line is drawn by path items over the plot area, in a bounded number of them
    // however many gaps it has (a series each, as the gaps once had, cost Qt Charts' legend and
    // bounds work for every one); this series, without points, is its entry in the legend.
    QLineSeries* countedLegend;
    QGraphicsRectItem* countedArea; // clips the line to the plot area
    QList<QGraphicsPathItem*> countedItems;
    QGraphicsPathItem* countedMarkers; // the first few points' markers
    int drawnCount = 0;                // points of counted the items hold
    int liveItem = 0;                  // the item new points go to, and how many it holds
    int liveItemPoints = 0;
    bool countedStale = true; // the items must be drawn anew
    qsizetype thinnedAt = 0;  // the size counted had after its last thinning
    QLineSeries* stepSeries;
    QValueAxis* timeAxis;
    QValueAxis* volumeAxis;
    // The whole plan; hover, the step marked and the description read it, not the series.
    QList<PlannedPoint> planned;
    // The lines of the planned curve set by setScript, one per segment; empty otherwise.
    QStringList script;
    // The counted points kept: every one until the line is thinned, then those the thinning
    // kept and the ones since.
    QList<CountedPoint> counted;
    QString heading;
    QString plannedName = QStringLiteral("planned"); // "commanded" for a record
    bool plotStale = false;                          // hidden: the picture is made when shown
    int countedTotal = 0;
    int step = 0;
    bool descriptionLive = true;
    bool descriptionStale = false;
};
