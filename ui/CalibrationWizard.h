// The calibration window of one pump: a short guided sequence that drains a chosen volume into
// a container on a balance, takes what the balance shows, and computes the pump's factor (the
// true volume per nominal volume) from up to three runs. A view of the pump's session: the run
// is the session's own Drain, stopped when its time is over, while the main window's Stop and
// Esc keep working; Accept gives the session the runs' mean, Cancel leaves its factor as it
// was, "Reset to 1" takes it away.
#pragma once

#include "pump/Calibration.h"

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

    using Run = Calibration::Run;
    static constexpr int maxRuns = Calibration::maxRuns;

    CalibrationWizard(PumpSession& session, QWidget* parent);
    ~CalibrationWizard() override;

    // The run the Prepare page plans: the true speed, its time, and the nominal volume the
    // pump will count. Why it may not run, or empty.
    int plannedSpeed() const;
    int plannedSeconds() const;
    double plannedNominalUl() const { return procedure.plannedNominalUl(); }
    QString planRefusal() const { return procedure.planRefusal(); }

    // A run of the pump is under way (from Start until its stop is answered or it failed).
    bool running() const { return procedure.running(); }
    // The last run ended as planned: it can be weighed.
    bool runDone() const { return procedure.runDone(); }
    // The nominal ul the last run counted.
    double countedNominalUl() const { return procedure.countedNominalUl(); }
    // The factor of the last run from the mass entered, when it is one that may be taken.
    std::optional<double> weighedFactor() const;
    // The runs taken so far, their mean factor and its spread (largest less smallest).
    const QList<Run>& runs() const { return procedure.runs(); }
    double meanFactor() const { return procedure.meanFactor(); }
    double spread() const { return procedure.spread(); }

    // A run is refused under these, as too little to weigh: 30 s and 50 ul nominal (tests
    // shorten them).
    void setLeastToWeigh(int seconds, double ul) { procedure.setLeastToWeigh(seconds, ul); }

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
    QWizardPage* createPreparePage();
    QWizardPage* createRunPage();
    QWizardPage* createResultPage();
    void planChanged();
    void volumeEdited();
    void showRun();
    void showWeighing();
    void showResults();
    void showButtons();
    void showRunEnd(bool done, const QString& text);
    void takeRun();
    void forgetRun();
    // What the Run page says before a run: tare, then Start.
    void showPrompt();
    // What the balance shows as a true volume, when it reads as one.
    std::optional<double> weighedUl() const;

    PumpSession& session;
    Calibration procedure;
    bool editingVolume = false; // the operator types the volume: it is not set from the time
    bool startRefused = false;  // the run text says why Start was refused
    QTimer showTimer;           // the run's progress on the page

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
