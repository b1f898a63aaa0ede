#include "ui/ScriptEditor.h"

#include "app/Dialogs.h"
#include "app/Errors.h"
#include "device/PumpType.h"
#include "scripts/ScriptRows.h"
#include "scripts/ScriptSummary.h"
#include "ui/RunChart.h"
#include "ui/Widgets.h"

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLegend>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <optional>

namespace {

const QString saveFilter = QStringLiteral("Script files|*.ssc|All files|*.*");
const QString openFilter = QStringLiteral("Script file (*.ssc)|*.ssc|All files|*.*");
const QString scriptSuffix = QStringLiteral("ssc");

using Column = ScriptRows::Column;
constexpr Column colNumber = ScriptRows::colNumber;
constexpr Column colAction = ScriptRows::colAction;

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

IntSpinBox* spinEdit(QWidget* parent, const char* name, QRect geometry, int min, int max,
                     int value) {
    auto* spin = makeControl<IntSpinBox>(parent, name, geometry);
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
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        constexpr qsizetype shown = 1000;
        if (option->text.size() > shown)
            option->text.truncate(shown);
        if (index.column() == colNumber)
            option->backgroundBrush = option->palette.button();
    }
};

// What the time box can hold as it is typed: spaces, a sign, digits, one decimal separator (a
// point, a comma or the locale's own) and at most one digit after it.
QRegularExpression timePattern() {
    return QRegularExpression(QStringLiteral("^ *[+-]?([0-9]*)((?:[.,]|%1)([0-9]?))? *$")
                                  .arg(QRegularExpression::escape(QLocale().decimalPoint())));
}

// The text of a time in tenths, with the locale's separator and no group separator.
QString tenthsText(int64_t tenths) {
    const uint64_t magnitude = tenths < 0 ? 0 - uint64_t(tenths) : uint64_t(tenths);
    return (tenths < 0 ? QStringLiteral("-") : QString()) + QString::number(magnitude / 10) +
           QLocale().decimalPoint() + QString::number(magnitude % 10);
}

} // namespace

MinutesBox::MinutesBox(QWidget* parent) : QAbstractSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    lineEdit()->setText(tenthsText(minimum));
    connect(lineEdit(), &QLineEdit::textChanged, this, &MinutesBox::changed);
    connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
        // The value was taken clamped all along: the text is put right without a change.
        const QSignalBlocker quiet(this);
        setValue(value());
    });
}

int64_t MinutesBox::tenths() const {
    const QRegularExpressionMatch match = timePattern().match(text());
    const QString whole = match.captured(1);
    const QString tenth = match.captured(3);
    int64_t result = minimum;
    if (match.hasMatch() && !(whole.isEmpty() && tenth.isEmpty())) {
        // Beyond any range a box has; more digits do not change the limit it is clamped to.
        constexpr int64_t huge = int64_t(1) << 50;
        int64_t value = 0;
        for (const QChar digit : whole)
            value = std::min(huge, value * 10 + digit.digitValue());
        value = value * 10 + (tenth.isEmpty() ? 0 : tenth.at(0).digitValue());
        result = text().trimmed().startsWith(QLatin1Char('-')) ? -value : value;
    }
    return std::clamp(result, minimum, std::max(minimum, maximum));
}

double MinutesBox::value() const {
    return double(tenths()) / 10.0;
}

void MinutesBox::setValue(double minutes) {
    const double scaled = std::isnan(minutes) ? 0.0 : std::clamp(minutes * 10, -1e15, 1e15);
    const int64_t value = std::clamp(int64_t(std::llround(scaled)), minimum, maximum);
    const QString shown = tenthsText(value);
    if (shown != lineEdit()->text())
        lineEdit()->setText(shown);
}

void MinutesBox::setRange(double min, double max) {
    minimum = std::llround(min * 10);
    maximum = std::llround(max * 10);
}

void MinutesBox::stepBy(int steps) {
    setValue(value() + steps);
}

QValidator::State MinutesBox::validate(QString& input, int&) const {
    // The point and the comma both stand for the decimal separator.
    const QString separator = QLocale().decimalPoint();
    if (separator.size() == 1)
        for (QChar& c : input)
            if (c == QLatin1Char('.') || c == QLatin1Char(','))
                c = separator.at(0);
    return timePattern().match(input).hasMatch() ? QValidator::Acceptable : QValidator::Invalid;
}

