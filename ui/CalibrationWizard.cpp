/*
 * Guides the operator through calibrating one pump: plan a run, drain and weigh, then average the
 * runs and store the result. The plan, the run under way and the taken runs live in the
 * Calibration object; the wizard passes input to it and turns its signals into texts. The spin
 * boxes feed the plan through planChanged; Start begins a run, a timer shows its progress, and
 * showRunEnd opens the weighing fields. Next takes the weighed run and the Result page lists what
 * was taken. Widget states are derived from the procedure by showButtons, so all three pages must
 * exist before it is first called.
 */
#include "ui/CalibrationWizard.h"

#include "app/Settings.h"
#include "ui/Widgets.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <functional>

namespace {

// A page whose completeness, check on Next and clean-up on Back the wizard gives.
class GuidedPage : public QWizardPage {
public:
    // Each hook may stay empty: a page without complete counts as complete, one without validate
    // lets Next through, and one without cleanup does nothing on Back.
    std::function<bool()> complete;
    std::function<bool()> validate;
    std::function<void()> cleanup;
    bool isComplete() const override { return complete ? complete() : true; }
    bool validatePage() override { return validate ? validate() : true; }
    void cleanupPage() override {
        if (cleanup)
            cleanup();
    }
    // QWizard asks isComplete again only when this signal comes, so whoever changes something that
    // complete reads must call refresh, or Next keeps its old state.
    void refresh() { emit completeChanged(); }
};

// "5:00", "1:02:30".
QString clockText(qint64 seconds) {
    // Pads to two digits with zeros. 3750 s gives 3750 / 3600 = 1 hour, 3750 / 60 % 60 = 2 minutes
    // and 3750 % 60 = 30 seconds, so "1:02:30"; below an hour the minutes stay unpadded, as in
    // "5:00" for 300 s.
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return seconds >= 3600 ? QStringLiteral("%1:%2:%3")
                                 .arg(seconds / 3600)
                                 .arg(two(seconds / 60 % 60), two(seconds % 60))
                           : QStringLiteral("%1:%2").arg(seconds / 60).arg(two(seconds % 60));
}

QString ulText(double ul) {
    return QLocale().toString(ul, 'f', 1);
}

QString factorShown(double factor) {
    return QLocale().toString(factor, 'f', 4);
}

// "-4.8 %", "+2.1 %": how far the factor is from 1.
QString deviationText(double factor) {
    // 0.952 gives -4.8 and 1.021 gives 2.1. The number brings its own minus sign, so only the plus
    // has to be added; a factor of exactly 1 gets no sign.
    const double percent = (factor - 1) * 100;
    const QString number = QLocale().toString(percent, 'f', 1);
    return (percent > 0 ? QStringLiteral("+") : QString()) + number + QStringLiteral(" %");
}

// A number as the operator typed it, with a point or a comma for its decimals.
std::optional<double> typedNumber(const QString& text) {
    bool ok = false;
    const double value =
        QString(text).trimmed().replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A display reads as what it shows; an empty one as what it is.
void showText(QLabel* label, const QString& text) {
    label->setText(text);
    // With an empty text the accessible name falls back to the description set when the label was
    // made, so a screen reader still has something to say for it.
    label->setAccessibleName(text.isEmpty() ? label->accessibleDescription() : text);
}

GuidedPage* guided(QWizardPage* page) {
    // The cast is unchecked. It holds because the three create functions make every page as a
    // GuidedPage; a page of another type must not be passed here.
    return static_cast<GuidedPage*>(page);
}

} // namespace

// Keeps a reference to the session, which must therefore outlive the wizard. The pages are set
// before the first planChanged and showButtons, since these use widgets of all the pages and look
// up the Prepare page by its id.
CalibrationWizard::CalibrationWizard(PumpSession& session_, QWidget* parent)
    : QWizard(parent), session(session_), procedure(session_) {
    setObjectName(QStringLiteral("calibrationWizard%1").arg(session.number()));
    setWindowTitle(QStringLiteral("Calibrate pump %1").arg(session.number()));
    setAttribute(Qt::WA_DeleteOnClose);
    // The main window stays free: its Stop and Esc stop the pump during a run.
    setModal(false);
    setWizardStyle(QWizard::ClassicStyle);
    setOption(QWizard::NoBackButtonOnStartPage);
    setOption(QWizard::HaveCustomButton1);
    setButtonText(QWizard::CustomButton1, QStringLiteral("Reset to &1"));
    setButtonText(QWizard::FinishButton, QStringLiteral("&Accept"));
    button(QWizard::CustomButton1)->setObjectName(QStringLiteral("calibrationReset"));
    button(QWizard::CustomButton1)
        ->setToolTip(QStringLiteral(
            "Forget the pump's calibration: its speeds and volumes are nominal again"));
    connect(this, &QWizard::customButtonClicked, this, [this](int which) {
        if (which == QWizard::CustomButton1)
            resetClicked();
    });

    setPage(PreparePage, createPreparePage());
    setPage(RunPage, createRunPage());
    setPage(ResultPage, createResultPage());

    // Four updates a second keep the countdown, shown in whole seconds, from visibly skipping one.
    // The timer runs only between startClicked and showRunEnd.
    showTimer.setInterval(250);
    connect(&showTimer, &QTimer::timeout, this, &CalibrationWizard::showRun);
    connect(&procedure, &Calibration::runStarted, this, &CalibrationWizard::runStarted);
    connect(&procedure, &Calibration::runEnded, this, &CalibrationWizard::showRunEnd);
    // The Prepare text names the pump's present factor and Reset is enabled by it, so both are
    // renewed when the procedure reports a change.
    connect(&procedure, &Calibration::planChanged, this, [this] {
        planChanged();
        showButtons();
    });
    // A Start refused for the pump's state says so only while that state lasts.
    const auto stateChanged = [this] {
        // showPrompt clears startRefused, so the refusal is replaced once and later state changes
        // leave the run text alone. During a run the text belongs to showRun.
        if (startRefused && !running())
            showPrompt();
    };
    connect(&session, &PumpSession::scriptRunningChanged, this, stateChanged);
    connect(&session, &PumpSession::pauseChanged, this, stateChanged);
    connect(&session, &PumpSession::linkStateChanged, this, stateChanged);
    connect(this, &QWizard::currentIdChanged, this, &CalibrationWizard::showButtons);
    planChanged();
    showButtons();
    adjustSize();
    // Beside the main window, over none of its Stop buttons.
    if (QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr)
        placeClear(this, owner, owner);
}

// A run under way is stopped by whoever closed the window (reject) or by the station's end.
CalibrationWizard::~CalibrationWizard() = default;

QWizardPage* CalibrationWizard::createPreparePage() {
    auto* page = new GuidedPage;
    page->setObjectName(QStringLiteral("calibrationPrepare"));
    page->setTitle(QStringLiteral("Prepare"));
    page->setAccessibleName(page->title());
    auto* intro = new QLabel(QStringLiteral(
        "Put a container on a balance under the pump's outlet and tare the balance. The pump "
        "drains at the speed below for the time below (or until the volume below); then you "
        "weigh what came out, and the program computes the pump's factor: the true volume per "
        "nominal volume."));
    intro->setWordWrap(true);
    intro->setObjectName(QStringLiteral("calibrationIntro"));
    intro->setAccessibleName(intro->text());

    const PumpType& type = session.pumpType();
    speedBox = new QSpinBox;
    speedBox->setObjectName(QStringLiteral("calibrationSpeed"));
    speedBox->setAccessibleName(QStringLiteral("Speed"));
    speedBox->setSuffix(QStringLiteral(" ul/min"));
    speedBox->setRange(type.lowestSpeed(), type.highestSpeed());
    // With the 300 s below this plans 100 * 300 / 60 = 500 ul. The volume box gets no value here:
    // the constructor's planChanged fills it in.
    speedBox->setValue(100);
    timeBox = new QSpinBox;
    timeBox->setObjectName(QStringLiteral("calibrationTime"));
    timeBox->setAccessibleName(QStringLiteral("Time"));
    timeBox->setSuffix(QStringLiteral(" s"));
    timeBox->setRange(1, 24 * 3600);
    timeBox->setValue(300);
    volumeBox = new QSpinBox;
    volumeBox->setObjectName(QStringLiteral("calibrationVolume"));
    volumeBox->setAccessibleName(QStringLiteral("Volume"));
    volumeBox->setSuffix(QStringLiteral(" ul"));
    volumeBox->setRange(1, 10000000);
    planText = new QLabel;
    planText->setObjectName(QStringLiteral("calibrationPlan"));
    planText->setWordWrap(true);
    planText->setAccessibleDescription(QStringLiteral("The run"));

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("S&peed:"), speedBox);
    form->addRow(QStringLiteral("&Time:"), timeBox);
    form->addRow(QStringLiteral("or &volume:"), volumeBox);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addWidget(planText);
    layout->addStretch();

