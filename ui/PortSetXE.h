// The port window: choose the serial port, or search for the pump on every port.
#pragma once

#include <QWidget>
#include <cstdint>

class QComboBox;
class TPumpSession;
class QFrame;
class QPushButton;
class TSpinEdit;

class TFPortSet : public QWidget {
    Q_OBJECT
public:
    // A window of its own that lives as long as its parent, the main window; it sets the
    // port of the session and tests for the pump on it.
    explicit TFPortSet(TPumpSession& session, QWidget* parent = nullptr);
    ~TFPortSet() override;

    // Initialises the window; runs on creation and again on every "Set Port".
    void FormCreate();

    // Handlers. Ok, Read k and Write k talk to the pump and are run as actions of the
    // session's link by the buttons; call them directly only from inside an action.
    void CBoxCOMChange();
    void btnOkClick();
    void btnReadClick();
    void btnWriteClick();

    // The window's outer height, caption bar and borders included.
    int outerHeight() const;
    int outerWidth() const;

    // Where the port list comes from. This platform's list never holds a name that does not
    // convert; tests put a lister here to see how such a list is presented.
    static void (*listComPorts)();

    QComboBox* CBoxCOM;
    QPushButton* btnOk;
    QFrame* Panel1;
    TSpinEdit* seK;
    QPushButton* btnRead;
    QPushButton* btnWrite;

    // A port entry was chosen by the operator and not yet applied by Ok.
    bool p_nCOM = false;

private:
    void SearchDevice();
    TPumpSession& session;
    // Rebuilds comPorts and the combo box from it, whatever the listing met; the listing's
    // error, if any, comes back as its text.
    QString listPorts();
    // The first port entry named COM<number>, else "Auto".
    void selectPort(int32_t number);
    // The entry the combo box stands on: -1 when its text matches none.
    int selectedEntry() const;
    void runAsAction(void (TFPortSet::*handler)());
};

extern TFPortSet* FPortSet;