ScriptEditor::ScriptEditor(int pump, const QString& scriptFile, QWidget* parent)
    : QDialog(parent), rows(new ScriptRows(this)), pumpIndex(pump), file(scriptFile) {
    setObjectName(QStringLiteral("EditScript"));
    setModal(true);
    setFont(uiFont(8));
    // The design's 257 pixels, a line under the grid for the summary, and the chart under all.
    setFixedSize(509, 457);
    move(562, 17);
    createControls();
    initialise();
    connectHandlers();
}

void ScriptEditor::createControls() {
    Panel1 = panel(this, "Panel1", QRect(0, 0, 417, 29));
    Bevel1 = bevel(Panel1, "Bevel1", 22);
    Bevel2 = bevel(Panel1, "Bevel2", 122);
    Bevel3 = bevel(Panel1, "Bevel3", 218);
    Bevel4 = bevel(Panel1, "Bevel4", 314);

    cbAction = makeControl<QComboBox>(Panel1, "cbAction", QRect(36, 4, 80, 21));
    cbAction->addItems(actionNames());
    cbAction->setPlaceholderText(QStringLiteral("Action"));
    cbAction->setCurrentIndex(-1);
    seTime = makeControl<MinutesBox>(Panel1, "seTime", QRect(137, 4, 65, 21));
    seTime->setRange(0.1, 10000);
    seTime->setValue(10);
    seSpeed = spinEdit(Panel1, "seSpeed", QRect(240, 4, 60, 21), 1, PumpType::fastSpeed, 10);
    seSpeed->hide();
    seVol = spinEdit(Panel1, "seVol", QRect(332, 4, 65, 21), 1, 10000, 100);
    seVol->hide();

    strg = makeControl<QTableView>(this, "strg", QRect(0, 32, 417, 221));
    strg->setModel(rows);
    strg->verticalHeader()->hide();
    strg->verticalHeader()->setDefaultSectionSize(20);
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
    strg->setItemDelegate(new CellDelegate(strg));

    stSummary = makeControl<QLabel>(this, "stSummary", QRect(2, 256, 415, 18));
    stSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);

    Panel2 = panel(this, "Panel2", QRect(420, 0, 89, 277));
    QStyle* look = style();
    bbNext = makeControl<QPushButton>(Panel2, "bbNext", QRect(7, 8, 75, 25));
    bbNext->setText(QStringLiteral("&Next line"));
    bbNext->setFont(uiFont(8, true));
    bbNext->setIcon(look->standardIcon(QStyle::SP_ArrowDown));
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

    // Last in the Tab order, after every control the window had before it.
    chScript = new RunChart(this);
    chScript->setObjectName(QStringLiteral("chScript"));
    chScript->setMinimumSize(0, 0);
    chScript->setGeometry(0, 279, 509, 178);
    chScript->chart()->legend()->hide();
    chScript->chart()->setMargins(QMargins(2, 2, 2, 2));

    // What a screen reader reads: a captioned control its caption, the summary what it shows
    // (both by default), a hint as the description, and a box the grid column it writes to.
    const std::pair<QWidget*, const char*> accessibleNames[] = {
        {cbAction, "Action"},  {seTime, "Time, min"},  {seSpeed, "ul/min"},
        {seVol, "Volume, ul"}, {strg, "Script steps"}, {chScript, "Planned volume"}};
    for (const auto& [control, name] : accessibleNames)
        control->setAccessibleName(QLatin1String(name));
    for (QToolButton* button : {sbOpen1, sbSave1})
        button->setAccessibleDescription(button->toolTip());

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    NextLine1 = PopupMenu1->addAction(QStringLiteral("Next Line"));
    NextLine1->setObjectName(QStringLiteral("NextLine1"));
    DeleteLine1 = PopupMenu1->addAction(QStringLiteral("Delete Line"));
    DeleteLine1->setObjectName(QStringLiteral("DeleteLine1"));
    // The Delete key deletes a row only in the grid; in a box it deletes a character.
    DeleteLine1->setShortcut(QKeySequence::Delete);
    DeleteLine1->setShortcutContext(Qt::WidgetShortcut);
    strg->addAction(DeleteLine1);
    SaveandClose1 = PopupMenu1->addAction(QStringLiteral("Save and Close"));
    SaveandClose1->setObjectName(QStringLiteral("SaveandClose1"));
    SaveandClose1->setProperty("Tag", 2);
    Cancel1 = PopupMenu1->addAction(QStringLiteral("Cancel"));
    Cancel1->setObjectName(QStringLiteral("Cancel1"));
    setContextMenuPolicy(Qt::CustomContextMenu);
}

