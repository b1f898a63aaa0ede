#include "ui/MainWindow.h"

#include "app/Dialogs.h"
#include "app/Errors.h"
#include "app/Settings.h"
#include "ui/Glyphs.h"
#include "ui/PortWindow.h"
#include "ui/RunChartWindow.h"
#include "ui/ScriptEditor.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QShortcut>
#include <QSoundEffect>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <cmath>

namespace {

const QColor maroon(0x80, 0x00, 0x00);

struct WidthState {
    int window, group, status, bevel, volumeLeft;
    const char* hint;
};
constexpr WidthState narrowState{334, 319, 313, 329, 274, "Show Script"};
// The group one pixel narrower than drawn at design, so that its frame's right edge is inside
// the client area, as the narrow state's is.
constexpr WidthState wideState{448, 433, 430, 437, 386, "Hide Script"};

// The second pump's group lies in the band under the first one's.
constexpr int groupTop = 25;
constexpr int secondGroupTop = 136;

// To the nearest integer, exact halves to the even one.
int32_t roundHalfEven(double value) {
    return int32_t(std::nearbyint(value));
}

// The speed box's step for a value that rose or fell from the one before.
int risingStep(int v) {
    return v < 10 ? 1 : v < 100 ? 5 : v < 1000 ? 50 : 500;
}
int fallingStep(int v) {
    return v <= 10 ? 1 : v <= 100 ? 5 : v <= 1000 ? 50 : 500;
}

const QString notFound = QStringLiteral("Device not found.\r Check device and repeat search.");
const QString scriptFilter = QStringLiteral("Script file (*.ssc)|*.ssc|All files|*.*");

// What a screen reader adds to the names of the second pump's controls.
QString ofPump(int index) {
    return index == 0 ? QString() : QStringLiteral(" (pump %1)").arg(index + 1);
}

// The displays read as what they show.
void showStatus(QLabel* status, const QString& text, int index) {
    status->setText(text);
    status->setAccessibleName(text + ofPump(index));
}
void showVolume(QLabel* volume, const QString& number, int index) {
    volume->setText(number);
    volume->setAccessibleName(
        (number.isEmpty() ? QStringLiteral("Volume") : number + QStringLiteral(" ul")) +
        ofPump(index));
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QToolButton* pictureButton(QWidget* parent, const QString& name, QRect geometry, Glyph glyph,
                           const char* hint, bool flat = true) {
    auto* button = makeControl<QToolButton>(parent, qPrintable(name), geometry);
    button->setIcon(glyphIcon(glyph, geometry.size() - QSize(8, 6)));
    button->setIconSize(geometry.size() - QSize(8, 6));
    button->setAutoRaise(flat);
    button->setToolTip(QLatin1String(hint));
    button->setAccessibleName(QString::fromLatin1(hint).trimmed());
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QFrame* bevel(QWidget* parent, const QString& name, QRect geometry, QFrame::Shape shape) {
    auto* line = makeControl<QFrame>(parent, qPrintable(name), geometry);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A control's name in the group of pump index: the first pump's names carry the number 1
// ("sbStop1", "grb11"), the second's 2 ("sbStop2", "grb21"); the volume display counts from 0.
QString controlName(const char* stem, int index, const char* rest = "") {
    return QLatin1String(stem) + QString::number(index + 1) + QLatin1String(rest);
}

} // namespace

int tagOf(QObject* control) {
    return control ? control->property("Tag").toInt() : 0;
}

StationSetup& MainWindow::setupFromSettings(std::unique_ptr<StationSetup>& owned) {
    owned = std::make_unique<StationSetup>();
    if (!owned->readComplete())
        ShowMessage(SettingsStore::readError());
    owned->build();
    return *owned;
}

MainWindow::MainWindow(StationSetup* setup_, QWidget* parent)
    : QWidget(parent), setup(setup_ ? *setup_ : setupFromSettings(ownSetup)),
      station(setup.station()), session(station.session(0)), runner(station.runner(0)),
      record(station.record(0)) {
    setObjectName(QStringLiteral("PumpPeristForm"));
    setWindowTitle(QStringLiteral("Pump Control"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(uiFont(8));
    setFixedSize(437, 136);

    playCue = [this](const QString& file) {
        if (!cuePlayer)
            cuePlayer = new QSoundEffect(this);
        cuePlayer->setSource(QUrl::fromLocalFile(file));
        cuePlayer->play();
    };
    createControls();
    setUpKeyboard();
    for (int i = 0; i < pumpCount(); ++i) {
        connectHandlers(i);
        connectPump(i);
    }
    connect(sbScript, &QToolButton::clicked, this, [this] { sbScriptClick(); });
    connect(sbDrPin, &QToolButton::clicked, this, [this] { sbDrPinClick(); });
    connect(btnSetPort, &QPushButton::clicked, this, [this] { btnSetPortClick(); });
    connect(btnChart, &QPushButton::clicked, this, [this] { btnChartClick(); });
    for (int i = 0; i < pumpCount(); ++i) {
        auto* window = new RunChartWindow(station.session(i), station.runner(i), this);
        if (pumpCount() > 1)
            window->setWindowTitle(QStringLiteral("Run chart - Pump %1").arg(i + 1));
        window->hide();
        chartWindows[size_t(i)] = window;
    }
    connect(&station, &PumpStation::started, this, &MainWindow::onStarted);
    startUp();
}

MainWindow::MainWindow(std::unique_ptr<StationSetup> owned, QWidget* parent)
    : MainWindow((owned->build(), owned.get()), parent) {
    ownSetup = std::move(owned);
}

MainWindow::~MainWindow() {
    // The sessions outlive the window: nothing may call back into it.
    for (int i = 0; i < pumpCount(); ++i) {
        station.session(i).setPollGate({});
        disconnect(&station.session(i), nullptr, this, nullptr);
        disconnect(&station.runner(i), nullptr, this, nullptr);
        disconnect(&station.link(i), nullptr, this, nullptr);
        disconnect(&station.record(i), nullptr, this, nullptr);
    }
}

int MainWindow::pumpCount() const {
    return station.pumpCount();
}

MainWindow::PumpGroup MainWindow::createGroup(int index, int top) {
    PumpGroup g;
    const bool first = index == 0;
    g.group = makeControl<QGroupBox>(this, qPrintable(controlName("grb", index)),
                                     QRect(4, top, 434, 107));
    g.group->setTitle(first ? QStringLiteral("Dosix") : QStringLiteral("Dosix %1").arg(index + 1));
    g.group->setFont(uiFont(10, true));
    setTextColor(g.group, Qt::blue);

    g.motionBox = makeControl<QGroupBox>(g.group, qPrintable(controlName("grb", index, "1")),
                                         QRect(0, 20, 319, 45));
    g.motionBox->setFont(uiFont(8));
    setTextColor(g.motionBox, maroon);
    g.scriptBox = makeControl<QGroupBox>(g.group, qPrintable(controlName("grb", index, "2")),
                                         QRect(322, 10, 108, 55));
    g.scriptBox->setTitle(QStringLiteral("Script"));
    g.scriptBox->setFont(uiFont(8));
    setTextColor(g.scriptBox, maroon);

    g.progress = makeControl<QProgressBar>(g.group, qPrintable(controlName("prb", index)),
                                           QRect(2, 68, 210, 20));
    g.progress->setRange(0, 10000);
    g.progress->setTextVisible(false);
    g.progress->setToolTip(QStringLiteral("Position"));
    {
        // The step's text stays readable over the fill and over the groove alike.
        QPalette bar = g.progress->palette();
        bar.setColor(QPalette::Text, Qt::black);
        bar.setColor(QPalette::Base, Qt::white);
        bar.setColor(QPalette::Highlight, QColor(0x1C, 0x5B, 0x9E));
        bar.setColor(QPalette::HighlightedText, Qt::white);
        g.progress->setPalette(bar);
    }
    g.progressLine = bevel(g.group, first ? QStringLiteral("Bevel3") : QStringLiteral("Bevel23"),
                           QRect(212, 64, 4, 62), QFrame::VLine);
    g.fineStep = makeControl<QCheckBox>(g.group, qPrintable(controlName("Chb", index, "_1")),
                                        QRect(218, 68, 48, 17));
    g.fineStep->setText(QStringLiteral("+/- 1"));
    g.fineStep->setFont(uiFont(10, true));
    setTextColor(g.fineStep, maroon);
    g.fineStep->setFocusPolicy(Qt::TabFocus);

    g.volume = makeControl<ClickLabel>(g.group, qPrintable(QStringLiteral("stVol%1").arg(index)),
                                       QRect(388, 68, 42, 18));
    showVolume(g.volume, QStringLiteral("Vol."), index);
    g.volume->setToolTip(QStringLiteral("Click for zeroize"));
    g.volume->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    g.volume->setFont(uiFont(10, true));
    g.volume->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    g.volume->setAutoFillBackground(true);

    g.status = makeControl<QLabel>(g.group, qPrintable(controlName("stt", index)),
                                   QRect(2, 107 - 17 - 2, 430, 17));
    showStatus(g.status, station.session(index).status(), index);
    g.status->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    g.status->setAutoFillBackground(true); // covers the separator line behind it
    g.status->setFont(uiFont(8, true));
    setTextColor(g.status, maroon);

    QGroupBox* box = g.motionBox;
    g.lamp = makeControl<Lamp>(box, qPrintable(controlName("Shape", index)), QRect(8, 20, 9, 13));
    g.fastPump = pictureButton(box, controlName("sbReset", index), QRect(23, 15, 32, 20),
                               Glyph::FastPump, "Fast pump(short-time)");
    g.pump = pictureButton(box, controlName("sbPump", index), QRect(54, 15, 32, 20), Glyph::Pump,
                           "Pump (short-time)");
    g.stop = pictureButton(box, controlName("sbStop", index), QRect(86, 15, 32, 20), Glyph::Stop,
                           "Stop");
    g.drain = pictureButton(box, controlName("sbDrain", index), QRect(118, 15, 32, 20),
                            Glyph::Drain, "Drain ");
    g.fastDrain = pictureButton(box, controlName("sbFastDrain", index), QRect(150, 15, 32, 20),
                                Glyph::FastDrain, "Fast drain ");
    g.motion = new QButtonGroup(this);
    for (QToolButton* button : {g.fastPump, g.pump, g.stop, g.drain, g.fastDrain}) {
        button->setCheckable(true);
        g.motion->addButton(button);
    }
    g.stop->setChecked(true);
    g.spacer = makeControl<QToolButton>(box, qPrintable(controlName("SpeedButton", index)),
                                        QRect(182, 15, 4, 20));
    g.spacer->setAutoRaise(true);
    g.spacer->setEnabled(false);
    g.pause = pictureButton(box, controlName("sbPause", index), QRect(188, 15, 24, 20),
                            Glyph::Pause, "Pause");
    g.pause->setCheckable(true);
    g.pause->hide();
    g.speedLine = bevel(box, first ? QStringLiteral("Bevel2") : QStringLiteral("Bevel22"),
                        QRect(212, 10, 3, 28), QFrame::VLine);

    g.speed = makeControl<IntSpinBox>(box, qPrintable(controlName("seSpeed", index)),
                                      QRect(218, 12, 60, 26));
    g.speed->setMinValue(PumpType::minSpeed);
    g.speed->setMaxValue(800); // the type's limit comes after the stored speed, at start-up
    g.speed->setValue(50);
    g.speed->setToolTip(QStringLiteral("Speed"));
    g.speed->setFont(uiFont(10));
    setTextColor(g.speed, maroon);
    g.unit =
        makeControl<QLabel>(box, qPrintable(controlName("Label", index)), QRect(282, 19, 29, 13));
    g.unit->setText(QStringLiteral("ul/min"));

    g.run = pictureButton(g.scriptBox, controlName("sbRun", index), QRect(8, 20, 29, 25),
                          Glyph::Run, "Run script", false);
    g.stopScript = pictureButton(g.scriptBox, controlName("sbStopScript", index),
                                 QRect(40, 20, 29, 25), Glyph::StopScript, "Stop script", false);
    g.stopScript->setEnabled(false);
    g.edit = pictureButton(g.scriptBox, controlName("sbEdit", index), QRect(72, 20, 29, 25),
                           Glyph::Edit, "New/Edit script", false);

    // Every control that acts on the pump carries its index.
    for (QWidget* control : std::initializer_list<QWidget*>{
             g.fastPump, g.pump, g.stop, g.drain, g.fastDrain, g.pause, g.speed, g.fineStep,
             g.volume, g.run, g.stopScript, g.edit})
        control->setProperty("Tag", index);

    // Names a screen reader reads, from each control's hint or caption; with two pumps the
    // second's name which pump they act on.
    const QString of = ofPump(index);
    g.spacer->setAccessibleName(QStringLiteral("Spacer") + of);
    g.spacer->setFocusPolicy(Qt::NoFocus);
    // The displays' names are what they show (kept current where they change); what they are
    // goes to the description.
    g.group->setAccessibleName(first ? QStringLiteral("Pump")
                                     : QStringLiteral("Pump %1").arg(index + 1));
    g.motionBox->setAccessibleName(QStringLiteral("Motion") + of);
    g.scriptBox->setAccessibleName(g.scriptBox->title() + of);
    g.progress->setAccessibleName(QStringLiteral("Script progress") + of);
    g.progress->setAccessibleDescription(g.progress->toolTip());
    g.fineStep->setAccessibleName(g.fineStep->text() + of);
    g.volume->setAccessibleDescription(QStringLiteral("Volume: ") + g.volume->toolTip());
    g.volume->setFocusPolicy(Qt::TabFocus);
    g.status->setAccessibleDescription(QStringLiteral("Status"));
    g.lamp->setAccessibleName(QStringLiteral("Connection") + of);
    g.speed->setAccessibleName(g.speed->toolTip() + of);
    g.unit->setAccessibleName(g.unit->text() + of);
    if (!first)
        for (QToolButton* button : {g.fastPump, g.pump, g.stop, g.drain, g.fastDrain, g.pause,
                                    g.run, g.stopScript, g.edit})
            button->setAccessibleName(button->accessibleName() + of);
    return g;
}

void MainWindow::createControls() {
    Panel1 = makeControl<QFrame>(this, "Panel1", QRect(0, 0, 437, 22));
    sbDrPin = pictureButton(Panel1, QStringLiteral("sbDrPin"), QRect(1, 1, 25, 21), Glyph::Pin, "",
                            false);
    sbDrPin->setCheckable(true);
    sbDrPin->setChecked(true);
    btnSetPort = makeControl<QPushButton>(Panel1, "btnSetPort", QRect(332, 3, 63, 21));
    btnSetPort->setText(QStringLiteral("Set Port"));
    // In the top bar's free space, in view in both widths.
    btnChart = makeControl<QPushButton>(Panel1, "btnChart", QRect(30, 3, 70, 21));
    btnChart->setText(QStringLiteral("Run &chart"));
    sbScript = pictureButton(Panel1, QStringLiteral("sbScript"), QRect(411, 3, 25, 21),
                             Glyph::Script, "Show Script");
    sbScript->setCheckable(true);

    // Lies behind the pump group.
    Bevel1 = bevel(this, QStringLiteral("Bevel1"), QRect(8, 127, 437, 5), QFrame::HLine);

    for (int i = 0; i < pumpCount(); ++i)
        groups[size_t(i)] = createGroup(i, i == 0 ? groupTop : secondGroupTop);

    const PumpGroup& g = groups[0];
    grb1 = g.group;
    grb11 = g.motionBox;
    grb12 = g.scriptBox;
    prb1 = g.progress;
    Bevel3 = g.progressLine;
    Chb1_1 = g.fineStep;
    stVol0 = g.volume;
    stt1 = g.status;
    Shape1 = g.lamp;
    sbReset1 = g.fastPump;
    sbPump1 = g.pump;
    sbStop1 = g.stop;
    sbDrain1 = g.drain;
    sbFastDrain1 = g.fastDrain;
    SpeedButton1 = g.spacer;
    sbPause1 = g.pause;
    Bevel2 = g.speedLine;
    seSpeed1 = g.speed;
    Label1 = g.unit;
    sbRun1 = g.run;
    sbStopScript1 = g.stopScript;
    sbEdit1 = g.edit;
    motionGroup = g.motion;
}

void MainWindow::setUpKeyboard() {
    sbDrPin->setAccessibleName(QStringLiteral("Stay on top"));
    btnSetPort->setAccessibleName(btnSetPort->text());
    btnChart->setAccessibleName(QStringLiteral("Run chart"));
    btnChart->setToolTip(QStringLiteral("The run as a picture: planned and counted volume"));

    // Each pump's motion buttons, speed, volume and script buttons, then the top bar.
    QList<QWidget*> order;
    for (int i = 0; i < pumpCount(); ++i) {
        const PumpGroup& g = groups[size_t(i)];
        order << g.fastPump << g.pump << g.stop << g.drain << g.fastDrain << g.pause << g.speed
              << g.fineStep << g.volume << g.run << g.stopScript << g.edit;
    }
    order << sbScript << btnSetPort << btnChart << sbDrPin;
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    // Space presses the focused button; Enter too.
    for (QAbstractButton* button : findChildren<QAbstractButton*>())
        button->installEventFilter(this);
    // Esc stops every pump, as Stop does, wherever the focus is in the window.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        for (int i = 0; i < pumpCount(); ++i)
            sbStopClick(groups[size_t(i)].stop);
    });
}

void MainWindow::keepMotionButtonsInTheWalk() {
    for (int i = 0; i < pumpCount(); ++i)
        for (QAbstractButton* member : groups[size_t(i)].motion->buttons())
            member->setFocusPolicy(Qt::TabFocus);
}

bool MainWindow::focusNextPrevChild(bool next) {
    // A button of a radio-like group that takes the focus makes Qt drop the others from the
    // walk, leaving only the pressed one: each motion button must stay reachable.
    keepMotionButtonsInTheWalk();
    return QWidget::focusNextPrevChild(next);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // In a group of radio-like buttons the arrows would press the neighbour, which here
        // moves the pump: they only move the focus.
        auto* member = qobject_cast<QAbstractButton*>(watched);
        const bool motionButton =
            member && std::any_of(groups.begin(), groups.end(), [member](const PumpGroup& g) {
                return g.motion && member->group() == g.motion;
            });
        if (motionButton) {
            switch (key->key()) {
            case Qt::Key_Left:
            case Qt::Key_Up:
                focusNextPrevChild(false);
                return true;
            case Qt::Key_Right:
            case Qt::Key_Down:
                focusNextPrevChild(true);
                return true;
            default:
                break;
            }
        }
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier)) {
            auto* button = qobject_cast<QAbstractButton*>(watched);
            if (button && button->isEnabled()) {
                button->click();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::connectHandlers(int index) {
    const PumpGroup& g = groups[size_t(index)];
    connect(g.fastPump, &QToolButton::clicked, this,
            [this, b = g.fastPump] { sbLeft_finClick(b); });
    connect(g.pump, &QToolButton::clicked, this, [this, b = g.pump] { sbLeftClick(b); });
    connect(g.stop, &QToolButton::clicked, this, [this, b = g.stop] { sbStopClick(b); });
    connect(g.drain, &QToolButton::clicked, this, [this, b = g.drain] { sbRightClick(b); });
    connect(g.fastDrain, &QToolButton::clicked, this,
            [this, b = g.fastDrain] { sbFastDrain1Click(b); });
    connect(g.pause, &QToolButton::clicked, this, [this, b = g.pause] { sbPause1Click(b); });
    connect(g.volume, &ClickLabel::clicked, &station.session(index),
            [&pump = station.session(index)] { pump.zeroVolume(); });
    connect(g.run, &QToolButton::clicked, this, [this, b = g.run] { sbRunClick(b); });
    connect(g.stopScript, &QToolButton::clicked, this,
            [this, b = g.stopScript] { sbStopScriptClick(b); });
    connect(g.edit, &QToolButton::clicked, this, [this, b = g.edit] { sbEditClick(b); });
    connect(g.speed, &IntSpinBox::changed, this, [this, b = g.speed] { seSpeedChange(b); });
    connect(g.fineStep, &QCheckBox::clicked, this, [this, b = g.fineStep] { Chb1_1Click(b); });
}

void MainWindow::connectPump(int index) {
    PumpSession& pump = station.session(index);
    ScriptRunner& script = station.runner(index);
    PumpGroup& g = groups[size_t(index)];
    // A box open waits for the operator: the poll asks nothing meanwhile.
    pump.setPollGate([] { return !MessageBoxOpen(); });
    connect(&pump, &PumpSession::statusChanged, this, [this, index] { showPumpStatus(index); });
    // The operator's own command: the status line no longer says the network's.
    const auto operatorActs = [this, index] {
        groups[size_t(index)].remote = false;
        showPumpStatus(index);
    };
    connect(g.motion, &QButtonGroup::buttonClicked, this, operatorActs);
    for (QAbstractButton* control :
         {static_cast<QAbstractButton*>(g.pause), static_cast<QAbstractButton*>(g.run),
          static_cast<QAbstractButton*>(g.stopScript)})
        connect(control, &QAbstractButton::clicked, this, operatorActs);
    connect(g.volume, &ClickLabel::clicked, this, operatorActs);
    connect(&pump, &PumpSession::motionChanged, this, [this, index] { showMotion(index); });
    connect(&pump, &PumpSession::pauseChanged, this, [this, &g, index](bool available, bool down) {
        g.pause->setChecked(down);
        g.pause->setVisible(available);
        showMotionEnabled(index);
    });
    connect(&pump, &PumpSession::interlockedChanged, this,
            [this, index] { showMotionEnabled(index); });
    connect(&pump, &PumpSession::volumeChanged, this,
            [&g, index](int volume) { showVolume(g.volume, QString::number(volume), index); });
    connect(&pump, &PumpSession::volumeZeroed, this, [&g] {
        QPalette palette = g.volume->palette();
        palette.setColor(QPalette::Window, Qt::white);
        g.volume->setPalette(palette);
    });
    connect(&pump, &PumpSession::speedChanged, this, [this, index] { showSpeed(index); });
    connect(&pump, &PumpSession::errorOccurred, this,
            [this](const QString& text) { tell(text, true); });
    connect(&station.link(index), &PumpLink::lampChanged, this,
            [&g](bool waiting) { g.lamp->setColor(waiting ? Qt::red : Qt::white); });
    connect(&station.link(index), &PumpLink::stateChanged, this,
            [this, index] { showConnection(index); });
    showConnection(index);
    showMotionEnabled(index);

    connect(&script, &ScriptRunner::buttonsChanged, this, [&g](bool run, bool stop) {
        g.run->setEnabled(run);
        g.stopScript->setEnabled(stop);
    });
    connect(&script, &ScriptRunner::progressStarted, this, [this, index](int maximum) {
        QProgressBar* bar = groups[size_t(index)].progress;
        bar->setRange(0, maximum);
        bar->show();
        showProgress(index, 0);
    });
    connect(&script, &ScriptRunner::progressChanged, this,
            [this, index](int position) { showProgress(index, position); });
    connect(&script, &ScriptRunner::stepStarted, this, [this, index] { showProgressText(index); });
    connect(&script, &ScriptRunner::runEnded, this, [this, index] { showProgressText(index); });
    connect(&script, &ScriptRunner::errorOccurred, this,
            [this](const QString& text) { tell(text, true); });
    connect(&script, &ScriptRunner::warning, this,
            [this](const QString& text) { tell(text, false); });
    connect(&script, &ScriptRunner::soundRequested, this,
            [this](const QString& file) { playCue(file); });
    connect(&station.record(index), &RunRecord::failed, this,
            [this](const QString& message) { tell(message, true); });
}

void MainWindow::tell(const QString& text, bool error) {
    QTimer::singleShot(0, this, [text, error] {
        if (error)
            ShowError(text);
        else
            ShowMessage(text);
    });
}

void MainWindow::showMotion(int index) {
    const PumpGroup& g = groups[size_t(index)];
    QToolButton* pressed = nullptr;
    switch (station.session(index).motion()) {
    case PumpSession::Motion::None:
    case PumpSession::Motion::Unknown:
        break;
    case PumpSession::Motion::FastPump:
        pressed = g.fastPump;
        break;
    case PumpSession::Motion::Pump:
        pressed = g.pump;
        break;
    case PumpSession::Motion::Stop:
        pressed = g.stop;
        break;
    case PumpSession::Motion::Drain:
        pressed = g.drain;
        break;
    case PumpSession::Motion::FastDrain:
        pressed = g.fastDrain;
        break;
    }
    if (pressed) {
        pressed->setChecked(true); // shown pressed; its click handler does not run
        return;
    }
    g.motion->setExclusive(false);
    for (QAbstractButton* b : g.motion->buttons())
        b->setChecked(false);
    g.motion->setExclusive(true);
}

void MainWindow::showMotionEnabled(int index) {
    const PumpGroup& g = groups[size_t(index)];
    const PumpSession& pump = station.session(index);
    // While paused the motions wait; until the first Fast pump only Fast pump is free.
    const bool free = !pump.interlocked();
    g.fastPump->setEnabled(!pump.paused());
    for (QToolButton* button : {g.pump, g.drain, g.fastDrain})
        button->setEnabled(!pump.paused() && free);
    g.stop->setEnabled(free);
}

int MainWindow::outerWidth() const {
    return width() + windowFrameWidth;
}
int MainWindow::outerHeight() const {
    return height() + windowFrameHeight;
}

void MainWindow::startUp() {
    // Size and place before the port window opens: that makes this window's native window,
    // and a window resized after that is placed by its client area, not by its frame.
    for (int i = 0; i < pumpCount(); ++i)
        groups[size_t(i)].progress->hide();
    sbScriptClick();
    setFixedHeight((station.settings().pumpCountValue == 1 ? 163 : 281) - windowFrameHeight);
    move(reachablePosition(station.settings().position));
    for (int i = 0; i < pumpCount(); ++i) {
        PumpGroup& g = groups[size_t(i)];
        PumpSession& pump = station.session(i);
        showSpeed(i);
        showVolume(g.volume, QString(), i);
        g.fineStep->setChecked(false);
        if (!pump.pumpType().startsInterlocked()) {
            g.drain->setToolTip(QStringLiteral("Drain"));
            g.fastDrain->setToolTip(QStringLiteral("Fast Drain"));
        }
        g.speed->setMaxValue(pump.pumpType().maxSpeed());
    }
    sbStop1->setFocus(); // Space then stops the pump
    station.start();
    // What start-up made of the settings; a value it could not read is stored at close only
    // when it changed since.
    setup.rememberBaseline(station.settings().position);
}

void MainWindow::onStarted(int index, PumpStation::StartOutcome outcome) {
    switch (outcome) {
    case PumpStation::StartOutcome::NoPortStored:
        openPortWindow(index);
        break;
    case PumpStation::StartOutcome::PortNotOpened:
        ShowMessage(notFound);
        openPortWindow(index);
        break;
    case PumpStation::StartOutcome::NoAnswer:
        tell(notFound, false);
        break;
    case PumpStation::StartOutcome::Answered:
        break;
    }
}

void MainWindow::storeSettings() {
    // The settings are stored and the program ends even when a pump cannot be stopped.
    try {
        setup.store(pos());
    } catch (const std::exception& error) {
        ShowError(errorText(error));
    }
}

QPoint MainWindow::reachablePosition(QPoint wanted) const {
    // Before it is shown the window has no frame yet: a title bar and borders of common
    // window managers are assumed, a little more rather than less.
    const bool framed = frameGeometry() != geometry();
    const QSize outer = framed ? frameGeometry().size() : size() + QSize(2 * 8, 32 + 8);
    // The title bar, where the operator grabs the window: the frame's top band.
    const int titleHeight = framed ? std::max(geometry().y() - frameGeometry().y(), 20) : 32;
    const QRect titleBar(wanted, QSize(outer.width(), titleHeight));
    QScreen* nearest = QGuiApplication::primaryScreen();
    qint64 nearestDistance = -1;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->availableGeometry();
        const QRect shared = area.intersected(titleBar);
        if (shared.width() >= std::min(40, outer.width()) && shared.height() >= titleHeight / 2)
            return wanted;
        const QPoint gap = area.center() - titleBar.center();
        const qint64 distance = qint64(gap.x()) * gap.x() + qint64(gap.y()) * gap.y();
        if (nearestDistance < 0 || distance < nearestDistance) {
            nearest = screen;
            nearestDistance = distance;
        }
    }
    if (!nearest)
        return wanted;
    // Out of reach on every screen (a monitor gone, a bad value): onto the nearest screen.
    const QRect area = nearest->availableGeometry();
    return QPoint(std::clamp(wanted.x(), area.left(),
                             std::max(area.left(), area.right() + 1 - outer.width())),
                  std::clamp(wanted.y(), area.top(),
                             std::max(area.top(), area.bottom() + 1 - outer.height())));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (closeAllowed) {
        event->accept();
        emit closed();
        return;
    }
    event->ignore();
    if (closing)
        return;
    closing = true;
    // Nothing new starts from now on; the stops go out as soon as the command on each wire,
    // if any, has its answer. A running script ends with the program.
    station.shutDown([self = QPointer<MainWindow>(this)] {
        if (!self)
            return;
        // Outside the core's work: the settings' error box may be shown.
        QTimer::singleShot(0, self, [self] {
            self->storeSettings();
            self->closeAllowed = true;
            self->close();
        });
    });
}

void MainWindow::sbScriptClick() {
    const WidthState& s = sbScript->isChecked() ? wideState : narrowState;
    setFixedWidth(s.window - windowFrameWidth);
    Panel1->resize(s.window - windowFrameWidth, Panel1->height());
    Bevel1->resize(s.bevel, Bevel1->height());
    for (int i = 0; i < pumpCount(); ++i) {
        const PumpGroup& g = groups[size_t(i)];
        g.group->resize(s.group, g.group->height());
        g.status->resize(s.status, g.status->height());
        g.volume->move(s.volumeLeft, g.volume->y());
    }
    sbScript->move(s.volumeLeft + 26, sbScript->y());
    sbScript->setToolTip(QLatin1String(s.hint));
    sbScript->setAccessibleName(sbScript->toolTip());
    // Out of view while narrow: then out of the keyboard's reach too.
    const Qt::FocusPolicy inView = sbScript->isChecked() ? Qt::TabFocus : Qt::NoFocus;
    btnSetPort->setFocusPolicy(inView);
    for (int i = 0; i < pumpCount(); ++i) {
        const PumpGroup& g = groups[size_t(i)];
        for (QWidget* control : {g.run, g.stopScript, g.edit})
            control->setFocusPolicy(inView);
    }
}

void MainWindow::sbDrPinClick() {
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, sbDrPin->isChecked());
    if (wasVisible)
        show(); // a new window flag hides the window
}

void MainWindow::btnSetPortClick() {
    if (pumpCount() == 1) {
        openPortWindow(0);
        return;
    }
    // Two pumps: the operator says which pump's port to set.
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("portMenu"));
    for (int i = 0; i < pumpCount(); ++i) {
        const int32_t number = station.portNumber(i);
        QAction* action =
            menu.addAction(number ? QStringLiteral("Pump %1 (COM%2)").arg(i + 1).arg(number)
                                  : QStringLiteral("Pump %1 (no port)").arg(i + 1));
        connect(action, &QAction::triggered, this, [this, i] { openPortWindow(i); });
    }
    menu.exec(btnSetPort->mapToGlobal(QPoint(0, btnSetPort->height())));
}

void MainWindow::btnChartClick() {
    if (pumpCount() == 1) {
        openChartWindow(0);
        return;
    }
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("chartMenu"));
    for (int i = 0; i < pumpCount(); ++i)
        connect(menu.addAction(QStringLiteral("Pump %1").arg(i + 1)), &QAction::triggered, this,
                [this, i] { openChartWindow(i); });
    menu.exec(btnChart->mapToGlobal(QPoint(0, btnChart->height())));
}

