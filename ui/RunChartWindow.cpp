/*
 * Shows one pump's script run as a chart, live while it runs or read back from a record file. The
 * runner's signals mark the start, the current step, the time left and the end, and each answered
 * poll of the session adds a point of time and volume. The flag live joins the two sources: a
 * run's start sets it, while its end or an opened record clears it, and polls are drawn only while
 * it is set. Dialog answers arrive later through callbacks, so choosing a file and reading or
 * writing it are separate methods.
 */
#include "ui/RunChartWindow.h"

#include "app/Dialogs.h"
#include "chart/RunChart.h"
#include "pump/RunRecord.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

// Qt::Window makes this a window of its own even with a parent, which still owns and deletes it.
RunChartWindow::RunChartWindow(PumpSession& pump, ScriptRunner& scriptRunner, QWidget* parent)
    : QWidget(parent, Qt::Window), session(pump), runner(scriptRunner) {
    setObjectName(QStringLiteral("RunChartWindow"));
    setWindowTitle(QStringLiteral("Run chart"));
    runChart = new RunChart(this);
    timeLeft = new QLabel(this);
    timeLeft->setObjectName(QStringLiteral("timeLeft"));
    timeLeft->setAccessibleName(QStringLiteral("Time left"));
    openButton = new QPushButton(QStringLiteral("&Open record"), this);
    openButton->setObjectName(QStringLiteral("openRecord"));
    saveButton = new QPushButton(QStringLiteral("&Save picture"), this);
    saveButton->setObjectName(QStringLiteral("savePicture"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(timeLeft, 1);
    buttons->addWidget(openButton);
    buttons->addWidget(saveButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(runChart, 1);
    layout->addLayout(buttons);
    resize(720, 480);

    connect(openButton, &QPushButton::clicked, this, &RunChartWindow::chooseRecord);
    connect(saveButton, &QPushButton::clicked, this, &RunChartWindow::choosePicture);
    connect(&runner, &ScriptRunner::runStarted, this,
            [this](const QString& file) { followRun(file); });
    connect(&runner, &ScriptRunner::stepStarted, this,
            [this](int line) { runChart->setCurrentStep(line); });
    connect(&runner, &ScriptRunner::progressChanged, this,
            [this] { timeLeft->setText(runner.progressText()); });
    connect(&runner, &ScriptRunner::runEnded, this, [this] {
        // Polls answered after the end would otherwise go on lengthening the finished curve.
        live = false;
        // A run that is over has no step under way.
        runChart->setCurrentStep(0);
        timeLeft->setText(QStringLiteral("Run ended"));
    });
    // Only a run it saw start: the volume at a start it missed is not known.
    connect(&session, &PumpSession::pollAnswered, this, &RunChartWindow::onPollAnswered);
    // Until it is opened the chart follows the run without telling a screen reader of it:
    // the main window keeps a hidden one per pump.
    runChart->setDescriptionLive(false);
}

void RunChartWindow::showEvent(QShowEvent* event) {
    runChart->setDescriptionLive(true);
    QWidget::showEvent(event);
}

void RunChartWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A window minimized is still one the operator keeps open.
    if (!isMinimized())
        runChart->setDescriptionLive(false);
}

// Takes the volume and the clock at the start as zero points for onPollAnswered, and sets live
// only once both are taken. runTitle is null unless a record is shown, so the exchange restores
// the pump's title and empties it again.
void RunChartWindow::followRun(const QString& file) {
    // The pump's run again, where a record was shown.
    if (!runTitle.isNull())
        setWindowTitle(std::exchange(runTitle, QString()));
    runChart->setScript(runner.lines(), runner.session.pumpType());
    runChart->setRun(QFileInfo(file).fileName(), session.number(), QDateTime::currentDateTime());
    startVolume = session.volume();
    runClock.start();
    live = true;
    timeLeft->setText(runner.progressText());
}

void RunChartWindow::onPollAnswered() {
    // The session's volume need not be zero at a start: with 120 then and 145 now, the chart gets
    // 25.
    if (live)
        runChart->addCounted(runClock.elapsed(), session.volume() - startVolume);
}

// A file that can't be read leaves the chart, the title and live as they were, so a run being
// followed goes on.
bool RunChartWindow::openRecord(const QString& path) {
    QString error;
    const std::optional<RecordedRun> run = readRunRecord(path, &error);
    if (!run) {
        ShowMessageIn(this, error, true);
        return false;
    }
    live = false;
    // Follows live = false, so that no poll adds the pump's points to the record's curve.
    runChart->setRecord(*run);
    // The window says whose run it shows: the record's, not the pump's.
    if (runTitle.isNull())
        runTitle = windowTitle();
    // Comes after the title is kept in runTitle; a second record opened in a row finds runTitle
    // set and doesn't overwrite the pump's title with the first record's.
    setWindowTitle(QStringLiteral("Run chart - ") + QFileInfo(path).fileName());
    timeLeft->setText(QFileInfo(path).fileName());
    return true;
}

bool RunChartWindow::savePicture(const QString& path) {
    QString error;
    if (runChart->save(path, &error))
        return true;
    ShowMessageIn(this, error, true);
    return false;
}

// The slash at the end makes the preset a folder with an empty file name; without it the folder's
// own name would be taken as the file to select.
void RunChartWindow::chooseRecord() {
    // The folder of the records, whatever was opened before.
    AskFileName({this, Modality::Owner},
                {FileQuestion::Open,
                 RunRecord::folder() + QLatin1Char('/'),
                 QStringLiteral("Run records|*.csv|All files|*"),
                 QStringLiteral("csv"),
                 {}},
                [this](const std::optional<QString>& path) {
                    if (path)
                        openRecord(*path);
                });
}

void RunChartWindow::choosePicture() {
#ifdef Q_OS_WIN
    const QString kinds = QStringLiteral("PNG picture|*.png|PDF document|*.pdf");
#else
    const QString kinds = QStringLiteral("PNG picture|*.png|SVG drawing|*.svg|PDF document|*.pdf");
#endif
    AskFileName({this, Modality::Owner},
                {FileQuestion::Save, picturePath, kinds, QStringLiteral("png"), {}},
                [this](const std::optional<QString>& path) {
                    // A cancelled dialog or a failed save keeps the earlier path, so the next
                    // question is preset with the last picture really written.
                    if (path && savePicture(*path))
                        picturePath = *path;
                });
}
