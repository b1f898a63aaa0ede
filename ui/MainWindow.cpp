#include "ui/MainWindow.h"

#include "app/Dialogs.h"
#include "model/Errors.h"
#include "ui/DesktopNotices.h"
#include "ui/Glyphs.h"
#include "ui/PortWindow.h"
#include "ui/PumpPanel.h"
#include "ui/RunChartWindow.h"
#include "ui/Widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTime>
#ifdef Q_OS_WIN
#include "ui/WaveCue.h"
#endif
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>

namespace {

struct WidthState {
    int window, group, status, bevel, volumeLeft;
    const char* hint;
};
constexpr WidthState narrowState{334, 319, 313, 329, 274, "Show Script"};
// The group one pixel narrower than drawn at design, so that its frame's right edge is inside
// the client area, as the narrow state's is.
constexpr WidthState wideState{448, 433, 430, 437, 386, "Hide Script"};

// The first pump's group under the top bar; each further one in a band of its own under it,
// the groups evenly spaced.
constexpr int firstGroupTop = 25;
constexpr int groupBand = 118;

const QString notFound = QStringLiteral("Device not found.\r Check device and repeat search.");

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

#ifdef Q_OS_WIN
    playCue = [](const QString& file) { playWaveFile(file); };
#else
    playCue = [this](const QString& file) {
        if (!cuesModuleTried) {
            cuesModuleTried = true;
            QString error;
            playWithModule = loadCuePlayer(&error);
            if (!playWithModule)
                ShowError(QStringLiteral("The sound cues are off: ") + error, this);
        }
        if (playWithModule)
            cuePlayer = playWithModule(this, cuePlayer, file);
    };
#endif
    createControls();
    setUpKeyboard();
    connect(scriptButton, &QToolButton::clicked, this, &MainWindow::scriptToggled);
    connect(pin, &QToolButton::clicked, this, &MainWindow::pinToggled);
    connect(setPortButton, &QPushButton::clicked, this, &MainWindow::setPortClicked);
    connect(chartButton, &QPushButton::clicked, this, &MainWindow::chartClicked);
    portWindows.assign(size_t(pumpCount()), nullptr);
    openNotices.assign(size_t(pumpCount()), 0);
    chartWindows.assign(size_t(pumpCount()), nullptr);
    for (int i = 0; i < pumpCount(); ++i) {
        // A pump's run chart is made with its first run (or when opened before it), so that
        // it sees every run from its start, and a start-up makes none.
        connect(&station.runner(i), &ScriptRunner::runStarted, this,
                [this, i](const QString& file) {
                    if (!chartWindows[size_t(i)])
                        chartWindow(i)->followRun(file);
                });
        // A box open waits for the operator: the poll of its pump asks nothing meanwhile.
        station.session(i).setPollGate(
            [this, i] { return !MessageBoxOpen() && openNotices[size_t(i)] == 0; });
        connect(&panel(i), &PumpPanel::told, this, &MainWindow::tell);
        connect(&panel(i), &PumpPanel::editorClosed, this, &MainWindow::finishClose);
        connect(&station.runner(i), &ScriptRunner::soundRequested, this,
                [this](const QString& file) { playCue(file); });
    }
    connect(&station, &PumpStation::started, this, &MainWindow::onStarted);
    desktopNotices = new DesktopNotices(this);
    connect(&station, &PumpStation::notice, this, &MainWindow::showNotice);
    startUp();
}

MainWindow::MainWindow(std::unique_ptr<StationSetup> owned, QWidget* parent)
    : MainWindow((owned->build(), owned.get()), parent) {
    ownSetup = std::move(owned);
}

MainWindow::~MainWindow() {
    for (int i = 0; i < pumpCount(); ++i)
        disconnect(&station.runner(i), nullptr, this, nullptr);
    disconnect(&station, nullptr, this, nullptr);
    // Nothing the views do as they go may reach this window.
    for (PumpPanel* pumpPanel : panels)
        disconnect(pumpPanel, nullptr, this, nullptr);
    // The views of the station go before the station a window on its own owns.
    for (PortWindow* window : portWindows)
        delete window;
    for (RunChartWindow* window : chartWindows)
        delete window;
    for (PumpPanel* pumpPanel : panels)
        delete pumpPanel;
}