    // Connected only after the boxes have their first values: planChanged uses planText and the
    // page registered under PreparePage, and the page is registered only once this function has
    // returned.
    connect(speedBox, &QSpinBox::valueChanged, this, &CalibrationWizard::planChanged);
    connect(timeBox, &QSpinBox::valueChanged, this, &CalibrationWizard::planChanged);
    connect(volumeBox, &QSpinBox::valueChanged, this, &CalibrationWizard::volumeEdited);
    // Next is open exactly while the procedure has no objection to the plan; planChanged calls
    // refresh to have this asked again.
    page->complete = [this] { return planRefusal().isEmpty(); };
    return page;
}

QWizardPage* CalibrationWizard::createRunPage() {
    auto* page = new GuidedPage;
    page->setObjectName(QStringLiteral("calibrationRun"));
    page->setTitle(QStringLiteral("Run and weigh"));
    page->setAccessibleName(page->title());
    runText = new QLabel;
    runText->setObjectName(QStringLiteral("calibrationRunText"));
    runText->setWordWrap(true);
    runText->setAccessibleDescription(QStringLiteral("The run"));
    startButton = new QPushButton(QStringLiteral("Sta&rt"));
    startButton->setObjectName(QStringLiteral("calibrationStart"));
    startButton->setAccessibleName(QStringLiteral("Start"));
    stopButton = new QPushButton(QStringLiteral("St&op"));
    stopButton->setObjectName(QStringLiteral("calibrationStop"));
    stopButton->setAccessibleName(QStringLiteral("Stop"));
    // Enter in the mass goes to Next, not to Start.
    startButton->setAutoDefault(false);
    stopButton->setAutoDefault(false);
    massEdit = new QLineEdit;
    massEdit->setObjectName(QStringLiteral("calibrationMass"));
    massEdit->setAccessibleName(QStringLiteral("What the balance shows"));
    unitBox = new QComboBox;
    unitBox->setObjectName(QStringLiteral("calibrationUnit"));
    unitBox->setAccessibleName(QStringLiteral("Unit"));
    // The order matters: the code tells the units apart by index, 0 for mg and 1 for ul.
    unitBox->addItems({QStringLiteral("mg"), QStringLiteral("ul")});
    // At 1.000 g/ml the milligrams and the microlitres are the same number, so the density changes
    // nothing until the operator edits it.
    densityEdit = new QLineEdit(QStringLiteral("1.000"));
    densityEdit->setObjectName(QStringLiteral("calibrationDensity"));
    densityEdit->setAccessibleName(QStringLiteral("Density of the liquid, g/ml"));
    auto* densityNote = new QLabel(QStringLiteral("g/ml (water at 20 °C: 0.998)"));
    densityNote->setObjectName(QStringLiteral("calibrationDensityNote"));
    densityNote->setAccessibleName(densityNote->text());
    factorText = new QLabel;
    factorText->setObjectName(QStringLiteral("calibrationFactor"));
    factorText->setWordWrap(true);
    factorText->setAccessibleDescription(QStringLiteral("The factor"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(startButton);
    buttons->addWidget(stopButton);
    buttons->addStretch();
    auto* mass = new QHBoxLayout;
    mass->addWidget(massEdit);
    mass->addWidget(unitBox);
    auto* density = new QHBoxLayout;
    density->addWidget(densityEdit);
    density->addWidget(densityNote);
    auto* form = new QFormLayout;
    auto* massLabel = new QLabel(QStringLiteral("&Mass:"));
    massLabel->setBuddy(massEdit);
    auto* densityLabel = new QLabel(QStringLiteral("&Density:"));
    densityLabel->setBuddy(densityEdit);
    form->addRow(massLabel, mass);
    form->addRow(densityLabel, density);
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(buttons);
    layout->addWidget(runText);
    layout->addLayout(form);
    layout->addWidget(factorText);
    layout->addStretch();

    connect(startButton, &QPushButton::clicked, this, &CalibrationWizard::startClicked);
    connect(stopButton, &QPushButton::clicked, this, &CalibrationWizard::stopClicked);
    connect(massEdit, &QLineEdit::textChanged, this, &CalibrationWizard::showWeighing);
    connect(densityEdit, &QLineEdit::textChanged, this, &CalibrationWizard::showWeighing);
    connect(unitBox, &QComboBox::currentIndexChanged, this, &CalibrationWizard::showWeighing);
    // Both are needed: a run that ended as planned, and a reading that gives a factor which may be
    // taken. While this is false Next stays disabled, so validate below finds a usable reading.
    page->complete = [this] { return runDone() && weighedFactor().has_value(); };
    // QWizard validates before it changes the page, so the run is already among runs() when
    // showResults lists them.
    page->validate = [this] {
        takeRun();
        return true;
    };
    page->cleanup = [this] {
        // Back to Prepare: a run under way ends, unkept.
        if (running())
            stopClicked();
    };
    // Coming from Prepare, a finished but untaken run is dropped and the prompt shows the new
    // plan. A taken run stays on the page when the operator goes Back from Result, and a run still
    // under way is not touched.
    connect(this, &QWizard::currentIdChanged, this, [this](int id) {
        if (id == RunPage && !procedure.runTaken() && !running())
            forgetRun();
    });
    return page;
}

QWizardPage* CalibrationWizard::createResultPage() {
    auto* page = new GuidedPage;
    page->setObjectName(QStringLiteral("calibrationResult"));
    page->setTitle(QStringLiteral("Result"));
    page->setAccessibleName(page->title());
    runsText = new QLabel;
    runsText->setObjectName(QStringLiteral("calibrationRuns"));
    runsText->setWordWrap(true);
    runsText->setTextFormat(Qt::PlainText);
    runsText->setAccessibleDescription(QStringLiteral("The runs"));
    anotherButton = new QPushButton(QStringLiteral("Anot&her run"));
    anotherButton->setObjectName(QStringLiteral("calibrationAnother"));
    anotherButton->setAccessibleName(QStringLiteral("Another run"));
    anotherButton->setAutoDefault(false);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(runsText);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(anotherButton);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();
    connect(anotherButton, &QPushButton::clicked, this, &CalibrationWizard::anotherRunClicked);
    // The texts are built anew at each entry, since a further run changes the list, the mean and
    // the spread.
    connect(this, &QWizard::currentIdChanged, this, [this](int id) {
        if (id == ResultPage)
            showResults();
    });
    return page;
}

int CalibrationWizard::plannedSpeed() const {
    return speedBox->value();
}

int CalibrationWizard::plannedSeconds() const {
    return timeBox->value();
}

void CalibrationWizard::planChanged() {
    // The limits are read from the session each time. If the present speed falls outside them the
    // spin box moves it inside, and the lines below then read the corrected value.
    speedBox->setRange(session.lowestSpeed(), session.highestSpeed());
    procedure.setPlan(plannedSpeed(), plannedSeconds());
    // ul/min times seconds over 60: 100 ul/min for 300 s is 500 ul. Dividing by 60.0 keeps the
    // fraction, which the text shows to one decimal while the volume box gets the rounded number.
    const double planned = plannedSpeed() * plannedSeconds() / 60.0;
    if (!editingVolume) {
        // The volume follows the speed and the time; not while the operator types it.
        const QSignalBlocker quiet(volumeBox);
        // The blocker above keeps this from calling volumeEdited, which would compute the time
        // back from the rounded volume and change what the operator entered.
        volumeBox->setValue(int(std::lround(planned)));
    }
    // A factor of exactly 1 stands for an uncalibrated pump; showButtons uses the same test to
    // disable Reset.
    const QString now = session.calibration() == 1
                            ? QStringLiteral("The pump has no calibration now (factor 1).")
                            : QStringLiteral("The pump's calibration now: factor %1%2.")
                                  .arg(factorShown(session.calibration()),
                                       session.calibrationDate().isValid()
                                           ? QStringLiteral(" of ") +
                                                 session.calibrationDate().toString(Qt::ISODate)
                                           : QString());
    // Asked after setPlan, because the procedure judges the plan it holds and not the boxes.
    const QString refusal = planRefusal();
    const QString plan =
        QStringLiteral("The run drains %1 ul in %2; the pump counts %3 ul nominal.")
            .arg(ulText(planned), clockText(plannedSeconds()), ulText(plannedNominalUl()));
    showText(planText, now + QLatin1Char('\n') +
                           (refusal.isEmpty() ? plan : QStringLiteral("Refused: ") + refusal));
    guided(page(PreparePage))->refresh();
}

void CalibrationWizard::volumeEdited() {
    // A volume to deliver: the time it takes at the speed.
    {
        const QSignalBlocker quiet(timeBox);
        // 500 ul at 100 ul/min gives 500 * 60 / 100 = 300 s. The result is rounded to whole
        // seconds and kept by the box within 1 s to 24 h, so the planned volume can differ a
        // little from the one typed. The blocker makes planChanged run once, below, with
        // editingVolume set.
        timeBox->setValue(int(std::lround(volumeBox->value() * 60.0 / plannedSpeed())));
    }
    // While this is set planChanged leaves the volume box alone; otherwise the rounded volume
    // could replace the digits being typed. The old value comes back when the function returns.
    const QScopedValueRollback<bool> typing(editingVolume, true);
    planChanged();
}

void CalibrationWizard::startClicked() {
    if (running())
        return;
    // Hands over what the boxes show right before the start. An empty answer from start means the
    // run has begun; any other text is the reason it was refused.
    procedure.setPlan(plannedSpeed(), plannedSeconds());
    const QString refusal = procedure.start();
    startRefused = !refusal.isEmpty();
    if (startRefused) {
        showText(runText, QStringLiteral("Refused: ") + refusal);
        return;
    }
    // A reading belongs to one run: left in place, the old one would be set against the new run's
    // count.
    massEdit->clear();
    showTimer.start();
    // Shows the first countdown at once instead of after the timer's first interval.
    showRun();
    showButtons();
    guided(page(RunPage))->refresh();
}

void CalibrationWizard::stopClicked() {
    // Only passes the request on. The texts and buttons change in showRunEnd, when the procedure
    // signals that the run has ended.
    procedure.stop();
}

void CalibrationWizard::showRunEnd(bool done, const QString& text) {
    // Stopped first, so that no further tick comes for a run that is over. The weighing fields
    // open through showButtons below when the run ended as planned.
    showTimer.stop();
    showText(runText,
             done ? QStringLiteral("Done: the pump counted %1 ul nominal in %2. Weigh the "
                                   "container and enter what the balance shows.")
                        .arg(ulText(countedNominalUl()), clockText(procedure.runMsShown() / 1000))
                  : QStringLiteral("Refused: %1. Nothing of this run is kept; Start runs again.")
                        .arg(text));
    emit runEnded(done, text);
    showWeighing();
    showButtons();
}

void CalibrationWizard::showRun() {
    if (!running())
        return;
    // Rounded up to whole seconds, so 0:00 appears only when no time is left: 299250 ms becomes
    // 300249 / 1000 = 300, shown as 5:00, and 1 ms still shows 0:01.
    const qint64 left = procedure.timeLeftMs();
    showText(runText, QStringLiteral("Draining at %1 ul/min: %2 left; the pump counted %3 ul "
                                     "nominal.")
                          .arg(procedure.runSpeedShown())
                          .arg(clockText((left + 999) / 1000))
                          .arg(ulText(procedure.countingNominalUl())));
}

// Empty when the entry is no number above 0 or, for a mass, when the density is none. With ul
// chosen the density is ignored, so a bad one does not stand in the way.
std::optional<double> CalibrationWizard::weighedUl() const {
    const std::optional<double> mass = typedNumber(massEdit->text());
    const std::optional<double> density = typedNumber(densityEdit->text());
    const bool inUl = unitBox->currentIndex() == 1;
    if (!mass || *mass <= 0 || (!inUl && (!density || *density <= 0)))
        return std::nullopt;
    // 1 g/ml is 1 mg/ul, so milligrams over the density give microlitres without a further factor:
    // 499 mg at 0.998 g/ml is 500 ul.
    return inUl ? *mass : *mass / *density;
}

std::optional<double> CalibrationWizard::weighedFactor() const {
    const std::optional<double> trueUl = weighedUl();
    // Empty in two cases: the entry gives no volume, or the procedure does not accept the factor
    // that follows from it. Either keeps Next disabled.
    return trueUl ? procedure.factorOf(*trueUl) : std::nullopt;
}

// Explains the entry as it is typed. The tests repeat those of weighedUl in order to name the
// field that is wrong; change both together, or the text and the Next button will disagree.
void CalibrationWizard::showWeighing() {
    const bool inUl = unitBox->currentIndex() == 1;
    densityEdit->setEnabled(runDone() && !inUl);
    QString text;
    if (runDone()) {
        const std::optional<double> mass = typedNumber(massEdit->text());
        const std::optional<double> density = typedNumber(densityEdit->text());
        if (massEdit->text().trimmed().isEmpty())
            text = QStringLiteral("Enter what the balance shows.");
        else if (!mass || *mass <= 0)
            text = QStringLiteral("Refused: what the balance shows must be a number above 0.");
        else if (!inUl && (!density || *density <= 0))
            text = QStringLiteral("Refused: the density must be a number above 0 g/ml.");
        else {
            const double trueUl = inUl ? *mass : *mass / *density;
            // 480 ul weighed for 500 ul nominal gives 0.96, shown as factor 0.9600 and deviation
            // -4.0 %.
            const double factor = trueUl / countedNominalUl();
            text = PumpType::calibrationAllowed(factor)
                       ? QStringLiteral("Factor %1, deviation %2: the pump delivered %3 ul for "
                                        "%4 ul nominal.")
                             .arg(factorShown(factor), deviationText(factor), ulText(trueUl),
                                  ulText(countedNominalUl()))
                       : QStringLiteral("Refused: the factor would be %1, outside %2 to %3: a "
                                        "misread balance or a wrong unit?")
                             .arg(factorShown(factor),
                                  QLocale().toString(PumpType::minCalibration, 'f', 1),
                                  QLocale().toString(PumpType::maxCalibration, 'f', 1));
        }
    }
    // Without a finished run the text is empty, and showText then names the label by its
    // description.
    showText(factorText, text);
    guided(page(RunPage))->refresh();
}

void CalibrationWizard::takeRun() {
    if (const std::optional<double> trueUl = weighedUl())
        procedure.take(*trueUl);
}

void CalibrationWizard::forgetRun() {
    // Must come first: clearing the mass can already call showWeighing through textChanged, and
    // that, like showButtons, reads the procedure's runDone.
    procedure.forgetRun();
    massEdit->clear();
    showPrompt();
    showWeighing();
    showButtons();
}

void CalibrationWizard::showPrompt() {
    // The refusal is about to be overwritten, so state changes of the session need no longer
    // replace it.
    startRefused = false;
    showText(runText, runs().size() >= maxRuns
                          ? QStringLiteral("Five runs are taken.")
                          : QStringLiteral("Tare the balance with the container under the outlet, "
                                           "then Start: the pump drains %1 ul/min for %2.")
                                .arg(plannedSpeed())
                                .arg(clockText(plannedSeconds())));
}

// Expects at least one taken run, since the spread is divided by the mean. Next on the Run page
// ensures this by taking the run before this page opens.
void CalibrationWizard::showResults() {
    QStringList lines;
    const QList<Run>& taken = runs();
    for (qsizetype i = 0; i < taken.size(); ++i) {
        const Run& run = taken[i];
        // Later arg calls search the text that earlier ones inserted. The percent sign from
        // deviationText does no harm, because a bracket follows it and not a digit.
        lines.append(QStringLiteral("Run %1: %2 ul nominal, %3 ul weighed: factor %4 (%5) at %6 "
                                    "ul/min")
                         .arg(i + 1)
                         .arg(ulText(run.nominalUl), ulText(run.trueUl), factorShown(run.factor),
                              deviationText(run.factor))
                         .arg(run.speed));
    }
    const double mean = meanFactor();
    // The spread is given as a factor and relative to the mean: 0.024 at a mean of 0.96 is 2.5 %.
    lines.append(QStringLiteral("Mean: factor %1 (%2); spread %3 (%4 %) over %5 %6.")
                     .arg(factorShown(mean), deviationText(mean), factorShown(spread()),
                          QLocale().toString(spread() / mean * 100, 'f', 1))
                     .arg(taken.size())
                     .arg(taken.size() == 1 ? QStringLiteral("run") : QStringLiteral("runs")));
    // Runs at several speeds make a point at each: a motion takes the factor at its speed.
    const CalibrationCurve curve = procedure.curve();
    if (curve.size() > 1) {
        QStringList points;
        for (int i = 0; i < curve.size(); ++i)
            points.append(QStringLiteral("factor %1 at %2 ul/min sent")
                              .arg(factorShown(curve.point(i).factor))
                              .arg(curve.point(i).speed));
        lines.append(QStringLiteral("At several speeds: %1; between them each motion takes the "
                                    "factor at its speed.")
                         .arg(points.join(QStringLiteral(", "))));
    }
    // Accept leaves the storing to the procedure, so this wording has to follow what it stores: a
    // curve of several points, or one mean.
    const QString stored =
        curve.size() > 1 ? QStringLiteral("the points") : QStringLiteral("the mean");
    lines.append(taken.size() < maxRuns
                     ? QStringLiteral("Accept stores %1; Another run weighs once more, at this "
                                      "speed or another.")
                           .arg(stored)
                     : QStringLiteral("Accept stores %1.").arg(stored));
    showText(runsText, lines.join(QLatin1Char('\n')));
    showButtons();
}

// Derives each state from the procedure and the session and remembers nothing, so it can be called
// at any time after the pages exist. Call it after whatever changes running, runDone, the number
// of runs or the calibration.
void CalibrationWizard::showButtons() {
    startButton->setEnabled(!running());
    stopButton->setEnabled(running());
    massEdit->setEnabled(runDone());
    unitBox->setEnabled(runDone());
    // The same condition as in showWeighing, which sets this field again when the unit changes.
    densityEdit->setEnabled(runDone() && unitBox->currentIndex() == 0);
    anotherButton->setEnabled(runs().size() < maxRuns);
    button(QWizard::CustomButton1)->setEnabled(!running() && session.calibration() != 1);
}

void CalibrationWizard::anotherRunClicked() {
    if (runs().size() >= maxRuns)
        return;
    back();
    // Needed in addition to back: the run just left is a taken one, and entering the Run page
    // keeps such a run on display. Forgetting it empties the mass and enables a new Start.
    forgetRun();
}

void CalibrationWizard::resetClicked() {
    // Closes through the base class and not through accept, so the runs' mean is not stored over
    // the reset. If the procedure does not reset, the window stays open.
    if (procedure.reset())
        QWizard::reject();
}

void CalibrationWizard::accept() {
    // Storing comes before closing: when the procedure does not accept, the window stays with its
    // runs. The page test keeps a call from another page from storing anything.
    if (currentId() != ResultPage || !procedure.accept())
        return;
    QWizard::accept();
}

// Closing the window by its title bar arrives here too, as QDialog turns a close into reject. The
// stop has to be sent first, because closing deletes the wizard and the procedure with it.
void CalibrationWizard::reject() {
    // Cancel keeps the factor as it was; a run under way ends with the pump stopped.
    if (running())
        stopClicked();
    QWizard::reject();
}
