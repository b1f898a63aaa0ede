/*
 * Keeps each step as four texts and shows them to a table view, counting rows from 1 where Qt
 * counts from 0. The step controls' methods parse the row's cells anew, work out the value that
 * depends on the others and write it back through setCell, which tells the view. Beside the cells
 * stands one set of current values, the l_ fields. setTime goes by l_act, not by the row's own
 * action, so selectRow must run before it is used on another row. For a save, faultOf judges a row
 * and rowLine writes it.
 */
#include "scripts/ScriptRows.h"

#include "model/IntegerText.h"
#include "model/PumpType.h"
#include "scripts/ScriptFormat.h"

namespace {

const QString zero = QStringLiteral("0");

bool isFast(const QString& action) {
    return action == actionNames().at(actFastDrain) || action == actionNames().at(actFastPump);
}

} // namespace

ScriptRows::ScriptRows(QObject* parent) : QAbstractTableModel(parent), cells(1) {}

int ScriptRows::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : scriptRows();
}

int ScriptRows::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : colVolume + 1;
}

QVariant ScriptRows::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid())
        return {};
    return cell(index.column(), index.row() + 1);
}

QVariant ScriptRows::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const QStringList headers{QString(), QStringLiteral("Action"),
                                     QStringLiteral("Time, min"), QStringLiteral("ul/min"),
                                     QStringLiteral("Volume, ul")};
    return headers.value(section);
}

Qt::ItemFlags ScriptRows::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return index.column() == colNumber ? Qt::ItemIsEnabled
                                       : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// The range check lets the other methods ask for any row: a cell outside reads as empty. The array
// starts at the action, so speed, column 3, is entry 2.
QString ScriptRows::cell(int column, int row) const {
    if (row < 1 || row > scriptRows() || column < colNumber || column > colVolume)
        return {};
    if (column == colNumber)
        return QString::number(row);
    return cells.at(row - 1)[size_t(column - colAction)];
}

void ScriptRows::setCell(int column, int row, const QString& text) {
    if (row < 1 || row > scriptRows() || column < colAction || column > colVolume)
        return;
    QString& target = cells[row - 1][size_t(column - colAction)];
    if (target == text)
        return;
    target = text;
    const QModelIndex changed = index(row - 1, column);
    emit dataChanged(changed, changed, {Qt::DisplayRole});
}

void ScriptRows::chooseAction(int row, int action, int32_t speedBox) {
    // 255 matches no case below, so with no action chosen the speed cell stays as it is.
    l_act = action < 0 ? 255 : uint8_t(action);
    setCell(colAction, row, action < 0 ? QString() : actionNames().value(action));
    switch (l_act) {
    case actDrain:
    case actPump:
    case actDose:
    case actDosePump:
        setCell(colSpeed, row, QString::number(speedBox));
        break;
    case actFastDrain:
    case actFastPump:
        setCell(colSpeed, row, QString::number(PumpType::fastSpeed));
        break;
    default:
        break;
    }
    // A dose's time is what its volume takes at its speed.
    int32_t speed = 0;
    int32_t volume = 0;
    // The speed is read back from the cell just written: 100 ul at 50 ul/min sets the time to 2
    // minutes. A dose whose volume does not read falls through and gets one from its speed and
    // time.
    if (actionDoses(l_act) && parseIntText(cell(colSpeed, row), speed) &&
        parseIntText(cell(colVolume, row), volume)) {
        followVolume(row, volume, speed);
        return;
    }
    // A row's volume is what its speed and time give: a Fast_Drain row of 500 ul that becomes
    // a Pump row at 110 ul/min for a minute holds 110 ul, as the summary counts it.
    const std::optional<double> minutes = tryStrToFloat(cell(colTime, row));
    // For Stop and Pause the speed is not parsed and stays 0, which makes the volume 0. An action
    // that moves needs a readable speed, or the old volume stays.
    if (!minutes || (actionMoves(l_act) && !parseIntText(cell(colSpeed, row), speed)))
        return;
    l_vol = roundedVolume(speed, *minutes);
    setCell(colVolume, row, QString::number(l_vol));
}

