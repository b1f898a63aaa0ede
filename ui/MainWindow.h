// The main window: a group of controls per pump (the volume display, the motion buttons and
// the script buttons) and the top bar. It is a view of the pump station: it forwards the
// operator's clicks to the pumps' sessions and runners and shows what they say.
#pragma once

#include "pump/PumpStation.h"
#include "pump/StationSetup.h"
#include "ui/Widgets.h"

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class QButtonGroup;
class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QSoundEffect;
class QProgressBar;
class QPushButton;
class QToolButton;
class PortWindow;
class RunChartWindow;

class MainWindow : public QWidget {
    Q_OBJECT
    // First: the settings and station a window on its own makes are there before anything
    // refers to them.
    std::unique_ptr<StationSetup> ownSetup;
    StationSetup& setup;

public:
    // A view of the setup's station (built by then), whose settings it stores at close.
    // Without one, the window reads the settings and makes its own.
    explicit MainWindow(StationSetup* setup = nullptr, QWidget* parent = nullptr);
    // The same, owning the setup.
    explicit MainWindow(std::unique_ptr<StationSetup> setup, QWidget* parent = nullptr);
    ~MainWindow() override;

    // What the network front end says: its broker's state, read with each pump's connection
    // on the lamp, and that a command came from the network: the pump's status line says
    // "(remote)" until the operator's next command.
    void showNetwork(const QString& text);
    void showRemoteCommand(int index, const QString& text);

    // The window's outer size, frame included, as the layout rules give it.
    int outerWidth() const;
    int outerHeight() const;

    // Start-up and close.
    void startUp();
    void storeSettings();

    // Layout.
    void sbScriptClick();
    void sbDrPinClick();

    // The port window of the first pump, or of the one chosen when there are two.
    void btnSetPortClick();
    void openPortWindow(int pump);
    // The run chart of the first pump, or of the one chosen when there are two.
    void btnChartClick();
    void openChartWindow(int pump);

    // The control panel's handlers; Sender carries the pump index in its "Tag" property.
    void sbLeft_finClick(QObject* Sender);
    void sbLeftClick(QObject* Sender);
    void sbStopClick(QObject* Sender);
    void sbRightClick(QObject* Sender);
    void sbFastDrain1Click(QObject* Sender);
    void sbPause1Click(QObject* Sender);
    void seSpeedChange(QObject* Sender);
    void Chb1_1Click(QObject* Sender);

    // The script buttons.
    void sbEditClick(QObject* Sender);
    void sbRunClick(QObject* Sender);
    void sbStopScriptClick(QObject* Sender);

    // One pump's controls.
    struct PumpGroup {
        QGroupBox* group = nullptr;
        QGroupBox* motionBox = nullptr;
        QGroupBox* scriptBox = nullptr;
        QProgressBar* progress = nullptr;
        QFrame* progressLine = nullptr;
        QCheckBox* fineStep = nullptr;
        ClickLabel* volume = nullptr;
        QLabel* status = nullptr;
        Lamp* lamp = nullptr;
        QToolButton* fastPump = nullptr;
        QToolButton* pump = nullptr;
        QToolButton* stop = nullptr;
        QToolButton* drain = nullptr;
        QToolButton* fastDrain = nullptr;
        QToolButton* spacer = nullptr;
        QToolButton* pause = nullptr;
        QFrame* speedLine = nullptr;
        IntSpinBox* speed = nullptr;
        QLabel* unit = nullptr;
        QToolButton* run = nullptr;
        QToolButton* stopScript = nullptr;
        QToolButton* edit = nullptr;
        QButtonGroup* motion = nullptr; // Fast pump, Pump, Stop, Drain, Fast drain
        int32_t speedOld = 0;
        bool speedInc = false;     // "+/- 1" steps the speed box by one
        bool remote = false;       // the last command came from the network
        bool showingSpeed = false; // the box shows the pump's speed: no rule runs
    };
    std::array<PumpGroup, 2> groups;
    int pumpCount() const;

    // The first pump's controls, by their object names, which tests and accessibility find
    // them by; the second pump's are in groups[1].
    QFrame* Panel1;
    QToolButton* sbDrPin;
    QPushButton* btnSetPort;
    QPushButton* btnChart; // the run chart
    QToolButton* sbScript;
    QGroupBox* grb1;
    QGroupBox* grb11;
    QGroupBox* grb12;
    QProgressBar* prb1;
    QFrame* Bevel3;
    QCheckBox* Chb1_1;
    ClickLabel* stVol0;
    QLabel* stt1;
    Lamp* Shape1;
    QToolButton* sbReset1;
    QToolButton* sbPump1;
    QToolButton* sbStop1;
    QToolButton* sbDrain1;
    QToolButton* sbFastDrain1;
    QToolButton* SpeedButton1;
    QToolButton* sbPause1;
    QFrame* Bevel2;
    IntSpinBox* seSpeed1;
    QLabel* Label1;
    QToolButton* sbRun1;
    QToolButton* sbStopScript1;
    QToolButton* sbEdit1;
    QFrame* Bevel1;
    QButtonGroup* motionGroup;

    PumpStation& station;
    // The first pump's session, runner and record.
    PumpSession& session;
    ScriptRunner& runner;
    RunRecord& record;
    std::array<PortWindow*, 2> portWindows{};
    // Made with the window, so that they see every run from its start.
    std::array<RunChartWindow*, 2> chartWindows{};
    // Created with the first cue that plays. The cues are wave files: Qt's own wave reader
    // plays them, where a media player's pipeline crashed the program on a system without
    // GStreamer's base plugins.
    QSoundEffect* cuePlayer = nullptr;

    // Plays a sound cue's file; the default uses cuePlayer.
    std::function<void(const QString&)> playCue;

signals:
    // The window has closed for good: the program ends.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    static StationSetup& setupFromSettings(std::unique_ptr<StationSetup>& owned);
    PumpGroup createGroup(int index, int top);
    void createControls();
    void setUpKeyboard();
    void keepMotionButtonsInTheWalk();
    void connectHandlers(int index);
    void connectPump(int index);
    void showMotion(int index);
    void showMotionEnabled(int index);
    void showSpeed(int index);
    // Where the frame goes for a wanted position: there, unless the title bar would be out of
    // reach on every screen; then the nearest place where the whole window is on a screen.
    QPoint reachablePosition(QPoint wanted) const;
    void showProgress(int index, int position);
    void showProgressText(int index);
    void showConnection(int index);
    // The pump's status, marked when the network gave the last command.
    void showPumpStatus(int index);
    QString networkText;
    void onStarted(int index, PumpStation::StartOutcome outcome);
    // Boxes are shown after the signal that asked for them has returned, never inside the
    // core's work.
    void tell(const QString& text, bool error);

    bool closing = false;
    bool closeAllowed = false;
};

// The pump index a control carries.
int tagOf(QObject* control);
