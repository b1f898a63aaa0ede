// One pump: its rules (what may run now, and why not), its state as commanded and answered
// (motion, pause, speed, status, volume), the motion bookkeeping every part uses to move it,
// and the volume polled from its counter. It is the only way to the pump's wire: every job for
// the pump goes through its submit(), which tells each exactly one outcome. It knows nothing of
// its views: the window, the command-line runner and the network front ends drive it by method
// calls, ask it what may run, and show what its properties say.
#pragma once

#include "device/Protocol.h"
#include "device/PumpCommands.h"
#include "device/PumpLink.h"
#include "model/PumpType.h"
#include "pump/Outcome.h"

#include <QDate>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class PumpSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(Motion motion READ motion NOTIFY motionChanged)
    Q_PROPERTY(int volume READ volume NOTIFY volumeChanged)
    Q_PROPERTY(int speed READ speed WRITE setSpeed NOTIFY speedChanged)
    Q_PROPERTY(bool paused READ paused NOTIFY pauseChanged)
    Q_PROPERTY(bool pauseAvailable READ pauseAvailable NOTIFY pauseChanged)
    Q_PROPERTY(bool interlocked READ interlocked NOTIFY interlockedChanged)
public:
    // The motion the pump was last told to make, once the pump has answered it: None before
    // the first and after a short fast move (which ends by itself), Unknown when the pump did
    // not answer it or its port went away while it moved.
    enum class Motion { None, FastPump, Pump, Stop, Drain, FastDrain, Unknown };
    Q_ENUM(Motion)

    // What a view asks the pump to do.
    enum class Operation {
        FastPump,
        Pump,
        Drain,
        FastDrain,
        Stop,
        Pause,
        Resume,
        Zero,
        Speed,
        Run,
        StopScript,
    };
    // Who asks: the operator at the window, or a program over the network (which may not
    // move a pump while a script runs on it, nor act without a port).
    enum class Source { Operator, Remote };
    // Why a stop was asked for: what a running script's record says of its end.
    enum class StopCause { Stop, StopScript, LeavingPort, Limit };

    // number: 1 to 8, as the operator counts the pumps. type: the pump's model, which decides
    // whether it waits for a first Fast pump ("Press the "Reset" !!!") or is "Ready". address:
    // the pump byte on the wire.
    PumpSession(PumpLink& link, int number, const PumpType& type = PumpType::of(4),
                uint8_t address = 0, QObject* parent = nullptr);
    ~PumpSession() override;

    int number() const { return pumpNumber; }
    uint8_t address() const { return pumpAddress; }

    // The pump type decides the speeds, the speed on the wire and what a count is worth; the
    // pump's calibration comes with it.
    const PumpType& pumpType() const { return pumpTypeRules; }
    float volumePerCount() const { return pumpTypeRules.volumePerCount(); }

    // The calibration: the true volume per nominal volume (1: none) and when it was measured.
    // With it, every speed the session is given is a true one (the pump is sent speed /
    // factor) and every volume it tells is a true one (the counter's nominal ul x factor).
    double calibration() const { return pumpTypeRules.calibration(); }
    const CalibrationCurve& calibrationCurve() const { return pumpTypeRules.calibrationCurve(); }
    QDate calibrationDate() const { return calibratedOn; }
    void setCalibration(double factor, const QDate& date = {});
    // Measured at several speeds: the factor of each motion is the curve's at its speed.
    void setCalibration(const CalibrationCurve& curve, const QDate& date = {});
    // The factor the current (or last) motion is counted with.
    double motionCalibration() const { return motionFactor; }
    // Nominal ul the pump counted for the current (or last) motion, across the counter's wraps.
    double countedNominalUl() const { return pumpTypeRules.nominalUl(countedSinceMove()); }
    // The counter could not be followed: polls were missed for so long that it may have gone
    // round more than once. The volume is then the least the pump may have moved.
    bool countUncertain() const { return uncertainCount; }

    // The speeds the pump takes, true ul/min, and what runs for a speed asked: with a
    // calibration the pump runs speedSent x factor (Fast drain's 500 may run slower).
    int lowestSpeed() const { return pumpTypeRules.lowestSpeed(); }
    int highestSpeed() const { return pumpTypeRules.highestSpeed(); }
    // Before start-up sets the type's limit: 1 to 800 ul/min, or a calibrated pump's top
    // beyond it.
    int widestSpeed() const { return std::max(PumpType::widestSpeed, highestSpeed()); }
    double speedRun(int32_t speed) const { return pumpTypeRules.speedRun(speed); }

    // Why the operation may not run now (kind None when it may). The operator's Stop button
    // waits for the first Fast pump as the other motions do; stop() itself is never refused.
    Refusal refusal(Operation operation, Source source = Source::Operator) const;
    bool mayRun(Operation operation, Source source = Source::Operator) const {
        return !refusal(operation, source).refuses();
    }
    // A speed outside the pump's range.
    Refusal speedRefusal(double speed) const;
    // Asked before any new motion: what keeps motions back besides the pump's own rules (an
    // alarm that waits for the operator).
    void setMotionGate(std::function<Refusal()> gate) { motionGate = std::move(gate); }

    // Runs work as one job of the pump's link and tells done exactly one outcome: what work
    // tells through finish (Refused, say), else a port error, else Dropped when a stop came
    // first, else Answered or NoAnswer once its steps have run. A port error is also shown as
    // errorOccurred unless the caller reports it itself (reportsErrors false). finish may be
    // called from the job's steps while the job lives, not kept beyond it.
    using Priority = PumpLink::Priority;
    using Work = std::function<void(LinkJob& job, const Done& finish)>;
    void submit(Work work, Priority priority, Done done = {}, bool reportsErrors = true);

    // The presence test: a stop; done hears whether it was answered. The poll starts when it
    // was. A Stop that comes first stands in for it: done hears that Stop's answer.
    void testPresence(std::function<void(bool answered)> done);
    // The pump's port was reached again (the port window's Ok, a port opened anew): nobody
    // could steer the pump while it was away, so it is stopped and switched off first, its
    // state not known until it answers; then the poll starts. done hears the stop's outcome.
    void reachPort(Done done = {});
    // A search found the pump on its port by a stop it answered: the pump stands.
    void foundByStop();
    // One second after start: the poll takes its pace of a second.
    void startUpTick();

    // The operator's operations. Each runs as one job of the link, after whatever talks to
    // the pump now and before any queued step or poll; the same from the network come after
    // the operator's own (Priority::Remote). done hears how it went. A refused operation sends
    // nothing (the views ask refusal() first; the buttons are disabled).
    // Fast pump: a short move at the fast speed; lifts the interlock.
    void fastPumpShort(Done done = {}, Priority priority = Priority::Operator);
    // Pump: a short move at the speed.
    void pumpShort(Done done = {}, Priority priority = Priority::Operator);
    // Stop: whatever is left of the motions not yet sent is dropped, a running script ends,
    // and the stop and the switch-off go out as soon as the command on the wire, if any, has
    // had its answer; then the counter is read once more, so that the volume holds what the
    // pump counted up to its stop.
    void stop(Done done = {}, Priority priority = Priority::Operator,
              StopCause cause = StopCause::Stop, const QString& why = {});
    // Why the last stop was asked for, in words (a limit's), empty for a plain stop.
    QString stopReason() const { return lastStopReason; }
    // A dose: volumeUl true ul at a true speed, drained or pumped, counted by the pump itself:
    // moves whose lengths are the volume's counts, each within the move's 16 bits, one after
    // the other. done hears, once, the dose done or ended otherwise (a stop, another motion, a
    // lost port), with what was given.
    struct DoseReport {
        Outcome outcome; // Answered: the whole dose was given
        double targetUl = 0;
        double givenUl = 0;
    };
    using DoseDone = std::function<void(const DoseReport&)>;
    void dose(double volumeUl, int32_t speed, bool drains, DoseDone done = {},
              Priority priority = Priority::Operator);
    // The same inside a job under way (a script's step): its first move goes out in it.
    void beginDose(LinkJob& job, double volumeUl, int32_t speed, bool drains, DoseDone done);
    // The largest dose, ul: ten litres.
    static constexpr double largestDoseUl = 1e7;
    // Why a dose of the volume at the speed may not run (besides the operation's own rules).
    Refusal doseRefusal(double volumeUl, double speed) const;
    // The counts of a true volume at a true speed, and the true volume of counts of the
    // current motion.
    int64_t countsOf(double ul, int32_t speed) const;
    double ulOf(int64_t counts) const { return pumpTypeRules.nominalUl(counts) * motionFactor; }
    bool dosing() const { return doseUnderWay.has_value(); }
    double doseTargetUl() const { return doseUnderWay ? doseUnderWay->targetUl : 0; }
    double doseGivenUl() const;
    // Drain, and Fast drain, until stopped.
    void drain(Done done = {}, Priority priority = Priority::Operator);
    void fastDrain(Done done = {}, Priority priority = Priority::Operator);
    // Pause down rests the pump; up resumes what it did (during a script, what is left of the
    // step: the runner holds the run meanwhile).
    void setPause(bool down, Done done = {}, Priority priority = Priority::Operator);
    void zeroVolume(Done done = {}, Priority priority = Priority::Operator);

    // The service panel: the status read (k is shown as the program holds it), and k written.
    void readCoefficient(std::function<void()> done);
    void writeCoefficient(float k);

    // The speed of Pump and Drain, ul/min: the speed the pump runs at.
    int speed() const { return pumpSpeed; }
    void setSpeed(int speed);

    QString status() const { return statusText; }
    void setStatus(const QString& text);
    Motion motion() const { return shownMotion; }
    // The pump was told to move and no stop has followed (a short move until it ended).
    bool moving() const;
    int volume() const { return currentVol; }
    // The operator's Pause is down: the pump rests and no motion is taken until Resume.
    bool paused() const { return pausing; }
    // Pause can be pressed: a motion that can be paused was made.
    bool pauseAvailable() const { return pauseVisible; }
    // The Pause is shown down: paused, or a script's Pause step holds the pump.
    bool pauseDown() const { return pausing || holding; }
    // What the polls say of the motion commanded last: true once its move went out and an
    // answered poll found the pump's counter where the poll before had left it, so that a
    // move of a set length (Pump, Fast pump) has ended; false while it is queued or the
    // counter advances. pollAnswered() tells of each answered poll.
    bool counterStill() const { return counterStands; }
    // Pump, Stop, Drain and Fast drain wait for the first Fast pump.
    bool interlocked() const { return interlock; }

    // The port and what the wire says of it, as views show them.
    QString portName() const { return link.portName(); }
    bool portOpen() const { return link.portOpen(); }
    PumpLink::State linkState() const { return link.state(); }
    QString linkText() const { return link.stateText(); }
    // Nothing queued or under way for the pump.
    bool idle() const { return link.idle(); }
    bool commandInFlight() const { return link.commandInFlight(); }

    // A script runs on the pump (the runner says so).
    bool scriptRunning() const { return runningScript; }
    void setScriptRunning(bool running);
    // How a running script holds its run while the operator's Pause is down: held hears the
    // Pause go down; resume adds what is left of the step to the Resume's job and says true,
    // or false when the saved motion is to be sent again.
    void setRunHold(std::function<void()> held, std::function<bool(LinkJob&)> resume);

    // The motion bookkeeping of a script step, in the step's job: the mode, the volume base
    // and the saved motion are set whether or not the pump answers.
    // continuing: the next move of a dose, counted on from the ones before.
    void startPump(LinkJob& job, int32_t count, int32_t speed, bool continuing = false);
    void startDrain(LinkJob& job, int32_t count, int32_t speed, bool continuing = false);
    void stopPump(LinkJob& job);
    // A script step's motion, shown from now on; once the step's commands have their outcome
    // (settleStep), the motion stands, or shows unanswered. holding: a Pause step.
    quint64 beginStep(Motion motion, bool holding);
    void settleStep(quint64 step, const Outcome& outcome);
    // The end of a run: the run's motion is the stop that ends it (settled as a step's); the
    // Pause is up and hidden.
    quint64 showStopped();
    // The poll's pace of a motion: twice a second for the fast ones, else once.
    static int pollPace(Motion motion);

    // ul counted for the current motion (drained or pumped, never negative), for a step's
    // record.
    int32_t motionVolume() const;
    // The motion Pause and zeroing resend.
    uint8_t savedMotion() const { return savedMode; }

    // The volume monitor.
    void pollTick();
    // counts: an unanswered poll counts against the job's outcome.
    void poll(LinkJob& job, bool counts = true);
    void switchPollOn();
    // Only a new interval restarts the wait for the next tick.
    void setPollInterval(int ms);
    // Asked before each poll tick: false skips it (a view holds the poll while a box about
    // the pump is open).
    void setPollGate(std::function<bool()> gate) { pollGate = std::move(gate); }
    bool pollOn() const { return pollTimer.isActive(); }
    int pollInterval() const { return pollTimer.interval(); }

    // The program is about to end: nothing new starts (the poll stops; a port search gives up
    // at its next port).
    void beginShutDown();
    bool shuttingDown() const { return ending; }
    // The end: the poll off, what is queued dropped and the pump stopped. A stop that fails
    // on an open port is reported; with no port open there is nothing to stop. done runs in
    // any case.
    void shutDown(std::function<void()> done = {});