// The cell takes the time rounded to hundredths, but the volume comes from the minutes as given:
// 1.234 at 500 ul/min is written as 1.23 and gives 617 ul. A speed that does not read leaves the
// volume alone.
void ScriptRows::setTime(int row, double minutes) {
    l_time = minutes;
    setCell(colTime, row, formatScriptTime(l_time));
    int32_t speed = 0;
    if (!parseIntText(cell(colSpeed, row), speed))
        return;
    l_vol = !actionMoves(l_act) ? 0 : roundedVolume(speed, l_time);
    setCell(colVolume, row, QString::number(l_vol));
}

void ScriptRows::setSpeed(int row, int32_t speedBox) {
    l_speed = isFast(cell(colAction, row)) ? PumpType::fastSpeed : speedBox;
    // A dose keeps its volume: its time follows the speed.
    int32_t volume = 0;
    if (actionDoses(actionCode(cell(colAction, row))) &&
        parseIntText(cell(colVolume, row), volume)) {
        // Written here because followVolume sets only time and volume, and at speed 0 neither of
        // them.
        setCell(colSpeed, row, QString::number(l_speed));
        followVolume(row, volume, l_speed);
        return;
    }
    const QString time = cell(colTime, row);
    if (!time.isEmpty()) {
        const std::optional<double> minutes = tryStrToFloat(time);
        if (!minutes)
            return;
        l_vol = roundedVolume(l_speed, *minutes);
    }
    // A time the row holds stays as it was written: only an empty one takes the box's.
    if (time.isEmpty())
        setCell(colTime, row, formatScriptTime(l_time));
    setCell(colSpeed, row, QString::number(l_speed));
    setCell(colVolume, row, QString::number(l_vol));
}

void ScriptRows::setVolume(int row, int32_t volume) {
    l_vol = volume;
    int32_t speed = 0;
    if (parseIntText(cell(colSpeed, row), speed))
        followVolume(row, volume, speed);
}

// Speed 0 gives no time, and then nothing changes here. The volume is written as given, not worked
// out again from the rounded time: 100 ul at 300 ul/min takes 0.33 minutes, which would give back
// 99 ul.
void ScriptRows::followVolume(int row, int32_t volume, int32_t speed) {
    const std::optional<double> minutes = roundedTime(volume, speed);
    if (!minutes)
        return;
    l_vol = volume;
    l_time = *minutes;
    setCell(colTime, row, formatScriptTime(l_time));
    setCell(colVolume, row, QString::number(l_vol));
}

int ScriptRows::addRow() {
    beginInsertRows({}, scriptRows(), scriptRows());
    cells.append(Row());
    endInsertRows();
    return scriptRows();
}

void ScriptRows::deleteRow(int row) {
    if (row < 1 || row > scriptRows())
        return;
    if (scriptRows() == 1) {
        for (int column = colAction; column <= colVolume; ++column)
            setCell(column, row, QString());
        return;
    }
    beginRemoveRows({}, row - 1, row - 1);
    cells.removeAt(row - 1);
    endRemoveRows();
    // A row's number comes from its place, so the rows that moved up need a refresh: after row 2
    // of 5 goes, model rows 1 to 3 are signalled. Removing the last row moves none.
    if (row <= scriptRows())
        emit dataChanged(index(row - 1, colNumber), index(scriptRows() - 1, colNumber),
                         {Qt::DisplayRole});
}

void ScriptRows::load(const QStringList& lines) {
    beginResetModel();
    cells.clear();
    cells.reserve(lines.size());
    for (const QString& line : lines) {
        const QStringList texts = splitEditorLine(line);
        cells.append(Row{texts.at(0), texts.at(1), texts.at(2), texts.at(3)});
    }
    endResetModel();
    // The saved state is taken from lines(), not from the file's text, so a file with other
    // separators or spacing than a save writes still counts as unchanged.
    markSaved();
}

