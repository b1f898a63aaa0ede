#include "ui/PortWindow.h"

#include "app/Dialogs.h"
#include "device/PortList.h"
#include "model/Errors.h"
#include "pump/PumpStation.h"
#include "ui/Widgets.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTimer>

namespace {

// Where the port list keeps the device behind each name.
constexpr int deviceRole = Qt::UserRole + 1;

// The list of ports drawn with the device beside each name ("COM4   /dev/ttyUSB0 (FTDI, ...)"),
// so that the operator can tell which number is which device; the box itself shows the name.
class PortItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QString device = index.data(deviceRole).toString();
        if (!device.isEmpty())
            option->text += QStringLiteral("   ") + device;
    }
};

constexpr int serviceHeight = 142; // the service panel in view
constexpr int plainHeight = 77;    // only the port choice in view
// With more pumps than one, a line on top says which pump's port the window sets.
constexpr int pumpLineHeight = 16;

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
    // With more pumps the window says whose port it sets, in its title and inside itself
    // (a narrow frame cuts the title short).
    setWindowTitle(station.pumpCount() == 1 ? QStringLiteral("SetPort")
                                            : QStringLiteral("SetPort - Pump %1").arg(pump + 1));
    shift = station.pumpCount() == 1 ? 0 : pumpLineHeight;
    setFont(uiFont(8));
    resize(164, 103 + shift);
    createControls();

    // Only the operator's own choice counts as a change: filling the list does not.
    connect(portBox, &QComboBox::activated, this, [this] { onPortChosen(); });
    // The device behind the port shown, for the pointer and for a screen reader.
    connect(portBox, &QComboBox::currentIndexChanged, this, [this](int entry) {
        const QString device = portBox->itemData(entry, deviceRole).toString();
        portBox->setToolTip(device);
        portBox->setAccessibleDescription(device);
    });
    connect(portBox->lineEdit(), &QLineEdit::textEdited, this, [this] { onPortChosen(); });
    connect(okButton, &QPushButton::clicked, this, &PortWindow::okClicked);
    connect(readKButton, &QPushButton::clicked, this, &PortWindow::readKClicked);
    connect(writeKButton, &QPushButton::clicked, this, &PortWindow::writeKClicked);

    refresh();

    const QRect screenArea = screen()->geometry();
    move(screenArea.x() + (screenArea.width() - outerWidth()) / 2,
         screenArea.y() + (screenArea.height() - outerHeight()) / 2);
}

PortWindow::~PortWindow() = default;

void PortWindow::createControls() {
    if (shift > 0) {
        pumpLabel = makeControl<QLabel>(this, "lbPump", QRect(8, 3, 148, pumpLineHeight - 2));
        pumpLabel->setText(QStringLiteral("Port of pump %1").arg(pumpIndex + 1));
    }
    portBox = makeControl<QComboBox>(this, "CBoxCOM", QRect(8, 8 + shift, 79, 23));
    portBox->setEditable(true);
    // Typed text picks an entry; it never becomes one, so the entries stay the port list.
    portBox->setInsertPolicy(QComboBox::NoInsert);
    portBox->setItemDelegate(new PortItemDelegate(portBox));
    okButton = makeControl<QPushButton>(this, "btnOk", QRect(93, 8 + shift, 57, 20));
    okButton->setText(QStringLiteral("Ok"));

    servicePanel = makeControl<QFrame>(this, "Panel1", QRect(6, 37 + shift, 150, 64));
    servicePanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    kBox = makeControl<IntSpinBox>(servicePanel, "seK", QRect(2, 6, 60, 26));
    kBox->setMinValue(1);
    kBox->setMaxValue(500);
    kBox->setClamping(true); // a typed 900 is written as 500
    readKButton = makeControl<QPushButton>(servicePanel, "btnRead", QRect(82, 9, 60, 25));
    readKButton->setText(QStringLiteral("Read k"));
    writeKButton = makeControl<QPushButton>(servicePanel, "btnWrite", QRect(-1, 38, 57, 25));
    writeKButton->setText(QStringLiteral("Write k"));
    // Names for screen readers and for tools that drive the window through accessibility.
    const QString of =
        station.pumpCount() == 1 ? QString() : QStringLiteral(" (pump %1)").arg(pumpIndex + 1);
    portBox->setAccessibleName(QStringLiteral("COM port") + of);
    okButton->setAccessibleName(QStringLiteral("Ok"));
    kBox->setAccessibleName(QStringLiteral("Coefficient k"));
    readKButton->setAccessibleName(QStringLiteral("Read k"));
    writeKButton->setAccessibleName(QStringLiteral("Write k"));
}

int PortWindow::outerHeight() const {
    return height() + sizeableFrameHeight;
}
int PortWindow::outerWidth() const {
    return width() + windowFrameWidth;
}

void PortWindow::keyPressEvent(QKeyEvent* event) {
    // Esc closes the window, as it does the editor's.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PortWindow::tell(const QString& text, bool error) {
    ShowNotice(station.pumpCount() == 1 ? text
                                        : QStringLiteral("Pump %1: ").arg(pumpIndex + 1) + text,
               error);
}

