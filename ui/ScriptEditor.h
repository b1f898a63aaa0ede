// The script editor window: a grid of timed steps that the step controls fill and keep
// consistent, checked and written to the pump's script file, or filled from one. The rows and
// their rules are ScriptRows; the window shows them and passes the controls' values on.
#pragma once

#include "model/PumpType.h"
#include "scripts/ScriptFormat.h"

#include <QAbstractSpinBox>
#include <QDialog>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QTableView;
class QToolButton;
class RunChart;
class ScriptRows;
class IntSpinBox;

// The time box: minutes in tenths, shown with one decimal in the locale's format ("2,5"). A
// point or a comma typed is its decimal separator (a time has no group separator); any other
// character it cannot take, or a second decimal, is refused. As in the other boxes, the value
// is the text read, the minimum when the text is not a number, a typed value outside the range
// is taken as the nearer limit, and changed() comes on every change of the text.
class MinutesBox : public QAbstractSpinBox {
    Q_OBJECT
    Q_PROPERTY(double value READ value WRITE setValue)
public:
    explicit MinutesBox(QWidget* parent = nullptr);

    // Exact to the hundredth: 1.25 is 125 / 100.0.
    double value() const;
    // Rounded to the hundredth and clamped to the range.
    void setValue(double minutes);
    double minValue() const { return minimum / 100.0; }
    double maxValue() const { return maximum / 100.0; }
    void setRange(double min, double max);

    // The arrows move a whole minute.
    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;

signals:
    void changed();

protected:
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }

private:
    // In hundredths of a minute.
    int64_t hundredths() const;
    int64_t minimum = 10;
    int64_t maximum = 1000000;
};

// A window of its own beside the main window, modal to nothing: every pump's Stop stays within
// reach while it is open. The main window keeps one per pump, made by the first Edit click and
// gone when it closes. What it leaves behind is the saved file, and the name of the pump's
// script file, scriptFile().
//
// The grid's rows are counted as the script counts them: row 0 is the header row (the view's
// horizontal header) and data row r (1..scriptRows) is row r - 1 of the view `grid`. Column 0
// is the row number column, drawn like a header and not selectable.
class ScriptEditor : public QDialog {
    Q_OBJECT
public:
    // Builds the window and runs initialise. number is what its title calls the pump ("Pump 0
    // Edit script" with one pump, "Pump 2  Edit script" for the second of several); it starts
    // from the pump's script file.
    explicit ScriptEditor(int number = 0, const QString& scriptFile = QStringLiteral("*.ssc"),
                          QWidget* parent = nullptr);
    // The pump's script file: the one given, or the last one opened or saved (a cancelled
    // dialog leaves it as it was).
    QString scriptFile() const { return file; }
    // The pump the script is for: its speeds are the ones a Drain or Pump step may have.
    void setPumpType(const PumpType& type);

    // The text of a cell in the grid's counting (row 0 the header); empty outside the grid.
    QString cell(int column, int row) const;
    // The grid's row count with the header row: always scriptRows + 1.
    int rowCount() const;
    // The view's row of data row `row`.
    static int tableRow(int row) { return row - 1; }

    // Start: the grid's columns, the current cell, the title.
    void initialise();
    // Also shows the row's values in the step controls.
    void cellSelected(int column, int row);
    void actionChanged();
    void timeChanged();
    void speedChanged();
    void volumeChanged();
    void nextClicked();
    // The Delete key on the grid and the menu's "Delete Line": removes the current row.
    void deleteLineClicked();
    // Save, and the menu's "Save and Close" (its tag is 2), which also closes the window once
    // the file is written.
    void saveClicked(QObject* sender);
    // Asks for the file's name and writes it; done hears whether the file was written.
    void save(std::function<void(bool written)> done = {});
    void openClicked();
    // Loads the script file into the grid, as Open does once a file is chosen.
    void openFile(const QString& path);
    void cancelClicked();

    // Cancel, the menu's Cancel, Esc and the close box: rows changed since the last Open or
    // Save are thrown away only when the operator says so. The file dialogs open for the
    // window are taken away first.
    void reject() override;
    // Rows changed since the last Open or Save.
    bool modified() const;

    // The rows the grid shows.
    ScriptRows* rows;

signals:
    // The pump's script file is another one now: a file was opened, or saved under a name.
    void scriptFileChanged(const QString& file);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The controls; each has the object name by which the operator's tools and the tests find
    // it ("cbAction", "strg", "bbOk" ...).
    QFrame* stepPanel;
    QComboBox* actionBox;
    MinutesBox* timeBox;
    IntSpinBox* speedBox;
    IntSpinBox* volumeBox;
    QTableView* grid;
    // Under the grid: the steps, time and volumes of what Save would write.
    QLabel* summary;
    // Under all of them: the planned volume over the run's time, drawn from the same lines.
    RunChart* chart;
    QFrame* buttonPanel;
    QPushButton* nextButton;
    QPushButton* saveButton;
    QPushButton* cancelButton;
    QToolButton* openButton;
    QToolButton* saveFileButton;
    QMenu* gridMenu;
    QAction* nextLineAction;
    QAction* deleteLineAction;
    QAction* saveAndCloseAction;
    QAction* cancelAction;
    // The script lines between the check and the write, and those of an opened file.
    QStringList scriptLines;

    void createControls();
    void connectHandlers();
    bool validateScript();
    // The summary line and the chart, from the lines Save would write.
    void updateSummary();
    // Makes the cell current and the row the one the controls write to.
    void moveCurrentCell(int column, int row);
    // Shows the boxes an action uses.
    void showBoxesFor(int action);
    void fillGrid(const QStringList& lines);

    // What the title calls the pump, and its script file.
    int pumpNumber = 0;
    QString file;
    PumpType pumpType = PumpType::of(4);
    // The data row the step controls write to.
    int32_t currentRow = 1;
    // The encoding of the last opened file, which a save keeps.
    ScriptEncoding encoding = ScriptEncoding::Ansi;
    // Set while the window moves the current cell itself: the view's report of the move is not
    // a selection of the operator's.
    bool moving = false;
    // The question before changed rows are thrown away is open.
    bool askingToDiscard = false;
    QTimer summaryTimer;
};