signals:
    void statusChanged(const QString& text);
    void motionChanged(PumpSession::Motion motion);
    void pauseChanged(bool available, bool down);
    void interlockedChanged(bool on);
    void scriptRunningChanged(bool running);
    void speedChanged(int speed);
    void calibrationChanged(double factor);
    // When a poll (answered or not) finds the volume (or whether its count is certain) other
    // than last told, the first poll always, and when zeroed.
    void volumeChanged(int volume);
    void volumeZeroed();
    // A status poll was answered; volume() is up to date.
    void pollAnswered();
    // A status poll went unanswered.
    void pollMissed();
    // A port error ended one of this pump's jobs, or the port went away while idle.
    void errorOccurred(const QString& message);
    // A stop was asked for (the operator's, the network's, the end's, leaving a port): a
    // running script ends before the stop is queued.
    void stopRequested(PumpSession::StopCause cause);
    // That stop has its outcome, its last count read: a run's record can close now. (A stop
    // that a later one dropped settles with that one.)
    void stopSettled(const Outcome& outcome);
    // A move went out: the pump's counter starts from 0 (a button, the network, a step, a
    // resume, a zeroing).
    void moveStarted();
    // A motion by hand or from the network was commanded (not a script's step, not a resume).
    void motionBegun();
    // The pump counted more: ul moved since the last poll, drained or pumped.
    void moved(double ul, bool drained);
    // A dose began, counted on, or ended: its given and target volumes.
    void doseChanged();
    // What the link says: a command waits (the lamp is red); the wire's state changed; the
    // port went away (closed by then).
    void lampChanged(bool waiting);
    void linkStateChanged(PumpLink::State state);
    void portLost(const QString& message);