void PortWindow::refresh() {
    // Without the service mode the panel lies below the lower edge, cut off; a control that
    // cannot be seen takes no focus, so that no key reaches it.
    const bool service = station.settings().serviceMode;
    resize(width(), (service ? serviceHeight : plainHeight) + shift - sizeableFrameHeight);
    // Cut off and out of reach, also of a screen reader's or a tool's press.
    kBox->setFocusPolicy(service ? Qt::WheelFocus : Qt::NoFocus);
    kBox->setEnabled(service);
    for (QPushButton* button : {readKButton, writeKButton}) {
        button->setFocusPolicy(service ? Qt::StrongFocus : Qt::NoFocus);
        button->setEnabled(service);
    }
    const QString listingError = listPorts();
    selectPort(station.portNumber(pumpIndex));
    kBox->setValue(heldK);
    if (!listingError.isNull())
        tell(listingError, true);
}

QString PortWindow::listPorts() {
    // A name that does not convert leaves its port out of ports; the combo box is built
    // from ports all the same, so that entry k is always port k-1.
    QString failure;
    ports = station.listPorts(&failure);
    portBox->clear();
    portBox->addItem(QStringLiteral("Auto"));
    QHash<QString, QString> devices;
    for (const PortDescription& port : describePorts())
        devices.insert(port.name, port.text());
    for (const PortEntry& port : ports) {
        // A port another pump of the station holds says so beside its device.
        const int holder = station.pumpOnPort(port.number);
        QStringList about;
        if (holder >= 0 && holder != pumpIndex)
            about.append(QStringLiteral("pump %1's port").arg(holder + 1));
        if (!devices.value(port.name).isEmpty())
            about.append(devices.value(port.name));
        const QString device = about.join(QStringLiteral(", "));
        portBox->addItem(port.name);
        const int entry = portBox->count() - 1;
        portBox->setItemData(entry, device, deviceRole);
        portBox->setItemData(entry, device, Qt::ToolTipRole);
        if (!device.isEmpty())
            portBox->setItemData(entry, port.name + QStringLiteral(", ") + device,
                                 Qt::AccessibleTextRole);
    }
    // The list opens as wide as its widest entry, the box keeping its place.
    portBox->view()->setMinimumWidth(portBox->view()->sizeHintForColumn(0) +
                                     portBox->view()->frameWidth() * 2);
    return failure;
}

void PortWindow::selectPort(int32_t number) {
    const QString name = portName(number);
    for (int entry = 1; entry < portBox->count(); ++entry)
        if (portBox->itemText(entry) == name) {
            portBox->setCurrentIndex(entry);
            return;
        }
    portBox->setCurrentIndex(0);
}

int PortWindow::selectedEntry() const {
    const int current = portBox->currentIndex();
    if (current >= 0 && portBox->itemText(current) == portBox->currentText())
        return current;
    return portBox->findText(portBox->currentText(), Qt::MatchFixedString | Qt::MatchCaseSensitive);
}

void PortWindow::onPortChosen() {
    chosen = true;
}

void PortWindow::okClicked() {
    if (searchRunning) {
        // Taken when the search under way has ended, as the operator gave it.
        ++pendingOks;
        return;
    }
    const int entry = selectedEntry();
    // The port shown is taken when the operator chose it, and when the pump has none open (a
    // port lost, or one that did not open): Ok then opens it, or says why it cannot.
    const bool take = chosen || !station.link(pumpIndex).portOpen();
    if (take && entry >= 1 && entry <= ports.size()) {
        const int32_t number = ports[entry - 1].number;
        // Another pump of the station works on that port: it stays with it.
        const int holder = station.pumpOnPort(number);
        if (holder >= 0 && holder != pumpIndex) {
            tell(QStringLiteral("%1 is pump %2's port").arg(portName(number)).arg(holder + 1),
                 true);
            return;
        }
        // The chosen port is taken as it is: no presence test. A port that does not open
        // stays chosen, for the next Ok. A pump moving on the port it leaves is stopped first.
        station.choosePort(pumpIndex, number,
                           [self = QPointer<PortWindow>(this)](const QString& error) {
                               if (self)
                                   self->portTaken(error);
                           });
        return;
    }
    if (entry == 0) {
        const QString listingError = listPorts();
        portBox->setCurrentIndex(0);
        if (!listingError.isNull())
            tell(listingError, true);
        chosen = false;
        startSearch();
        return;
    }
    chosen = false;
    station.session(pumpIndex).switchPollOn();
}

void PortWindow::portTaken(const QString& error) {
    if (!error.isEmpty()) {
        tell(error, true);
        return;
    }
    hide();
    tellNextPoll();
    chosen = false;
    station.session(pumpIndex).switchPollOn();
}

void PortWindow::tellNextPoll() {
    PumpSession& pump = station.session(pumpIndex);
    delete pollWatch; // an earlier Ok's port is no longer the one polled
    pollWatch = new QObject(this);
    const QString port = station.session(pumpIndex).portName();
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
        tell(notFound, false);
    } else {
        selectPort(found);
        hide();
        tell(QStringLiteral("COM %1 was determined").arg(found), false);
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
            self->kBox->setValue(heldK);
    });
}

void PortWindow::writeKClicked() {
    station.session(pumpIndex).writeCoefficient(float(kBox->value()));
}
