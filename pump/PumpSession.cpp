#include "pump/PumpSession.h"

#include "app/Dialogs.h"
#include "app/Errors.h"
#include "app/UnitDosixVarXE.h"
#include "device/PumpCommands.h"

#include <cmath>
#include <stdexcept>

namespace {

// To the nearest integer, exact halves to the even one.
int32_t roundHalfEven(double value) {
    return int32_t(std::nearbyint(value));
}

const QString statusDrain = QStringLiteral("Drain");
const QString statusStop = QStringLiteral("Stop");
const QString statusShort = QStringLiteral("10 ul only");

} // namespace

TPumpSession::TPumpSession(QObject* parent) : QObject(parent) {
    StartTimer.setInterval(1000);
    StartTimer.setSingleShot(true);
    TimerDiagnoz.setInterval(5000);
    TimerDiagnoz.setTimerType(Qt::PreciseTimer);
    connect(&StartTimer, &QTimer::timeout, this, &TPumpSession::StartTimerTimer);
    connect(&TimerDiagnoz, &QTimer::timeout, this, &TPumpSession::TimerDiagnozTimer);
    StartTimer.start();
}

TPumpSession::~TPumpSession() = default;

TPumpSession::StartOutcome TPumpSession::openStoredPort() {
    if (comPortNum == 0)
        return StartOutcome::NoPortStored;
    if (link.actionRunning())
        throw std::logic_error("the stored port is opened before anything talks to the pump");
    StartOutcome outcome = StartOutcome::NoAnswer;
    link.runAction([&] {
        try {
            link.ApdPort.setPort(QStringLiteral("COM%1").arg(comPortNum));
            link.ApdPort.Open();
        } catch (const EComPort&) {
            outcome = StartOutcome::PortNotOpened;
            return;
        }
        try {
            if (CmdStop(0)) {
                switchPollOn();
                outcome = StartOutcome::Answered;
            }
        } catch (const std::exception&) {
            // The port went away during the test: the pump is not there.
        }
    });
    return outcome;
}

void TPumpSession::StartTimerTimer() {
    // Only the poll's interval: a command still waiting keeps its own time-out.
    StartTimer.stop();
    setPollInterval(1000);
}

void TPumpSession::StartPump(int p, int32_t count, int32_t speed) {
    modePump[p] = ModePump;
    volBase = currentVol[0];
    SaveMotion(speed, count);
    CmdSetSpeed(uint8_t(p), speed);
    CmdMove(uint8_t(p), count);
}

void TPumpSession::StartDrain(int p, int32_t count, int32_t speed) {
    modePump[p] = ModeDrain;
    volBase = currentVol[0];
    SaveMotion(speed, count);
    CmdSetSpeed(uint8_t(p), speed);
    CmdMove(uint8_t(p), count);
}

void TPumpSession::StopPump(int p) {
    volBase = currentVol[0];
    modePump[p] = ModeStopped;
    SaveMotion(0, 0);
    CmdStop(uint8_t(p));
}

void TPumpSession::SaveMotion(int32_t speed, int32_t count) {
    savedMode = modePump[0];
    savedSpeed = speed;
    savedVolume = count;
}

void TPumpSession::EnableMotionButtons(uint8_t pumpNumber, bool enable) {
    if (pumpNumber == 1)
        emit interlockChanged(enable);
}

void TPumpSession::setStatus(int p, const QString& text) {
    emit statusChanged(p, text);
}

void TPumpSession::showMotionButton(MotionButton button) {
    emit motionButtonShown(button);
}

void TPumpSession::showPauseDown(bool down) {
    setPauseShown(pauseVisible, down);
}

void TPumpSession::setPauseShown(bool shown, bool down) {
    pauseVisible = shown;
    pausing = down;
    emit pauseChanged(shown, down);
}

void TPumpSession::fastPumpShort(int p) {
    link.runAction([this, p] {
        switchPollOn();
        if (pausing)
            return;
        setStatus(p, statusShort);
        EnableMotionButtons(uint8_t(p + 1), true);
        setPollInterval(500);
        StartPump(p, -shortCounts, fastSpeed);
        showMotionButton(MotionButton::None); // the button lifts itself
    });
}

