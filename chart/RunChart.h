// The run as a picture: the planned volume of a script over the run's time, the volume the
// pump counted drawn over it, and the current step marked. Its accessible description says
// the same in words for a screen reader.
#pragma once

#include "pump/RunRecordReader.h"
#include "scripts/PlannedVolume.h"

#include <QChartView>
#include <QList>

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
    void setScript(const QStringList& lines);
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
    // "planned 2,350 ul over 1 h 09 min; counted 1,180 ul at 00:35 of step 4"
    QString describe() const;

    // Off: the description and the tooltip wait, so that a chart nobody sees tells a screen
    // reader nothing of every poll and step; on again, they catch up at once. On at first.
    void setDescriptionLive(bool live);

    // Saves the picture as shown, at the view's size, as PNG, SVG or PDF by the file's suffix.
    bool save(const QString& path, QString* error);

protected:
    bool viewportEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void replot();
    // The heading as the chart draws it: the lines that fit its width.
    void showTitle();
    // Hands the planned curve to its series for drawing: the whole plan, or, for one of more
    // points than the plot area can tell apart, the plan thinned to its pixel columns.
    void drawPlanned(bool full = false);
    void updateDescription();

    // Makes a piece of the counted line (see addCounted).
    QLineSeries* addCountedPiece();
    // Goes on to the next piece of the counted line, made when there is none to reuse.
    QLineSeries* nextCountedPiece();
    // The counted points that come next are not joined to those before: nothing was counted
    // in between.
    void breakCounted();
    // The joined pieces of the counted line in the first of them, thinned to the plot area's
    // pixel columns (at least minCountedColumns) as the planned line is; `counted` then keeps
    // only the points drawn. The record on disk keeps every point.
    void mergeCounted();

    QLineSeries* plannedSeries;
    // The counted line in pieces of a few dozen points, each starting where the one before
    // ended (unless a record's gap lies between): a new point re-lays and repaints only the
    // last piece, not the whole hour. At most maxPieces are joined: then they are merged into
    // one. Pieces are kept from plan to plan, emptied; livePiece takes the new points, and
    // joinedPiece is the first of those joined to it (after the last gap).
    QList<QLineSeries*> countedPieces;
    int livePiece = 0;
    int joinedPiece = 0;
    QLineSeries* stepSeries;
    QValueAxis* timeAxis;
    QValueAxis* volumeAxis;
    // The whole plan; hover, the step marked and the description read it, not the series.
    QList<PlannedPoint> planned;
    // The lines of the planned curve set by setScript, one per segment; empty otherwise.
    QStringList script;
    // The counted points drawn: every one until the line is merged, then those the thinning
    // kept and the ones since. joinedPoint: the first of those after the last gap.
    QList<PlannedPoint> counted;
    QString heading;
    int joinedPoint = 0;
    int countedTotal = 0;
    int step = 0;
    bool descriptionLive = true;
    bool descriptionStale = false;
};
