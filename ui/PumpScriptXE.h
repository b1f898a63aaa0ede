// The script editor window: a grid of timed steps that the step controls fill and keep
// consistent, checked and written to the pump's script file, or filled from one.
#pragma once

#include "scripts/ScriptFormat.h"

#include <QDialog>
#include <QStringList>
#include <QTimer>
#include <cstdint>

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QTableWidget;
class QToolButton;
class TSpinEdit;

// Modal: the main window sets editPumpNum, creates one per Edit click and runs exec(). What it
// leaves behind is the saved file and scriptFile[0].
//
// The grid's rows are counted as the script counts them: row 0 is the header row (the table's
// horizontal header) and data row r (1..scriptRows) is row r - 1 of the QTableWidget `strg`.
// Column 0 is the row number column, drawn like a header and not selectable.
class TEditScript : public QDialog {
    Q_OBJECT
public:
    // Builds the window and runs FormCreate.
    explicit TEditScript(QWidget* parent = nullptr);

    // The text of a cell in the grid's counting (row 0 the header); empty outside the grid.
    QString Cells(int ACol, int ARow) const;
    // The grid's row count with the header row: always scriptRows + 1.
    int RowCount() const;
    // The QTableWidget row of data row `row`.
    static int tableRow(int row) { return row - 1; }

    // Handlers, named after the control and the event that call them.
    void FormCreate();
    void strgSelectCell(int ACol, int ARow);
    void cbActionChange();
    void seTimeChange();
    void seSpeedChange();
    void seVolChange();
    void bbNextClick();
    // Sender carries its tag in the "Tag" property; 2 (the menu's "Save and Close") also closes
    // the window once the file is written.
    void bbOkClick(QObject* Sender);
    // True when the file was written.
    bool sbSave1Click();
    void sbOpen1Click();
    void Cancel1Click();

    // Controls. Each carries its member's name as its object name, by which tests and UI
    // automation find it.
    QFrame* Panel1;
    QFrame* Bevel1;
    QFrame* Bevel2;
    QFrame* Bevel3;
    QFrame* Bevel4;
    QComboBox* cbAction;
    TSpinEdit* seTime;
    TSpinEdit* seSpeed;
    TSpinEdit* seVol;
    QTableWidget* strg;
    // Under the grid: the steps, time and volumes of what Save would write.
    QLabel* stSummary;
    QFrame* Panel2;
    QPushButton* bbNext;
    QPushButton* bbOk;
    QPushButton* bbCancel;
    QToolButton* sbOpen1;
    QToolButton* sbSave1;
    QMenu* PopupMenu1;
    QAction* NextLine1;
    QAction* SaveandClose1;
    QAction* Cancel1;
    // The script lines between the check and the write, and those of an opened file.
    QStringList Memo1;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControls();
    void connectHandlers();
    bool ValidateScript();
    // The script line of a data row as Save writes it (an empty speed or volume as "0").
    QString rowLine(int row) const;
    void updateSummary();
    void setCell(int ACol, int ARow, const QString& text);
    void moveCurrentCell(int ACol, int ARow);
    void fillGrid(const QStringList& lines);

    // The pump whose scriptFile entry is read and written; always 0.
    int32_t ActivePumpNum = 0;
    // The current values of the whole window, set by the step controls; selecting another row
    // does not reload them. They start at zero, l_act too, although no action is shown yet.
    int32_t l_speed = 0;
    int32_t l_vol = 0;
    float l_time = 0;
    uint8_t l_act = 0; // the chosen action's index, 255 when none is chosen
    // The data row the step controls write to.
    int32_t CurrentString = 1;
    // The encoding of the last opened file, which a save keeps.
    ScriptEncoding encoding = ScriptEncoding::Ansi;
    // Set while Open rebuilds the grid: the table's own moves of the current cell then are not
    // selections.
    bool filling = false;
    QTimer summaryTimer;
};
