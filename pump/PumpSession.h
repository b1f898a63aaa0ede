// One pump: the motion bookkeeping every part uses to move it, pause and resume, and the volume
// polled from its counter. It talks to the pump through the link of its port and knows nothing
// of its views: windows, the command-line runner and other front ends drive it by method calls
// and show what its properties say.
#pragma once

#include "device/Protocol.h"
#include "device/PumpCommands.h"
#include "device/PumpLink.h"
#include "device/PumpType.h"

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
    Q_PROPERTY(bool motionEnabled READ motionEnabled NOTIFY motionEnabledChanged)
    Q_PROPERTY(bool interlocked READ interlocked NOTIFY interlockedChanged)
public:
    // The motion the pump was last told to make, as the operator names it; None after a short
    // fast move (it ends by itself) and before the first.
    enum class Motion { None, FastPump, Pump, Stop, Drain, FastDrain };
    Q_ENUM(Motion)

    // number: 1 or 2, as the operator counts the pumps. address: the pump byte on the wire.
    PumpSession(PumpLink& link, int number, uint8_t address = 0, QObject* parent = nullptr);
    ~PumpSession() override;

    PumpLink& link;
    QTimer startUpTimer; // one tick a second after start
    QTimer pollTimer;    // the volume poll

    int number() const { return pumpNumber; }
    uint8_t address() const { return pumpAddress; }

    // The pump type decides the speeds, the speed on the wire and what a count is worth.
    void setPumpType(const PumpType& type) { pumpTypeRules = type; }
    const PumpType& pumpType() const { return pumpTypeRules; }
    float volumePerCount() const { return pumpTypeRules.volumePerCount(); }

    // The presence test: a stop; done hears whether it was answered. The poll starts when it
    // was. Queued as the operator's.
    void testPresence(std::function<void(bool answered)> done);
    void startUpTick();

    // Motion bookkeeping: the mode, the volume base and the saved motion are set whether or
    // not the pump answers; the commands go into the job. done hears whether the switch-on and
    // the move (or the stop) were answered.
    void startPump(LinkJob& job, int32_t count, int32_t speed, Answered done = {});
    void startDrain(LinkJob& job, int32_t count, int32_t speed, Answered done = {});
    void stopPump(LinkJob& job, Answered done = {});
    void saveMotion(int32_t speed, int32_t count);

    // The operator's controls. Each runs as one job of the link, after whatever talks to the
    // pump now and before any queued step or poll; the same commands from the network come
    // after the operator's own (Priority::Remote). done hears whether the pump answered them.
    using Priority = PumpLink::Priority;
    // Fast pump: 10 ul at the fast speed; lifts the interlock.
    void fastPumpShort(Answered done = {}, Priority priority = Priority::Operator);
    // Pump: 10 ul.
    void pumpShort(Answered done = {}, Priority priority = Priority::Operator);
    void stop(Answered done = {}, Priority priority = Priority::Operator);
    // Drain, and Fast drain, until stopped.
    void drain(Answered done = {}, Priority priority = Priority::Operator);
    void fastDrain(Answered done = {}, Priority priority = Priority::Operator);
    void setPause(bool down, Answered done = {}, Priority priority = Priority::Operator);
    void zeroVolume(Answered done = {}, Priority priority = Priority::Operator);

    // The service panel: the status read (k is shown as the program holds it), and k written.
    void readCoefficient(std::function<void()> done);
    void writeCoefficient(float k);

    // The speed of Pump and Drain, ul/min.
    int speed() const { return pumpSpeed; }
    void setSpeed(int speed);
    // A script step asks the speed box to show its speed (its change rule applies as to a
    // typed value).
    void showSpeed(int speed) { emit speedShown(speed); }

    QString status() const { return statusText; }
    void setStatus(const QString& text);
    Motion motion() const { return shownMotion; }
    void showMotion(Motion motion);
    // A motion the pump did not answer is not shown as made: the status names it, and no
    // motion button is down. The bookkeeping stays as set.
    void showUnanswered(const QString& motion);
    int volume() const { return currentVol; }
    bool paused() const { return pausing; }
    bool pauseAvailable() const { return pauseVisible; }
    // Shows the pause as down or up without resuming or stopping anything (a script step).
    void showPauseDown(bool down);
    bool motionEnabled() const { return motionOn; }
    // Pump, Stop, Drain and Fast drain wait for the first Fast pump.
    bool interlocked() const { return interlock; }
    void setInterlocked(bool on);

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
    // Asked before each poll tick: false skips it (a view holds the poll while a box is open).
    void setPollGate(std::function<bool()> gate) { pollGate = std::move(gate); }

    // The program is about to end: nothing new starts (the poll stops; a port search gives up
    // at its next port).
    void beginShutDown();
    bool shuttingDown() const { return ending; }
    // The end: the poll off and the pump stopped. A stop that fails on an open port is
    // reported; with no port open there is nothing to stop. done runs in any case.
    void shutDown(std::function<void()> done = {});

signals:
    void statusChanged(const QString& text);
    void motionChanged(PumpSession::Motion motion);
    void pauseChanged(bool available, bool down);
    void motionEnabledChanged(bool enabled);
    void interlockedChanged(bool on);
    void speedChanged(int speed);
    void speedShown(int speed);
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

private:
    // A port error that ends the job is reported, and done hears false.
    void submit(std::function<void(LinkJob&)> work, Priority priority = Priority::Operator,
                Answered done = {});
    // Drain or Fast drain: until stopped, at the speed, polled every pollMs.
    void drainAt(Motion motion, int32_t speed, int pollMs, const QString& status, Answered done,
                 Priority priority);
    void resumeSavedMotion(LinkJob& job, Answered done = {});
    void setPauseShown(bool shown, bool down);
    void setMotionEnabled(bool on);

    int pumpNumber = 1;
    uint8_t pumpAddress = 0;
    PumpType pumpTypeRules = PumpType::of(4);
    int32_t pumpSpeed = 0;
    uint8_t modePump = ModeNone;
    int32_t volBase = 0;
    int32_t currentVol = 0;
    std::optional<int32_t> toldVol; // what volumeChanged last said
    StatusWords statusWords;
    uint8_t savedMode = ModeNone;
    int32_t savedSpeed = 0;
    int32_t savedVolume = 0;
    QString statusText;
    Motion shownMotion = Motion::Stop;
    // Shown while a motion may be paused; down while paused. While it is down the motion
    // buttons send nothing.
    bool pausing = false;
    bool pauseVisible = false;
    bool motionOn = true;
    bool interlock = false;
    bool ending = false;
    std::function<bool()> pollGate;
};
