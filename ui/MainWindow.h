// The main window: the top bar and one group per pump (PumpPanel). It is a view of the pump
// station: each pump's group passes the operator's clicks on to its session and runner; the
// window lays the groups out, gives the keyboard its walk and its keys (Esc stops every pump),
// opens the port windows, the run charts and the boxes, and stores the settings at close.
#pragma once

#include "pump/PumpStation.h"
#include "pump/StationSetup.h"
#include "ui/CuePlayer.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class DesktopNotices;
class QFrame;
class QLabel;
class QPushButton;
class QScrollBar;
class QToolButton;
class PortWindow;
class PumpPanel;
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

    PumpStation& station;
    // The first pump's session, runner and record.
    PumpSession& session;
    ScriptRunner& runner;
    RunRecord& record;

    int pumpCount() const { return station.pumpCount(); }
    PumpPanel& panel(int index) { return *panels[size_t(index)]; }

    // What the network front end says: its broker's state, read with each pump's connection
    // on the lamp, and that a command came from the network: the pump's status line says
    // "(remote)" until the operator's next command.
    void showNetwork(const QString& text);
    void showRemoteCommand(int index, const QString& text);

    // The window's outer size, frame included, as the layout rules give it.
    int outerWidth() const;
    int outerHeight() const;

    // The script button: the wide state shows the script groups and "Set Port".
    void scriptToggled();
    // The pin: stay on top.
    void pinToggled();
    // "Set Port": the port window of the first pump, or of the one chosen when there are more.
    void setPortClicked();
    void openPortWindow(int pump);
    // "Run chart": the run chart of the first pump, or of the one chosen.
    void chartClicked();
    void openChartWindow(int pump);
    // A menu of the pumps under a button of the top bar; chosen hears the pump picked.
    void showPumpMenu(QWidget* under, const QString& name, const std::function<QString(int)>& label,
                      const std::function<void(int)>& chosen);
    // Esc: every pump stops.
    void stopAll();
    // The end as the close box brings it, but without a question about an editor's rows: a
    // signal (a log-out, a shutdown) has nobody to answer one.
    void closeWithoutQuestions();

    PortWindow* portWindow(int pump) const { return portWindows[size_t(pump)]; }
    // Where the desktop's notices go (a test may look).
    DesktopNotices* desktop() const { return desktopNotices; }
    // Made on first need.
    RunChartWindow* chartWindow(int pump);

    // Made with the first cue that plays, by the sound cues' module (loaded then: Qt
    // Multimedia and the sound system are not loaded with every start). The cues are wave
    // files: Qt's own wave reader plays them, where a media player's pipeline crashed the
    // program on a system without GStreamer's base plugins. A QSoundEffect.
    QObject* cuePlayer = nullptr;
    // Plays a sound cue's file; the default uses cuePlayer.
    std::function<void(const QString&)> playCue;

signals:
    // The window has closed for good: the program ends.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    static StationSetup& setupFromSettings(std::unique_ptr<StationSetup>& owned);
    void createControls();
    void setUpKeyboard();
    void keepMotionButtonsInTheWalk();
    // Start-up: the layout, the place, each pump's start; and the close's storing.
    void startUp();
    void onStarted(int index, PumpStation::StartOutcome outcome);
    // The end goes on once every pump is stopped and every editor is closed.
    void finishClose();
    // Then runs, after the box of a settings write that failed, when there is one.
    void storeSettings(std::function<void()> then);
    // The height the pumps' groups need, and the part the screen gives them; the groups
    // scroll when it is less.
    void fitToScreen();
    void scrollTo(int offset);
    void ensureInView(QWidget* control);
    // Where the frame goes for a wanted position: there, unless the title bar would be out of
    // reach on every screen; then the nearest place where the whole window is on a screen.
    QPoint reachablePosition(QPoint wanted) const;
    // A box about a pump, which blocks no window; "Pump 2: " names the pump when there are
    // more than one. Shown after the signal that asked for it has returned, never inside the
    // core's work. While one is open, that pump's polls wait.
    void tell(int index, const QString& text, bool error);
    // What the station tells of a pump (an alarm raised or cleared, a run's end): on the
    // window's notice line, which keeps no control from the operator, and on the desktop.
    void showNotice(int index, const Notice& notice);
    void showNoticeLine();

    QFrame* topBar = nullptr;
    QToolButton* pin = nullptr;
    QPushButton* setPortButton = nullptr;
    QPushButton* chartButton = nullptr;
    QToolButton* scriptButton = nullptr;
    QLabel* noticeLine = nullptr;
    QStringList recentNotices; // newest last, for the line's hint
    bool noticeIsAlarm = false;
    DesktopNotices* desktopNotices = nullptr;
    QFrame* bottomLine = nullptr;
    QScrollBar* pumpScroll = nullptr;
    std::vector<PumpPanel*> panels;
    std::vector<int> panelTops;
    std::vector<int> openNotices; // per pump
    std::vector<PortWindow*> portWindows;
    // Made with a pump's first run, or when opened before it; null until then.
    std::vector<RunChartWindow*> chartWindows;
    int clientHeight = 0; // as the height rule gives it, before any scrolling
    bool closing = false;
    bool askAboutEditors = true;
    bool cuesModuleTried = false;
    PlayCue playWithModule = nullptr;
    bool stationDown = false; // every pump stopped at the end
    bool storing = false;
    bool closeAllowed = false;
};

// The pump index a control carries.
int tagOf(QObject* control);
