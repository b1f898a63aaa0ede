// The main window: the pump's controls, the volume display and the script runner.
#pragma once

#include "device/Channel.h"
#include "scripts/ScriptFormat.h"
#include "ui/Widgets.h"

#include <QDateTime>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>

class QAudioOutput;
class QButtonGroup;
class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QMediaPlayer;
class QProgressBar;
class QPushButton;
class QToolButton;

class TPumpPeristForm : public QWidget {
    Q_OBJECT
public:
    // Creates the window and runs FormCreate: settings, port, presence test, layout.
    explicit TPumpPeristForm(QWidget* parent = nullptr);
    ~TPumpPeristForm() override;

    // The window's outer size, frame included, as the layout rules give it.
    int outerWidth() const;
    int outerHeight() const;

    // Start-up and close.
    void FormCreate();
    void StartTimerTimer();
    void FormCloseQuery();

    // Layout.
    void sbScriptClick();
    void sbDrPinClick();

    // The port window.
    void btnSetPortClick();

    // Motion bookkeeping, used by every part that moves the pump.
    void StartPump(int p, int32_t count, int32_t speed);
    void StartDrain(int p, int32_t count, int32_t speed);
    void StopPump(int p);
    void SaveMotion(int32_t speed, int32_t count);
    void EnableMotionButtons(uint8_t pumpNumber, bool enable);

    // The control panel's handlers; Sender carries the pump index in its "Tag" property.
    void sbLeft_finClick(QObject* Sender);
    void sbLeftClick(QObject* Sender);
    void sbStopClick(QObject* Sender);
    void sbRightClick(QObject* Sender);
    void sbFastDrain1Click(QObject* Sender);
    void sbPause1Click();
    void seSpeedChange(QObject* Sender);
    void Chb1_1Click();

    // The volume display.
    void TimerDiagnozTimer();
    void diagnostic();
    void ResetCurrentVol();

    // The script runner.
    void sbEditClick(QObject* Sender);
    void sbRunClick(QObject* Sender);
    void sbStopScriptClick(QObject* Sender);
    void Timer1Timer();
    void TimerProgresPulsTimer();
    void RunScriptStep(int p);
    void StartStepProgress(int p);
    void Wav(char ch);

    // Controls, by the names the program's documents use.
    QFrame* Panel1;
    QToolButton* sbDrPin;
    QPushButton* btnSetPort;
    QToolButton* sbScript;
    QGroupBox* grb1;
    QGroupBox* grb11;
    QGroupBox* grb12;
    QProgressBar* prb1;
    QFrame* Bevel3;
    QCheckBox* Chb1_1;
    TClickLabel* stVol0;
    QLabel* stt1;
    TLamp* Shape1;
    QToolButton* sbReset1;
    QToolButton* sbPump1;
    QToolButton* sbStop1;
    QToolButton* sbDrain1;
    QToolButton* sbFastDrain1;
    QToolButton* SpeedButton1;
    QToolButton* sbPause1;
    QFrame* Bevel2;
    TSpinEdit* seSpeed1;
    QLabel* Label1;
    QToolButton* sbRun1;
    QToolButton* sbStopScript1;
    QToolButton* sbEdit1;
    QFrame* Bevel1;
    QButtonGroup* motionGroup; // group 1: Fast pump, Pump, Stop, Drain, Fast drain

    // Components without a place on screen.
    TPumpLink link; // the serial port ApdPort and the answer time-out AlarmTimer
    QTimer StartTimer;
    QTimer TimerDiagnoz;
    QTimer Timer1;
    QTimer TimerProgresPuls;
    QMediaPlayer* MPlayer1 = nullptr; // created with the first cue that plays
    QAudioOutput* audioOut = nullptr;

    // Per-pump state of the control panel.
    uint8_t modePump[2] = {0, 0};
    int32_t pumpSpeedOld[2] = {0, 0};
    bool speed_inc1 = false;
    QLabel* state[2] = {nullptr, nullptr};
    TSpinEdit* seSpeed[2] = {nullptr, nullptr};

    // The script runner's state.
    double jobTime = 0;
    QDateTime jobBegin;
    TJob job[2];
    QTimer* tim[2] = {nullptr, nullptr};
    bool lbRain = false;
    bool ScriptRun[2] = {false, false};
    int32_t countScript[2] = {0, 0}; // wide enough to count past a 65535th line
    uint16_t countScriptMax[2] = {0, 0};
    QStringList Memo1; // the lines of the running script

    // Plays a sound cue's file; the default uses MPlayer1.
    std::function<void(const QString&)> playCue;

signals:
    // The window has closed for good: the program ends.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createControls();
    void connectHandlers();
    // Group 1 with no button down.
    void releaseMotionButtons();
    void setMotionButtonsEnabled(bool enable);
    void setPollInterval(int ms);
    void switchPollOn();
    void pressStepButton(QToolButton* button);
    void endOfScript();
    void pauseLoop();

    bool closeAllowed = false;
    bool pauseLoopQueued = false;
};

extern TPumpPeristForm* PumpPeristForm;
// How long each pass of a Pause step's cue loop holds the window, in ms.
extern uint16_t pauseCueDelayMs;
extern TLamp* pumpLamp[2];

// The pump index a control carries.
int tagOf(QObject* control);