ScriptRows::Values ScriptRows::values(int row) const {
    Values result;
    result.action = int(actionNames().indexOf(cell(colAction, row)));
    result.minutes = tryStrToFloat(cell(colTime, row));
    int32_t number = 0;
    if (parseIntText(cell(colSpeed, row), number))
        result.speed = number;
    if (parseIntText(cell(colVolume, row), number))
        result.volume = number;
    return result;
}

// A cell that does not read leaves the current value from before, so an empty row inherits the
// last time, speed and volume. The action is not carried over: it becomes 255.
void ScriptRows::selectRow(int row) {
    const Values shown = values(row);
    l_act = shown.action < 0 ? 255 : uint8_t(shown.action);
    l_time = shown.minutes.value_or(l_time);
    l_speed = shown.speed.value_or(l_speed);
    l_vol = shown.volume.value_or(l_vol);
}

// Checks from left to right and gives the first fault. Texts are compared, not parsed, so a time
// of "abc" is no fault here. A row without an action passes because a save leaves it out.
std::optional<ScriptRows::Fault> ScriptRows::faultOf(int row) const {
    const QString action = cell(colAction, row);
    if (action.isEmpty())
        return std::nullopt;
    const QString time = cell(colTime, row);
    if (time.isEmpty() || time == zero)
        return Fault{colTime, row};
    const QString speed = cell(colSpeed, row);
    const int32_t code = int32_t(actionNames().indexOf(action));
    if (actionTakesSpeed(code) && (speed.isEmpty() || speed == zero))
        return Fault{colSpeed, row};
    const QString volume = cell(colVolume, row);
    if (actionDoses(code) && (volume.isEmpty() || volume == zero))
        return Fault{colVolume, row};
    return std::nullopt;
}

std::optional<ScriptRows::Fault> ScriptRows::firstFault() const {
    for (int row = 1; row <= scriptRows(); ++row)
        if (const std::optional<Fault> fault = faultOf(row))
            return fault;
    return std::nullopt;
}

// Entry i of rows is the row that gave entry i of lines. With row 1 complete, row 2 without an
// action, row 3 without a time and row 4 complete, rows holds 1 and 4 and firstIncomplete is 3.
ScriptRows::Complete ScriptRows::completeLines() const {
    Complete complete;
    for (int row = 1; row <= scriptRows(); ++row) {
        if (cell(colAction, row).isEmpty())
            continue;
        if (faultOf(row)) {
            if (complete.firstIncomplete == 0)
                complete.firstIncomplete = row;
            continue;
        }
        complete.lines.append(rowLine(row));
        complete.rows.append(row);
    }
    return complete;
}

QString ScriptRows::rowLine(int row) const {
    QStringList texts;
    for (int column = colNumber; column <= colVolume; ++column) {
        QString text = cell(column, row);
        // A time as the file wrote it keeps its value; the file written has the locale's one
        // decimal separator throughout.
        if (column == colTime && tryStrToFloat(text))
            text = withLocaleSeparator(text);
        // Fields are parted by spaces alone, so an empty speed would vanish and the volume would
        // be read in its place; "0" holds the place.
        texts.append(text.isEmpty() && column >= colSpeed ? zero : text);
    }
    return scriptLine(texts);
}

QStringList ScriptRows::lines() const {
    QStringList result;
    for (int row = 1; row <= scriptRows(); ++row)
        if (!cell(colAction, row).isEmpty())
            result.append(rowLine(row));
    return result;
}

// The lines are those lines() gives without the filling, which only makes the rows show the same
// zeros. The rows are not marked as saved here; that takes a call of markSaved.
QStringList ScriptRows::fillAndTakeLines() {
    for (int row = 1; row <= scriptRows(); ++row) {
        if (cell(colAction, row).isEmpty())
            continue;
        for (int column : {colSpeed, colVolume})
            if (cell(column, row).isEmpty())
                setCell(column, row, zero);
    }
    return lines();
}