private:
    friend struct PumpSessionTestAccess;
    struct Owed;

    // A manual motion: the bookkeeping and the commands, then the motion's status once the
    // pump answered.
    void move(Motion motion, int32_t count, int32_t speed, Done done, Priority priority);
    void resumeSavedMotion(LinkJob& job);
    void setMotion(Motion motion);
    void setPauseShown(bool shown, bool down);
    void setInterlocked(bool on);
    quint64 commandMotion(Motion motion);
    // The bookkeeping of a move command's going out.
    void moveSent(bool continuing);
    // The motion's commands had their outcome: unless a newer motion was commanded since, the
    // motion stands (afterwards) when answered, else it shows as unanswered.
    void settleMotion(quint64 motion, Motion afterwards, const Outcome& outcome,
                      const QString& name);
    void showUnanswered(const QString& name);
    void onPortLost(const QString& message);
    // The dose's next move, for what is left of it once its moves so far are counted.
    void nextDoseMove(LinkJob& job);
    // After a poll's answer during a dose: a move that reached its length ends, and the next
    // follows in the same job; else a poll is due when the move should reach it.
    void followDose(LinkJob& job);
    void endDose(const Outcome& outcome);
    // A motion whose job begins while the pump is paused, or while an alarm keeps motions back:
    // refused through finish, and the motion shown before it shown again.
    bool refusedAtStart(quint64 commanded, Motion before, const Done& finish);
    // What is left of a dose goes out again after a Pause.
    void resumeDose(LinkJob& job);
    // What a move's speed makes of its counts: the counter's pace and the factor.
    void takeSpeed(int32_t speed);
    // Tells the presence tests and stops that a stop dropped how that stop went.
    void tellStopped(const Outcome& outcome);
    int64_t countedSinceMove() const { return carriedCounts + movedCounts - zeroedAt; }
    void takeCounter(int32_t counter);
    void recountVolume();

    PumpLink& link;
    QTimer startUpTimer; // one tick a second after start
    QTimer pollTimer;    // the volume poll
    int pumpNumber = 1;
    uint8_t pumpAddress = 0;
    PumpType pumpTypeRules;
    QDate calibratedOn;
    int32_t pumpSpeed = 0;
    // The pump's mode as the motion operations set it (drain, pump, stopped), and the
    // direction the counter is read in: that of the last move, kept after its stop so that
    // the counts the pump made up to its stop are read too.
    uint8_t modePump = ModeNone;
    uint8_t countingMode = ModeNone;
    // The volume at the last motion command (a move or a stop), and the one the counted
    // motion started from.
    int32_t volBase = 0;
    int32_t countBase = 0;
    int32_t currentVol = 0;
    std::optional<int32_t> toldVol; // what volumeChanged last said
    bool toldUncertain = false;
    // The counter followed across its 16-bit wrap since the last move: every count the pump
    // made, the counter's last reading, when it was read, and where the display was zeroed.
    int64_t movedCounts = 0;
    int32_t moveLength = 0;    // the length the last move went out with; 0: until stopped
    int64_t carriedCounts = 0; // a dose's: the counts of its moves before this one
    int32_t lastCounter = 0;
    QElapsedTimer lastCounterAt;
    int32_t countsPerSecond = 0; // at the speed sent last
    int32_t motionSpeedSent = 0;
    double motionFactor = 1; // the calibration's factor at the speed sent last
    int64_t zeroedAt = 0;
    bool uncertainCount = false;
    bool counterStands = true;
    quint64 moveSentFor = 0; // the motion (motionCommanded) whose move went out last
    StatusWords statusWords;
    uint8_t savedMode = ModeNone;
    int32_t savedSpeed = 0;
    int32_t savedVolume = 0;
    QString statusText;
    Motion shownMotion = Motion::Stop;
    quint64 motionCount = 0; // counts the motions commanded
    // Shown while a motion may be paused; down while paused. While it is down the motions
    // are refused.
    bool pausing = false;
    bool pauseVisible = false;
    bool holding = false; // a script's Pause step
    bool interlock = false;
    bool runningScript = false;
    bool ending = false;
    std::function<bool()> pollGate;
    std::function<Refusal()> motionGate;
    QString lastStopReason;
    int64_t reportedCounts = 0; // what moved() has told of the counted motion
    std::function<void()> runHeld;
    std::function<bool(LinkJob&)> runResume;
    // Presence tests and stops that a later stop dropped: that stop's outcome is theirs.
    std::vector<Done> afterStop;
    struct Dose {
        int64_t targetCounts = 0;
        int64_t doneCounts = 0; // of the moves finished
        int32_t moveLength = 0; // of the move under way; 0 while the next is to go out
        int32_t speed = 0;
        bool drains = true;
        double targetUl = 0;
        DoseDone done;
    };
    std::optional<Dose> doseUnderWay;
    QTimer doseTimer; // a poll when the move under way should have reached its length
};