void MainWindow::createControls() {
    topBar = makeControl<QFrame>(this, "Panel1", QRect(0, 0, 437, 22));
    // The groups scroll under it when the screen is too short for them all.
    topBar->setAutoFillBackground(true);
    pin = pictureButton(topBar, "sbDrPin", QRect(1, 1, 25, 21), Glyph::Pin, "", false);
    pin->setCheckable(true);
    pin->setChecked(true);
    setPortButton = makeControl<QPushButton>(topBar, "btnSetPort", QRect(332, 3, 63, 21));
    setPortButton->setText(QStringLiteral("Set Port"));
    // In the top bar's free space, in view in both widths.
    chartButton = makeControl<QPushButton>(topBar, "btnChart", QRect(30, 3, 70, 21));
    chartButton->setText(QStringLiteral("Run &chart"));
    scriptButton =
        pictureButton(topBar, "sbScript", QRect(411, 3, 25, 21), Glyph::Script, "Show Script");
    scriptButton->setCheckable(true);
    // The newest notice of the pumps, between the top bar's buttons; it takes no focus, so
    // that nothing it says stands between the operator and a Stop.
    noticeLine = makeControl<QLabel>(topBar, "stNotice", QRect(104, 4, 192, 16));
    noticeLine->setFocusPolicy(Qt::NoFocus);
    noticeLine->setAccessibleName(QStringLiteral("No notices"));
    noticeLine->setAccessibleDescription(QStringLiteral("Notices"));

    // Lies behind the first pump's group.
    bottomLine = makeControl<QFrame>(this, "Bevel1", QRect(8, 127, 437, 5));
    bottomLine->setFrameShape(QFrame::HLine);
    bottomLine->setFrameShadow(QFrame::Sunken);

    for (int i = 0; i < pumpCount(); ++i) {
        const int top = firstGroupTop + i * groupBand;
        panelTops.push_back(top);
        panels.push_back(new PumpPanel(station, i, top, this));
    }
    topBar->raise();

    pumpScroll = new QScrollBar(Qt::Vertical, this);
    pumpScroll->setObjectName(QStringLiteral("pumpScroll"));
    pumpScroll->setAccessibleName(QStringLiteral("Pumps"));
    pumpScroll->hide();
    connect(pumpScroll, &QScrollBar::valueChanged, this, &MainWindow::scrollTo);
}

void MainWindow::setUpKeyboard() {
    pin->setAccessibleName(QStringLiteral("Stay on top"));
    setPortButton->setAccessibleName(setPortButton->text());
    chartButton->setAccessibleName(QStringLiteral("Run chart"));
    chartButton->setToolTip(QStringLiteral("The run as a picture: planned and counted volume"));

    // Each pump's motion buttons, speed, volume and script buttons, then the top bar from left
    // to right.
    QList<QWidget*> order;
    for (PumpPanel* pumpPanel : panels)
        order += pumpPanel->tabOrder();
    order << pin << chartButton << setPortButton << scriptButton;
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    // Space presses the focused button; Enter too.
    for (QAbstractButton* button : findChildren<QAbstractButton*>())
        button->installEventFilter(this);
    // Esc stops every pump, as Stop does, wherever the focus is in the window.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &MainWindow::stopAll);
    // A control that takes the focus is scrolled into view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && isAncestorOf(now))
            ensureInView(now);
    });
}

void MainWindow::stopAll() {
    for (PumpPanel* pumpPanel : panels)
        pumpPanel->stopClicked();
}