void MainWindow::openChartWindow(int pump) {
    RunChartWindow* window = chartWindows[size_t(pump)];
    window->show();
    window->raise();
    window->activateWindow();
}

void MainWindow::openPortWindow(int pump) {
    PortWindow*& window = portWindows[size_t(pump)];
    if (!window)
        window = new PortWindow(station, pump, this);
    else
        window->refresh();
    window->show();
    window->raise();
    window->activateWindow();
}

void MainWindow::sbLeft_finClick(QObject* Sender) {
    station.session(tagOf(Sender)).fastPumpShort();
}

void MainWindow::sbLeftClick(QObject* Sender) {
    station.session(tagOf(Sender)).pumpShort();
}

void MainWindow::sbStopClick(QObject* Sender) {
    station.session(tagOf(Sender)).stop();
}

void MainWindow::sbRightClick(QObject* Sender) {
    station.session(tagOf(Sender)).drain();
}

void MainWindow::sbFastDrain1Click(QObject* Sender) {
    station.session(tagOf(Sender)).fastDrain();
}

void MainWindow::sbPause1Click(QObject* Sender) {
    station.session(tagOf(Sender)).setPause(static_cast<QToolButton*>(Sender)->isChecked());
}

void MainWindow::showSpeed(int index) {
    PumpGroup& g = groups[size_t(index)];
    // The box shows the speed the pump runs at: its rule is for the operator's own input.
    const QScopedValueRollback<bool> guard(g.showingSpeed, true);
    const int v = station.session(index).speed();
    // The arrows go on from it as from a value the operator had set.
    if (!g.speedInc && v > g.speedOld)
        g.speed->setIncrement(risingStep(v));
    else if (!g.speedInc && v < g.speedOld)
        g.speed->setIncrement(fallingStep(v));
    g.speed->setValue(v);
    g.speedOld = g.speed->value();
}

