// The control panel: the motion bookkeeping, the motion buttons, the speed box, and the
// volume display that follows the pump's counter.
#include "app/Dialogs.h"
#include "app/UnitDosixVarXE.h"
#include "device/PumpCommands.h"
#include "ui/PumpPeristXE.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QToolButton>
#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// To the nearest integer, exact halves to the even one.
int32_t roundHalfEven(double value) {
    // nearbyint follows the current rounding mode, which by default sends 2.5 to 2 and 3.5 to 4.
    // The cast needs a result that fits 32 bits.
    return int32_t(std::nearbyint(value));
}

// The speed box's step for a value that rose or fell from the one before.
int risingStep(int v) {
    return v < 10 ? 1 : v < 100 ? 5 : v < 1000 ? 50 : 500;
}
// The limits are inclusive here and exclusive in risingStep, so a value sitting on a limit takes
// the step of the range it is moving into: 100 reached from below steps by 50, reached from above
// by 5.
int fallingStep(int v) {
    return v <= 10 ? 1 : v <= 100 ? 5 : v <= 1000 ? 50 : 500;
}

const QString statusDrain = QStringLiteral("Drain");

} // namespace

// Mode 3 makes diagnostic subtract the counter's travel from volBase, so the volume shown at this
// moment is frozen as the base before the pump moves.
void TPumpPeristForm::StartPump(int p, int32_t count, int32_t speed) {
    modePump[p] = 3;
    volBase = currentVol[0];
    // SaveMotion copies modePump[0], so the mode has to be set before this call; otherwise a
    // resume would repeat the earlier kind of motion.
    SaveMotion(speed, count);
    CmdSetSpeed(uint8_t(p), speed);
    CmdMove(uint8_t(p), count);
}

// The counterpart of StartPump: mode 1 makes diagnostic add the travel to volBase. The speed is
// sent before the move.
void TPumpPeristForm::StartDrain(int p, int32_t count, int32_t speed) {
    modePump[p] = 1;
    volBase = currentVol[0];
    SaveMotion(speed, count);
    CmdSetSpeed(uint8_t(p), speed);
    CmdMove(uint8_t(p), count);
}

// In mode 4 diagnostic leaves currentVol as it is, so the display holds its value. The saved
// motion becomes a stop, with zero speed and count.
void TPumpPeristForm::StopPump(int p) {
    volBase = currentVol[0];
    modePump[p] = 4;
    SaveMotion(0, 0);
    CmdStop(uint8_t(p));
}

// Keeps what sbPause1Click and ResetCurrentVol need to issue the motion again. The mode comes from
// the first pump, whichever pump was started.
void TPumpPeristForm::SaveMotion(int32_t speed, int32_t count) {
    savedMode = modePump[0];
    savedSpeed = speed;
    savedVolume = count;
}

// pumpNumber counts from 1, while the handlers' p counts from 0, hence the p + 1 in the call.
void TPumpPeristForm::EnableMotionButtons(uint8_t pumpNumber, bool enable) {
    // "Visible" is the button's own setting, which holds before the window is shown.
    if (pumpNumber != 1 || sbReset1->isHidden())
        return;
    for (QToolButton* button : {sbPump1, sbStop1, sbDrain1, sbFastDrain1})
        button->setEnabled(enable);
}

// An exclusive group does not let its checked button be unchecked, so exclusivity is lifted while
// all are released and then restored.
void TPumpPeristForm::releaseMotionButtons() {
    motionGroup->setExclusive(false);
    for (QAbstractButton* button : motionGroup->buttons())
        button->setChecked(false);
    motionGroup->setExclusive(true);
}

// sbStop1 is left out, so Stop can still be pressed while the pump is paused.
void TPumpPeristForm::setMotionButtonsEnabled(bool enable) {
    for (QToolButton* button : {sbReset1, sbPump1, sbDrain1, sbFastDrain1})
        button->setEnabled(enable);
}

void TPumpPeristForm::sbLeft_finClick(QObject* Sender) {
    const int p = tagOf(Sender);
    switchPollOn();
    if (sbPause1->isChecked())
        return;
    state[p]->setText(QStringLiteral("10 ul only"));
    EnableMotionButtons(uint8_t(p + 1), true);
    setPollInterval(500);
    StartPump(p, -shortCounts, fastSpeed);
    releaseMotionButtons();
}

void TPumpPeristForm::sbLeftClick(QObject* Sender) {
    const int p = tagOf(Sender);
    switchPollOn();
    if (sbPause1->isChecked())
        return;
    state[p]->setText(QStringLiteral("10 ul only"));
    setPollInterval(1000);
    StartPump(p, -shortCounts, pumpSpeed[p]);
    sbPause1->show();
}

void TPumpPeristForm::sbRightClick(QObject* Sender) {
    const int p = tagOf(Sender);
    switchPollOn();
    if (sbPause1->isChecked())
        return;
    setPollInterval(1000);
    // The zero count is saved with the mode and speed, so a resume after Pause passes the same
    // zero again.
    StartDrain(p, 0, pumpSpeed[p]);
    state[p]->setText(statusDrain);
    sbPause1->show();
}