void MainWindow::keepMotionButtonsInTheWalk() {
    for (PumpPanel* pumpPanel : panels)
        for (QAbstractButton* member : pumpPanel->motionButtons()->buttons())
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
            member && std::any_of(panels.begin(), panels.end(), [member](PumpPanel* pumpPanel) {
                return member->group() == pumpPanel->motionButtons();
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

void MainWindow::tell(int index, const QString& text, bool error) {
    const QString shown =
        pumpCount() > 1 ? QStringLiteral("Pump %1: ").arg(index + 1) + text : text;
    QTimer::singleShot(0, this, [this, index, shown, error] {
        ++openNotices[size_t(index)];
        // The box is the window's: its end reaches the window only while the window lives.
        ShowNotice(shown, error, this, [this, index] { --openNotices[size_t(index)]; });
    });
}

void MainWindow::showNotice(int index, const Notice& notice) {
    const QString pump = pumpCount() > 1 ? QStringLiteral("Pump %1: ").arg(index + 1) : QString();
    const QString text = oneLine(notice.text);
    const QString line = notice.cleared ? pump + QStringLiteral("Cleared: ") + text : pump + text;
    recentNotices.append(QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) + line);
    while (recentNotices.size() > 5)
        recentNotices.removeFirst();
    noticeIsAlarm = notice.alarm() && !notice.cleared;
    noticeLine->setAccessibleName(line);
    showNoticeLine();
    // A screen reader says an alarm as it comes.
    if (noticeIsAlarm) {
        QAccessibleEvent alert(noticeLine, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
    const QString kind = notice.kindName();
    const QString summary =
        !notice.alarm()  ? QStringLiteral("Pump %1: %2").arg(index + 1).arg(kind)
        : notice.cleared ? QStringLiteral("Pump %1: alarm cleared (%2)").arg(index + 1).arg(kind)
                         : QStringLiteral("Pump %1: alarm (%2)").arg(index + 1).arg(kind);
    desktopNotices->show(summary, text, noticeIsAlarm);
}

void MainWindow::showNoticeLine() {
    const QString line = noticeLine->accessibleName();
    if (recentNotices.isEmpty())
        return;
    QPalette palette = noticeLine->palette();
    palette.setColor(QPalette::WindowText, noticeIsAlarm ? Qt::red : QColor(0x00, 0x60, 0x00));
    noticeLine->setPalette(palette);
    noticeLine->setText(
        QFontMetrics(noticeLine->font()).elidedText(line, Qt::ElideRight, noticeLine->width() - 2));
    noticeLine->setToolTip(recentNotices.join(QLatin1Char('\n')));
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
    for (PumpPanel* pumpPanel : panels)
        pumpPanel->startUp();
    scriptToggled();
    // One pump's window is 163 high; each further pump adds a band of its own. A "num pump"
    // that names no pump count keeps the band of a second.
    const int pumps = station.settings().pumpCountValue;
    clientHeight =
        (pumps == 1 ? 163 : 163 + std::max(pumpCount() - 1, 1) * groupBand) - windowFrameHeight;
    fitToScreen();
    move(reachablePosition(station.settings().position));
    panel(0).stopButton()->setFocus(); // Space then stops the pump
    station.start();
    // What start-up made of the settings; a value it could not read is stored at close only
    // when it changed since.
    setup.rememberBaseline(station.settings().position);
}

void MainWindow::fitToScreen() {
    const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    const int room =
        shown ? shown->availableGeometry().height() - windowFrameHeight - 32 : clientHeight;
    const bool scrolls = clientHeight > room && pumpCount() > 2;
    const int height = scrolls ? room : clientHeight;
    setFixedHeight(height);
    pumpScroll->setVisible(scrolls);
    if (!scrolls) {
        scrollTo(0);
        return;
    }
    // The groups scroll under the top bar, the bar beside them.
    const int barWidth = pumpScroll->sizeHint().width();
    setFixedWidth((scriptButton->isChecked() ? wideState : narrowState).window - windowFrameWidth +
                  barWidth);
    pumpScroll->setGeometry(width() - barWidth, topBar->height(), barWidth,
                            height - topBar->height());
    pumpScroll->setRange(0, clientHeight - height);
    pumpScroll->setPageStep(height - topBar->height());
    pumpScroll->setSingleStep(groupBand / 4);
    pumpScroll->raise();
}

void MainWindow::scrollTo(int offset) {
    for (size_t i = 0; i < panels.size(); ++i)
        panels[i]->move(panels[i]->x(), panelTops[i] - offset);
    bottomLine->move(bottomLine->x(), 127 - offset);
}

void MainWindow::ensureInView(QWidget* control) {
    if (!pumpScroll->isVisible())
        return;
    const QRect placed(control->mapTo(this, QPoint(0, 0)), control->size());
    const int top = topBar->height();
    if (placed.top() < top)
        pumpScroll->setValue(pumpScroll->value() - (top - placed.top()) - 4);
    else if (placed.bottom() >= height())
        pumpScroll->setValue(pumpScroll->value() + placed.bottom() - height() + 4);
}

void MainWindow::wheelEvent(QWheelEvent* event) {
    if (!pumpScroll->isVisible())
        return QWidget::wheelEvent(event);
    pumpScroll->setValue(pumpScroll->value() - event->angleDelta().y() / 4);
    event->accept();
}

void MainWindow::onStarted(int index, PumpStation::StartOutcome outcome) {
    switch (outcome) {
    case PumpStation::StartOutcome::NoPortStored:
        openPortWindow(index);
        break;
    case PumpStation::StartOutcome::PortNotOpened:
        // No pump's box may keep the operator from any Stop.
        tell(index, notFound, false);
        openPortWindow(index);
        break;
    case PumpStation::StartOutcome::NoAnswer:
        tell(index, notFound, false);
        break;
    case PumpStation::StartOutcome::Answered:
        break;
    }
}

void MainWindow::storeSettings(std::function<void()> then) {
    // The settings are stored and the program ends even when a pump cannot be stopped.
    try {
        setup.store(pos());
    } catch (const std::exception& error) {
        ShowError(errorText(error), this, std::move(then));
        return;
    }
    then();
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
    for (QScreen* candidate : QGuiApplication::screens()) {
        const QRect area = candidate->availableGeometry();
        const QRect shared = area.intersected(titleBar);
        if (shared.width() >= std::min(40, outer.width()) && shared.height() >= titleHeight / 2)
            return wanted;
        const QPoint gap = area.center() - titleBar.center();
        const qint64 distance = qint64(gap.x()) * gap.x() + qint64(gap.y()) * gap.y();
        if (nearestDistance < 0 || distance < nearestDistance) {
            nearest = candidate;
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
    // Each editor closes, asking first about rows it has not saved (again, when the close box
    // is pressed again); the program ends once none is open. Run's file dialogs go.
    for (PumpPanel* pumpPanel : panels)
        pumpPanel->endEditing(askAboutEditors);
    for (RunChartWindow* window : chartWindows)
        if (window)
            CancelDialogsOf(window);
    if (closing)
        return;
    closing = true;
    // Nothing new starts from now on; the stops go out as soon as the command on each wire,
    // if any, has its answer, whatever the operator answers an editor. A running script ends
    // with the program.
    station.shutDown([self = QPointer<MainWindow>(this)] {
        if (!self)
            return;
        self->stationDown = true;
        self->finishClose();
    });
}

void MainWindow::closeWithoutQuestions() {
    askAboutEditors = false;
    close();
}

void MainWindow::finishClose() {
    if (!closing || !stationDown || storing)
        return;
    for (PumpPanel* pumpPanel : panels)
        if (pumpPanel->scriptEditor())
            return;
    storing = true;
    // Outside the core's work: the settings' error box may be shown.
    QTimer::singleShot(0, this, [this] {
        storeSettings([this] {
            closeAllowed = true;
            close();
        });
    });
}

void MainWindow::scriptToggled() {
    const bool wide = scriptButton->isChecked();
    const WidthState& s = wide ? wideState : narrowState;
    setFixedWidth(s.window - windowFrameWidth);
    topBar->resize(s.window - windowFrameWidth, topBar->height());
    bottomLine->resize(s.bevel, bottomLine->height());
    for (PumpPanel* pumpPanel : panels)
        pumpPanel->setWidths(s.group, s.status, s.volumeLeft);
    scriptButton->move(s.volumeLeft + 26, scriptButton->y());
    // The notice line fills what the buttons leave free.
    const int noticeRight = wide ? setPortButton->x() - 4 : scriptButton->x() - 4;
    noticeLine->resize(noticeRight - noticeLine->x(), noticeLine->height());
    showNoticeLine();
    scriptButton->setToolTip(QLatin1String(s.hint));
    scriptButton->setAccessibleName(scriptButton->toolTip());
    // Out of view while narrow: then out of the keyboard's reach too.
    setPortButton->setFocusPolicy(wide ? Qt::TabFocus : Qt::NoFocus);
    for (PumpPanel* pumpPanel : panels)
        pumpPanel->setScriptInView(wide);
    if (pumpScroll && pumpScroll->isVisible())
        fitToScreen();
}

void MainWindow::pinToggled() {
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, pin->isChecked());
    QWindow* shown = windowHandle();
    if (!shown) {
        setWindowFlags(flags);
        return;
    }
    // Told to the window as it is: a window made anew (as setWindowFlags does) is placed again
    // by the window manager, flickers, and for a while Qt does not know where it stands.
    overrideWindowFlags(flags);
    shown->setFlags(flags);
}

void MainWindow::setPortClicked() {
    if (pumpCount() == 1) {
        openPortWindow(0);
        return;
    }
    // More pumps: the operator says which pump's port to set.
    showPumpMenu(
        setPortButton, QStringLiteral("portMenu"),
        [this](int i) {
            const int32_t number = station.portNumber(i);
            return number ? QStringLiteral("Pump %1 (COM%2)").arg(i + 1).arg(number)
                          : QStringLiteral("Pump %1 (no port)").arg(i + 1);
        },
        [this](int i) { openPortWindow(i); });
}

void MainWindow::showPumpMenu(QWidget* under, const QString& name,
                              const std::function<QString(int)>& label,
                              const std::function<void(int)>& chosen) {
    // Shown, not run in a loop of its own: the pumps' timers and the network go on meanwhile.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(name);
    letStopsThrough(menu);
    for (int i = 0; i < pumpCount(); ++i)
        connect(menu->addAction(label(i)), &QAction::triggered, this, [chosen, i] { chosen(i); });
    menu->popup(under->mapToGlobal(QPoint(0, under->height())));
}

void MainWindow::chartClicked() {
    if (pumpCount() == 1) {
        openChartWindow(0);
        return;
    }
    showPumpMenu(
        chartButton, QStringLiteral("chartMenu"),
        [](int i) { return QStringLiteral("Pump %1").arg(i + 1); },
        [this](int i) { openChartWindow(i); });
}

RunChartWindow* MainWindow::chartWindow(int pump) {
    RunChartWindow*& window = chartWindows[size_t(pump)];
    if (!window) {
        // A window with no owner, so that its file dialogs, modal to it, block no other window
        // (a dialog modal to a window blocks its owners too); this window deletes it.
        window = new RunChartWindow(station.session(pump), station.runner(pump));
        if (pumpCount() > 1)
            window->setWindowTitle(QStringLiteral("Run chart - Pump %1").arg(pump + 1));
    }
    return window;
}

void MainWindow::openChartWindow(int pump) {
    RunChartWindow* window = chartWindow(pump);
    // Beside this window, over none of its Stop buttons, even while it stays on top.
    if (!window->isVisible()) {
        keepOnScreen(window);
        placeClear(window, this, this);
    }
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
    // Where it was made to open, unless that covers this window's Stop buttons.
    if (!window->isVisible())
        placeClear(window, this, this, true);
    window->show();
    window->raise();
    window->activateWindow();
}

void MainWindow::showNetwork(const QString& text) {
    for (PumpPanel* pumpPanel : panels)
        pumpPanel->showNetwork(text);
}

void MainWindow::showRemoteCommand(int index, const QString&) {
    panel(index).showRemoteCommand();
}
