// One pump's group in the main window: its motion buttons and speed box, the dose strip, the
// fine step, the volume display, the lamp and the status line, the progress bar, the script
// buttons and the upkeep's menu. A
// view of the pump's session, runner and record: it passes the operator's clicks on to them,
// asks the session what may run, and shows what they say. The first pump's controls carry the
// number 1 in their object names ("sbStop1", "grb11"), the second's 2, and so on.
#pragma once

#include "pump/PumpStation.h"
#include "ui/Widgets.h"

#include <QElapsedTimer>
#include <QGroupBox>
#include <QPointer>
#include <QTimer>

class CalibrationWizard;
class ScriptEditor;
class QAction;
class QButtonGroup;
class QCheckBox;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QProgressBar;
class QToolButton;

class PumpPanel : public CachedGroupBox {
    Q_OBJECT
public:
    // The group of pump index in window, at top.
    PumpPanel(PumpStation& station, int index, int top, QWidget* window);
    ~PumpPanel() override;

    int index() const { return pumpIndex; }
    PumpSession& session() { return station.session(pumpIndex); }
    ScriptRunner& runner() { return station.runner(pumpIndex); }

    // The widths of the window's narrow and wide states.
    void setWidths(int group, int status, int volumeLeft);
    // The script buttons are in view (the wide state): only then do they take the focus.
    void setScriptInView(bool inView);
    // What start-up shows: the speed, an empty volume display, the type's hints and limit.
    void startUp();
    // The controls in the order Tab walks them.
    QList<QWidget*> tabOrder() const;
    // The motion buttons (Fast pump, Pump, Stop, Drain, Fast drain), a radio-like group.
    QButtonGroup* motionButtons() const { return motion; }
    QToolButton* stopButton() const { return stop; }

    // What the network front end says of its broker, read with the pump's connection on the
    // lamp; a command from the network marks the status line "(remote)" until the operator's
    // own next command.
    void showNetwork(const QString& text);
    void showRemoteCommand();

    // The operator's controls.
    void fastPumpClicked();
    void pumpClicked();
    void stopClicked();
    void drainClicked();
    void fastDrainClicked();
    void pauseClicked();
    // A dose of the volume box's ul at the speed box's speed, drained or pumped as the
    // direction says.
    void doseClicked();
    // The upkeep's menu: "Refilled", "Tubing changed", "Acknowledge".
    void refilledClicked();
    void tubingChangedClicked();
    void acknowledgeClicked();
    // What the station tells of the pump (an alarm raised or cleared, a run's end).
    void showNotice(const Notice& notice);
    // The speed box's rule, on every change of its text the operator makes.
    void speedEdited();
    void fineStepClicked();
    // The pump's script editor, a window of its own: opened, or brought to the front.
    void editClicked();
    ScriptEditor* scriptEditor() const;
    // The editor on a script file given from outside (Windows opens a .ssc file so): it
    // becomes the pump's script file as Open in the editor makes it.
    void editScript(const QString& path);
    // The window ends: the editor closes, asking first (when ask) about rows it has not
    // saved; the file dialog of Run goes, cancelled.
    void endEditing(bool ask);
    // Run asks for the script in a dialog that keeps no window from the operator.
    void runClicked();
    void stopScriptClicked();
    // The calibration window of the pump (the volume display's menu, or Ctrl+K in the group):
    // opened, or brought to the front when it is open.
    void calibrateClicked();
    CalibrationWizard* calibrationWizard() const;

signals:
    // What the operator must be told about this pump (boxes are the window's to show).
    void told(int index, const QString& text, bool error);
    // The pump's script editor has closed.
    void editorClosed();

private:
    void createControls();
    // The parts of the group, each made by createControls.
    void createFrames();
    void createDisplays();
    void createMotionControls();
    void createDoseControls();
    void createScriptControls();
    void createUpkeepMenu();
    // The names a screen reader reads.
    void nameControls();
    // A control's name in this pump's group: "sbStop1" for the first pump, "grb11" ...
    QString controlName(const char* stem, const char* rest = "") const;
    void connectControls();
    void connectPump();
    void showMotion();
    void showEnabled();
    void showSpeed();
    // The speed box's limits: the pump's range of true speeds.
    void showSpeedLimits();
    void showProgress(int position);
    // The bar's range, fill and text as the runner has them now, at most once a second.
    void showProgressSoon();
    void showProgressText();
    void showConnection();
    void showWaiting(bool waiting);
    void showStatus();
    // The dose under way in the volume display ("12.5 of 250 ul"), or the volume once it ended.
    void showDose();
    void placeVolume();
    void showDoseDirection();
    // Why a dose of the volume box's ul may not start now.
    Refusal doseRefusal() const;
    // What the upkeep's menu says of totals, tubing, reservoir and limits, and which of its
    // actions may run.
    void showUpkeep();
    // A script's run takes the dose strip's place with its progress bar.
    void showRunning(bool running);
    // atLeast: the count is the least the pump moved ("≥574").
    void showVolume(const QString& number, bool atLeast = false);
    void operatorActs();
    // The same for a motion button.
    void operatorMoves();
    // " (pump 2)": what a screen reader adds to the names of the controls with several pumps.
    QString ofPump() const;

    PumpStation& station;
    const int pumpIndex;
    QString networkText;
    int32_t speedOld = 0;
    bool speedInc = false;     // "+/- 1" steps the speed box by one
    bool showingSpeed = false; // the box shows the pump's speed: no rule runs
    bool remote = false;       // the last command came from the network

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
    QButtonGroup* motion = nullptr;
    QAction* calibrate = nullptr;
    QDoubleSpinBox* doseVolume = nullptr;
    QToolButton* doseDirection = nullptr;
    bool doseDrains = true; // the dose's direction: drained, else pumped
    QToolButton* dose = nullptr;
    QAction* totalLine = nullptr;
    QAction* tubingLine = nullptr;
    QAction* reservoirLine = nullptr;
    QAction* levelsLine = nullptr;
    QAction* limitsLine = nullptr;
    QAction* refilled = nullptr;
    QAction* tubingChanged = nullptr;
    QAction* acknowledge = nullptr;
    int volumeLeft = 274; // the volume display's place when no dose runs
    QPointer<CalibrationWizard> calibration;
    QPointer<ScriptEditor> editor;
    QTimer lampDelay;
    QTimer progressTimer;
    QElapsedTimer progressShown; // when the bar was last set
    int progressMaximum = 10000;
    int progressPosition = 0;
    bool progressKnown = false;   // a run has set the bar's range
    bool askingForScript = false; // Run's file dialog is open
};
