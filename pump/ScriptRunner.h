// The script runner: a script file's steps, one after the other, each for its time, on the
// pump of a session. Views start and stop it by method calls and show what its signals say;
// it shows nothing itself.
#pragma once

#include "app/Settings.h"
#include "pump/PumpSession.h"
#include "scripts/ScriptFormat.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <array>
#include <cstdint>
#include <optional>

// How a step, or a whole run, ended.
enum class RunEnd {
    Time,        // a step: its time was up; a run: the end of the script
    StopScript,  // Stop script
    Stop,        // Stop, Esc, or a stop from the network
    Error,       // a line that cannot run, or a port error
    PortLost,    // the port went away
    Closed,      // the program ended
    Paused,      // a step: the operator's Pause held the run (the rest of the step follows)
    Resumed,     // the operator's hold: Resume ended it
    PortChanged, // the pump was moved to another port
    Limit,       // a limit of the pump's, or its empty reservoir, stopped it: detail says which
};

// One step as it ran, for the record of a run. The operator's Pause splits a step: the part
// before it (ended Paused), the hold (a Pause row, ended Resumed) and the rest of the step.
struct StepReport {
    QDateTime startedAt;
    int line = 0;                         // position in the file, from 1
    ScriptStep job;                       // as read; timeMs is 0 when the time did not convert
    bool timeRead = false;                // the time converted
    std::optional<int32_t> countedVolume; // ul the pump counted, from the polls of the step
    RunEnd end = RunEnd::Time;
    QString detail;    // the error's text
    double speed = 0;  // the true ul/min the step ran at (the pump's speed sent x its factor)
    double factor = 1; // the calibration's factor the step was counted with
    // The time of this row when it is not the step's whole time: a part before a hold, the
    // hold itself, the rest after one.
    std::optional<qint64> partMs;
    bool hold = false; // the operator's hold of the run, not a step of the script
    // What the row commanded when it is not speed x time: a dose's volume (what was left of it
    // for the rest after a hold).
    std::optional<double> commandedUl;
    // The whole step is over: it ran its time or ended the run (not a part before a hold).
    bool stepOver() const { return end != RunEnd::Paused && !hold; }
};

class ScriptRunner : public QObject {
    Q_OBJECT
public:
    enum class State {
        Idle,     // no run
        Loading,  // Run pressed; the file is read at the next tick
        Stepping, // a step runs for its time
        Pausing,  // a Pause step runs for its time
        Halted,   // a step could not run; Stop script ends the run
    };
    // The operator's Pause holds the run: the step's time, the progress and the time left
    // stand still until Resume, which sends what is left of the step.
    bool held() const { return holding; }

    explicit ScriptRunner(PumpSession& session, QObject* parent = nullptr);
    ~ScriptRunner() override;

    PumpSession& session;

    // Runs the script file; a run under way starts over.
    void run(const QString& path);
    // Stop script: the session's stop, which ends the run ("stop script") and stops the pump;
    // what is left of the queued motions is dropped, and the stop goes out after the command on
    // the wire, if any. done hears how the stop went.
    void stop(Done done = {});
    // The program ends: the run ends where it is; stopping the pump is left to the caller.
    void abandon();

    void setSoundCues(const SoundCues& cues) { sounds = cues; }
    // How long each pass of a Pause step's cue lasts, in ms (tests shorten it).
    void setCueRepeatMs(int ms) { pauseCueTimer.setInterval(ms); }

