// The port window: choose a pump's serial port, or search for the pump on every port.
#pragma once

#include "device/PortList.h"

#include <QWidget>
#include <cstdint>

class QComboBox;
class QKeyEvent;
class QLabel;
class QFrame;
class QPushButton;
class PumpStation;
class IntSpinBox;

class PortWindow : public QWidget {
    Q_OBJECT
public:
    // A window of its own that lives as long as its parent, the main window; it sets the
    // port of one pump of the station (its index) and tests for the pump on it.
    PortWindow(PumpStation& station, int pump, QWidget* parent = nullptr);
    ~PortWindow() override;

    // Initialises the window; runs on creation and again on every "Set Port".
    void refresh();

    // Handlers.
    void onPortChosen();
    void okClicked();
    void readKClicked();
    void writeKClicked();

    // The window's outer height, caption bar and borders included.
    int outerHeight() const;
    int outerWidth() const;

    // A port entry was chosen by the operator and not yet applied by Ok.
    bool portChosen() const { return chosen; }
    // A search runs.
    bool searching() const { return searchRunning; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void createControls();
    // A box about the pump, which keeps no window from the operator; "Pump 2: " names the
    // pump when there are more than one.
    void tell(const QString& text, bool error);
    // The port was opened, or not (error).
    void portTaken(const QString& error);

    QComboBox* portBox = nullptr;
    QPushButton* okButton = nullptr;
    QFrame* servicePanel = nullptr;
    IntSpinBox* kBox = nullptr;
    QPushButton* readKButton = nullptr;
    QPushButton* writeKButton = nullptr;
    QLabel* pumpLabel = nullptr; // with more pumps than one: which pump's port this sets
    int shift = 0;               // the controls lie this much lower under that label
    bool chosen = false;
    void startSearch();
    void searchEnded(int32_t found);
    // The status line tells whether the pump answers the next poll on a port taken untested.
    void tellNextPoll();
    QObject* pollWatch = nullptr; // lives until that poll
    PumpStation& station;
    int pumpIndex = 0;
    bool searchRunning = false;
    int pendingOks = 0; // Ok clicked during a search
    // Rebuilds the port list and the combo box from it, whatever the listing met; the
    // listing's error, if any, comes back as its text.
    QString listPorts();
    QList<PortEntry> ports; // entry k of the combo box is ports[k - 1]
    // The first port entry named COM<number>, else "Auto".
    void selectPort(int32_t number);
    // The entry the combo box stands on: -1 when its text matches none.
    int selectedEntry() const;
};
