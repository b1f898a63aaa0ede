// The main window: the pump's controls, the volume display and the script buttons. The pump's
// behaviour lives in the session and the runner it holds; the window forwards the operator's
// clicks to them and shows what their signals say.
#pragma once

#include "pump/PumpSession.h"
#include "pump/RunRecord.h"
#include "pump/ScriptRunner.h"
#include "ui/Widgets.h"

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
    void FormCloseQuery();

    // Layout.
    void sbScriptClick();
    void sbDrPinClick();

    // The port window.
    void btnSetPortClick();

    // The control panel's handlers; Sender carries the pump index in its "Tag" property.
    void sbLeft_finClick(QObject* Sender);
    void sbLeftClick(QObject* Sender);
    void sbStopClick(QObject* Sender);
    void sbRightClick(QObject* Sender);
    void sbFastDrain1Click(QObject* Sender);
    void sbPause1Click();
    void seSpeedChange(QObject* Sender);
    void Chb1_1Click();
    void EnableMotionButtons(uint8_t pumpNumber, bool enable);

    // The script buttons.
    void sbEditClick(QObject* Sender);
    void sbRunClick(QObject* Sender);
    void sbStopScriptClick(QObject* Sender);

    // Controls, by their object names, which tests and accessibility find them by.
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

    // The pump: its link and port, its timers and motion bookkeeping; and the script runner.
    TPumpSession session;
    TScriptRunner runner{session};
    TRunRecord record{runner};
    QMediaPlayer* MPlayer1 = nullptr; // created with the first cue that plays
    QAudioOutput* audioOut = nullptr;

    // Per-pump state of the speed box.
    int32_t pumpSpeedOld[2] = {0, 0};
    bool speed_inc1 = false;
    QLabel* state[2] = {nullptr, nullptr};
    TSpinEdit* seSpeed[2] = {nullptr, nullptr};

    // Plays a sound cue's file; the default uses MPlayer1.
    std::function<void(const QString&)> playCue;

signals:
    // The window has closed for good: the program ends.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void createControls();
    void setUpKeyboard();
    void keepMotionButtonsInTheWalk();
    void connectHandlers();
    void connectSession();
    void showMotionButton(MotionButton button);
    void setMotionButtonsEnabled(bool enable);
    // Where the frame goes for a wanted position: there, unless the title bar would be out of
    // reach on every screen; then the nearest place where the whole window is on a screen.
    QPoint reachablePosition(QPoint wanted) const;
    void showProgress(int position);
    void showProgressText();
    void showConnection();

    bool closing = false;
    bool closeAllowed = false;
};

extern TPumpPeristForm* PumpPeristForm;
extern TLamp* pumpLamp[2];

// The pump index a control carries.
int tagOf(QObject* control);