void TPumpSession::pumpShort(int p) {
    link.runAction([this, p] {
        switchPollOn();
        if (pausing)
            return;
        setStatus(p, statusShort);
        setPollInterval(1000);
        StartPump(p, -shortCounts, pumpSpeed[p]);
        setPauseShown(true, pausing);
    });
}

void TPumpSession::drain(int p) {
    link.runAction([this, p] {
        switchPollOn();
        if (pausing)
            return;
        setPollInterval(1000);
        StartDrain(p, 0, pumpSpeed[p]);
        setStatus(p, statusDrain);
        setPauseShown(true, pausing);
    });
}

void TPumpSession::fastDrain(int p) {
    link.runAction([this, p] {
        switchPollOn();
        if (pausing)
            return;
        setPollInterval(500);
        StartDrain(p, 0, fastSpeed);
        setStatus(p, QStringLiteral("Fast Drain"));
        setPauseShown(true, pausing);
    });
}

void TPumpSession::stop(int p) {
    link.runAction([this, p] {
        TimerDiagnoz.stop();
        setPollInterval(1000);
        StopPump(p);
        setStatus(p, statusStop);
        setPauseShown(false, false);
        emit motionButtonsEnabled(true);
    });
}

void TPumpSession::setPause(bool down) {
    link.runAction([this, down] {
        setPollInterval(1000);
        pausing = down;
        emit pauseChanged(pauseVisible, down);
        if (down) {
            CmdStop(0); // directly: the motion to resume stays saved
            setStatus(0, QStringLiteral("Pause"));
            emit motionButtonsEnabled(false);
            return;
        }
        TimerDiagnoz.stop();
        const uint8_t resumed = savedMode;
        resumeSavedMotion();
        if (resumed == ModeDrain)
            setStatus(0, statusDrain);
        else if (resumed == ModePump)
            setStatus(0, QStringLiteral("Pump"));
        else if (resumed == ModeStopped)
            setStatus(0, statusStop);
        emit motionButtonsEnabled(true);
        switchPollOn();
    });
}

void TPumpSession::zeroVolume() {
    link.runAction([this] { ResetCurrentVol(); });
}

void TPumpSession::resumeSavedMotion() {
    switch (savedMode) {
    case ModeDrain:
        StartDrain(0, savedVolume, savedSpeed);
        break;
    case ModePump:
        StartPump(0, savedVolume, savedSpeed);
        break;
    case ModeStopped:
        StopPump(0);
        break;
    default:
        break;
    }
}

void TPumpSession::TimerDiagnozTimer() {
    // A tick while the pump is being talked to, or while a box waits for the operator, or
    // with no port to ask, is skipped: the next one comes soon enough.
    if (link.actionRunning() || MessageBoxOpen() || !link.ApdPort.Connected())
        return;
    link.runAction(
        [this] {
            diagnostic();
            switchPollOn();
        },
        TPumpLink::ActionKind::Automatic);
}

void TPumpSession::diagnostic() {
    const bool answered = CmdReadStatus();
    if (answered) {
        const int32_t moved = roundHalfEven(double(statusCounter[0]) * double(volPerCount));
        if (modePump[0] == ModeDrain)
            currentVol[0] = moved + volBase;
        else if (modePump[0] == ModePump)
            currentVol[0] = volBase - moved;
    }
    emit volumeChanged(currentVol[0]);
    if (answered)
        emit pollAnswered();
}

void TPumpSession::ResetCurrentVol() {
    TimerDiagnoz.stop();
    CmdStop(0);
    // While paused, the motion waits for the resume, as the motion buttons do.
    if (!pausing)
        resumeSavedMotion();
    volBase = 0;
    switchPollOn();
    statusCounter[0] = 0;
    volBase = 0;
    currentVol[0] = 0;
    emit volumeZeroed();
    emit volumeChanged(0);
}

void TPumpSession::switchPollOn() {
    if (!ending && !TimerDiagnoz.isActive())
        TimerDiagnoz.start();
}

void TPumpSession::setPollInterval(int ms) {
    if (TimerDiagnoz.interval() != ms)
        TimerDiagnoz.setInterval(ms);
}

void TPumpSession::beginShutDown() {
    ending = true;
    TimerDiagnoz.stop();
}

void TPumpSession::shutDown() {
    beginShutDown();
    const bool portOpen = link.ApdPort.Connected();
    try {
        StopPump(0);
    } catch (const std::exception& error) {
        if (portOpen)
            ShowError(errorText(error));
    }
}
