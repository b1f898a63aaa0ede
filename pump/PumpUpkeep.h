// What one pump has moved and may move: its total since its count was reset, its tubing's
// volume against the tubing's life, its reservoir's level, and the limits of a motion without
// a set end, of one run and of an hour. It follows the session's counts, raises and clears
// alarms, stops the pump at a limit or an empty reservoir, and keeps every new motion back
// until the operator has acknowledged the limit or refilled the reservoir.
#pragma once

#include "app/Settings.h"
#include "pump/Notice.h"
#include "pump/PumpSession.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <array>
#include <optional>

class PumpUpkeep : public QObject {
    Q_OBJECT
public:
    PumpUpkeep(PumpSession& session, const UpkeepSettings& settings, QObject* parent = nullptr);
    ~PumpUpkeep() override;

    const UpkeepSettings& values() const { return current; }
    // What the operator set (life, reservoir, levels, limits); the counts stay as they are.
    void configure(const UpkeepSettings& settings);

    // The operator's: a new reservoir (filled), new tubing, the total counted from 0 again, a
    // limit's alarm seen.
    void refilled();
    void tubingChanged();
    void resetTotal();
    void acknowledge();

    // What the reservoir holds, ul; empty when there is none.
    std::optional<double> reservoirLeftUl() const;
    // The level that warns, ul (a percent of the reservoir taken as ul); 0: none.
    double reservoirLowUl() const;
    // What the run under way (a script's, or a motion's by hand) has moved, and the last hour.
    double runUl() const { return runMoved; }
    double hourUl() const;

    // A new motion waits for the operator: an empty reservoir, a limit not yet acknowledged.
    Refusal blocking() const;

signals:
    void notice(const Notice& notice);
    // The counts changed (the settings hold them).
    void countsChanged();
    // What the operator set changed.
    void configured();

private:
    void onMoved(double ul, bool drained);
    void checkLevels();
    void reachLimit(const QString& text);
    void raise(Notice::Kind kind, const QString& text, bool blocks = false);
    void clear(Notice::Kind kind);
    void onMotionChanged(PumpSession::Motion motion);
    void reservoirEmpty();

    PumpSession& session;
    UpkeepSettings current;
    double runMoved = 0;
    bool scriptRun = false;
    // Moved per minute over the last hour: the minute each slot holds, and its volume.
    std::array<std::pair<qint64, double>, 60> minutes{};
    QElapsedTimer clock;
    QTimer motionLimit; // a motion without a set end reached the longest it may run
    // A drain nears the reservoir's empty level between two polls: the stop when it gets
    // there, at the pace the counts came in.
    QTimer emptyAt;
    QElapsedTimer sinceMoved;
    double pace = 0; // ul per ms of the last counts
    QList<Notice::Kind> raised;
    std::optional<QString> limitReached; // waiting for the operator's acknowledgement
};
