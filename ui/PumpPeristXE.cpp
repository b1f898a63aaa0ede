/*
 * Builds the pump control window, passes the operator's actions to a pump session and a script
 * runner, and draws what those two report back. A click runs a small handler that hands over the
 * pump index from the control's Tag; the outcome returns as signals, which connectSession turns
 * into button states, texts, lamp colours and progress. The speed box works differently: its
 * handler snaps the number to a step and writes it to the shared pumpSpeed array. Construction
 * must go controls, keyboard, connections, then FormCreate. Closing takes two passes, with the
 * pump stopped and the settings stored between them.
 */
#include "ui/PumpPeristXE.h"

#include "app/Dialogs.h"
#include "app/Errors.h"
#include "app/UnitDosixVarXE.h"
#include "ui/Glyphs.h"
#include "ui/PortSetXE.h"
#include "ui/PumpScriptXE.h"

#include <QAudioOutput>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMediaPlayer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <cmath>

TPumpPeristForm* PumpPeristForm = nullptr;
// Slot 0 is filled by FormCreate and cleared by the destructor; the lamp handler checks for null,
// so a change outside that span is dropped.
TLamp* pumpLamp[2] = {nullptr, nullptr};

namespace {

const QColor maroon(0x80, 0x00, 0x00);

// One layout of the window, chosen in sbScriptClick. The window value is the outer width, from
// which the frame is subtracted before use; group, status and bevel are plain control widths.
// volumeLeft is the x of stVol0, and sbScript sits 26 further right: 300 when narrow, 412 when
// wide.
struct WidthState {
    int window, group, status, bevel, volumeLeft;
    const char* hint;
};
constexpr WidthState narrowState{334, 319, 313, 329, 274, "Show Script"};
constexpr WidthState wideState{448, 434, 430, 437, 386, "Hide Script"};

// To the nearest integer, exact halves to the even one.
int32_t roundHalfEven(double value) {
    // nearbyint follows the current rounding mode, by default nearest with ties to even: 4.5 gives
    // 4 and 5.5 gives 6, where std::round would give 5 for the first. The caller keeps the result
    // within int32_t.
    return int32_t(std::nearbyint(value));
}

// The speed box's step for a value that rose or fell from the one before.
int risingStep(int v) {
    // Differs from fallingStep exactly at 10, 100 and 1000, so that a step leads into the range
    // being entered: rising to 10 gives step 5 and next 15, falling to 10 gives step 1 and next 9.
    return v < 10 ? 1 : v < 100 ? 5 : v < 1000 ? 50 : 500;
}
int fallingStep(int v) {
    return v <= 10 ? 1 : v <= 100 ? 5 : v <= 1000 ? 50 : 500;
}

const QString notFound = QStringLiteral("Device not found.\r Check device and repeat search.");

// Sets three roles because widgets draw their text with different ones: labels use WindowText,
// edit fields Text, buttons ButtonText.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// The icon is the button's size less 8 by 6, so a 32x20 button gets a 24x14 icon. TabFocus keeps a
// mouse click from taking the focus, so Space goes on acting on the control reached by keyboard.
// The hint is trimmed for the accessible name because some hints end in a space.
QToolButton* pictureButton(QWidget* parent, const char* name, QRect geometry, Glyph glyph,
                           const char* hint, bool flat = true) {
    auto* button = makeControl<QToolButton>(parent, name, geometry);
    button->setIcon(glyphIcon(glyph, geometry.size() - QSize(8, 6)));
    button->setIconSize(geometry.size() - QSize(8, 6));
    button->setAutoRaise(flat);
    button->setToolTip(QLatin1String(hint));
    button->setAccessibleName(QString::fromLatin1(hint).trimmed());
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QFrame* bevel(QWidget* parent, const char* name, QRect geometry, QFrame::Shape shape) {
    auto* line = makeControl<QFrame>(parent, name, geometry);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

// A null control, or one without the property, gives 0, which is the index of the first pump.
int tagOf(QObject* control) {
    return control ? control->property("Tag").toInt() : 0;
}

TPumpPeristForm::TPumpPeristForm(QWidget* parent) : QWidget(parent) {
    PumpPeristForm = this;
    setObjectName(QStringLiteral("PumpPeristForm"));
    setWindowTitle(QStringLiteral("Pump Control"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(uiFont(8));
    setFixedSize(437, 136);

    // Replaceable from outside, since the member is public. The player is made once and reused, so
    // a new cue takes the place of one still playing.
    playCue = [this](const QString& file) {
        if (!MPlayer1) {
            MPlayer1 = new QMediaPlayer(this);
            audioOut = new QAudioOutput(this);
            MPlayer1->setAudioOutput(audioOut);
        }
        MPlayer1->setSource(QUrl::fromLocalFile(file));
        MPlayer1->play();
    };
    // The order matters: the key filter goes on buttons that already exist, and FormCreate comes
    // last because the values it sets, and the signals sent while the port opens, must find their
    // connections in place.
    createControls();
    setUpKeyboard();
    connectHandlers();
    connectSession();
    FormCreate();
}

TPumpPeristForm::~TPumpPeristForm() {
    // Shape1 is deleted with the window's children, so the global pointer must not outlive this
    // point.
    pumpLamp[0] = nullptr;
    // A window created later has already put itself into the global; then it must stay.
    if (PumpPeristForm == this)
        PumpPeristForm = nullptr;
}

void TPumpPeristForm::createControls() {
    Panel1 = makeControl<QFrame>(this, "Panel1", QRect(0, 0, 437, 22));
    sbDrPin = pictureButton(Panel1, "sbDrPin", QRect(1, 1, 25, 21), Glyph::Pin, "", false);
    sbDrPin->setCheckable(true);
    sbDrPin->setChecked(true);
    btnSetPort = makeControl<QPushButton>(Panel1, "btnSetPort", QRect(332, 3, 63, 21));
    btnSetPort->setText(QStringLiteral("Set Port"));
    sbScript =
        pictureButton(Panel1, "sbScript", QRect(411, 3, 25, 21), Glyph::Script, "Show Script");
    sbScript->setCheckable(true);

    // Lies behind the pump group.
    Bevel1 = bevel(this, "Bevel1", QRect(8, 127, 437, 5), QFrame::HLine);

    grb1 = makeControl<QGroupBox>(this, "grb1", QRect(4, 25, 434, 107));
    grb1->setTitle(QStringLiteral("Dosix"));
    grb1->setFont(uiFont(10, true));
    setTextColor(grb1, Qt::blue);

    grb11 = makeControl<QGroupBox>(grb1, "grb11", QRect(0, 20, 319, 45));
    grb11->setFont(uiFont(8));
    setTextColor(grb11, maroon);
    // Starts at x 322, beyond the narrow group width of 319, so the script buttons are cut off
    // from view until sbScriptClick widens the group.
    grb12 = makeControl<QGroupBox>(grb1, "grb12", QRect(322, 10, 108, 55));
    grb12->setTitle(QStringLiteral("Script"));
    grb12->setFont(uiFont(8));
    setTextColor(grb12, maroon);

    prb1 = makeControl<QProgressBar>(grb1, "prb1", QRect(2, 68, 210, 20));
    // Holds until a run starts; progressStarted then sets the run's own maximum.
    prb1->setRange(0, 10000);
    prb1->setTextVisible(false);
    prb1->setToolTip(QStringLiteral("Position"));
    Bevel3 = bevel(grb1, "Bevel3", QRect(212, 64, 4, 62), QFrame::VLine);
    Chb1_1 = makeControl<QCheckBox>(grb1, "Chb1_1", QRect(218, 68, 48, 17));
    Chb1_1->setText(QStringLiteral("+/- 1"));
    Chb1_1->setFont(uiFont(10, true));
    setTextColor(Chb1_1, maroon);
    Chb1_1->setFocusPolicy(Qt::TabFocus);

    stVol0 = makeControl<TClickLabel>(grb1, "stVol0", QRect(388, 68, 42, 18));
    stVol0->setText(QStringLiteral("Vol."));
    stVol0->setToolTip(QStringLiteral("Click for zeroize"));
    stVol0->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    stVol0->setFont(uiFont(10, true));
    stVol0->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    stVol0->setAutoFillBackground(true);
    stVol0->setProperty("Tag", 0);

    // Sits at the foot of the 107 high group: 107 - 17 - 2 gives y 88, right below the progress
    // bar, which ends at 68 + 20.
    stt1 = makeControl<QLabel>(grb1, "stt1", QRect(2, 107 - 17 - 2, 430, 17));
    stt1->setText(QStringLiteral("Press the \"Reset\" !!!"));
    stt1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    stt1->setAutoFillBackground(true); // covers the separator line behind it
    stt1->setFont(uiFont(8, true));
    setTextColor(stt1, maroon);

    Shape1 = makeControl<TLamp>(grb11, "Shape1", QRect(8, 20, 9, 13));
    sbReset1 = pictureButton(grb11, "sbReset1", QRect(23, 15, 32, 20), Glyph::FastPump,
                             "Fast pump(short-time)");
    sbPump1 =
        pictureButton(grb11, "sbPump1", QRect(54, 15, 32, 20), Glyph::Pump, "Pump (short-time)");
    sbStop1 = pictureButton(grb11, "sbStop1", QRect(86, 15, 32, 20), Glyph::Stop, "Stop");
    sbDrain1 = pictureButton(grb11, "sbDrain1", QRect(118, 15, 32, 20), Glyph::Drain, "Drain ");
    sbFastDrain1 = pictureButton(grb11, "sbFastDrain1", QRect(150, 15, 32, 20), Glyph::FastDrain,
                                 "Fast drain ");
    // The group is exclusive, as QButtonGroup is by default, so pressing one motion button
    // releases the one before. sbPause1 stays outside it: pausing leaves the pressed motion button
    // as it is.
    motionGroup = new QButtonGroup(this);
    for (QToolButton* button : {sbReset1, sbPump1, sbStop1, sbDrain1, sbFastDrain1}) {
        button->setCheckable(true);
        button->setProperty("Tag", 0);
        motionGroup->addButton(button);
    }
    sbStop1->setChecked(true);
    SpeedButton1 = makeControl<QToolButton>(grb11, "SpeedButton1", QRect(182, 15, 4, 20));
    SpeedButton1->setAutoRaise(true);
    SpeedButton1->setEnabled(false);
    sbPause1 = pictureButton(grb11, "sbPause1", QRect(188, 15, 24, 20), Glyph::Pause, "Pause");
    sbPause1->setCheckable(true);
    sbPause1->hide();
    Bevel2 = bevel(grb11, "Bevel2", QRect(212, 10, 3, 28), QFrame::VLine);

    seSpeed1 = makeControl<TSpinEdit>(grb11, "seSpeed1", QRect(218, 12, 60, 26));
    seSpeed1->setMinValue(1);
    seSpeed1->setMaxValue(800);
    // Set before connectHandlers, so this 50 does not run seSpeedChange and leaves pumpSpeed
    // alone; FormCreate later puts in the stored speed.
    seSpeed1->setValue(50);
    seSpeed1->setToolTip(QStringLiteral("Speed"));
    seSpeed1->setFont(uiFont(10));
    setTextColor(seSpeed1, maroon);
    seSpeed1->setProperty("Tag", 0);
    Label1 = makeControl<QLabel>(grb11, "Label1", QRect(282, 19, 29, 13));
    Label1->setText(QStringLiteral("ul/min"));

    sbRun1 = pictureButton(grb12, "sbRun1", QRect(8, 20, 29, 25), Glyph::Run, "Run script", false);
    sbStopScript1 = pictureButton(grb12, "sbStopScript1", QRect(40, 20, 29, 25), Glyph::StopScript,
                                  "Stop script", false);
    sbStopScript1->setEnabled(false);
    sbEdit1 = pictureButton(grb12, "sbEdit1", QRect(72, 20, 29, 25), Glyph::Edit, "New/Edit script",
                            false);
    for (QToolButton* button : {sbRun1, sbStopScript1, sbEdit1})
        button->setProperty("Tag", 0);
}

// Needs the finished controls: findChildren sees the buttons that exist now, so buttons of windows
// opened later with this one as parent do not get the key filter.
void TPumpPeristForm::setUpKeyboard() {
    // Names a screen reader reads, from each control's hint or caption.
    sbDrPin->setAccessibleName(QStringLiteral("Stay on top"));
    btnSetPort->setAccessibleName(btnSetPort->text());
    SpeedButton1->setAccessibleName(QStringLiteral("Spacer"));
    SpeedButton1->setFocusPolicy(Qt::NoFocus);
    prb1->setAccessibleName(prb1->toolTip());
    Chb1_1->setAccessibleName(Chb1_1->text());
    stVol0->setAccessibleName(stVol0->toolTip());
    stVol0->setFocusPolicy(Qt::TabFocus);
    stt1->setAccessibleName(QStringLiteral("Status"));
    Shape1->setAccessibleName(QStringLiteral("Connection"));
    seSpeed1->setAccessibleName(seSpeed1->toolTip());
    Label1->setAccessibleName(Label1->text());

    // The motion buttons first, then the speed, the volume, the script buttons, the top bar.
    const QList<QWidget*> order{sbReset1,      sbPump1,  sbStop1,  sbDrain1,   sbFastDrain1,
                                sbPause1,      seSpeed1, Chb1_1,   stVol0,     sbRun1,
                                sbStopScript1, sbEdit1,  sbScript, btnSetPort, sbDrPin};
    // Each call places one control right after its predecessor, so the pairs have to be linked
    // from front to back to give the whole chain.
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    // Space presses the focused button; Enter too.
    for (QAbstractButton* button : findChildren<QAbstractButton*>())
        button->installEventFilter(this);
    // Esc stops the pump, as Stop does, wherever the focus is in the window.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Calls the handler directly instead of click(), which does nothing on a disabled button: Esc
    // thus still sends the stop while EnableMotionButtons has sbStop1 disabled. Since no click
    // happens, the button must be checked here, which releases the other motion buttons.
    connect(escape, &QShortcut::activated, this, [this] {
        sbStop1->setChecked(true);
        sbStopClick(sbStop1);
    });
}

void TPumpPeristForm::keepMotionButtonsInTheWalk() {
    for (QAbstractButton* member : motionGroup->buttons())
        member->setFocusPolicy(Qt::TabFocus);
}

bool TPumpPeristForm::focusNextPrevChild(bool next) {
    // A button of a radio-like group that takes the focus makes Qt drop the others from the
    // walk, leaving only the pressed one: each motion button must stay reachable.
    keepMotionButtonsInTheWalk();
    // Qt hands a child's Tab key up to the window, so this runs for moves between the controls,
    // and eventFilter calls it for the arrow keys. Hidden and disabled controls are skipped: after
    // sbFastDrain1 comes sbPause1 if it is shown, otherwise the speed box.
    return QWidget::focusNextPrevChild(next);
}

// Sees the keys of the buttons registered in setUpKeyboard before the buttons do. Returning true
// swallows the key; without that an arrow would go on to the button and press its neighbour after
// the focus had moved. Other keys, Space among them, reach the button unchanged.
bool TPumpPeristForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // In a group of radio-like buttons the arrows would press the neighbour, which here
        // moves the pump: they only move the focus.
        auto* member = qobject_cast<QAbstractButton*>(watched);
        if (member && member->group() == motionGroup) {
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
        // Enter on the number pad arrives with KeypadModifier set, so that one modifier has to be
        // let through; Enter with Ctrl, Shift or Alt is left to Qt. A disabled button does not
        // swallow the key.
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

// Buttons are connected by clicked, not toggled: a setChecked made in response to a session signal
// must not come back as a new command to the pump. The speed box uses changed, so a value set by
// code also passes through seSpeedChange.
void TPumpPeristForm::connectHandlers() {
    connect(sbReset1, &QToolButton::clicked, this, [this] { sbLeft_finClick(sbReset1); });
    connect(sbPump1, &QToolButton::clicked, this, [this] { sbLeftClick(sbPump1); });
    connect(sbStop1, &QToolButton::clicked, this, [this] { sbStopClick(sbStop1); });
    connect(sbDrain1, &QToolButton::clicked, this, [this] { sbRightClick(sbDrain1); });
    connect(sbFastDrain1, &QToolButton::clicked, this, [this] { sbFastDrain1Click(sbFastDrain1); });
    connect(sbPause1, &QToolButton::clicked, this, [this] { sbPause1Click(); });
    connect(stVol0, &TClickLabel::clicked, &session, &TPumpSession::zeroVolume);
    connect(sbRun1, &QToolButton::clicked, this, [this] { sbRunClick(sbRun1); });
    connect(sbStopScript1, &QToolButton::clicked, this,
            [this] { sbStopScriptClick(sbStopScript1); });
    connect(sbEdit1, &QToolButton::clicked, this, [this] { sbEditClick(sbEdit1); });
    connect(seSpeed1, &TSpinEdit::changed, this, [this] { seSpeedChange(seSpeed1); });
    connect(Chb1_1, &QCheckBox::clicked, this, [this] { Chb1_1Click(); });
    connect(sbScript, &QToolButton::clicked, this, [this] { sbScriptClick(); });
    connect(sbDrPin, &QToolButton::clicked, this, [this] { sbDrPinClick(); });
    connect(btnSetPort, &QPushButton::clicked, this, [this] { btnSetPortClick(); });
}

void TPumpPeristForm::connectSession() {
    // FormCreate fills slot 0 after the port has been opened; a text that arrives for an empty
    // slot or an index outside 0 and 1 is dropped.
    connect(&session, &TPumpSession::statusChanged, this, [this](int p, const QString& text) {
        if (p >= 0 && p < 2 && state[p])
            state[p]->setText(text);
    });
    connect(&session, &TPumpSession::motionButtonShown, this, &TPumpPeristForm::showMotionButton);
    connect(&session, &TPumpSession::pauseChanged, this, [this](bool shown, bool down) {
        sbPause1->setChecked(down);
        sbPause1->setVisible(shown);
    });
    connect(&session, &TPumpSession::motionButtonsEnabled, this,
            &TPumpPeristForm::setMotionButtonsEnabled);
    connect(&session, &TPumpSession::interlockChanged, this,
            [this](bool enable) { EnableMotionButtons(1, enable); });
    connect(&session, &TPumpSession::volumeChanged, this,
            [this](int32_t volume) { stVol0->setText(QString::number(volume)); });
    // The white shows because createControls turned on the label's background fill; the number
    // itself arrives through volumeChanged.
    connect(&session, &TPumpSession::volumeZeroed, this, [this] {
        QPalette palette = stVol0->palette();
        palette.setColor(QPalette::Window, Qt::white);
        stVol0->setPalette(palette);
    });
    connect(&session.link, &TPumpLink::lampChanged, this, [](bool waiting) {
        if (pumpLamp[0])
            pumpLamp[0]->setColor(waiting ? Qt::red : Qt::white);
    });
    connect(&session.link, &TPumpLink::stateChanged, this, &TPumpPeristForm::showConnection);
    // The signal reports later changes, so the state the link has now must be drawn once by hand.
    showConnection();

    connect(&runner, &TScriptRunner::buttonsChanged, this, [this](bool run, bool stop) {
        sbRun1->setEnabled(run);
        sbStopScript1->setEnabled(stop);
    });
    connect(&runner, &TScriptRunner::speedShown, this, [this](int p, int speed) {
        if (p >= 0 && p < 2 && seSpeed[p])
            seSpeed[p]->setValue(speed);
    });
    // The range has to be set before the position, which showProgress caps at the bar's maximum. A
    // maximum of 0 would make Qt draw a busy bar instead of a share.
    connect(&runner, &TScriptRunner::progressStarted, this, [this](int maximum) {
        prb1->setRange(0, maximum);
        prb1->show();
        showProgress(0);
    });
    connect(&runner, &TScriptRunner::progressChanged, this, &TPumpPeristForm::showProgress);
    connect(&runner, &TScriptRunner::stepStarted, this, &TPumpPeristForm::showProgressText);
    connect(&runner, &TScriptRunner::runEnded, this, &TPumpPeristForm::showProgressText);
    connect(&record, &TRunRecord::failed, this, [this](const QString& message) {
        // Not inside the step that met it: the box must not hold up the run.
        session.link.runWhenIdle([message] { ShowError(message); });
    });
    // Looks up playCue at each request instead of binding the function now, so one assigned after
    // construction is used.
    connect(&runner, &TScriptRunner::soundRequested, this,
            [this](const QString& file) { playCue(file); });
}

// Adds back the frame that sbScriptClick subtracts, so the narrow layout gives 334 and the wide
// one 448.
int TPumpPeristForm::outerWidth() const {
    return width() + windowFrameWidth;
}
int TPumpPeristForm::outerHeight() const {
    return height() + windowFrameHeight;
}

void TPumpPeristForm::FormCreate() {
    ReadSettings();
    ReadSoundSettings();
    // Size and place before the port window opens: that makes this window's native window,
    // and a window resized after that is placed by its client area, not by its frame.
    prb1->hide();
    sbScriptClick();
    setFixedHeight((numPump == 1 ? 163 : 281) - windowFrameHeight);
    move(reachablePosition(QPoint(formLeft, formTop)));
    // Without a stored port, or with one that does not open, the operator is led to the port
    // window. A port that opens but brings no answer gets the message alone, since there is
    // nothing to choose anew.
    switch (session.openStoredPort()) {
    case TPumpSession::StartOutcome::NoPortStored:
        btnSetPortClick();
        break;
    case TPumpSession::StartOutcome::PortNotOpened:
        ShowMessage(notFound);
        btnSetPortClick();
        break;
    case TPumpSession::StartOutcome::NoAnswer:
        ShowMessage(notFound);
        break;
    case TPumpSession::StartOutcome::Answered:
        break;
    }
    // Runs seSpeedChange with pumpSpeedOld[0] still 0, so the stored speed counts as a rise and is
    // snapped: 73 takes step 5, 73 / 5 = 14.6 rounds to 15, and both the box and pumpSpeed[0]
    // become 75.
    seSpeed1->setValue(pumpSpeed[0]);
    pumpLamp[0] = Shape1;
    state[0] = stt1;
    seSpeed[0] = seSpeed1;
    currentVol[0] = currentVol[1] = 0;
    stVol0->clear();
    Chb1_1->setChecked(false);
    // For the other types the text from createControls, which asks for a reset, is left standing.
    // The numbers 1 and 2 passed to the session count pumps from 1, unlike the Tag indices, which
    // count from 0.
    if (typePump == 3 || typePump == 4) {
        stt1->setText(QStringLiteral("Ready"));
        sbDrain1->setToolTip(QStringLiteral("Drain"));
        sbFastDrain1->setToolTip(QStringLiteral("Fast Drain"));
        seSpeed1->setMaxValue(fastSpeed);
    } else {
        session.EnableMotionButtons(1, false);
        session.EnableMotionButtons(2, false);
    }
    sbStop1->setFocus(); // Space then stops the pump
    // What start-up made of the settings; a value it could not read is stored at close only
    // when it changed since.
    rememberSettingsBaseline();
}

void TPumpPeristForm::FormCloseQuery() {
    // A running script ends with the program; the settings are stored and the program ends
    // even when the pump cannot be stopped.
    runner.abandon();
    session.shutDown();
    // x() and y() give the frame's corner, and move() in FormCreate places that same corner, so
    // the window does not drift by the frame's size from one start to the next.
    formLeft = x();
    formTop = y();
    try {
        // Comes after the shutdown, so a failed write cannot keep the pump from being stopped; the
        // error is shown and the close goes on.
        WriteSettings();
    } catch (const std::exception& error) {
        ShowError(errorText(error));
    }
}

QPoint TPumpPeristForm::reachablePosition(QPoint wanted) const {
    // Before it is shown the window has no frame yet: a title bar and borders of common
    // window managers are assumed, a little more rather than less.
    const bool framed = frameGeometry() != geometry();
    // For a client area of 320 by 130 without a frame yet, this assumes 336 by 170: 8 on each side
    // and below, 32 for the title bar.
    const QSize outer = framed ? frameGeometry().size() : size() + QSize(2 * 8, 32 + 8);
    // The title bar, where the operator grabs the window: the frame's top band.
    const int titleHeight = framed ? std::max(geometry().y() - frameGeometry().y(), 20) : 32;
    const QRect titleBar(wanted, QSize(outer.width(), titleHeight));
    QScreen* nearest = QGuiApplication::primaryScreen();
    qint64 nearestDistance = -1;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->availableGeometry();
        const QRect shared = area.intersected(titleBar);
        // At least 40 pixels across and half the title's height must lie on one screen. On a
        // screen 1920 wide, x = 1900 leaves 20 and fails. No overlap gives an empty rectangle,
        // which fails too.
        if (shared.width() >= std::min(40, outer.width()) && shared.height() >= titleHeight / 2)
            return wanted;
        const QPoint gap = area.center() - titleBar.center();
        // Squared distance between the centres, in 64 bits because a wild stored position would
        // overflow an int when squared. A nearestDistance of -1 means that no screen has been
        // measured yet; on a tie the earlier screen stays.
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
    // right() is the last pixel inside the area, hence the + 1: with the area 0 to 1919 and a
    // window 350 wide, x ends at 1570 at most. The inner max keeps the upper bound from falling
    // below the lower one, which std::clamp does not allow; a window larger than the screen then
    // goes to its top left corner.
    return QPoint(std::clamp(wanted.x(), area.left(),
                             std::max(area.left(), area.right() + 1 - outer.width())),
                  std::clamp(wanted.y(), area.top(),
                             std::max(area.top(), area.bottom() + 1 - outer.height())));
}

// The first call refuses the close and queues the shutdown on the link; the second, made by that
// shutdown, finds closeAllowed set, accepts and emits closed.
void TPumpPeristForm::closeEvent(QCloseEvent* event) {
    if (closeAllowed) {
        event->accept();
        emit closed();
        return;
    }
    event->ignore();
    // Further attempts to close while the shutdown is pending must not queue it again.
    if (closing)
        return;
    closing = true;
    // Nothing new starts from now on; the stop goes out as soon as the command on the wire,
    // if any, has its answer.
    runner.abandon();
    session.beginShutDown();
    session.link.runAction([this] {
        FormCloseQuery();
        closeAllowed = true;
        // Queued, so the second close event comes from the event loop, after the link's action has
        // returned, and not nested inside it.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    });
}

// Also called by FormCreate, with sbScript still unchecked, so the window starts narrow. On a
// click Qt has already toggled the button, so isChecked gives the layout wanted now.
void TPumpPeristForm::sbScriptClick() {
    const WidthState& s = sbScript->isChecked() ? wideState : narrowState;
    // The constructor fixed the window's size, so a plain resize would have no effect; the fixed
    // width itself must change.
    setFixedWidth(s.window - windowFrameWidth);
    Panel1->resize(s.window - windowFrameWidth, Panel1->height());
    grb1->resize(s.group, grb1->height());
    stt1->resize(s.status, stt1->height());
    Bevel1->resize(s.bevel, Bevel1->height());
    stVol0->move(s.volumeLeft, stVol0->y());
    sbScript->move(s.volumeLeft + 26, sbScript->y());
    sbScript->setToolTip(QLatin1String(s.hint));
    sbScript->setAccessibleName(sbScript->toolTip());
    // Out of view while narrow: then out of the keyboard's reach too.
    const Qt::FocusPolicy inView = sbScript->isChecked() ? Qt::TabFocus : Qt::NoFocus;
    for (QWidget* control : {static_cast<QWidget*>(btnSetPort), static_cast<QWidget*>(sbRun1),
                             static_cast<QWidget*>(sbStopScript1), static_cast<QWidget*>(sbEdit1)})
        control->setFocusPolicy(inView);
}

void TPumpPeristForm::sbDrPinClick() {
    // Read before the flag changes, as the change hides the window; one that has not been shown
    // yet must not appear here.
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, sbDrPin->isChecked());
    if (wasVisible)
        show(); // a new window flag hides the window
}

void TPumpPeristForm::btnSetPortClick() {
    // Not inside a command's wait: the window's listing may show a box.
    session.link.runWhenIdle([this] {
        // The port window is made at the first use and kept; later openings run its FormCreate
        // again before it is shown.
        if (!FPortSet)
            FPortSet = new TFPortSet(session, this);
        else
            FPortSet->FormCreate();
        FPortSet->show();
        FPortSet->raise();
        FPortSet->activateWindow();
    });
}

void TPumpPeristForm::sbLeft_finClick(QObject* Sender) {
    session.fastPumpShort(tagOf(Sender));
}

void TPumpPeristForm::sbLeftClick(QObject* Sender) {
    session.pumpShort(tagOf(Sender));
}

void TPumpPeristForm::sbStopClick(QObject* Sender) {
    session.stop(tagOf(Sender));
}

void TPumpPeristForm::sbRightClick(QObject* Sender) {
    session.drain(tagOf(Sender));
}

void TPumpPeristForm::sbFastDrain1Click(QObject* Sender) {
    session.fastDrain(tagOf(Sender));
}

void TPumpPeristForm::sbPause1Click() {
    // Qt toggles a checkable button before it emits clicked, so isChecked is the state the
    // operator has just asked for.
    session.setPause(sbPause1->isChecked());
}

// Counts pumps from 1 and acts for pump 1 alone. Covers Stop and leaves out sbReset1, which thus
// stays usable while the others are locked.
void TPumpPeristForm::EnableMotionButtons(uint8_t pumpNumber, bool enable) {
    // "Visible" is the button's own setting, which holds before the window is shown.
    if (pumpNumber != 1 || sbReset1->isHidden())
        return;
    for (QToolButton* button : {sbPump1, sbStop1, sbDrain1, sbFastDrain1})
        button->setEnabled(enable);
}

// The counterpart of EnableMotionButtons: covers sbReset1 and leaves out Stop, so this call does
// not take the stop away.
void TPumpPeristForm::setMotionButtonsEnabled(bool enable) {
    for (QToolButton* button : {sbReset1, sbPump1, sbDrain1, sbFastDrain1})
        button->setEnabled(enable);
}

void TPumpPeristForm::showMotionButton(MotionButton button) {
    QToolButton* pressed = nullptr;
    switch (button) {
    case MotionButton::None:
        break;
    case MotionButton::FastPump:
        pressed = sbReset1;
        break;
    case MotionButton::Pump:
        pressed = sbPump1;
        break;
    case MotionButton::Stop:
        pressed = sbStop1;
        break;
    case MotionButton::Drain:
        pressed = sbDrain1;
        break;
    case MotionButton::FastDrain:
        pressed = sbFastDrain1;
        break;
    }
    if (pressed) {
        pressed->setChecked(true); // shown pressed; its click handler does not run
        return;
    }
    // An exclusive group does not let its pressed button be released, so exclusivity is lifted
    // while they are all cleared, then put back.
    motionGroup->setExclusive(false);
    for (QAbstractButton* b : motionGroup->buttons())
        b->setChecked(false);
    motionGroup->setExclusive(true);
}

// Picks a step from the direction of the change, snaps the value to a multiple of it and stores
// the result. With 50 before and 123 typed, the step is 50, 123 / 50 = 2.46 rounds to 2, and the
// speed becomes 100. An unchanged value keeps the step it had, and so does the +/- 1 mode.
void TPumpPeristForm::seSpeedChange(QObject* Sender) {
    auto* box = static_cast<TSpinEdit*>(Sender);
    const int p = tagOf(Sender);
    if (!speed_inc1) {
        const int v = box->value();
        const int old = pumpSpeedOld[p];
        if (v > old)
            box->setIncrement(risingStep(v));
        else if (v < old)
            box->setIncrement(fallingStep(v));
    }
    // A new text runs this rule again, nested, before the speed is taken below.
    const int step = box->increment();
    // The box's value is divided as a double, since integer division would cut off instead of
    // rounding. The product is a double as well, so it cannot overflow before the clamp brings it
    // into int range.
    box->setValue(int(std::clamp<double>(roundHalfEven(double(box->value()) / step) * double(step),
                                         INT_MIN, INT_MAX)));
    // Taken from the box, not from v: the nested run may have replaced the value. pumpSpeedOld is
    // updated last, so the next change is compared with the snapped speed.
    pumpSpeed[p] = box->value();
    pumpSpeedOld[p] = pumpSpeed[p];
}

void TPumpPeristForm::Chb1_1Click() {
    // Set before either branch, so that the change raised by setValue does not choose a new step.
    // On unchecking the value goes to the nearest ten, halves to the even one: 47 becomes 50, 45
    // becomes 40.
    speed_inc1 = true;
    if (!Chb1_1->isChecked()) {
        seSpeed1->setValue(roundHalfEven(seSpeed1->value() / 10.0) * 10);
        pumpSpeedOld[0] = seSpeed1->value();
        speed_inc1 = false;
    } else {
        seSpeed1->setIncrement(1);
    }
}

void TPumpPeristForm::sbEditClick(QObject* Sender) {
    const uint8_t pump = uint8_t(tagOf(Sender));
    // A modal window: not inside a command's wait, which it would hold up.
    session.link.runWhenIdle([this, pump] {
        // The pump index was read at the click and travels with the deferred step; the global is
        // set right before the editor is made, so a click still waiting cannot change it early.
        editPumpNum = pump;
        TEditScript editor(this);
        editor.exec();
    });
}

void TPumpPeristForm::sbRunClick(QObject* Sender) {
    runner.sbRunClick(tagOf(Sender));
}

void TPumpPeristForm::sbStopScriptClick(QObject* Sender) {
    runner.sbStopScriptClick(tagOf(Sender));
}

void TPumpPeristForm::showProgress(int position) {
    // QProgressBar ignores a value outside its range, so a position past the end would leave the
    // bar where it was: 503 of 500 is shown as 500.
    prb1->setValue(std::min(position, prb1->maximum()));
    showProgressText();
    // Draws at once instead of waiting for the event loop to come round.
    prb1->repaint();
}

// Fetches the text from the runner, so signals that carry no position can use it too. An empty
// text hides the caption and leaves the bar. setFormat replaces %p, %v and %m, should the text
// contain them.
void TPumpPeristForm::showProgressText() {
    const QString text = runner.progressText();
    prb1->setTextVisible(!text.isEmpty());
    prb1->setFormat(text);
}

// Colours the lamp's rim, while its fill is set by lampChanged, so both can be read at the same
// time. NoPort and Open share the gray rim; the tooltip takes its words from the link.
void TPumpPeristForm::showConnection() {
    static const QColor amber(0xFF, 0xBF, 0x00);
    static const QColor darkRed(0x8B, 0x00, 0x00);
    static const QColor green(0x2E, 0x9E, 0x2E);
    QColor rim = Qt::gray;
    switch (session.link.state()) {
    case TPumpLink::State::NoPort:
    case TPumpLink::State::Open:
        break;
    case TPumpLink::State::Answering:
        rim = green;
        break;
    case TPumpLink::State::Silent:
        rim = amber;
        break;
    case TPumpLink::State::Lost:
        rim = darkRed;
        break;
    }
    Shape1->setRimColor(rim);
    Shape1->setToolTip(session.link.stateText());
}
