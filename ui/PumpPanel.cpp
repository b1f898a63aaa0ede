#include "ui/PumpPanel.h"

#include "app/Dialogs.h"
#include "ui/CalibrationWizard.h"
#include "ui/Glyphs.h"
#include "ui/ScriptEditor.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QScopedValueRollback>
#include <QToolButton>
#include <algorithm>
#include <climits>
#include <cmath>

namespace {

const QColor maroon(0x80, 0x00, 0x00);
// A wait for the pump's answer shows red on the lamp once it has lasted this long.
constexpr int lampDelayMs = 40;
// Within a step the progress bar is painted at most this often, and this long after a change.
constexpr qint64 progressEveryMs = 1000;
constexpr qint64 progressSlackMs = 50;
const QString scriptFilter = QStringLiteral("Script file (*.ssc)|*.ssc|All files|*.*");

// To the nearest integer, exact halves to the even one.
int32_t roundHalfEven(double value) {
    // Halves alternate by this rule under the default rounding mode: 4.5 becomes 4 and 5.5 becomes
    // 6.
    return int32_t(std::nearbyint(value));
}

// The speed box's step for a value that rose or fell from the one before.
int risingStep(int v) {
    return v < 10 ? 1 : v < 100 ? 5 : v < 1000 ? 50 : 500;
}
// Inclusive limits let a falling value take the finer step as soon as it reaches a limit: 1000
// falls by 50, while risingStep would move on from it by 500.
int fallingStep(int v) {
    return v <= 10 ? 1 : v <= 100 ? 5 : v <= 1000 ? 50 : 500;
}

// Qt draws labels and group titles, text fields and buttons from different palette roles, so all
// three are set. Starting from the widget's own palette keeps its other colours.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// The icon is 8 pixels narrower and 6 lower than the button, which leaves room for the frame. The
// hint also becomes the accessible name, trimmed because some hints end in a space.
QToolButton* pictureButton(QWidget* parent, const QString& name, QRect geometry, Glyph glyph,
                           const char* hint, bool flat = true) {
    auto* button = makeControl<QToolButton>(parent, qPrintable(name), geometry);
    button->setIcon(glyphIcon(glyph, geometry.size() - QSize(8, 6)));
    button->setIconSize(geometry.size() - QSize(8, 6));
    button->setAutoRaise(flat);
    button->setToolTip(QLatin1String(hint));
    button->setAccessibleName(QString::fromLatin1(hint).trimmed());
    // Tab reaches the button but a mouse click does not move the focus to it, so the focus stays
    // where the operator was working.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QFrame* bevel(QWidget* parent, const QString& name, QRect geometry) {
    auto* line = makeControl<QFrame>(parent, qPrintable(name), geometry);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

PumpPanel::PumpPanel(PumpStation& station_, int index, int top, QWidget* window)
    : CachedGroupBox(window), station(station_), pumpIndex(index) {
    setObjectName(QStringLiteral("grb%1").arg(index + 1));
    setGeometry(4, top, 434, 107);
    createControls();
    connectControls();
    connectPump();
}

PumpPanel::~PumpPanel() {
    // The session and the runner outlive the window: nothing may call back into it.
    session().setPollGate({});
    disconnect(&session(), nullptr, this, nullptr);
    disconnect(&runner(), nullptr, this, nullptr);
    disconnect(&station.record(pumpIndex), nullptr, this, nullptr);
    delete calibration; // a view of the session too, which may go right after the panel
    if (editor) {
        disconnect(editor, nullptr, this, nullptr); // its end reaches no panel being destroyed
        delete editor;
    }
}

void PumpPanel::createControls() {
    setTitle(pumpIndex == 0 ? QStringLiteral("Dosix")
                            : QStringLiteral("Dosix %1").arg(pumpIndex + 1));
    setFont(uiFont(10, true));
    setTextColor(this, Qt::blue);
    createFrames();
    createDisplays();
    createMotionControls();
    createDoseControls();
    createScriptControls();
    createUpkeepMenu();

    // Every control that acts on the pump carries its index.
    for (QWidget* control : std::initializer_list<QWidget*>{
             fastPump, pump, stop, drain, fastDrain, pause, speed, doseVolume, doseDirection, dose,
             fineStep, volume, run, stopScript, edit})
        control->setProperty("Tag", pumpIndex);
    nameControls();
    // No other window of the program covers a Stop where the screen allows.
    keepClear(stop);
    keepClear(stopScript);

    showStatus();
}

QString PumpPanel::controlName(const char* stem, const char* rest) const {
    // The first pump's carry 1 ("sbStop1", "grb11"), the second's 2.
    return QLatin1String(stem) + QString::number(pumpIndex + 1) + QLatin1String(rest);
}

void PumpPanel::createFrames() {
    const bool first = pumpIndex == 0;
    motionBox = makeControl<CachedGroupBox>(this, qPrintable(controlName("grb", "1")),
                                            QRect(0, 20, 319, 45));
    motionBox->setFont(uiFont(8));
    setTextColor(motionBox, maroon);
    scriptBox = makeControl<CachedGroupBox>(this, qPrintable(controlName("grb", "2")),
                                            QRect(322, 10, 108, 55));
    scriptBox->setTitle(QStringLiteral("Script"));
    scriptBox->setFont(uiFont(8));
    setTextColor(scriptBox, maroon);
    progressLine = bevel(this, first ? QStringLiteral("Bevel3") : controlName("Bevel", "3"),
                         QRect(212, 64, 4, 62));
    speedLine = bevel(motionBox, first ? QStringLiteral("Bevel2") : controlName("Bevel", "2"),
                      QRect(212, 10, 3, 28));
}

void PumpPanel::createDisplays() {
    progress =
        makeControl<PlainProgressBar>(this, qPrintable(controlName("prb")), QRect(2, 68, 210, 20));
    progress->setRange(0, 10000);
    progress->setTextVisible(false);
    progress->setToolTip(QStringLiteral("Position"));
    {
        // The step's text stays readable over the fill and over the groove alike.
        QPalette bar = progress->palette();
        bar.setColor(QPalette::Text, Qt::black);
        bar.setColor(QPalette::Base, Qt::white);
        bar.setColor(QPalette::Highlight, QColor(0x1C, 0x5B, 0x9E));
        bar.setColor(QPalette::HighlightedText, Qt::white);
        progress->setPalette(bar);
    }
    fineStep =
        makeControl<QCheckBox>(this, qPrintable(controlName("Chb", "_1")), QRect(218, 68, 48, 17));
    fineStep->setText(QStringLiteral("+/- 1"));
    fineStep->setFont(uiFont(10, true));
    setTextColor(fineStep, maroon);
    fineStep->setFocusPolicy(Qt::TabFocus);

    // The volume display counts from 0 ("stVol0" is the first pump's).
    volume = makeControl<ClickLabel>(this, qPrintable(QStringLiteral("stVol%1").arg(pumpIndex)),
                                     QRect(volumeLeft, 68, 42, 18));
    volume->setToolTip(QStringLiteral("Click for zeroize"));
    volume->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    volume->setFont(uiFont(10, true));
    volume->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    volume->setAutoFillBackground(true);
    showVolume(QStringLiteral("Vol."));

    status = makeControl<DisplayLabel>(this, qPrintable(controlName("stt")),
                                       QRect(2, 107 - 17 - 2, 430, 17));
    status->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status->setAutoFillBackground(true); // covers the separator line behind it
    status->setFont(uiFont(8, true));
    setTextColor(status, maroon);
}

void PumpPanel::createMotionControls() {
    QGroupBox* box = motionBox;
    lamp = makeControl<Lamp>(box, qPrintable(controlName("Shape")), QRect(8, 20, 9, 13));
    fastPump = pictureButton(box, controlName("sbReset"), QRect(23, 15, 32, 20), Glyph::FastPump,
                             "Fast pump(short-time)");
    pump = pictureButton(box, controlName("sbPump"), QRect(54, 15, 32, 20), Glyph::Pump,
                         "Pump (short-time)");
    stop = pictureButton(box, controlName("sbStop"), QRect(86, 15, 32, 20), Glyph::Stop, "Stop");
    drain =
        pictureButton(box, controlName("sbDrain"), QRect(118, 15, 32, 20), Glyph::Drain, "Drain ");
    fastDrain = pictureButton(box, controlName("sbFastDrain"), QRect(150, 15, 32, 20),
                              Glyph::FastDrain, "Fast drain ");
    motion = new QButtonGroup(this);
    motion->setObjectName(QStringLiteral("motionGroup%1").arg(pumpIndex + 1));
    for (QToolButton* button : {fastPump, pump, stop, drain, fastDrain}) {
        button->setCheckable(true);
        motion->addButton(button);
    }
    stop->setChecked(true);
    // A gap between the motions and Pause: it draws nothing and is nothing to a screen reader.
    spacer = makeControl<QToolButton>(box, qPrintable(controlName("SpeedButton")),
                                      QRect(182, 15, 4, 20));
    spacer->setAutoRaise(true);
    spacer->setEnabled(false);
    spacer->setFocusPolicy(Qt::NoFocus);
    spacer->hide();
    pause =
        pictureButton(box, controlName("sbPause"), QRect(188, 15, 24, 20), Glyph::Pause, "Pause");
    pause->setCheckable(true);
    pause->hide();

    speed =
        makeControl<IntSpinBox>(box, qPrintable(controlName("seSpeed")), QRect(218, 12, 60, 26));
    speed->setMinValue(PumpType::minSpeed);
    // The type's limit comes after the stored speed, at start-up; up to then the widest range
    // (a calibrated pump's may reach beyond 800 ul/min).
    speed->setMaxValue(session().widestSpeed());
    speed->setValue(50);
    speed->setToolTip(QStringLiteral("Speed"));
    speed->setFont(uiFont(10));
    setTextColor(speed, maroon);
    unit = makeControl<QLabel>(box, qPrintable(controlName("Label")), QRect(282, 19, 29, 13));
    unit->setText(QStringLiteral("ul/min"));
}

void PumpPanel::createDoseControls() {
    // Under the speed box, where a run's progress bar stands while a script runs: the volume,
    // the direction and the action. The dose runs at the speed box's speed.
    doseVolume =
        makeControl<QDoubleSpinBox>(this, qPrintable(controlName("seDose")), QRect(2, 68, 74, 20));
    doseVolume->setDecimals(1);
    doseVolume->setRange(0.1, PumpSession::largestDoseUl);
    doseVolume->setValue(100);
    doseVolume->setSuffix(QStringLiteral(" ul"));
    doseVolume->setToolTip(QStringLiteral("Dose volume"));
    // The direction: each click turns it to the other one.
    doseDirection = makeControl<QToolButton>(this, qPrintable(controlName("sbDoseDirection")),
                                             QRect(79, 68, 64, 20));
    doseDirection->setToolTip(QStringLiteral("Dose direction: click for the other one"));
    dose =
        makeControl<QToolButton>(this, qPrintable(controlName("sbDose")), QRect(146, 68, 62, 20));
    dose->setText(QStringLiteral("Dose"));
    showDoseDirection();
    for (QWidget* control : std::initializer_list<QWidget*>{doseVolume, doseDirection, dose}) {
        control->setFont(uiFont(8));
        setTextColor(control, maroon);
        control->setFocusPolicy(control == doseVolume ? Qt::StrongFocus : Qt::TabFocus);
    }
}

void PumpPanel::createScriptControls() {
    run = pictureButton(scriptBox, controlName("sbRun"), QRect(8, 20, 29, 25), Glyph::Run,
                        "Run script", false);
    stopScript = pictureButton(scriptBox, controlName("sbStopScript"), QRect(40, 20, 29, 25),
                               Glyph::StopScript, "Stop script", false);
    stopScript->setEnabled(false);
    edit = pictureButton(scriptBox, controlName("sbEdit"), QRect(72, 20, 29, 25), Glyph::Edit,
                         "New/Edit script", false);
}

void PumpPanel::createUpkeepMenu() {
    // The calibration: from the volume display's menu (right click, the Menu key), and by its
    // key anywhere in the pump's group.
    calibrate = new QAction(QStringLiteral("Calibrate..."), this);
    calibrate->setObjectName(controlName("calibrate"));
    calibrate->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    calibrate->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // The upkeep: what the pump moved and may move, read on demand in the same menu, which the
    // whole group opens too.
    const auto line = [this](const char* stem) {
        auto* action = new QAction(this);
        action->setObjectName(controlName(stem));
        action->setEnabled(false);
        return action;
    };
    totalLine = line("upkeepTotal");
    tubingLine = line("upkeepTubing");
    reservoirLine = line("upkeepReservoir");
    levelsLine = line("upkeepLevels");
    limitsLine = line("upkeepLimits");
    const auto act = [this](const char* stem, const QString& text) {
        auto* action = new QAction(text, this);
        action->setObjectName(controlName(stem));
        return action;
    };
    refilled = act("refilled", QStringLiteral("Refilled"));
    tubingChanged = act("tubingChanged", QStringLiteral("Tubing changed"));
    acknowledge = act("acknowledge", QStringLiteral("Acknowledge"));
    const auto separator = [this] {
        auto* action = new QAction(this);
        action->setSeparator(true);
        return action;
    };
    const QList<QAction*> menu{calibrate,     separator(),   totalLine,  tubingLine,
                               reservoirLine, levelsLine,    limitsLine, separator(),
                               refilled,      tubingChanged, acknowledge};
    // The actions' keys (Ctrl+K) work wherever the focus is in the group.
    addActions(menu);
    volume->addActions(menu);
    // Shown as a popup that lets every Stop through, not in a loop of its own.
    for (QWidget* owner : {static_cast<QWidget*>(this), static_cast<QWidget*>(volume)}) {
        owner->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(owner, &QWidget::customContextMenuRequested, this, [this, owner, menu](QPoint at) {
            auto* shown = new QMenu(this);
            shown->setAttribute(Qt::WA_DeleteOnClose);
            shown->addActions(menu);
            letStopsThrough(shown);
            shown->popup(owner->mapToGlobal(at));
        });
    }
    showUpkeep();
}

void PumpPanel::nameControls() {
    // Names a screen reader reads, from each control's hint or caption; with more pumps than
    // one, the others' names say which pump they act on. The displays' names are what they
    // show (kept current where they change); what they are goes to the description.
    const QString of = ofPump();
    setAccessibleName(of.isEmpty() ? QStringLiteral("Pump")
                                   : QStringLiteral("Pump %1").arg(pumpIndex + 1));
    motionBox->setAccessibleName(QStringLiteral("Motion") + of);
    scriptBox->setAccessibleName(scriptBox->title() + of);
    progress->setAccessibleName(QStringLiteral("Script progress") + of);
    progress->setAccessibleDescription(progress->toolTip());
    fineStep->setAccessibleName(fineStep->text() + of);
    volume->setAccessibleDescription(QStringLiteral("Volume: ") + volume->toolTip());
    volume->setFocusPolicy(Qt::TabFocus);
    status->setAccessibleDescription(QStringLiteral("Status"));
    lamp->setAccessibleName(QStringLiteral("Connection") + of);
    speed->setAccessibleName(speed->toolTip() + of);
    unit->setAccessibleName(unit->text() + of);
    doseVolume->setAccessibleName(doseVolume->toolTip() + of);
    dose->setAccessibleName(dose->text() + of);
    for (QToolButton* button :
         {fastPump, pump, stop, drain, fastDrain, pause, run, stopScript, edit})
        button->setAccessibleName(button->accessibleName() + of);
}

QList<QWidget*> PumpPanel::tabOrder() const {
    return {fastPump,      pump, stop,     drain,  fastDrain, pause,      speed, doseVolume,
            doseDirection, dose, fineStep, volume, run,       stopScript, edit};
}

void PumpPanel::setWidths(int group, int statusWidth, int left) {
    resize(group, height());
    status->resize(statusWidth, status->height());
    volumeLeft = left;
    placeVolume();
    showStatus(); // an alarm's text is cut to the line's width
}

// Without this, Tab in the narrow state would stop on buttons the operator cannot see. The buttons
// remain enabled.
void PumpPanel::setScriptInView(bool inView) {
    for (QWidget* control : {run, stopScript, edit})
        control->setFocusPolicy(inView ? Qt::TabFocus : Qt::NoFocus);
}

void PumpPanel::connectControls() {
    connect(fastPump, &QToolButton::clicked, this, &PumpPanel::fastPumpClicked);
    connect(pump, &QToolButton::clicked, this, &PumpPanel::pumpClicked);
    connect(stop, &QToolButton::clicked, this, &PumpPanel::stopClicked);
    connect(drain, &QToolButton::clicked, this, &PumpPanel::drainClicked);
    connect(fastDrain, &QToolButton::clicked, this, &PumpPanel::fastDrainClicked);
    connect(pause, &QToolButton::clicked, this, &PumpPanel::pauseClicked);
    connect(volume, &ClickLabel::clicked, this, [this] {
        operatorActs();
        session().zeroVolume();
    });
    connect(run, &QToolButton::clicked, this, &PumpPanel::runClicked);
    connect(stopScript, &QToolButton::clicked, this, &PumpPanel::stopScriptClicked);
    connect(edit, &QToolButton::clicked, this, &PumpPanel::editClicked);
    connect(speed, &IntSpinBox::changed, this, &PumpPanel::speedEdited);
    connect(fineStep, &QCheckBox::clicked, this, &PumpPanel::fineStepClicked);
    connect(calibrate, &QAction::triggered, this, &PumpPanel::calibrateClicked);
    connect(dose, &QToolButton::clicked, this, &PumpPanel::doseClicked);
    connect(doseVolume, &QDoubleSpinBox::valueChanged, this, &PumpPanel::showEnabled);
    connect(doseDirection, &QToolButton::clicked, this, [this] {
        doseDrains = !doseDrains;
        showDoseDirection();
        showEnabled();
    });
    connect(refilled, &QAction::triggered, this, &PumpPanel::refilledClicked);
    connect(tubingChanged, &QAction::triggered, this, &PumpPanel::tubingChangedClicked);
    connect(acknowledge, &QAction::triggered, this, &PumpPanel::acknowledgeClicked);
}

void PumpPanel::connectPump() {
    PumpSession& pumpSession = session();
    ScriptRunner& script = runner();
    const auto tell = [this](bool error) {
        return [this, error](const QString& text) { emit told(pumpIndex, text, error); };
    };
    connect(&pumpSession, &PumpSession::statusChanged, this, &PumpPanel::showStatus);
    connect(&pumpSession, &PumpSession::motionChanged, this, &PumpPanel::showMotion);
    connect(&pumpSession, &PumpSession::pauseChanged, this, [this](bool available, bool down) {
        pause->setChecked(down);
        pause->setVisible(available);
        showEnabled();
    });
    connect(&pumpSession, &PumpSession::interlockedChanged, this, &PumpPanel::showEnabled);
    connect(&pumpSession, &PumpSession::volumeChanged, this, [this](int shown) {
        if (session().dosing())
            return; // the dose's count is shown
        // A count that polls missed for too long is the least the pump moved.
        showVolume(QString::number(shown), session().countUncertain());
    });
    connect(&pumpSession, &PumpSession::doseChanged, this, &PumpPanel::showDose);
    connect(&pumpSession, &PumpSession::volumeZeroed, this, [this] {
        QPalette palette = volume->palette();
        palette.setColor(QPalette::Window, Qt::white);
        volume->setPalette(palette);
    });
    connect(&pumpSession, &PumpSession::speedChanged, this, [this] {
        showSpeed();
        showEnabled(); // a dose's volume is counted at the speed
    });
    connect(&pumpSession, &PumpSession::calibrationChanged, this, [this] {
        showSpeedLimits();
        showEnabled();
    });
    connect(&pumpSession, &PumpSession::errorOccurred, this, tell(true));
    connect(&pumpSession, &PumpSession::lampChanged, this, &PumpPanel::showWaiting);
    lampDelay.setSingleShot(true);
    lampDelay.setInterval(lampDelayMs);
    connect(&lampDelay, &QTimer::timeout, this, [this] { lamp->setColor(Qt::red); });
    connect(&pumpSession, &PumpSession::linkStateChanged, this, &PumpPanel::showConnection);
    showConnection();
    showEnabled();

    PumpUpkeep& upkeep = station.upkeep(pumpIndex);
    connect(&upkeep, &PumpUpkeep::countsChanged, this, &PumpPanel::showUpkeep);
    connect(&upkeep, &PumpUpkeep::configured, this, &PumpPanel::showUpkeep);
    connect(&station, &PumpStation::notice, this, [this](int index, const Notice& told) {
        if (index == pumpIndex)
            showNotice(told);
    });

    connect(&script, &ScriptRunner::buttonsChanged, this, [this](bool runOn, bool stopOn) {
        run->setEnabled(runOn);
        stopScript->setEnabled(stopOn);
    });
    // A step's start is shown at once (what it changes is painted together); what changes
    // during a step, at most once a second.
    connect(&script, &ScriptRunner::progressStarted, this, [this](int maximum) {
        progressMaximum = maximum;
        progressPosition = 0;
        progressKnown = true;
        showRunning(true);
        showProgressText();
    });
    connect(&script, &ScriptRunner::runStarted, this, [this] { showRunning(true); });
    connect(&script, &ScriptRunner::progressChanged, this, &PumpPanel::showProgress);
    connect(&script, &ScriptRunner::stepStarted, this, &PumpPanel::showProgressText);
    connect(&script, &ScriptRunner::runEnded, this, [this] {
        showProgressSoon();
        showRunning(false);
    });
    progressTimer.setSingleShot(true);
    connect(&progressTimer, &QTimer::timeout, this, &PumpPanel::showProgressText);
    connect(&script, &ScriptRunner::errorOccurred, this, tell(true));
    connect(&script, &ScriptRunner::warning, this, tell(false));
    connect(&station.record(pumpIndex), &RunRecord::failed, this, tell(true));
}

void PumpPanel::startUp() {
    showRunning(false);
    showSpeed();
    showVolume(QString());
    fineStep->setChecked(false);
    const PumpType& type = session().pumpType();
    if (!type.startsInterlocked()) {
        drain->setToolTip(QStringLiteral("Drain"));
        fastDrain->setToolTip(QStringLiteral("Fast Drain"));
    }
    showSpeedLimits();
}

void PumpPanel::showSpeedLimits() {
    speed->setMinValue(session().lowestSpeed());
    speed->setMaxValue(session().highestSpeed());
}

// Called first in the handlers for motion, pause, volume and script run or stop, so the remote
// mark is gone before the command changes the status. Speed edits, the script editor and the
// calibration window leave the mark alone.
void PumpPanel::operatorActs() {
    // The operator's own command: the status line no longer says the network's.
    remote = false;
    showStatus();
}

void PumpPanel::operatorMoves() {
    operatorActs();
    // A motion by hand after a run: the bar no longer shows the run's last step.
    if (!runner().running())
        progress->setValue(0);
}

void PumpPanel::fastPumpClicked() {
    operatorMoves();
    session().fastPumpShort();
}

void PumpPanel::pumpClicked() {
    operatorMoves();
    session().pumpShort();
}

void PumpPanel::stopClicked() {
    operatorActs();
    session().stop();
}

void PumpPanel::drainClicked() {
    operatorMoves();
    session().drain();
}

void PumpPanel::fastDrainClicked() {
    operatorMoves();
    session().fastDrain();
}

void PumpPanel::pauseClicked() {
    operatorActs();
    // A checkable button has already toggled when clicked arrives, so isChecked is the state the
    // operator is asking for. The session's pauseChanged then sets what is shown.
    session().setPause(pause->isChecked());
}

void PumpPanel::doseClicked() {
    operatorMoves();
    PumpSession& pumpSession = session();
    if (const Refusal why = doseRefusal()) {
        // The button is disabled when the rules refuse; they may have changed since.
        emit told(pumpIndex, QStringLiteral("Dose refused: ") + why.text, false);
        showEnabled();
        return;
    }
    pumpSession.dose(doseVolume->value(), pumpSession.speed(), doseDrains);
}

Refusal PumpPanel::doseRefusal() const {
    // A dose is a drain or a pump of a set end: their rules, and its volume's at the speed.
    const PumpSession& pumpSession = station.session(pumpIndex);
    if (Refusal why = pumpSession.refusal(doseDrains ? PumpSession::Operation::Drain
                                                     : PumpSession::Operation::Pump))
        return why;
    return pumpSession.doseRefusal(doseVolume->value(), pumpSession.speed());
}

void PumpPanel::refilledClicked() {
    operatorActs();
    station.upkeep(pumpIndex).refilled();
}

void PumpPanel::tubingChangedClicked() {
    operatorActs();
    station.upkeep(pumpIndex).tubingChanged();
}

void PumpPanel::acknowledgeClicked() {
    operatorActs();
    station.upkeep(pumpIndex).acknowledge();
}

void PumpPanel::showNotice(const Notice&) {
    // The status line and the menu say what stands now; a cleared alarm frees the motions.
    showStatus();
    showUpkeep();
    showEnabled();
}

// Shows the session's speed without rounding it: a pump running at 123 after 50 is displayed as
// 123, with the arrows set to step by 50. While the guard is up, the box's change signal reaches
// speedEdited and is ignored there.
void PumpPanel::showSpeed() {
    if (showingSpeed)
        return; // the operator's own edit, taken by the session
    // The box shows the speed the pump runs at: its rule is for the operator's own input.
    const QScopedValueRollback<bool> guard(showingSpeed, true);
    const int v = session().speed();
    // The arrows go on from it as from a value the operator had set.
    if (!speedInc && v > speedOld)
        speed->setIncrement(risingStep(v));
    else if (!speedInc && v < speedOld)
        speed->setIncrement(fallingStep(v));
    speed->setValue(v);
    // Read back from the box rather than taken from v, so the next comparison starts from what is
    // really displayed.
    speedOld = speed->value();
}

// Chooses the step from the direction of the change, rounds the value to that step, then hands it
// to the session. With the fine step on, the increment stays 1 and the rounding changes nothing.
void PumpPanel::speedEdited() {
    if (showingSpeed)
        return;
    if (!speedInc) {
        const int v = speed->value();
        if (v > speedOld)
            speed->setIncrement(risingStep(v));
        else if (v < speedOld)
            speed->setIncrement(fallingStep(v));
    }
    // A new text runs this rule again, nested, before the speed is taken below.
    const int step = speed->increment();
    // From a speedOld of 200, typing 87 selects the falling step 5; 87 / 5 = 17.4 rounds to 17,
    // giving 85. The nested call sends 85 first and this one sends it again, so the session can
    // receive the same speed twice. The double product and the clamp keep a multiple near the
    // limits inside int.
    speed->setValue(int(std::clamp<double>(
        roundHalfEven(double(speed->value()) / step) * double(step), INT_MIN, INT_MAX)));
    {
        // A speedChanged signal raised during setSpeed leads to showSpeed, which returns at once
        // under this guard, so the box is not rewritten in the middle of the edit.
        const QScopedValueRollback<bool> guard(showingSpeed, true);
        session().setSpeed(speed->value());
    }
    speedOld = speed->value();
}

void PumpPanel::fineStepClicked() {
    // Raised before the value is touched, so the speedEdited call caused by setValue keeps the
    // step of 1 and accepts the rounded value. When the box is being checked, the flag stays up.
    speedInc = true;
    if (!fineStep->isChecked()) {
        // Leaving the fine step brings the speed back to tens: 47 becomes 50, and 45 becomes 40
        // because 4.5 rounds to the even 4.
        speed->setValue(roundHalfEven(speed->value() / 10.0) * 10);
        speedOld = speed->value();
        speedInc = false;
    } else {
        speed->setIncrement(1);
    }
}

void PumpPanel::editClicked() {
    editScript(QString());
}

void PumpPanel::editScript(const QString& path) {
    if (!editor) {
        // The editor works on the pump's script file; what it opens or saves is the pump's from
        // then on. With one pump its title calls the pump 0, as it always has.
        const int number = station.pumpCount() == 1 ? 0 : pumpIndex + 1;
        // A window with no owner, so that its dialogs, modal to it, block no other window (a
        // dialog modal to a window blocks that window's owners too); the panel deletes it.
        editor = new ScriptEditor(number, station.scriptFile(pumpIndex));
        editor->setPumpType(session().pumpType());
        connect(editor, &ScriptEditor::scriptFileChanged, this,
                [this](const QString& file) { station.setScriptFile(pumpIndex, file); });
        connect(editor, &QDialog::finished, this, [this] {
            ScriptEditor* closed = editor;
            editor = nullptr;
            closed->deleteLater();
            emit editorClosed();
        });
        placeClear(editor, window(), window(), true);
    }
    if (!path.isEmpty())
        editor->openFile(path);
    editor->show();
    editor->raise();
    editor->activateWindow();
}

ScriptEditor* PumpPanel::scriptEditor() const {
    return editor;
}

void PumpPanel::endEditing(bool ask) {
    CancelDialogsOf(this);
    if (!editor)
        return;
    if (ask) {
        editor->reject();
        return;
    }
    CancelDialogsOf(editor);
    editor->done(QDialog::Rejected);
}

void PumpPanel::calibrateClicked() {
    // One wizard is kept and reused. The QPointer clears itself if the wizard is destroyed, and
    // the next request then creates a new one.
    if (!calibration)
        calibration = new CalibrationWizard(session(), window());
    calibration->show();
    // show alone would not bring forward a wizard that is already open behind another window.
    calibration->raise();
    calibration->activateWindow();
}

CalibrationWizard* PumpPanel::calibrationWizard() const {
    return calibration;
}

void PumpPanel::runClicked() {
    operatorActs();
    if (askingForScript)
        return; // its dialog is open
    // The file is asked for before anything starts; a cancelled dialog starts nothing. The
    // dialog blocks no window, and with more pumps it says whose script it runs.
    askingForScript = true;
    const QString title = station.pumpCount() == 1
                              ? QString()
                              : QStringLiteral("Run script - Pump %1").arg(pumpIndex + 1);
    AskFileName({this, Modality::None},
                {FileQuestion::Open, station.scriptFile(pumpIndex), scriptFilter,
                 QStringLiteral("ssc"), title},
                [this](const std::optional<QString>& name) {
                    askingForScript = false;
                    if (name)
                        runner().run(*name);
                });
}

void PumpPanel::stopScriptClicked() {
    operatorActs();
    runner().stop();
}

// Presses the button matching the session's motion. None and Unknown match no button, so the whole
// group is released instead.
void PumpPanel::showMotion() {
    QToolButton* pressed = nullptr;
    switch (session().motion()) {
    case PumpSession::Motion::None:
    case PumpSession::Motion::Unknown:
        break;
    case PumpSession::Motion::FastPump:
        pressed = fastPump;
        break;
    case PumpSession::Motion::Pump:
        pressed = pump;
        break;
    case PumpSession::Motion::Stop:
        pressed = stop;
        break;
    case PumpSession::Motion::Drain:
        pressed = drain;
        break;
    case PumpSession::Motion::FastDrain:
        pressed = fastDrain;
        break;
    }
    if (pressed) {
        pressed->setChecked(true); // shown pressed; its click handler does not run
        return;
    }
    // The exclusive group would refuse to uncheck its last checked button, so exclusivity is off
    // during the loop. It must come back on, or later motions could leave two buttons pressed.
    motion->setExclusive(false);
    for (QAbstractButton* button : motion->buttons())
        button->setChecked(false);
    motion->setExclusive(true);
}

void PumpPanel::showEnabled() {
    // The session's rules: while paused the motions wait; until the first Fast pump only Fast
    // pump is free (and Stop's button waits too, as the operator first met it).
    using Op = PumpSession::Operation;
    const PumpSession& pumpSession = station.session(pumpIndex);
    fastPump->setEnabled(pumpSession.mayRun(Op::FastPump));
    pump->setEnabled(pumpSession.mayRun(Op::Pump));
    drain->setEnabled(pumpSession.mayRun(Op::Drain));
    fastDrain->setEnabled(pumpSession.mayRun(Op::FastDrain));
    stop->setEnabled(pumpSession.mayRun(Op::Stop));
    const Refusal why = doseRefusal();
    dose->setEnabled(!why);
    const QString hint = QStringLiteral("Dose the volume at the speed");
    dose->setToolTip(why ? hint + QStringLiteral(" (refused: ") + why.text + QLatin1Char(')')
                         : hint);
    dose->setAccessibleDescription(dose->toolTip());
}

void PumpPanel::showProgress(int position) {
    progressPosition = position;
    showProgressSoon();
}

void PumpPanel::showProgressSoon() {
    // Within a step the bar is painted at most once a second (a paint of it cost more than the
    // rest of a step's): what changed meanwhile is shown together, and a little later rather
    // than just before the next step's start, which is shown at once.
    if (progressTimer.isActive())
        return;
    const qint64 since = progressShown.isValid() ? progressShown.elapsed() : progressEveryMs;
    progressTimer.start(int(std::max<qint64>(progressEveryMs - since, progressSlackMs)));
}

void PumpPanel::showProgressText() {
    progressTimer.stop();
    progressShown.start();
    // Only what a run set: a step without progress (Fast_Pump) leaves the bar as it was.
    if (progressKnown) {
        if (progress->maximum() != progressMaximum)
            progress->setRange(0, progressMaximum);
        progress->setValue(std::min(progressPosition, progressMaximum));
    }
    const QString text = runner().progressText();
    progress->setTextVisible(!text.isEmpty());
    progress->setFormat(text);
    progress->setAccessibleName((text.isEmpty() ? QStringLiteral("Script progress") : text) +
                                ofPump());
}

void PumpPanel::showConnection() {
    static const QColor amber(0xFF, 0xBF, 0x00);
    static const QColor darkRed(0x8B, 0x00, 0x00);
    static const QColor green(0x2E, 0x9E, 0x2E);
    const PumpSession& pumpSession = station.session(pumpIndex);
    QColor rim = Qt::gray;
    switch (pumpSession.linkState()) {
    case PumpLink::State::NoPort:
    case PumpLink::State::Open:
        break;
    case PumpLink::State::Answering:
        rim = green;
        break;
    case PumpLink::State::Silent:
        rim = amber;
        break;
    case PumpLink::State::Lost:
        rim = darkRed;
        break;
    }
    lamp->setRimColor(rim);
    const QString text = pumpSession.linkText();
    lamp->setToolTip(networkText.isEmpty() ? text : text + QLatin1Char('\n') + networkText);
}

void PumpPanel::showWaiting(bool waiting) {
    // Red while a command waits for the pump's answer; a wait shorter than a frame of the
    // screen (a poll, a prompt pump's every answer) paints nothing, where painting red and
    // white again cost most of what an idle window does.
    if (waiting) {
        if (!lampDelay.isActive() && lamp->color() != Qt::red)
            lampDelay.start();
        return;
    }
    lampDelay.stop();
    lamp->setColor(Qt::white);
}

// The text is stored because showConnection rebuilds the whole tooltip at each change of the
// link's state.
void PumpPanel::showNetwork(const QString& text) {
    networkText = text;
    showConnection();
}

void PumpPanel::showRemoteCommand() {
    // The mark outlasts later status changes: each new text gets " (remote)" appended until
    // operatorActs clears the flag.
    remote = true;
    showStatus();
}

QString PumpPanel::ofPump() const {
    return station.pumpCount() == 1 ? QString() : QStringLiteral(" (pump %1)").arg(pumpIndex + 1);
}

void PumpPanel::showVolume(const QString& number, bool atLeast) {
    volume->setText(atLeast ? QStringLiteral("\u2265") + number : number);
    // The display reads as what it shows.
    volume->setAccessibleName((number.isEmpty() ? QStringLiteral("Volume")
                               : atLeast
                                   ? QStringLiteral("at least ") + number + QStringLiteral(" ul")
                                   : number + QStringLiteral(" ul")) +
                              ofPump());
}

namespace {

// The upkeep's alarms: what the operator sets right by hand (the others the window tells as
// it always has: the port's error box, the lamp, a run's halt).
bool upkeepAlarm(Notice::Kind kind) {
    switch (kind) {
    case Notice::Kind::Limit:
    case Notice::Kind::ReservoirLow:
    case Notice::Kind::ReservoirEmpty:
    case Notice::Kind::TubingWorn:
    case Notice::Kind::TubingSpent:
        return true;
    default:
        return false;
    }
}

QString mlText(double ul) {
    return QLocale().toString(ul / 1000, 'f', 1) + QStringLiteral(" ml");
}

} // namespace

void PumpPanel::showStatus() {
    const QString text = session().status();
    QString shown = remote ? text + QStringLiteral(" (remote)") : text;
    // The newest alarm that stands follows the status until it is cleared; cut to the line's
    // width, whole in its hint.
    const QList<Notice>& standing = station.alarms(pumpIndex);
    const auto alarm = std::find_if(standing.rbegin(), standing.rend(),
                                    [](const Notice& told) { return upkeepAlarm(told.kind); });
    if (alarm != standing.rend()) {
        shown += QStringLiteral(" \u00B7 ") + alarm->text;
        status->setToolTip(shown);
        status->setText(QFontMetrics(status->font())
                            .elidedText(shown, Qt::ElideRight, status->contentsRect().width() - 4));
        setTextColor(status, Qt::red);
    } else {
        status->setToolTip(QString());
        status->setText(shown);
        setTextColor(status, maroon);
    }
    // The status line reads as what it shows.
    status->setAccessibleName(shown + ofPump());
}

void PumpPanel::showDose() {
    const PumpSession& pumpSession = session();
    if (!pumpSession.dosing()) {
        placeVolume();
        showVolume(QString::number(pumpSession.volume()), pumpSession.countUncertain());
        return;
    }
    // As dosix-run counts it: what was given, of the volume asked.
    const QString text = QStringLiteral("%1 of %2 ul")
                             .arg(QLocale().toString(pumpSession.doseGivenUl(), 'f', 1),
                                  QLocale().toString(pumpSession.doseTargetUl(), 'g', 10));
    placeVolume();
    // Its own font, or a smaller one where the count is long.
    QFont font = uiFont(10, true);
    if (QFontMetrics(font).horizontalAdvance(text) > volume->contentsRect().width() - 4)
        font = uiFont(8, true);
    volume->setFont(font);
    volume->setText(text);
    volume->setAccessibleName(text + ofPump());
}

void PumpPanel::placeVolume() {
    // While a dose runs the display takes the fine step's place too, for its "of" count.
    const bool dosing = session().dosing();
    const int right = volumeLeft + 42;
    const int left = dosing ? fineStep->x() : volumeLeft;
    volume->setGeometry(left, volume->y(), right - left, volume->height());
    fineStep->setVisible(!dosing);
    if (!dosing)
        volume->setFont(uiFont(10, true));
}

void PumpPanel::showDoseDirection() {
    const QString text = doseDrains ? QStringLiteral("Drain") : QStringLiteral("Pump");
    doseDirection->setText(text);
    // It reads as what it is and what it says now.
    doseDirection->setAccessibleName(QStringLiteral("Dose direction: ") + text + ofPump());
    doseDirection->setAccessibleDescription(doseDirection->toolTip());
}

void PumpPanel::showRunning(bool running) {
    progress->setVisible(running);
    for (QWidget* control : std::initializer_list<QWidget*>{doseVolume, doseDirection, dose})
        control->setVisible(!running);
}

void PumpPanel::showUpkeep() {
    const PumpUpkeep& upkeep = station.upkeep(pumpIndex);
    const UpkeepSettings& values = upkeep.values();
    totalLine->setText(QStringLiteral("Total moved: ") + mlText(values.totalUl));
    tubingLine->setText(QStringLiteral("Tubing: ") + mlText(values.tubingUl) +
                        (values.tubingLifeMl > 0
                             ? QStringLiteral(" of ") + mlText(values.tubingLifeMl * 1000) +
                                   QStringLiteral(" (%1 %)").arg(int(
                                       std::floor(values.tubingUl / (values.tubingLifeMl * 10))))
                             : QString()));
    const std::optional<double> left = upkeep.reservoirLeftUl();
    reservoirLine->setText(QStringLiteral("Reservoir: ") +
                           (left ? mlText(*left) + QStringLiteral(" of ") +
                                       mlText(values.reservoirMl * 1000) + QStringLiteral(" left")
                                 : QStringLiteral("none set")));
    levelsLine->setText(
        QStringLiteral("Levels: low at %1, empty at %2")
            .arg(mlText(upkeep.reservoirLowUl()), mlText(values.reservoirEmptyMl * 1000)));
    levelsLine->setVisible(left.has_value());
    QStringList limits;
    if (values.limitSeconds > 0)
        limits << QStringLiteral("%1 s a drain").arg(values.limitSeconds);
    if (values.limitRunMl > 0)
        limits << mlText(values.limitRunMl * 1000) + QStringLiteral(" a run");
    if (values.limitHourMl > 0)
        limits << mlText(values.limitHourMl * 1000) + QStringLiteral(" an hour");
    limitsLine->setText(
        QStringLiteral("Limits: ") +
        (limits.isEmpty() ? QStringLiteral("none set") : limits.join(QStringLiteral(" \u00B7 "))));
    refilled->setEnabled(left.has_value());
    const QList<Notice>& standing = station.alarms(pumpIndex);
    acknowledge->setEnabled(std::any_of(standing.begin(), standing.end(), [](const Notice& told) {
        return told.kind == Notice::Kind::Limit;
    }));
}
