/*
 * Builds and runs the modal pump script editor. The step controls write text into the grid row
 * named by CurrentString, which follows the grid's current cell. Saving goes from bbOkClick
 * through ValidateScript, which turns the grid into Memo1, to sbSave1Click, which writes Memo1;
 * opening goes the other way, from the file through Memo1 into fillGrid. The handlers read speed
 * and time back from the cells, while scriptRows, kept outside the class, has to match the grid's
 * data rows. Controls get their start values before the handlers are connected, so the setup
 * triggers none of them.
 */
#include "ui/PumpScriptXE.h"

#include "app/Dialogs.h"
#include "app/Errors.h"
#include "app/UnitDosixVarXE.h"
#include "scripts/ScriptSummary.h"
#include "ui/Widgets.h"

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QToolButton>
#include <algorithm>

namespace {

// Labels and patterns alternate between the bars: *.ssc belongs to the first label, *.* to the
// second.
const QString saveFilter = QStringLiteral("Script files|*.ssc|All files|*.*");
const QString openFilter = QStringLiteral("Script file (*.ssc)|*.ssc|All files|*.*");
const QString scriptSuffix = QStringLiteral("ssc");

// Grid columns.
enum { colNumber = 0, colAction = 1, colTime = 2, colSpeed = 3, colVolume = 4 };

QFrame* panel(QWidget* parent, const char* name, QRect geometry) {
    auto* frame = makeControl<QFrame>(parent, name, geometry);
    frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    return frame;
}

QFrame* bevel(QWidget* parent, const char* name, int x) {
    auto* line = makeControl<QFrame>(parent, name, QRect(x, 2, 2, 25));
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Clamping and both limits come before the value, so the start value is set against its final
// range.
TSpinEdit* spinEdit(QWidget* parent, const char* name, QRect geometry, int min, int max,
                    int value) {
    auto* spin = makeControl<TSpinEdit>(parent, name, geometry);
    spin->setClamping(true);
    spin->setMinValue(min);
    spin->setMaxValue(max);
    spin->setValue(value);
    return spin;
}

// Draws the number column like the header, and only the start of a cell text too long to be
// seen: a hostile file may put megabytes into one cell, and laying all of that out for every
// paint would freeze the window.
class CellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Changes only the style option made for painting: the item keeps its whole text, so a save
    // still gets what lies beyond the 1000 characters drawn. The base call comes first because it
    // fills in the text that is cut here.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        constexpr qsizetype shown = 1000;
        if (option->text.size() > shown)
            option->text.truncate(shown);
        if (index.column() == colNumber)
            option->backgroundBrush = option->palette.button();
    }
};

// Enabled but neither selectable nor editable. The row is in script counting, so the first data
// row shows 1. The table the item is set into owns it.
QTableWidgetItem* numberItem(int row) {
    auto* item = new QTableWidgetItem(QString::number(row));
    item->setFlags(Qt::ItemIsEnabled);
    return item;
}

} // namespace

TEditScript::TEditScript(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("EditScript"));
    setModal(true);
    setFont(uiFont(8));
    // The design's 257 pixels, and a line under the grid for the summary.
    setFixedSize(509, 277);
    move(562, 17);
    createControls();
    FormCreate();
    connectHandlers();
}

