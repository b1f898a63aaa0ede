// One pump's session: the link to it, the motion bookkeeping every part uses to move it,
// pause and resume, and the volume polled from its counter. Windows and the command-line
// runner drive it by method calls and show what its signals say.
#pragma once

#include "device/Channel.h"
#include "device/Protocol.h"

#include <QObject>
#include <QTimer>
#include <cstdint>

// The buttons of the motion group, one of which may show pressed.
enum class MotionButton { None, FastPump, Pump, Stop, Drain, FastDrain };

class TPumpSession : public QObject {
    Q_OBJECT
public:
    explicit TPumpSession(QObject* parent = nullptr);
    ~TPumpSession() override;

    TPumpLink link;      // the port ApdPort and the channel
    QTimer StartTimer;   // one tick a second after start
    QTimer TimerDiagnoz; // the volume poll

    // PumpMode of each pump index.
    uint8_t modePump[2] = {ModeNone, ModeNone};

    // How opening the stored port at start-up went.
    enum class StartOutcome { NoPortStored, PortNotOpened, NoAnswer, Answered };
    // Opens port COM<comPortNum> and sends a stop as the presence test; the poll starts when
    // the pump answered. Shows nothing: the caller tells the operator.
    StartOutcome openStoredPort();
    void StartTimerTimer();

    // Motion bookkeeping: the mode, the volume base and the saved motion are set whether or
    // not the pump answers; a port error is thrown after them.
    void StartPump(int p, int32_t count, int32_t speed);
    void StartDrain(int p, int32_t count, int32_t speed);
    void StopPump(int p);
    void SaveMotion(int32_t speed, int32_t count);
    void EnableMotionButtons(uint8_t pumpNumber, bool enable);

    // The operator's controls. Each runs as one action of the link, after whatever talks to
    // the pump now and before any queued step or poll.
    void fastPumpShort(int p); // Fast pump: 10 ul at the fast speed
    void pumpShort(int p);     // Pump: 10 ul
    void stop(int p);          // Stop
    void drain(int p);         // Drain until stopped
    void fastDrain(int p);     // Fast drain until stopped
    void setPause(bool down);  // the Pause button put down or up
    void zeroVolume();         // a click on the volume display

    // Shows the Pause button down or up without running its handler (the script runner).
    void showPauseDown(bool down);
    // Shows a button of the motion group pressed without running its handler.
    void showMotionButton(MotionButton button);
    void setStatus(int p, const QString& text);

    // The volume monitor.
    void TimerDiagnozTimer();
    void diagnostic();
    void ResetCurrentVol();
    void switchPollOn();
    // Only a new interval restarts the wait for the next tick.
    void setPollInterval(int ms);

    // The program is about to end: nothing new starts (the poll stops; a port search gives up
    // at its next port).
    void beginShutDown();
    bool shuttingDown() const { return ending; }
    // The end of the program: the poll off and the pump stopped. A stop that fails on an open
    // port is shown; with no port open there is nothing to stop.
    void shutDown();

signals:
    void statusChanged(int pump, const QString& text);
    void motionButtonShown(MotionButton button);
    void pauseChanged(bool shown, bool down);
    // Fast pump, Pump, Drain and Fast drain, while paused and after.
    void motionButtonsEnabled(bool enable);
    // Pump, Stop, Drain and Fast drain: the interlock until the first Fast pump.
    void interlockChanged(bool enable);
    void volumeChanged(int32_t volume);
    void volumeZeroed();
    // A status poll was answered; currentVol[0] is up to date.
    void pollAnswered();

private:
    void resumeSavedMotion();
    void setPauseShown(bool shown, bool down);

    // The Pause button: shown while a motion may be paused; down while paused. While it is
    // down the motion buttons send nothing.
    bool pausing = false;
    bool pauseVisible = false;
    bool ending = false;
};
