// The run chart window of one pump: the running script's planned volume with the counted
// volume drawn over it live, the current step and the time left; after the run it stays as
// it ended until the next starts. Past runs open from their records; the picture saves as
// PNG, SVG or PDF.
#pragma once

#include "pump/PumpSession.h"
#include "pump/ScriptRunner.h"

#include <QElapsedTimer>
#include <QWidget>

class QLabel;
class QPushButton;
class RunChart;

class RunChartWindow : public QWidget {
    Q_OBJECT
public:
    RunChartWindow(PumpSession& session, ScriptRunner& runner, QWidget* parent = nullptr);

    RunChart* chart() const { return runChart; }
    // Loads a record into the chart; false, with the box shown, when it is not one.
    bool openRecord(const QString& path);
    bool savePicture(const QString& path);
    // A run that has just started: drawn from its start on.
    void followRun(const QString& file);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void onPollAnswered();
    void chooseRecord();
    void choosePicture();

    PumpSession& session;
    ScriptRunner& runner;
    RunChart* runChart;
    QLabel* timeLeft;
    QPushButton* openButton;
    QPushButton* saveButton;
    bool live = false;
    int startVolume = 0;
    QElapsedTimer runClock;
    QString picturePath; // the last picture saved, where the next is offered
    QString runTitle;    // the window's title for the pump's run, while a record is shown
};