void TEditScript::createControls() {
    Panel1 = panel(this, "Panel1", QRect(0, 0, 417, 29));
    Bevel1 = bevel(Panel1, "Bevel1", 22);
    Bevel2 = bevel(Panel1, "Bevel2", 122);
    Bevel3 = bevel(Panel1, "Bevel3", 218);
    Bevel4 = bevel(Panel1, "Bevel4", 314);

    cbAction = makeControl<QComboBox>(Panel1, "cbAction", QRect(36, 4, 80, 21));
    // The order of the items matters: cbActionChange takes the chosen index as the action code and
    // compares it with actDrain, actPump and the others.
    cbAction->addItems(actionNames());
    cbAction->setPlaceholderText(QStringLiteral("Action"));
    cbAction->setCurrentIndex(-1);
    seTime = spinEdit(Panel1, "seTime", QRect(137, 4, 65, 21), 1, 10000, 10);
    seSpeed = spinEdit(Panel1, "seSpeed", QRect(240, 4, 60, 21), 1, fastSpeed, 10);
    seSpeed->hide();
    seVol = spinEdit(Panel1, "seVol", QRect(332, 4, 65, 21), 1, 10000, 100);
    seVol->hide();

    strg = makeControl<QTableWidget>(this, "strg", QRect(0, 32, 417, 221));
    strg->setColumnCount(5);
    strg->setHorizontalHeaderLabels({QString(), QStringLiteral("Action"),
                                     QStringLiteral("Time, min"), QStringLiteral("ul/min"),
                                     QStringLiteral("Volume, ul")});
    strg->verticalHeader()->hide();
    strg->verticalHeader()->setDefaultSectionSize(20);
    // The number column is 20 pixels wide; a larger minimum section size would force it wider.
    strg->horizontalHeader()->setMinimumSectionSize(20);
    strg->horizontalHeader()->setSectionsClickable(false);
    strg->horizontalHeader()->setHighlightSections(false);
    strg->setEditTriggers(QAbstractItemView::NoEditTriggers);
    strg->setSelectionMode(QAbstractItemView::SingleSelection);
    strg->setSelectionBehavior(QAbstractItemView::SelectItems);
    strg->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strg->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    strg->setWordWrap(false);
    strg->setTabKeyNavigation(false);
    // The table does not take ownership of a delegate, so the table is given as its parent to have
    // it deleted too.
    strg->setItemDelegate(new CellDelegate(strg));

    stSummary = makeControl<QLabel>(this, "stSummary", QRect(2, 256, 415, 18));
    stSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);

    Panel2 = panel(this, "Panel2", QRect(420, 0, 89, 277));
    QStyle* look = style();
    bbNext = makeControl<QPushButton>(Panel2, "bbNext", QRect(7, 8, 75, 25));
    bbNext->setText(QStringLiteral("&Next line"));
    bbNext->setFont(uiFont(8, true));
    bbNext->setIcon(look->standardIcon(QStyle::SP_ArrowDown));
    // Stays disabled until cbActionChange runs, and its state also decides what Esc does in
    // keyPressEvent.
    bbNext->setEnabled(false);
    bbOk = makeControl<QPushButton>(Panel2, "bbOk", QRect(7, 40, 75, 25));
    bbOk->setText(QStringLiteral("Save"));
    bbOk->setIcon(look->standardIcon(QStyle::SP_DialogSaveButton));
    bbOk->setEnabled(false);
    bbOk->setDefault(true);
    bbCancel = makeControl<QPushButton>(Panel2, "bbCancel", QRect(7, 72, 75, 25));
    bbCancel->setText(QStringLiteral("Cancel"));
    bbCancel->setIcon(look->standardIcon(QStyle::SP_DialogCancelButton));
    sbOpen1 = makeControl<QToolButton>(Panel2, "sbOpen1", QRect(7, 120, 75, 25));
    sbOpen1->setText(QStringLiteral("Open file"));
    sbOpen1->setToolTip(QStringLiteral("Open script file"));
    sbOpen1->setIcon(look->standardIcon(QStyle::SP_DialogOpenButton));
    sbOpen1->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    sbOpen1->setFocusPolicy(Qt::NoFocus);
    sbSave1 = makeControl<QToolButton>(Panel2, "sbSave1", QRect(7, 152, 75, 25));
    sbSave1->setText(QStringLiteral("Save file"));
    sbSave1->setToolTip(QStringLiteral("Save script file"));
    sbSave1->setFocusPolicy(Qt::NoFocus);
    sbSave1->hide();

    // Names for screen readers and for tools that drive the window through accessibility: a
    // control's caption or hint, or the grid column a box writes to.
    const std::pair<QWidget*, const char*> accessibleNames[] = {
        {cbAction, "Action"},         {seTime, "Time, min"},
        {seSpeed, "ul/min"},          {seVol, "Volume, ul"},
        {strg, "Script steps"},       {stSummary, "Script summary"},
        {bbNext, "Next line"},        {bbOk, "Save"},
        {bbCancel, "Cancel"},         {sbOpen1, "Open script file"},
        {sbSave1, "Save script file"}};
    for (const auto& [control, name] : accessibleNames)
        control->setAccessibleName(QLatin1String(name));

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    NextLine1 = PopupMenu1->addAction(QStringLiteral("Next Line"));
    NextLine1->setObjectName(QStringLiteral("NextLine1"));
    SaveandClose1 = PopupMenu1->addAction(QStringLiteral("Save and Close"));
    SaveandClose1->setObjectName(QStringLiteral("SaveandClose1"));
    // Read by bbOkClick. The Save button has no such property, which reads as 0, so Save leaves
    // the window open.
    SaveandClose1->setProperty("Tag", 2);
    Cancel1 = PopupMenu1->addAction(QStringLiteral("Cancel"));
    Cancel1->setObjectName(QStringLiteral("Cancel1"));
    setContextMenuPolicy(Qt::CustomContextMenu);
}

