// The script runner: a script file's steps, one after the other, each for its time, on the
// pump of a session. A window or the command-line runner starts and stops it by method calls
// and shows what its signals say.
#pragma once

#include "pump/PumpSession.h"
#include "scripts/ScriptFormat.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <optional>

// How a step, or a whole run, ended.
enum class RunEnd {
    Time,       // a step: its time was up; a run: the end of the script
    StopScript, // Stop script
    Error,      // a line that cannot run, or a port error
    PortLost,   // the port went away
    Closed,     // the program ended
};

// One step as it ran, for the record of a run.
struct StepReport {
    QDateTime startedAt;
    int line = 0;                         // position in the file, from 1
    TJob job;                             // as read; timeMs is 0 when the time did not convert
    bool timeRead = false;                // the time converted
    std::optional<int32_t> countedVolume; // ul the pump counted, from the polls of the step
    RunEnd end = RunEnd::Time;
    QString detail; // the error's text
};

class TScriptRunner : public QObject {
    Q_OBJECT
public:
    enum class State {
        Idle,     // no run
        Loading,  // Run pressed; the file is read at the next tick
        Stepping, // a step runs for its time
        Pausing,  // a Pause step runs for its time
        Halted,   // a step could not run; Stop script ends the run
    };

    explicit TScriptRunner(TPumpSession& session, QObject* parent = nullptr);
    ~TScriptRunner() override;

    // Run for pump index t: at the first tick the operator chooses the file.
    void sbRunClick(int t);
    // Runs this file without asking for one.
    void runFile(const QString& path);
    // Ends the run and stops the pump; the stop goes out after whatever talks to the pump now.
    void sbStopScriptClick(int tag);
    // The program ends: the run ends where it is; stopping the pump is left to the caller.
    void abandon();

    void Timer1Timer();
    void RunScriptStep(int p);
    void StartStepProgress(int p);
    void TimerProgresPulsTimer();
    void Wav(char ch);

    State state() const { return runState; }
    bool runEnabled() const { return runButton; }
    bool stopScriptEnabled() const { return stopButton; }
    // The number of steps of the loaded script, and the whole run's time left: the current
    // step's remainder and the times of the steps still to come (0 for a time that does not
    // convert).
    int stepCount() const { return int(Memo1.size()); }
    int currentStep() const;
    qint64 timeLeftMs() const;
    // "Step 3 of 12 · 04:35 left" while a script runs; empty when none does.
    QString progressText() const;
    // How much of the current step's time has passed, in percent.
    int stepProgress() const;

    QTimer Timer1;           // the step timer: armed once per step, fires once
    QTimer TimerProgresPuls; // the progress bar's second
    QTimer PauseCueTimer;    // repeats a Pause step's cue

    // The run's state, by pump index; the runner works on index 0.
    double jobTime = 0;
    QDateTime jobBegin;
    TJob job[2];
    bool lbRain = false; // a Pause step runs
    bool ScriptRun[2] = {false, false};
    int32_t countScript[2] = {0, 0}; // wide enough to count past a 65535th line
    uint16_t countScriptMax[2] = {0, 0};
    QStringList Memo1; // the lines of the running script

signals:
    void buttonsChanged(bool runEnabled, bool stopScriptEnabled);
    // The speed box shows the step's speed (its change rule applies as to a typed value).
    void speedShown(int pump, int speed);
    // The progress bar, shown from 0 to maximum; its position in seconds.
    void progressStarted(int maximum);
    void progressChanged(int position);
    // Every cue the script asks for ("i" at a Stop step, "a" on each pass of a Pause step),
    // and the sound file to play for it when the sound cues are on.
    void cue(char letter);
    void soundRequested(const QString& file);
    void runStarted(const QString& file, int steps);
    void stepStarted(int line, const TJob& job);
    void stepEnded(const StepReport& step);
    void runEnded(RunEnd how, const QString& detail);

private:
    void tick();
    void load();
    void nextLine();
    void endOfScript();
    void arm(int32_t ms);
    void halt(RunEnd how, const QString& detail);
    void endStep(RunEnd how, const QString& detail = QString());
    void endRun(RunEnd how, const QString& detail = QString());
    void setButtons(bool run, bool stop);
    void onPortLost(const QString& message);
    void onPollAnswered();

    TPumpSession& session;
    State runState = State::Idle;
    bool runButton = true;
    bool stopButton = false;
    quint64 runId = 0;  // a new run, or the end of one, makes older ticks and steps stale
    QString presetFile; // the file of runFile(); empty: ask the operator
    bool runOpen = false;
    std::optional<StepReport> step; // the step under way
    QElapsedTimer stepClock;        // since the step's timer was armed
    int32_t stepTimeMs = 0;
    QList<qint64> timeAfter; // timeAfter[i]: the times of lines i+1 .. n, in ms
};

// How long each pass of a Pause step's cue lasts, in ms (tests shorten it).
extern uint16_t pauseCueDelayMs;