void MainWindow::seSpeedChange(QObject* Sender) {
    auto* box = static_cast<IntSpinBox*>(Sender);
    const int p = tagOf(Sender);
    PumpGroup& g = groups[size_t(p)];
    if (g.showingSpeed)
        return;
    if (!g.speedInc) {
        const int v = box->value();
        const int old = g.speedOld;
        if (v > old)
            box->setIncrement(risingStep(v));
        else if (v < old)
            box->setIncrement(fallingStep(v));
    }
    // A new text runs this rule again, nested, before the speed is taken below.
    const int step = box->increment();
    box->setValue(int(std::clamp<double>(roundHalfEven(double(box->value()) / step) * double(step),
                                         INT_MIN, INT_MAX)));
    station.session(p).setSpeed(box->value());
    g.speedOld = box->value();
}

void MainWindow::Chb1_1Click(QObject* Sender) {
    PumpGroup& g = groups[size_t(tagOf(Sender))];
    g.speedInc = true;
    if (!g.fineStep->isChecked()) {
        g.speed->setValue(roundHalfEven(g.speed->value() / 10.0) * 10);
        g.speedOld = g.speed->value();
        g.speedInc = false;
    } else {
        g.speed->setIncrement(1);
    }
}

void MainWindow::sbEditClick(QObject* Sender) {
    const int p = tagOf(Sender);
    // The editor works on the pump's script file; what it saves is the pump's from then on.
    ScriptEditor editor(p, station.scriptFile(p), this);
    editor.exec();
    station.setScriptFile(p, editor.scriptFile());
}