    State state() const { return runState; }
    bool running() const { return runState != State::Idle; }
    bool runEnabled() const { return runButton; }
    bool stopScriptEnabled() const { return stopButton; }
    // The number of steps of the loaded script, and the whole run's time left: the current
    // step's remainder and the times of the steps still to come (0 for a time that does not
    // convert).
    int stepCount() const { return int(scriptLines.size()); }
    int currentStep() const;
    qint64 timeLeftMs() const;
    // "Step 3 of 12 · 04:35 left" while a script runs; empty when none does.
    QString progressText() const;
    // How much of the current step's time has passed, in percent.
    int stepProgress() const;
    // The current step's timer runs: its commands are done and its time is counting.
    bool stepTimerArmed() const { return stepTimer.isActive(); }
    // The time the step's timer was armed with; -1 when it is not armed.
    int armedMs() const { return stepTimer.isActive() ? stepTimer.interval() : -1; }
    bool progressTicking() const { return progressTimer.isActive(); }
    // The line the next tick reads, from 1; 0 before the file is read.
    int nextLineNumber() const { return nextLineNo; }
    // Moves a loaded run on to a later line (a test skips the steps of a long script).
    void skipTo(int line) { nextLineNo = line; }
    // A Pause step's cue repeats.
    bool pauseCueActive() const { return pauseCueOn || pauseCueTimer.isActive(); }
    // The file of the run under way or the last one.
    QString script() const { return scriptPath; }
    const QStringList& lines() const { return scriptLines; }

signals:
    void buttonsChanged(bool runEnabled, bool stopScriptEnabled);
    // The progress bar, shown from 0 to maximum; its position in seconds.
    void progressStarted(int maximum);
    void progressChanged(int position);
    // Every cue the script asks for ("i" at a Stop step, "a" on each pass of a Pause step),
    // and the sound file to play for it when the sound cues are on.
    void cue(char letter);
    void soundRequested(const QString& file);
    // The file of a run, chosen before it is read.
    void scriptChosen(const QString& file);
    void runStarted(const QString& file, int steps);
    void stepStarted(int line, const ScriptStep& job);
    void stepEnded(const StepReport& step);
    void runEnded(RunEnd how, const QString& detail);
    // What the operator must be told: an error that halted the run or kept it from starting,
    // and a warning about a line, as a box would show them ("\r" starts a new line).
    void errorOccurred(const QString& text);
    void warning(const QString& text);

private:
    void submitTick();
    void tick(LinkJob& job);
    // The step's commands for ms of its time (all of it, or what is left after a hold); its
    // timer is armed once they are answered.
    void sendStep(LinkJob& job, const ScriptStep& step, int32_t ms, bool startsProgress);
    // A Dose step: counted by the pump, it ends when its volume is given.
    void sendDose(LinkJob& job, const ScriptStep& step, int32_t ms, bool startsProgress);
    void holdRun();
    bool resumeRun(LinkJob& job);
    // The step before, when a rest step or the end stops the pump: its row waits for the last
    // count, read after the stop.
    void closeFinishing();
    qint64 stepLeftMs() const;
    // What a row counted: a dose's volume given since the row began, else its move's count.
    int32_t countedFor(const StepReport& step, double givenFrom) const;
    // A Dose step's dose was given, or ended otherwise.
    void doseEnded(quint64 run, const PumpSession::DoseReport& dose);
    void beginReport(int line, const ScriptStep& job);
    void failTick(const QString& text);
    void load(LinkJob& job);
    void nextLine(LinkJob& job);
    void runStep(LinkJob& job);
    void endOfScript(LinkJob& job);
    void startProgress();
    void progressTick();
    void arm(int32_t ms);
    void halt(RunEnd how, const QString& detail);
    void endStep(RunEnd how, const QString& detail = QString());
    void endRun(RunEnd how, const QString& detail = QString());
    void setButtons(bool run, bool stop);
    void onPortLost(const QString& message);
    void onStopRequested(PumpSession::StopCause cause);
    void onStopSettled(const Outcome& outcome);
    void endRunHere(RunEnd how);
    // The pump's own range of speeds: a step outside it is a bad line.
    void checkSpeed(int line) const;
    // The speed a moving step runs at and the factor it is counted with.
    void describeSpeed(StepReport& step, const ScriptStep& job) const;
    void onPollAnswered();
    void giveCue(char ch);

    QTimer stepTimer;     // the step timer: armed once per step, fires once
    QTimer progressTimer; // the progress bar's second
    QTimer pauseCueTimer; // repeats a Pause step's cue

    State runState = State::Idle;
    bool runButton = true;
    bool stopButton = false;
    quint64 runId = 0; // a new run, or the end of one, makes older ticks and steps stale
    QString scriptPath;
    bool runOpen = false;
    std::optional<StepReport> report;    // the step under way
    std::optional<StepReport> finishing; // the step before, until its last count is read
    // A stop ended the run: its row waits for the stop's last count, then the run ends so.
    std::optional<RunEnd> closingBy;
    QString closingDetail;
    QElapsedTimer stepClock; // since the step's timer was armed
    int32_t stepTimeMs = 0;
    QList<qint64> timeAfter; // timeAfter[i]: the times of lines i+1 .. n, in ms
    SoundCues sounds;

    QDateTime stepBegan;
    int progressMaximum = 1;
    ScriptStep stepRead; // the line under way as the runner's reader took it
    // The step under way moves the pump without a set length (its time does not fit the
    // move's 16 bits): it is stopped at its end unless the next step moves the pump itself.
    bool stopAfterStep = false;
    bool pauseCueOn = false;    // a Pause step runs
    bool holding = false;       // the operator's Pause holds the run
    qint64 heldLeftMs = 0;      // what was left of the step when the hold began
    int heldLine = 0;           // the step held
    bool progressHeld = false;  // the progress bar counted when the hold began
    quint64 scriptEndedRun = 0; // the run whose end of script is under way
    // A Dose step's volume given before the current row began, and before the finishing one.
    double partGivenFrom = 0;
    double finishingGivenFrom = 0;
    QElapsedTimer heldFor;  // since the hold began
    QString stepStatus;     // the step's status line, shown again after a hold
    int speedBefore = 0;    // the operator's speed when the run began, given back at its end
    int stepSpeed = -1;     // the speed the last step set
    int32_t nextLineNo = 0; // wide enough to count past a 65535th line
    uint16_t lastLineIndex = 0;
    QStringList scriptLines; // the lines of the running script
};
