// The calibration window of one pump: a short guided sequence that drains a chosen volume into
// a container on a balance, takes what the balance shows, and computes the pump's factor (the
// true volume per nominal volume) from up to three runs. A view of the pump's session: the run
// is the session's own Drain, stopped when its time is over, while the main window's Stop and
// Esc keep working; Accept gives the session the runs' mean, Cancel leaves its factor as it
// was, "Reset to 1" takes it away.
#pragma once

#include "pump/PumpSession.h"

#include <QElapsedTimer>
#include <QList>
#include <QTimer>
#include <QWizard>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class CalibrationWizard : public QWizard {
    Q_OBJECT
public:
    enum Page { PreparePage, RunPage, ResultPage };

    // One run as it was weighed.
    struct Run {
        double nominalUl = 0; // what the pump counted
        double trueUl = 0;    // what the balance showed, as a volume
        double factor = 0;    // trueUl / nominalUl
    };

    static constexpr int maxRuns = 3;

    CalibrationWizard(PumpSession& session, QWidget* parent);
    ~CalibrationWizard() override;

    // The run the Prepare page plans: the true speed, its time, and the nominal volume the
    // pump will count. Why it may not run, or empty.
    int plannedSpeed() const;
    int plannedSeconds() const;
    double plannedNominalUl() const;
    QString planRefusal() const;

    // A run of the pump is under way (from Start until its stop is answered or it failed).
    bool running() const { return runState == RunState::Running; }
    // The last run ended as planned: it can be weighed.
    bool runDone() const { return runState == RunState::Done; }
    // The nominal ul the last run counted.
    double countedNominalUl() const { return counted; }
    // The factor of the last run from the mass entered, when it is one that may be taken.
    std::optional<double> weighedFactor() const;
    // The runs taken so far, their mean factor and its spread (largest less smallest).
    const QList<Run>& runs() const { return taken; }
    double meanFactor() const;
    double spread() const;

    // A run is refused under these, as too little to weigh: 30 s and 50 ul nominal (tests
    // shorten them).
    void setLeastToWeigh(int seconds, double ul) {
        leastSeconds = seconds;
        leastUl = ul;
        planChanged();
    }

    // The operator's buttons.
    void startClicked();
    void stopClicked();
    void anotherRunClicked();
    void resetClicked();

    void accept() override;
    void reject() override;

signals:
    // A run of the pump began, or ended (done: it ran its time and counted enough).
    void runStarted();
    void runEnded(bool done, const QString& text);

private:
    enum class RunState { Ready, Running, Done, Refused };

    QWizardPage* createPreparePage();
    QWizardPage* createRunPage();
    QWizardPage* createResultPage();
    void planChanged();
    void volumeEdited();
    void showRun();
    void showWeighing();
    void showResults();
    void showButtons();
    void endRun(bool done, const QString& text);
    // The run ends unkept; stopPump: the pump may still drain for it (it stopped answering).
    void failRun(const QString& text, bool stopPump = false);
    void timeIsUp();
    void takeRun();
    void forgetRun(RunState state);
    void restoreSpeed();

    PumpSession& session;
    int leastSeconds = 30;
    double leastUl = 50;
    RunState runState = RunState::Ready;
    quint64 runId = 0;          // a new run makes older callbacks stale
    bool stopping = false;      // the run's own stop is under way
    int runSpeed = 0;           // the speed the run drains at
    int runMs = 0;              // its time
    int speedBefore = 0;        // the session's speed before the run
    double counted = 0;         // nominal ul the last run counted
    int runIndex = -1;          // where the last run stands in taken; -1: not yet
    bool editingVolume = false; // the operator types the volume: it is not set from the time
    QList<Run> taken;
    QTimer endTimer;     // the run's time
    QTimer showTimer;    // the run's progress on the page
    QElapsedTimer clock; // since the pump was draining

    QSpinBox* speedBox = nullptr;
    QSpinBox* timeBox = nullptr;
    QSpinBox* volumeBox = nullptr;
    QLabel* planText = nullptr;
    QLabel* runText = nullptr;
    QPushButton* startButton = nullptr;
    QPushButton* stopButton = nullptr;
    QLineEdit* massEdit = nullptr;
    QComboBox* unitBox = nullptr;
    QLineEdit* densityEdit = nullptr;
    QLabel* factorText = nullptr;
    QLabel* runsText = nullptr;
    QPushButton* anotherButton = nullptr;
};
