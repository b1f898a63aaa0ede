#include "ui/PortSetXE.h"

#include "app/Dialogs.h"
#include "app/Errors.h"
#include "app/UnitDosixVarXE.h"
#include "device/PortList.h"
#include "device/PortSearch.h"
#include "device/PumpCommands.h"
#include "pump/PumpSession.h"
#include "ui/Widgets.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <climits>
#include <cmath>

TFPortSet* FPortSet = nullptr;
void (*TFPortSet::listComPorts)() = ListComPorts;

namespace {

constexpr int serviceHeight = 142; // the service panel in view
constexpr int plainHeight = 77;    // only the port choice in view

const QString notFound = QStringLiteral("Device not found.\r Check device and repeat search.");

QString portName(int32_t number) {
    return QStringLiteral("COM%1").arg(number);
}

// The k box shows coefK rounded to the nearest, ties to even; the box clamps the rest.
int roundedK(float k) {
    const double rounded = std::nearbyint(double(k));
    if (!(rounded > double(INT_MIN))) // NaN too
        return INT_MIN;
    if (rounded > double(INT_MAX))
        return INT_MAX;
    return int(rounded);
}

// The not-allowed cursor for as long as a search runs, however it ends.
class SearchCursor {
public:
    SearchCursor() { QApplication::setOverrideCursor(QCursor(Qt::ForbiddenCursor)); }
    ~SearchCursor() { QApplication::restoreOverrideCursor(); }
    SearchCursor(const SearchCursor&) = delete;
    SearchCursor& operator=(const SearchCursor&) = delete;
};

} // namespace

TFPortSet::TFPortSet(TPumpSession& session_, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      session(session_) {
    FPortSet = this;
    setObjectName(QStringLiteral("FPortSet"));
    setWindowTitle(QStringLiteral("SetPort"));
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
    seK = makeControl<TSpinEdit>(Panel1, "seK", QRect(2, 6, 60, 26));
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
    connect(CBoxCOM, &QComboBox::activated, this, [this] { CBoxCOMChange(); });
    connect(CBoxCOM->lineEdit(), &QLineEdit::textEdited, this, [this] { CBoxCOMChange(); });
    connect(btnOk, &QPushButton::clicked, this, [this] { runAsAction(&TFPortSet::btnOkClick); });
    connect(btnRead, &QPushButton::clicked, this,
            [this] { runAsAction(&TFPortSet::btnReadClick); });
    connect(btnWrite, &QPushButton::clicked, this,
            [this] { runAsAction(&TFPortSet::btnWriteClick); });

    FormCreate();

    const QRect screenArea = screen()->geometry();
    move(screenArea.x() + (screenArea.width() - outerWidth()) / 2,
         screenArea.y() + (screenArea.height() - outerHeight()) / 2);
}

TFPortSet::~TFPortSet() {
    if (FPortSet == this)
        FPortSet = nullptr;
}

int TFPortSet::outerHeight() const {
    return height() + sizeableFrameHeight;
}
int TFPortSet::outerWidth() const {
    return width() + windowFrameWidth;
}

void TFPortSet::runAsAction(void (TFPortSet::*handler)()) {
    // Queued behind whatever talks to the pump now; the window may be gone by then.
    session.link.runAction([self = QPointer<TFPortSet>(this), handler] {
        if (self)
            (self.data()->*handler)();
    });
}

void TFPortSet::FormCreate() {
    // Without the service mode the panel lies below the lower edge, cut off; a control that
    // cannot be seen takes no focus, so that no key reaches it.
    resize(width(), (debugMode ? serviceHeight : plainHeight) - sizeableFrameHeight);
    seK->setFocusPolicy(debugMode ? Qt::WheelFocus : Qt::NoFocus);
    for (QPushButton* button : {btnRead, btnWrite})
        button->setFocusPolicy(debugMode ? Qt::StrongFocus : Qt::NoFocus);
    const QString listingError = listPorts();
    selectPort(comPortNum);
    seK->setValue(roundedK(coefK));
    if (!listingError.isNull())
        ShowError(listingError);
}

QString TFPortSet::listPorts() {
    // A name that does not convert leaves its port out of comPorts; the combo box is built
    // from comPorts all the same, so that entry k is always port k-1.
    QString failure;
    try {
        listComPorts();
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    CBoxCOM->clear();
    CBoxCOM->addItem(QStringLiteral("Auto"));
    for (const TComPrm& port : comPorts)
        CBoxCOM->addItem(port.Name);
    return failure;
}

void TFPortSet::selectPort(int32_t number) {
    const QString name = portName(number);
    for (int entry = 1; entry < CBoxCOM->count(); ++entry)
        if (CBoxCOM->itemText(entry) == name) {
            CBoxCOM->setCurrentIndex(entry);
            return;
        }
    CBoxCOM->setCurrentIndex(0);
}

int TFPortSet::selectedEntry() const {
    const int current = CBoxCOM->currentIndex();
    if (current >= 0 && CBoxCOM->itemText(current) == CBoxCOM->currentText())
        return current;
    return CBoxCOM->findText(CBoxCOM->currentText(), Qt::MatchFixedString | Qt::MatchCaseSensitive);
}

void TFPortSet::CBoxCOMChange() {
    p_nCOM = true;
}

void TFPortSet::btnOkClick() {
    const int entry = selectedEntry();
    if (p_nCOM && entry >= 1 && entry <= comPorts.size()) {
        // The chosen port is taken as it is: no presence test.
        TComPort& port = session.link.ApdPort;
        comPortNum = comPorts[entry - 1].Nmbr;
        port.setPort(portName(comPortNum));
        port.Open();
        hide();
    } else if (entry == 0) {
        const QString listingError = listPorts();
        CBoxCOM->setCurrentIndex(0);
        if (!listingError.isNull())
            ShowError(listingError);
        SearchDevice();
    }
    p_nCOM = false;
    session.switchPollOn();
}

void TFPortSet::SearchDevice() {
    int found = 0;
    {
        const SearchCursor cursor;
        // A copy: whatever runs inside the waits may list the ports anew.
        found = ::SearchDevice(session.link.ApdPort, QList<TComPrm>(comPorts),
                               [this] { return session.shuttingDown(); });
        if (found)
            CBoxCOM->setCurrentIndex(found);
    }
    if (!found) {
        ShowMessage(notFound);
        return;
    }
    hide();
    ShowMessage(QStringLiteral("COM %1 was determined").arg(comPortNum));
    selectPort(comPortNum);
    session.switchPollOn();
}

void TFPortSet::btnReadClick() {
    CmdReadStatus();
    seK->setValue(roundedK(coefK));
}

void TFPortSet::btnWriteClick() {
    CmdWriteK(0, float(seK->value()));
}