void TPumpPeristForm::sbFastDrain1Click(QObject* Sender) {
    const int p = tagOf(Sender);
    switchPollOn();
    if (sbPause1->isChecked())
        return;
    setPollInterval(500);
    StartDrain(p, 0, fastSpeed);
    state[p]->setText(QStringLiteral("Fast Drain"));
    sbPause1->show();
}

void TPumpPeristForm::sbStopClick(QObject* Sender) {
    const int p = tagOf(Sender);
    // Unlike the start handlers, Stop does not look at the pause button: it also ends a pause,
    // dropping the motion that waited for the resume.
    TimerDiagnoz.stop();
    setPollInterval(1000);
    StopPump(p);
    state[p]->setText(QStringLiteral("Stop"));
    sbPause1->setChecked(false);
    sbPause1->hide();
    setMotionButtonsEnabled(true);
}

void TPumpPeristForm::sbPause1Click() {
    setPollInterval(1000);
    if (sbPause1->isChecked()) {
        CmdStop(0); // directly: the motion to resume stays saved
        state[0]->setText(QStringLiteral("Pause"));
        setMotionButtonsEnabled(false);
        return;
    }
    TimerDiagnoz.stop();
    // StartDrain and StartPump take currentVol as their new base, so the volume continues from the
    // figure shown at the pause.
    switch (savedMode) {
    case 1:
        StartDrain(0, savedVolume, savedSpeed);
        state[0]->setText(statusDrain);
        break;
    case 3:
        StartPump(0, savedVolume, savedSpeed);
        state[0]->setText(QStringLiteral("Pump"));
        break;
    case 4:
        StopPump(0);
        state[0]->setText(QStringLiteral("Stop"));
        break;
    default:
        break;
    }
    setMotionButtonsEnabled(true);
    switchPollOn();
}

void TPumpPeristForm::seSpeedChange(QObject* Sender) {
    auto* box = static_cast<TSpinEdit*>(Sender);
    const int p = tagOf(Sender);
    if (!speed_inc1) {
        const int v = box->value();
        const int old = pumpSpeedOld[p];
        if (v > old)
            box->setIncrement(risingStep(v));
        else if (v < old)
            box->setIncrement(fallingStep(v));
    }
    // A new text runs this rule again, nested, before the speed is taken below.
    const int step = box->increment();
    // The value goes to the nearest multiple of the step. From an old speed of 50, typing 123
    // selects step 50; 123 / 50 = 2.46 rounds to 2, giving 100. The product is computed in double
    // and clamped because a multiple near the int limits could pass them.
    box->setValue(int(std::clamp<double>(roundHalfEven(double(box->value()) / step) * double(step),
                                         INT_MIN, INT_MAX)));
    pumpSpeed[p] = box->value();
    pumpSpeedOld[p] = pumpSpeed[p];
}

void TPumpPeristForm::Chb1_1Click() {
    // Set before setValue so that the nested seSpeedChange does not choose a new step. The step is
    // still 1 from the checked state, so the rounded value survives: 47 gives 4.7, then 5, then
    // 50.
    speed_inc1 = true;
    if (!Chb1_1->isChecked()) {
        seSpeed1->setValue(roundHalfEven(seSpeed1->value() / 10.0) * 10);
        pumpSpeedOld[0] = seSpeed1->value();
        speed_inc1 = false;
    } else {
        seSpeed1->setIncrement(1);
    }
}

void TPumpPeristForm::TimerDiagnozTimer() {
    // A tick while the pump is being talked to, or while a box waits for the operator, or
    // with no port to ask, is skipped: the next one comes soon enough.
    if (link.actionRunning() || MessageBoxOpen() || !link.ApdPort.Connected())
        return;
    // Polling is switched on again after the read whether or not the pump answered.
    link.runAction([this] {
        diagnostic();
        switchPollOn();
    });
}

// Derives the volume from the base and the counter: with volBase 120 and 30 moved, mode 1 gives
// 150 and mode 3 gives 90. After a failed read, or in another mode, the previous volume is shown
// again.
void TPumpPeristForm::diagnostic() {
    if (CmdReadStatus()) {
        const int32_t moved = roundHalfEven(double(statusCounter[0]) * double(volPerCount));
        if (modePump[0] == 1)
            currentVol[0] = moved + volBase;
        else if (modePump[0] == 3)
            currentVol[0] = volBase - moved;
    }
    stVol0->setText(QString::number(currentVol[0]));
}

void TPumpPeristForm::ResetCurrentVol() {
    TimerDiagnoz.stop();
    // Sent directly, since StopPump would overwrite the saved motion that is started again below.
    CmdStop(0);
    // While paused, the motion waits for the resume, as the motion buttons do.
    if (!sbPause1->isChecked()) {
        switch (savedMode) {
        case 1:
            StartDrain(0, savedVolume, savedSpeed);
            break;
        case 3:
            StartPump(0, savedVolume, savedSpeed);
            break;
        case 4:
            StopPump(0);
            break;
        default:
            break;
        }
    }
    // Cleared only after the restart, because StartDrain, StartPump and StopPump each load volBase
    // from the old volume, which the next poll would otherwise bring back.
    volBase = 0;
    switchPollOn();
    QPalette palette = stVol0->palette();
    palette.setColor(QPalette::Window, Qt::white);
    stVol0->setPalette(palette);
    statusCounter[0] = 0;
    volBase = 0;
    currentVol[0] = 0;
    stVol0->setText(QStringLiteral("0"));
}