void TEditScript::connectHandlers() {
    // A pick from the list, even of the item already shown, and any change of the index.
    connect(cbAction, &QComboBox::activated, this, [this] { cbActionChange(); });
    // Picking a different item emits both signals and runs the handler twice; the second run just
    // writes the same texts again.
    connect(cbAction, &QComboBox::currentIndexChanged, this, [this] { cbActionChange(); });
    connect(seTime, &TSpinEdit::changed, this, [this] { seTimeChange(); });
    connect(seSpeed, &TSpinEdit::changed, this, [this] { seSpeedChange(); });
    connect(seVol, &TSpinEdit::changed, this, [this] { seVolChange(); });
    // A click into a box writes its value to the current row as a change does.
    for (TSpinEdit* spin : {seTime, seSpeed, seVol})
        spin->findChild<QLineEdit*>()->installEventFilter(this);
    // Row -1 means that the grid has no current cell. Otherwise the table's row is turned into
    // script counting: table row 0 is data row 1.
    connect(strg, &QTableWidget::currentCellChanged, this, [this](int row, int column) {
        if (!filling && row >= 0)
            strgSelectCell(column, row + 1);
    });
    connect(bbNext, &QPushButton::clicked, this, [this] { bbNextClick(); });
    connect(NextLine1, &QAction::triggered, this, [this] { bbNextClick(); });
    connect(bbOk, &QPushButton::clicked, this, [this] { bbOkClick(bbOk); });
    connect(SaveandClose1, &QAction::triggered, this, [this] { bbOkClick(SaveandClose1); });
    connect(bbCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(sbOpen1, &QToolButton::clicked, this, [this] { sbOpen1Click(); });
    connect(sbSave1, &QToolButton::clicked, this, [this] { sbSave1Click(); });
    connect(Cancel1, &QAction::triggered, this, [this] { Cancel1Click(); });
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu1->popup(mapToGlobal(pos)); });
    // The summary follows every change of the grid, once the change is complete.
    summaryTimer.setSingleShot(true);
    // With a zero interval the timer fires once control is back in the event loop, and a start
    // before then only restarts it. Filling the grid from a long file therefore brings one summary
    // update, not one per cell.
    summaryTimer.setInterval(0);
    connect(&summaryTimer, &QTimer::timeout, this, &TEditScript::updateSummary);
    // The timer is the receiver: the grid, which goes after it, still reports its end.
    QAbstractItemModel* grid = strg->model();
    QTimer* timer = &summaryTimer;
    const auto changed = [timer] { timer->start(); };
    connect(grid, &QAbstractItemModel::dataChanged, timer, changed);
    connect(grid, &QAbstractItemModel::rowsInserted, timer, changed);
    connect(grid, &QAbstractItemModel::rowsRemoved, timer, changed);
    connect(grid, &QAbstractItemModel::modelReset, timer, changed);
    // The changes made by FormCreate came before these connections and started no timer, so the
    // first summary is made here.
    updateSummary();
}

// A missing item and an item without text both read as empty, so callers need not tell them apart.
// A row below the last one has no item either. Example: ARow 3 reads table row 2.
QString TEditScript::Cells(int ACol, int ARow) const {
    if (ACol < 0 || ACol >= strg->columnCount())
        return {};
    if (ARow == 0) {
        const QTableWidgetItem* header = strg->horizontalHeaderItem(ACol);
        return header ? header->text() : QString();
    }
    const QTableWidgetItem* cell = strg->item(tableRow(ARow), ACol);
    return cell ? cell->text() : QString();
}

int TEditScript::RowCount() const {
    return strg->rowCount() + 1;
}

