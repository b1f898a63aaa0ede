// The script editor's rows: the action, time, speed and volume texts of each step, the rules by
// which the editor's step controls fill them, the check before a save, and the lines a save
// writes. The editor's grid is a view of it; it knows no widget.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>

// Rows are counted as the script counts them, from 1; the model's own row r - 1 is data row r.
// Column 0 holds the row's number, which is always its place: a deleted row renumbers the rest.
class ScriptRows : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column : int { colNumber = 0, colAction = 1, colTime = 2, colSpeed = 3, colVolume = 4 };

    // One empty row.
    explicit ScriptRows(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    // The number column can be seen, not selected.
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The number of data rows.
    int scriptRows() const { return int(cells.size()); }
    // The text of a cell; empty outside the rows.
    QString cell(int column, int row) const;
    // A row the grid does not have, and the number column, keep nothing.
    void setCell(int column, int row, const QString& text);

    // The step controls' rules; each writes only to `row`.
    // An action chosen, by its index in actionNames() (-1: none). A Drain or Pump row takes the
    // speed box's value, a fast one the fast speed; the volume then follows the row's speed and
    // time (0 for Stop and Pause) when they read as numbers.
    void chooseAction(int row, int action, int32_t speedBox);
    void setTime(int row, double minutes);
    void setSpeed(int row, int32_t speedBox);
    void setVolume(int row, int32_t volume);

    // Adds an empty row at the end; returns its number.
    int addRow();
    // Removes a row; the only row left is emptied instead, so that the controls have a row to
    // write to.
    void deleteRow(int row);
    // The rows of a file's lines, read as the editor reads them; they count as unchanged.
    void load(const QStringList& lines);

    // What a row's cells hold as values, where they read as such; the action only when the cell
    // is exactly one of the names (-1 otherwise).
    struct Values {
        int action = -1;
        std::optional<double> minutes;
        std::optional<int32_t> speed;
        std::optional<int32_t> volume;
    };
    Values values(int row) const;
    // A row selected: the current values become the row's, where its cells hold them.
    void selectRow(int row);

    // The first cell that stops a save ("Data Mismatch "): a row with an action and no time (or
    // a time of exactly "0"), a Drain, Pump or dose row with no speed (or exactly "0"), or a
    // dose with no volume.
    struct Fault {
        int column;
        int row;
    };
    std::optional<Fault> firstFault() const;
    // What a save refuses of one row: a time, or the speed of a Drain or a Pump, missing.
    std::optional<Fault> faultOf(int row) const;
    // The rows a save would write as they stand, for the summary and the chart: their lines,
    // the row number of each, and the first row a save would refuse (0 for none), which is
    // left out.
    struct Complete {
        QStringList lines;
        QList<int> rows;
        int firstIncomplete = 0;
    };
    Complete completeLines() const;
    // The lines a save writes: the rows with an action, an empty speed or volume as "0". The
    // variant for the save writes that "0" into the rows too.
    QStringList lines() const;
    QStringList fillAndTakeLines();

    // Whether the lines differ from those last loaded or saved (none at first).
    bool isModified() const { return lines() != savedLines; }
    void markSaved() { savedLines = lines(); }

    // The editor's current values, one set for the whole window, which the rules read and
    // write: speed (ul/min), volume (ul), time (minutes, as the box gives it) and the chosen
    // action's index (255 when none is chosen). They start at zero, l_act too.
    int32_t l_speed = 0;
    int32_t l_vol = 0;
    double l_time = 0;
    uint8_t l_act = 0;

private:
    // A volume at a speed: the row's time is what it takes.
    void followVolume(int row, int32_t volume, int32_t speed);
    // The texts of the action, time, speed and volume cells.
    using Row = std::array<QString, 4>;
    QString rowLine(int row) const;
    QList<Row> cells;
    QStringList savedLines;
};