void MainWindow::sbRunClick(QObject* Sender) {
    const int p = tagOf(Sender);
    // The file is asked for before anything starts; a cancelled dialog starts nothing.
    const std::optional<QString> name =
        AskOpenFileName(station.scriptFile(p), scriptFilter, QStringLiteral("ssc"));
    if (name)
        station.runner(p).run(*name);
}

void MainWindow::sbStopScriptClick(QObject* Sender) {
    station.runner(tagOf(Sender)).stop();
}

void MainWindow::showProgress(int index, int position) {
    QProgressBar* bar = groups[size_t(index)].progress;
    bar->setValue(std::min(position, bar->maximum()));
    showProgressText(index);
}

void MainWindow::showProgressText(int index) {
    QProgressBar* bar = groups[size_t(index)].progress;
    const QString text = station.runner(index).progressText();
    bar->setTextVisible(!text.isEmpty());
    bar->setFormat(text);
    bar->setAccessibleName((text.isEmpty() ? QStringLiteral("Script progress") : text) +
                           ofPump(index));
}

void MainWindow::showConnection(int index) {
    static const QColor amber(0xFF, 0xBF, 0x00);
    static const QColor darkRed(0x8B, 0x00, 0x00);
    static const QColor green(0x2E, 0x9E, 0x2E);
    const PumpLink& link = station.link(index);
    QColor rim = Qt::gray;
    switch (link.state()) {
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
    Lamp* lamp = groups[size_t(index)].lamp;
    lamp->setRimColor(rim);
    lamp->setToolTip(networkText.isEmpty() ? link.stateText()
                                           : link.stateText() + QLatin1Char('\n') + networkText);
}

void MainWindow::showNetwork(const QString& text) {
    networkText = text;
    for (int i = 0; i < pumpCount(); ++i)
        showConnection(i);
}

void MainWindow::showRemoteCommand(int index, const QString&) {
    groups[size_t(index)].remote = true;
    showPumpStatus(index);
}

void MainWindow::showPumpStatus(int index) {
    const PumpGroup& g = groups[size_t(index)];
    const QString status = station.session(index).status();
    showStatus(g.status, g.remote ? status + QStringLiteral(" (remote)") : status, index);
}