void TEditScript::setCell(int ACol, int ARow, const QString& text) {
    // A row the grid no longer has (the current row after opening a shorter file) keeps nothing.
    if (ARow < 1 || ARow >= RowCount())
        return;
    // Either branch makes the model report a change, which starts the summary timer. A new number
    // cell takes its text from ARow, not from the text passed in.
    if (QTableWidgetItem* cell = strg->item(tableRow(ARow), ACol))
        cell->setText(text);
    else
        strg->setItem(tableRow(ARow), ACol,
                      ACol == colNumber ? numberItem(ARow) : new QTableWidgetItem(text));
}

// Moves more than the highlight: once the handlers are connected, currentCellChanged calls
// strgSelectCell, which sets CurrentString, so the step controls write to the new row from then
// on.
void TEditScript::moveCurrentCell(int ACol, int ARow) {
    strg->setCurrentCell(tableRow(ARow), ACol);
}

// Starts a script of one empty row. scriptRows outlives the window and would otherwise still hold
// the count of an earlier script. CurrentString is set directly because the cell change handler is
// not connected yet.
void TEditScript::FormCreate() {
    scriptRows = 1;
    CurrentString = 1;
    strg->setRowCount(scriptRows);
    // Together 20 + 100 + 3 * 95 = 405 pixels of the grid's 417; the horizontal scroll bar is
    // switched off, so wider columns would be cut off at the right.
    const int widths[] = {20, 100, 95, 95, 95};
    for (int column = 0; column < 5; ++column)
        strg->setColumnWidth(column, widths[column]);
    setCell(colNumber, 1, QStringLiteral("1"));
    strg->setCurrentCell(tableRow(1), colAction);
    setWindowTitle(QStringLiteral("Pump ") + QString::number(editPumpNum) +
                   QStringLiteral("  Edit script"));
    seSpeed->setMaxValue(fastSpeed);
}

void TEditScript::strgSelectCell(int, int ARow) {
    CurrentString = ARow;
}

// Writes the action to the current row, with a speed for the pumping and draining actions, and
// shows only the boxes the action uses. The time and volume cells are left to the handlers of
// their own boxes.
void TEditScript::cbActionChange() {
    // With nothing chosen the index -1 becomes 255 here, which takes the default branch below.
    l_act = static_cast<uint8_t>(cbAction->currentIndex());
    bbNext->setEnabled(true);
    setCell(colAction, CurrentString,
            cbAction->currentIndex() < 0 ? QString() : cbAction->currentText());
    switch (l_act) {
    case actDrain:
    case actPump:
        seTime->show();
        seSpeed->show();
        seVol->show();
        setCell(colSpeed, CurrentString, QString::number(seSpeed->value()));
        break;
    case actFastDrain:
    case actFastPump:
        seSpeed->hide();
        seTime->show();
        seVol->show();
        // The fast actions run at one fixed speed, so the row gets fastSpeed whatever the hidden
        // speed box holds.
        setCell(colSpeed, CurrentString, QString::number(fastSpeed));
        break;
    default:
        seSpeed->hide();
        seVol->hide();
        seTime->show();
        break;
    }
    bbOk->setEnabled(true);
}

// The time leads and the volume follows. The speed comes from the row's own cell, since l_speed
// may belong to another row; when that cell holds no integer, only the time is written.
void TEditScript::seTimeChange() {
    l_time = static_cast<float>(seTime->value());
    setCell(colTime, CurrentString, formatScriptTime(l_time));
    int32_t speed = 0;
    if (!parseIntText(Cells(colSpeed, CurrentString), speed))
        return;
    l_vol = roundedVolume(speed, l_time);
    // Actions numbered from actStop up get volume 0 whatever speed the row still holds. The value
    // 255, for no action, falls under this too.
    if (l_act >= actStop)
        l_vol = 0;
    setCell(colVolume, CurrentString, QString::number(l_vol));
}

