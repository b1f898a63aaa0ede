// The calibration of one pump: a timed drain into a container on a balance, stopped when its
// time is over and counted up to its stop, weighed, and the pump's factor (the true volume per
// nominal volume) taken from up to three such runs. The procedure over the pump's session,
// for any view: the calibration window shows it, and its tests run it without widgets.
#pragma once

#include "pump/PumpSession.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>
#include <optional>

class Calibration : public QObject {
    Q_OBJECT
public:
    // One run as it was weighed.
    struct Run {
        double nominalUl = 0; // what the pump counted
        double trueUl = 0;    // what the balance showed, as a volume
        double factor = 0;    // trueUl / nominalUl
        int speed = 0;        // the true speed planned, ul/min
        int speedSent = 0;    // what the pump was sent for it
    };
    // Runs at up to five speeds: the runs at one speed make its point.
    static constexpr int maxRuns = 5;

    explicit Calibration(PumpSession& session, QObject* parent = nullptr);
    ~Calibration() override;

    PumpSession& pump() { return session; }

    // The run planned: its true speed and its time; the nominal volume the pump will count.
    void setPlan(int speed, int seconds);
    int plannedSpeed() const { return planSpeed; }
    int plannedSeconds() const { return planSeconds; }
    double plannedNominalUl() const;
    // Why the plan may not run; empty when it may.
    QString planRefusal() const;
    // A run is refused under these, as too little to weigh: 30 s and 50 ul nominal (tests
    // shorten them).
    void setLeastToWeigh(int seconds, double ul);
    int leastSeconds() const { return fewestSeconds; }
    double leastUl() const { return fewestUl; }

    // Starts the run planned: the session's own Drain, stopped when its time is over. Why it
    // may not start, or empty when it started.
    QString start();
    // The operator's stop of the run: it ends unkept.
    void stop();
    // A run of the pump is under way (from start until its stop is answered or it failed).
    bool running() const { return runState == RunState::Running; }
    // The last run ended as planned: it can be weighed.
    bool runDone() const { return runState == RunState::Done; }
    // The nominal ul the last run counted, and the pump's count of the run under way.
    double countedNominalUl() const { return counted; }
    double countingNominalUl() const { return session.countedNominalUl(); }
    // The run's speed and time, and what is left of it.
    int runSpeedShown() const { return runSpeed; }
    int runMsShown() const { return runMs; }
    qint64 timeLeftMs() const;

    // The factor of the last run for the true volume the balance gave, when it is one that
    // may be taken.
    std::optional<double> factorOf(double trueUl) const;
    // Takes the last run, weighed as trueUl; weighing it again replaces it.
    bool take(double trueUl);
    // Back to a run not yet made (after Another run, or the Run page shown anew).
    void forgetRun();
    // The runs taken so far, their mean factor and its spread (largest less smallest).
    const QList<Run>& runs() const { return taken; }
    bool runTaken() const { return runIndex >= 0; }
    double meanFactor() const;
    double spread() const;

    // The calibration the runs give: at one speed, their mean (one factor, as ever); at
    // several, a point at each speed, the mean of its runs, each to four decimals.
    CalibrationCurve curve() const;
    // That calibration as the pump's, dated today; false when there is nothing to take or a
    // run is under way.
    bool accept();
    // The pump's calibration taken away: its speeds and volumes are nominal again.
    bool reset();

signals:
    // A run of the pump began, or ended (done: it ran its time and counted enough; else text
    // says why it was not kept).
    void runStarted();
    void runEnded(bool done, const QString& text);
    // The pump's speeds or calibration changed: the plan's limits and texts with them.
    void planChanged();

private:
    enum class RunState { Ready, Running, Done, Refused };

    void timeIsUp();
    // The run ends unkept; stopPump: the pump may still drain for it (it stopped answering).
    void failRun(const QString& text, bool stopPump = false);
    void endRun(bool done, const QString& text);
    void restoreSpeed();

    PumpSession& session;
    int planSpeed = 100;
    int planSeconds = 300;
    int fewestSeconds = 30;
    double fewestUl = 50;
    RunState runState = RunState::Ready;
    quint64 runId = 0;     // a new run makes older callbacks stale
    bool stopping = false; // the run's own stop is under way
    int runSpeed = 0;      // the speed the run drains at
    int runMs = 0;         // its time
    int speedBefore = 0;   // the session's speed before the run
    double counted = 0;    // nominal ul the last run counted
    int runIndex = -1;     // where the last run stands in taken; -1: not yet
    QList<Run> taken;
    QTimer endTimer;     // the run's time
    QElapsedTimer clock; // since the pump was draining
};