void ScriptEditor::connectHandlers() {
    // A pick from the list, even of the item already shown, and any change of the index.
    connect(cbAction, &QComboBox::activated, this, [this] { cbActionChange(); });
    connect(cbAction, &QComboBox::currentIndexChanged, this, [this] { cbActionChange(); });
    connect(seTime, &MinutesBox::changed, this, [this] { seTimeChange(); });
    connect(seSpeed, &IntSpinBox::changed, this, [this] { seSpeedChange(); });
    connect(seVol, &IntSpinBox::changed, this, [this] { seVolChange(); });
    // A click into a box writes its value to the current row as a change does.
    for (QAbstractSpinBox* spin : std::initializer_list<QAbstractSpinBox*>{seTime, seSpeed, seVol})
        spin->findChild<QLineEdit*>()->installEventFilter(this);
    connect(strg->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (!moving && current.isValid())
                    strgSelectCell(current.column(), current.row() + 1);
            });
    connect(bbNext, &QPushButton::clicked, this, [this] { bbNextClick(); });
    connect(NextLine1, &QAction::triggered, this, [this] { bbNextClick(); });
    connect(DeleteLine1, &QAction::triggered, this, [this] { DeleteLine1Click(); });
    connect(bbOk, &QPushButton::clicked, this, [this] { bbOkClick(bbOk); });
    connect(SaveandClose1, &QAction::triggered, this, [this] { bbOkClick(SaveandClose1); });
    connect(bbCancel, &QPushButton::clicked, this, &ScriptEditor::reject);
    connect(sbOpen1, &QToolButton::clicked, this, [this] { sbOpen1Click(); });
    connect(sbSave1, &QToolButton::clicked, this, [this] { sbSave1Click(); });
    connect(Cancel1, &QAction::triggered, this, [this] { Cancel1Click(); });
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu1->popup(mapToGlobal(pos)); });
    // The summary follows every change of the rows, once the change is complete.
    summaryTimer.setSingleShot(true);
    summaryTimer.setInterval(0);
    connect(&summaryTimer, &QTimer::timeout, this, &ScriptEditor::updateSummary);
    // The timer is the receiver: the rows, which go after it, still report their end.
    QTimer* timer = &summaryTimer;
    const auto changed = [timer] { timer->start(); };
    connect(rows, &QAbstractItemModel::dataChanged, timer, changed);
    connect(rows, &QAbstractItemModel::rowsInserted, timer, changed);
    connect(rows, &QAbstractItemModel::rowsRemoved, timer, changed);
    connect(rows, &QAbstractItemModel::modelReset, timer, changed);
    updateSummary();
}

QString ScriptEditor::cell(int ACol, int ARow) const {
    if (ARow == 0)
        return rows->headerData(ACol, Qt::Horizontal).toString();
    return rows->cell(ACol, ARow);
}

int ScriptEditor::rowCount() const {
    return rows->scriptRows() + 1;
}

void ScriptEditor::moveCurrentCell(int ACol, int ARow) {
    {
        const QScopedValueRollback<bool> guard(moving, true);
        strg->setCurrentIndex(rows->index(tableRow(ARow), ACol));
    }
    if (ARow >= 1 && ARow <= rows->scriptRows())
        strgSelectCell(ACol, ARow);
}

void ScriptEditor::setPumpType(const PumpType& type) {
    pumpType = type;
    updateSummary();
}

void ScriptEditor::initialise() {
    currentRow = 1;
    const int widths[] = {20, 100, 95, 95, 95};
    for (int column = 0; column < 5; ++column)
        strg->setColumnWidth(column, widths[column]);
    {
        // The current values start at zero, not at the empty row's.
        const QScopedValueRollback<bool> guard(moving, true);
        strg->setCurrentIndex(rows->index(tableRow(1), colAction));
    }
    setWindowTitle(QStringLiteral("Pump ") + QString::number(pumpIndex) +
                   QStringLiteral("  Edit script"));
    seSpeed->setMaxValue(PumpType::fastSpeed);
}

