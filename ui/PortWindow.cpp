#include "ui/PortWindow.h"

#include "app/Dialogs.h"
#include "app/Errors.h"
#include "app/Settings.h"
#include "device/PortList.h"
#include "pump/PumpStation.h"
#include "ui/Widgets.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <climits>
#include <cmath>

namespace {

constexpr int serviceHeight = 142; // the service panel in view
constexpr int plainHeight = 77;    // only the port choice in view

const QString notFound = QStringLiteral("Device not found.\r Check device and repeat search.");

QString portName(int32_t number) {
    return QStringLiteral("COM%1").arg(number);
}

// The k the program holds: no answer of the pump is known to carry it, so it stays 0, which
// the k box shows as its lower limit.
constexpr int heldK = 0;

} // namespace

PortWindow::PortWindow(PumpStation& station_, int pump, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      station(station_), pumpIndex(pump) {
    setObjectName(pump == 0 ? QStringLiteral("FPortSet") : QStringLiteral("FPortSet%1").arg(pump));
    // With two pumps the window says whose port it sets.
    setWindowTitle(station.pumpCount() == 1 ? QStringLiteral("SetPort")
                                            : QStringLiteral("SetPort - Pump %1").arg(pump + 1));
    setFont(uiFont(8));
    resize(164, 103);

    CBoxCOM = makeControl<QComboBox>(this, "CBoxCOM", QRect(8, 8, 79, 23));
    CBoxCOM->setEditable(true);
    // Typed text picks an entry; it never becomes one, so the entries stay the port list.
    CBoxCOM->setInsertPolicy(QComboBox::NoInsert);
    btnOk = makeControl<QPushButton>(this, "btnOk", QRect(93, 8, 57, 20));
    btnOk->setText(QStringLiteral("Ok"));

    Panel1 = makeControl<QFrame>(this, "Panel1", QRect(6, 37, 150, 64));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    seK = makeControl<IntSpinBox>(Panel1, "seK", QRect(2, 6, 60, 26));
    seK->setMinValue(1);
    seK->setMaxValue(500);
    seK->setClamping(true); // a typed 900 is written as 500
    btnRead = makeControl<QPushButton>(Panel1, "btnRead", QRect(82, 9, 60, 25));
    btnRead->setText(QStringLiteral("Read k"));
    btnWrite = makeControl<QPushButton>(Panel1, "btnWrite", QRect(-1, 38, 57, 25));
    btnWrite->setText(QStringLiteral("Write k"));
    // Names for screen readers and for tools that drive the window through accessibility.
    CBoxCOM->setAccessibleName(QStringLiteral("COM port"));
    btnOk->setAccessibleName(QStringLiteral("Ok"));
    seK->setAccessibleName(QStringLiteral("Coefficient k"));
    btnRead->setAccessibleName(QStringLiteral("Read k"));
    btnWrite->setAccessibleName(QStringLiteral("Write k"));

    // Only the operator's own choice counts as a change: filling the list does not.
    connect(CBoxCOM, &QComboBox::activated, this, [this] { onPortChosen(); });
    connect(CBoxCOM->lineEdit(), &QLineEdit::textEdited, this, [this] { onPortChosen(); });
    connect(btnOk, &QPushButton::clicked, this, &PortWindow::okClicked);
    connect(btnRead, &QPushButton::clicked, this, &PortWindow::readKClicked);
    connect(btnWrite, &QPushButton::clicked, this, &PortWindow::writeKClicked);

    refresh();

    const QRect screenArea = screen()->geometry();
    move(screenArea.x() + (screenArea.width() - outerWidth()) / 2,
         screenArea.y() + (screenArea.height() - outerHeight()) / 2);
}

PortWindow::~PortWindow() = default;

int PortWindow::outerHeight() const {
    return height() + sizeableFrameHeight;
}
int PortWindow::outerWidth() const {
    return width() + windowFrameWidth;
}

void PortWindow::refresh() {
    // Without the service mode the panel lies below the lower edge, cut off; a control that
    // cannot be seen takes no focus, so that no key reaches it.
    resize(width(),
           (station.settings().serviceMode ? serviceHeight : plainHeight) - sizeableFrameHeight);
    // Cut off and out of reach, also of a screen reader's or a tool's press.
    seK->setFocusPolicy(station.settings().serviceMode ? Qt::WheelFocus : Qt::NoFocus);
    seK->setEnabled(station.settings().serviceMode);
    for (QPushButton* button : {btnRead, btnWrite}) {
        button->setFocusPolicy(station.settings().serviceMode ? Qt::StrongFocus : Qt::NoFocus);
        button->setEnabled(station.settings().serviceMode);
    }
    const QString listingError = listPorts();
    selectPort(station.portNumber(pumpIndex));
    seK->setValue(heldK);
    if (!listingError.isNull())
        ShowError(listingError);
}

QString PortWindow::listPorts() {
    // A name that does not convert leaves its port out of ports; the combo box is built
    // from ports all the same, so that entry k is always port k-1.
    QString failure;
    ports = station.listPorts(&failure);
    CBoxCOM->clear();
    CBoxCOM->addItem(QStringLiteral("Auto"));
    for (const PortEntry& port : ports)
        CBoxCOM->addItem(port.name);
    return failure;
}

void PortWindow::selectPort(int32_t number) {
    const QString name = portName(number);
    for (int entry = 1; entry < CBoxCOM->count(); ++entry)
        if (CBoxCOM->itemText(entry) == name) {
            CBoxCOM->setCurrentIndex(entry);
            return;
        }
    CBoxCOM->setCurrentIndex(0);
}

int PortWindow::selectedEntry() const {
    const int current = CBoxCOM->currentIndex();
    if (current >= 0 && CBoxCOM->itemText(current) == CBoxCOM->currentText())
        return current;
    return CBoxCOM->findText(CBoxCOM->currentText(), Qt::MatchFixedString | Qt::MatchCaseSensitive);
}

void PortWindow::onPortChosen() {
    portChosen = true;
}

void PortWindow::okClicked() {
    if (searchRunning) {
        // Taken when the search under way has ended, as the operator gave it.
        ++pendingOks;
        return;
    }
    const int entry = selectedEntry();
    if (portChosen && entry >= 1 && entry <= ports.size()) {
        // The chosen port is taken as it is: no presence test. A port that does not open
        // stays chosen, for the next Ok.
        try {
            station.openPort(pumpIndex, ports[entry - 1].number);
        } catch (const std::exception& error) {
            ShowError(errorText(error));
            return;
        }
        hide();
        tellNextPoll();
    } else if (entry == 0) {
        const QString listingError = listPorts();
        CBoxCOM->setCurrentIndex(0);
        if (!listingError.isNull())
            ShowError(listingError);
        portChosen = false;
        startSearch();
        return;
    }
    portChosen = false;
    station.session(pumpIndex).switchPollOn();
}

void PortWindow::tellNextPoll() {
    PumpSession& pump = station.session(pumpIndex);
    delete pollWatch; // an earlier Ok's port is no longer the one polled
    pollWatch = new QObject(this);
    const QString port = station.link(pumpIndex).portName();
    const auto heard = [&pump, watch = pollWatch, port](bool answered) {
        QObject::disconnect(&pump, nullptr, watch, nullptr);
        const QString silent = QStringLiteral(": no answer from the pump");
        if (!answered)
            pump.setStatus(port + silent);
        else if (pump.status().endsWith(silent)) // what an earlier port or move left
            pump.setStatus(port + QStringLiteral(": pump answering"));
    };
    connect(&pump, &PumpSession::pollAnswered, pollWatch, [heard] { heard(true); });
    connect(&pump, &PumpSession::pollMissed, pollWatch, [heard] { heard(false); });
}

void PortWindow::startSearch() {
    searchRunning = true;
    // The not-allowed cursor for as long as the search runs.
    QApplication::setOverrideCursor(QCursor(Qt::ForbiddenCursor));
    station.search(pumpIndex, ports, [self = QPointer<PortWindow>(this)](int32_t found) {
        QApplication::restoreOverrideCursor();
        if (self)
            // Its boxes outside the link's work.
            QTimer::singleShot(0, self, [self, found] { self->searchEnded(found); });
    });
}

void PortWindow::searchEnded(int32_t found) {
    searchRunning = false;
    // Cut short by the program's end: the search did not fail, and nothing starts now.
    if (station.shuttingDown())
        return;
    if (!found) {
        ShowMessage(notFound);
    } else {
        selectPort(found);
        hide();
        ShowMessage(QStringLiteral("COM %1 was determined").arg(found));
        selectPort(found);
    }
    station.session(pumpIndex).switchPollOn();
    if (pendingOks > 0) {
        --pendingOks;
        okClicked();
    }
}

void PortWindow::readKClicked() {
    station.session(pumpIndex).readCoefficient([self = QPointer<PortWindow>(this)] {
        if (self)
            self->seK->setValue(heldK);
    });
}

void PortWindow::writeKClicked() {
    station.session(pumpIndex).writeCoefficient(float(seK->value()));
}
