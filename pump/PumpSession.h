// One pump: its rules (what may run now, and why not), its state as commanded and answered
// (motion, pause, speed, status, volume), the motion bookkeeping every part uses to move it,
// and the volume polled from its counter. It talks to the pump through the link of its port
// and knows nothing of its views: the window, the command-line runner and the network front
// ends drive it by method calls, ask it what may run, and show what its properties say.
#pragma once

#include "device/Protocol.h"
#include "device/PumpCommands.h"
#include "device/PumpLink.h"
#include "model/PumpType.h"

#include <QDate>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>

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
    // not answer it.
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

    // number: 1 to 8, as the operator counts the pumps. address: the pump byte on the wire.
    PumpSession(PumpLink& link, int number, uint8_t address = 0, QObject* parent = nullptr);
    ~PumpSession() override;

    PumpLink& link;
    QTimer startUpTimer; // one tick a second after start
    QTimer pollTimer;    // the volume poll

    int number() const { return pumpNumber; }
    uint8_t address() const { return pumpAddress; }

    // The pump type decides the speeds, the speed on the wire and what a count is worth; the
    // pump's calibration comes with it.
    void setPumpType(const PumpType& type) {
        pumpTypeRules = type.withCalibration(pumpTypeRules.calibration());
    }
    const PumpType& pumpType() const { return pumpTypeRules; }
    float volumePerCount() const { return pumpTypeRules.volumePerCount(); }

    // The calibration: the true volume per nominal volume (1: none) and when it was measured.
    // With it, every speed the session is given is a true one (the pump is sent speed /
    // factor) and every volume it tells is a true one (the counter's nominal ul x factor).
    double calibration() const { return pumpTypeRules.calibration(); }
    QDate calibrationDate() const { return calibratedOn; }
    void setCalibration(double factor, const QDate& date = {});
    // Nominal ul of the current motion's counter at the last answered poll.
    double countedNominalUl() const { return pumpTypeRules.nominalUl(statusWords.counter); }

    // Why the operation may not run now; empty when it may. Stop always may.
    QString refusal(Operation operation, Source source = Source::Operator) const;

    // The presence test: a stop; done hears whether it was answered. The poll starts when it
    // was. Queued as the operator's.
    void testPresence(std::function<void(bool answered)> done);
    // One second after start: the poll takes its pace of a second.
    void startUpTick();

    // The operator's operations. Each runs as one job of the link, after whatever talks to
    // the pump now and before any queued step or poll; the same from the network come after
    // the operator's own (Priority::Remote). done hears how it went. A refused operation sends
    // nothing (the views ask refusal() first; the buttons are disabled).
    using Priority = PumpLink::Priority;
    // Fast pump: a short move at the fast speed; lifts the interlock.
    void fastPumpShort(Done done = {}, Priority priority = Priority::Operator);
    // Pump: a short move at the speed.
    void pumpShort(Done done = {}, Priority priority = Priority::Operator);
    // Stop: whatever is left of the motions not yet sent is dropped, a running script ends,
    // and the stop and the switch-off go out as soon as the command on the wire, if any, has
    // had its answer.
    void stop(Done done = {}, Priority priority = Priority::Operator);
    // The same after one last poll, in the same job: the volume shown and countedNominalUl()
    // hold what the pump counted up to its stop.
    void stopCounted(Done done = {}, Priority priority = Priority::Operator);
    // Drain, and Fast drain, until stopped.
    void drain(Done done = {}, Priority priority = Priority::Operator);
    void fastDrain(Done done = {}, Priority priority = Priority::Operator);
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
    void setInterlocked(bool on);

    // A script runs on the pump (the runner says so).
    bool scriptRunning() const { return runningScript; }
    void setScriptRunning(bool running);

    // The motion bookkeeping of a script step, in the step's job: the mode, the volume base
    // and the saved motion are set whether or not the pump answers.
    void startPump(LinkJob& job, int32_t count, int32_t speed);
    void startDrain(LinkJob& job, int32_t count, int32_t speed);
    void stopPump(LinkJob& job);
    // A script step's motion, shown from now on; once the step's commands have their outcome
    // (settleStep), the motion stands, or shows unanswered. holding: a Pause step.
    quint64 beginStep(Motion motion, bool holding);
    void settleStep(quint64 step, const Outcome& outcome);
    // The end of a run: the run's motion is the stop that ends it (settled as a step's).
    quint64 showStopped();

    uint8_t mode() const { return modePump; }
    int32_t volumeBase() const { return volBase; }
    // The motion Pause and zeroing resend.
    uint8_t savedMotion() const { return savedMode; }
    // Puts the volume bookkeeping where a test of its rules starts from.
    void setVolumeState(uint8_t mode, int32_t base, int32_t volume) {
        modePump = mode;
        volBase = base;
        currentVol = volume;
    }

    // The volume monitor.
    void pollTick();
    void poll(LinkJob& job);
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
    // When a poll (answered or not) finds the volume other than last told, the first poll
    // always, and when zeroed.
    void volumeChanged(int volume);
    void volumeZeroed();
    // A status poll was answered; volume() is up to date.
    void pollAnswered();
    // A status poll went unanswered.
    void pollMissed();
    // A port error ended one of this pump's jobs, or the port went away while idle.
    void errorOccurred(const QString& message);
    // A stop was asked for (the operator's, the network's, the end's): a running script ends
    // before the stop is queued.
    void stopRequested();

private:
    // Runs work as one job; a port error that ends it is reported, and done hears it.
    void submit(std::function<void(LinkJob&)> work, Priority priority, Done done);
    // A manual motion: the bookkeeping and the commands, then the motion's status once the
    // pump answered. pollMs: the poll's interval while it moves.
    void move(Motion motion, int32_t count, int32_t speed, int pollMs, Done done,
              Priority priority);
    void resumeSavedMotion(LinkJob& job);
    void setMotion(Motion motion);
    quint64 commandMotion(Motion motion);
    // The bookkeeping of a move command's going out.
    void moveSent();
    // The motion's commands had their outcome: unless a newer motion was commanded since, the
    // motion stands (afterwards) when answered, else it shows as unanswered.
    void settleMotion(quint64 motion, Motion afterwards, const Outcome& outcome,
                      const QString& name);
    void showUnanswered(const QString& name);
    void setPauseShown(bool shown, bool down);
    void stopAfter(bool pollFirst, Done done, Priority priority);

    int pumpNumber = 1;
    uint8_t pumpAddress = 0;
    PumpType pumpTypeRules = PumpType::of(4);
    QDate calibratedOn;
    int32_t pumpSpeed = 0;
    uint8_t modePump = ModeNone;
    int32_t volBase = 0;
    int32_t currentVol = 0;
    std::optional<int32_t> toldVol; // what volumeChanged last said
    bool counterStands = true;
    int32_t counterBefore = 0; // the counter at the last answered poll, 0 at a move
    quint64 moveSentFor = 0;   // the motion (motionCommanded) whose move went out last
    StatusWords statusWords;
    uint8_t savedMode = ModeNone;
    int32_t savedSpeed = 0;
    int32_t savedVolume = 0;
    QString statusText;
    Motion shownMotion = Motion::Stop;
    quint64 motionCommanded = 0; // counts the motions commanded
    // Shown while a motion may be paused; down while paused. While it is down the motions
    // are refused.
    bool pausing = false;
    bool pauseVisible = false;
    bool holding = false; // a script's Pause step
    bool interlock = false;
    bool runningScript = false;
    bool ending = false;
    std::function<bool()> pollGate;
};