void ScriptEditor::strgSelectCell(int, int ARow) {
    currentRow = ARow;
    rows->selectRow(ARow);
    // The controls show the row's values where its cells hold them; showing writes nothing.
    const ScriptRows::Values shown = rows->values(ARow);
    {
        const QSignalBlocker quietAction(cbAction);
        const QSignalBlocker quietTime(seTime);
        const QSignalBlocker quietSpeed(seSpeed);
        const QSignalBlocker quietVolume(seVol);
        cbAction->setCurrentIndex(shown.action);
        if (shown.minutes)
            seTime->setValue(*shown.minutes);
        if (shown.speed && (shown.action == actDrain || shown.action == actPump))
            seSpeed->setValue(*shown.speed);
        if (shown.volume)
            seVol->setValue(*shown.volume);
    }
    showBoxesFor(shown.action);
}

void ScriptEditor::showBoxesFor(int action) {
    seTime->show();
    seSpeed->setVisible(action == actDrain || action == actPump);
    seVol->setVisible(action >= actFastDrain && action <= actPump);
}

void ScriptEditor::cbActionChange() {
    bbNext->setEnabled(true);
    rows->chooseAction(currentRow, cbAction->currentIndex(), seSpeed->value());
    showBoxesFor(cbAction->currentIndex());
    bbOk->setEnabled(true);
}

void ScriptEditor::seTimeChange() {
    rows->setTime(currentRow, seTime->value());
}

void ScriptEditor::seSpeedChange() {
    rows->setSpeed(currentRow, seSpeed->value());
}

void ScriptEditor::seVolChange() {
    rows->setVolume(currentRow, seVol->value());
}

void ScriptEditor::bbNextClick() {
    moveCurrentCell(colAction, rows->addRow());
}

void ScriptEditor::DeleteLine1Click() {
    if (currentRow < 1 || currentRow > rows->scriptRows())
        return;
    const int column = std::max(strg->currentIndex().column(), int(colAction));
    {
        const QScopedValueRollback<bool> guard(moving, true);
        rows->deleteRow(currentRow);
    }
    moveCurrentCell(column, std::min(int(currentRow), rows->scriptRows()));
}

bool ScriptEditor::validateScript() {
    if (const std::optional<ScriptRows::Fault> fault = rows->firstFault()) {
        moveCurrentCell(fault->column, fault->row);
        ShowMessage(QStringLiteral("Data Mismatch "));
        return false;
    }
    Memo1 = rows->fillAndTakeLines();
    return true;
}

void ScriptEditor::updateSummary() {
    const QStringList lines = rows->lines();
    stSummary->setText(summaryText(summarizeScript(lines)));
    chScript->setScript(lines);
}

void ScriptEditor::bbOkClick(QObject* Sender) {
    if (!validateScript())
        return;
    // Closes only once the script is safely written: a cancelled or failed save keeps the work.
    if (sbSave1Click() && Sender && Sender->property("Tag").toInt() == 2)
        close();
}

bool ScriptEditor::sbSave1Click() {
    const std::optional<QString> name = AskSaveFileName(file, saveFilter, scriptSuffix);
    if (!name)
        return false;
    file = *name;
    try {
        writeScriptFile(*name, Memo1, encoding);
    } catch (const std::exception& error) {
        ShowError(errorText(error));
        return false;
    }
    rows->markSaved();
    return true;
}

void ScriptEditor::sbOpen1Click() {
    const std::optional<QString> name = AskOpenFileName(file, openFilter, scriptSuffix);
    if (!name)
        return;
    file = *name;
    setWindowTitle(QStringLiteral("Pump ") + QString::number(pumpIndex) + QStringLiteral("  ") +
                   *name);
    ScriptText text;
    try {
        text = readScriptFile(*name);
    } catch (const std::exception& error) {
        ShowError(errorText(error));
        return;
    }
    Memo1 = std::move(text.lines);
    encoding = text.encoding;
    fillGrid(Memo1);
    bbOk->setEnabled(true);
}

void ScriptEditor::fillGrid(const QStringList& lines) {
    const int column = std::max(strg->currentIndex().column(), int(colAction));
    {
        const QScopedValueRollback<bool> guard(moving, true);
        rows->load(lines);
    }
    // Loading lost the current cell; it comes back on the row the controls write to, when the
    // file has that row.
    if (currentRow <= rows->scriptRows())
        moveCurrentCell(column, currentRow);
}

void ScriptEditor::Cancel1Click() {
    reject();
}

void ScriptEditor::reject() {
    if (rows->isModified() && !AskQuestion(QStringLiteral("Discard the changes to the script?")))
        return;
    QDialog::reject();
}

bool ScriptEditor::eventFilter(QObject* watched, QEvent* event) {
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