// The action is read from the row and not from l_act, which keeps the last choice when another row
// is selected. A time cell that is not a number ends the handler before any cell is written; an
// empty one leaves l_vol as it was.
void TEditScript::seSpeedChange() {
    const QString action = Cells(colAction, CurrentString);
    l_speed = action == actionNames().at(actFastDrain) || action == actionNames().at(actFastPump)
                  ? fastSpeed
                  : seSpeed->value();
    const QString time = Cells(colTime, CurrentString);
    if (!time.isEmpty()) {
        const std::optional<double> minutes = tryStrToFloat(time);
        if (!minutes)
            return;
        l_vol = roundedVolume(l_speed, *minutes);
    }
    setCell(colTime, CurrentString, formatScriptTime(l_time));
    setCell(colSpeed, CurrentString, QString::number(l_speed));
    setCell(colVolume, CurrentString, QString::number(l_vol));
}

// The reverse of seTimeChange: the volume leads and the time follows from the speed in the row. If
// that speed is no integer, or roundedTime gives no value, no cell is written, though l_vol
// already holds the new volume.
void TEditScript::seVolChange() {
    l_vol = seVol->value();
    int32_t speed = 0;
    if (!parseIntText(Cells(colSpeed, CurrentString), speed))
        return;
    const std::optional<double> minutes = roundedTime(l_vol, speed);
    if (!minutes)
        return;
    l_time = static_cast<float>(*minutes);
    // Writing cells never sets the boxes, so the three value handlers cannot set each other off in
    // a loop.
    setCell(colTime, CurrentString, formatScriptTime(l_time));
    setCell(colVolume, CurrentString, QString::number(l_vol));
}

// Adds the row at the end, wherever the current row is. The table has to grow before setCell,
// which ignores rows the grid lacks. Example: with 3 rows, scriptRows becomes 4, the new number
// cell shows 4 and CurrentString moves to 4.
void TEditScript::bbNextClick() {
    ++scriptRows;
    strg->setRowCount(scriptRows);
    setCell(colNumber, scriptRows, QString::number(scriptRows));
    moveCurrentCell(colAction, scriptRows);
}

// Works in two passes. Every row is checked before Memo1 or a cell's text changes, so a mismatch
// leaves them as they were and only makes the offending cell current. Rows without an action are
// skipped in both passes: they neither fail the check nor reach the file.
bool TEditScript::ValidateScript() {
    const QString zero = QStringLiteral("0");
    // The last turn looks one row past the grid, where cells read as empty, and so skips it.
    for (int row = 1; row <= scriptRows + 1; ++row) {
        const QString action = Cells(colAction, row);
        if (action.isEmpty())
            continue;
        const QString time = Cells(colTime, row);
        if (time.isEmpty() || time == zero) {
            moveCurrentCell(colTime, row);
            ShowMessage(QStringLiteral("Data Mismatch "));
            return false;
        }
        const QString speed = Cells(colSpeed, row);
        // Only these two actions need a speed of their own; for the others an empty speed becomes
        // 0 in the second pass.
        if ((action == actionNames().at(actDrain) || action == actionNames().at(actPump)) &&
            (speed.isEmpty() || speed == zero)) {
            moveCurrentCell(colSpeed, row);
            ShowMessage(QStringLiteral("Data Mismatch "));
            return false;
        }
    }
    Memo1.clear();
    for (int row = 1; row <= scriptRows; ++row) {
        if (Cells(colAction, row).isEmpty())
            continue;
        // The zeros go into the grid as well, so that it shows what is written.
        for (int column : {colSpeed, colVolume}) {
            if (Cells(column, row).isEmpty())
                setCell(column, row, zero);
        }
        Memo1.append(rowLine(row));
    }
    return true;
}

// Number, action and time pass as they stand. A row with time 5 and neither speed nor volume hands
// scriptLine its number, its action, 5, 0 and 0.
QString TEditScript::rowLine(int row) const {
    QStringList cells;
    for (int column = colNumber; column <= colVolume; ++column) {
        const QString cell = Cells(column, row);
        cells.append(cell.isEmpty() && column >= colSpeed ? QStringLiteral("0") : cell);
    }
    return scriptLine(cells);
}

void TEditScript::updateSummary() {
    // What Save would write now.
    QStringList lines;
    // Goes through rowLine and changes no cell: a write to the grid from here would start the
    // summary timer again.
    for (int row = 1; row <= scriptRows; ++row)
        if (!Cells(colAction, row).isEmpty())
            lines.append(rowLine(row));
    stSummary->setText(summaryText(summarizeScript(lines)));
}

// The check must come first, as it fills Memo1 for the write. The save then runs for any sender,
// and a null one merely leaves the window open.
void TEditScript::bbOkClick(QObject* Sender) {
    if (!ValidateScript())
        return;
    // Closes only once the script is safely written: a cancelled or failed save keeps the work.
    if (sbSave1Click() && Sender && Sender->property("Tag").toInt() == 2)
        close();
}

// Writes Memo1 and not the grid, so it relies on what ValidateScript or an opened file last put
// there.
bool TEditScript::sbSave1Click() {
    const std::optional<QString> name =
        AskSaveFileName(scriptFile[ActivePumpNum], saveFilter, scriptSuffix);
    if (!name)
        return false;
    // Stored before the write, so after a failed one the next dialog starts from the name just
    // chosen.
    scriptFile[ActivePumpNum] = *name;
    try {
        writeScriptFile(*name, Memo1, encoding);
    } catch (const std::exception& error) {
        ShowError(errorText(error));
        return false;
    }
    return true;
}

void TEditScript::sbOpen1Click() {
    const std::optional<QString> name =
        AskOpenFileName(scriptFile[ActivePumpNum], openFilter, scriptSuffix);
    if (!name)
        return;
    scriptFile[ActivePumpNum] = *name;
    setWindowTitle(QStringLiteral("Pump ") + QString::number(ActivePumpNum) + QStringLiteral("  ") +
                   *name);
    ScriptText text;
    try {
        // Read into a local first: if this throws, the grid, Memo1 and the encoding keep their
        // former contents.
        text = readScriptFile(*name);
    } catch (const std::exception& error) {
        ShowError(errorText(error));
        return;
    }
    Memo1 = std::move(text.lines);
    encoding = text.encoding;
    fillGrid(Memo1);
    // The summary timer started by fillGrid fires only after this handler returns, so
    // updateSummary already sees the new count.
    scriptRows = static_cast<int32_t>(Memo1.size());
    bbOk->setEnabled(true);
}

// Rebuilds all rows while filling is set, which keeps the table's own cell moves from changing
// CurrentString. The guard resets the flag on every way out. An empty list leaves a grid without
// data rows.
void TEditScript::fillGrid(const QStringList& lines) {
    const QScopedValueRollback<bool> guard(filling, true);
    // Read before the clearing, which loses it. If there was no current cell this is -1, and the
    // action column is used instead at the end.
    const int currentColumn = strg->currentColumn();
    strg->setUpdatesEnabled(false);
    strg->clearContents();
    strg->setRowCount(static_cast<int>(lines.size()));
    for (int row = 1; row <= lines.size(); ++row) {
        strg->setItem(tableRow(row), colNumber, numberItem(row));
        const QStringList cells = splitEditorLine(lines.at(row - 1));
        for (int column = colAction; column <= colVolume; ++column) {
            // Columns 1 to 4 take entries 0 to 3, so splitEditorLine has to return at least four
            // entries for any line.
            const QString& text = cells.at(column - colAction);
            if (!text.isEmpty())
                strg->setItem(tableRow(row), column, new QTableWidgetItem(text));
        }
    }
    // Clearing the grid lost the current cell; it comes back on the row the controls write to,
    // when the file has that row.
    if (CurrentString <= lines.size())
        strg->setCurrentCell(tableRow(CurrentString), std::max(currentColumn, int(colAction)));
    strg->setUpdatesEnabled(true);
}

void TEditScript::Cancel1Click() {
    reject();
}

// Until an action change has enabled Next line, Esc goes on to QDialog, which rejects the window.
// Opening a file does not enable the button, so Esc still closes the window then.
void TEditScript::keyPressEvent(QKeyEvent* event) {
    // Next line is the window's cancel button while it is enabled; then Esc adds a row.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier &&
        bbNext->isEnabled()) {
        bbNext->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TEditScript::eventFilter(QObject* watched, QEvent* event) {
    // The filter sits on the line edit inside each box, so the parent tells which box was clicked.
    // Example: select row 2 and click the time box showing 10, and row 2 gets 10 although the box
    // did not change.
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched->parent() == seTime)
            seTimeChange();
        else if (watched->parent() == seSpeed)
            seSpeedChange();
        else if (watched->parent() == seVol)
            seVolChange();
    }
    return QDialog::eventFilter(watched, event);
}
