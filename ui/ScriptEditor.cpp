#include "ui/ScriptEditor.h"

#include "app/Dialogs.h"
#include "chart/RunChart.h"
#include "model/Errors.h"
#include "model/PumpType.h"
#include "scripts/ScriptRows.h"
#include "scripts/ScriptSummary.h"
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
// point, a comma or the locale's own) and at most two digits after it.
QRegularExpression timePattern() {
    return QRegularExpression(QStringLiteral("^ *[+-]?([0-9]*)((?:[.,]|%1)([0-9]{0,2}))? *$")
                                  .arg(QRegularExpression::escape(QLocale().decimalPoint())));
}

// The text of a time in hundredths, with the locale's separator and no group separator: one
// decimal, two where the hundredth is not 0 ("10,0", "1,25").
QString hundredthsText(int64_t hundredths) {
    const uint64_t magnitude = hundredths < 0 ? 0 - uint64_t(hundredths) : uint64_t(hundredths);
    const uint64_t fraction = magnitude % 100;
    return (hundredths < 0 ? QStringLiteral("-") : QString()) + QString::number(magnitude / 100) +
           QLocale().decimalPoint() +
           (fraction % 10 == 0 ? QString::number(fraction / 10)
                               : QStringLiteral("%1").arg(fraction, 2, 10, QLatin1Char('0')));
}

} // namespace

MinutesBox::MinutesBox(QWidget* parent) : QAbstractSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    lineEdit()->setText(hundredthsText(minimum));
    connect(lineEdit(), &QLineEdit::textChanged, this, &MinutesBox::changed);
    connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
        // The value was taken clamped all along: the text is put right without a change.
        const QSignalBlocker quiet(this);
        setValue(value());
    });
}

int64_t MinutesBox::hundredths() const {
    const QRegularExpressionMatch match = timePattern().match(text());
    const QString whole = match.captured(1);
    const QString fraction = match.captured(3);
    int64_t result = minimum;
    if (match.hasMatch() && !(whole.isEmpty() && fraction.isEmpty())) {
        // Beyond any range a box has; more digits do not change the limit it is clamped to.
        constexpr int64_t huge = int64_t(1) << 50;
        int64_t value = 0;
        for (const QChar digit : whole)
            value = std::min(huge, value * 10 + digit.digitValue());
        value = value * 100 + (fraction.isEmpty() ? 0 : fraction.at(0).digitValue() * 10) +
                (fraction.size() < 2 ? 0 : fraction.at(1).digitValue());
        result = text().trimmed().startsWith(QLatin1Char('-')) ? -value : value;
    }
    return std::clamp(result, minimum, std::max(minimum, maximum));
}

double MinutesBox::value() const {
    return double(hundredths()) / 100.0;
}

void MinutesBox::setValue(double minutes) {
    const double scaled = std::isnan(minutes) ? 0.0 : std::clamp(minutes * 100, -1e15, 1e15);
    const int64_t value = std::clamp(int64_t(std::llround(scaled)), minimum, maximum);
    const QString shown = hundredthsText(value);
    if (shown != lineEdit()->text())
        lineEdit()->setText(shown);
}

void MinutesBox::setRange(double min, double max) {
    minimum = std::llround(min * 100);
    maximum = std::llround(max * 100);
}

void MinutesBox::stepBy(int steps) {
    setValue(value() + steps);
}

QValidator::State MinutesBox::validate(QString& input, int&) const {
    // The point and the comma both stand for the decimal separator.
    input = withLocaleSeparator(input);
    return timePattern().match(input).hasMatch() ? QValidator::Acceptable : QValidator::Invalid;
}

ScriptEditor::ScriptEditor(int number, const QString& scriptFile, QWidget* parent)
    : QDialog(parent), rows(new ScriptRows(this)), pumpNumber(number), file(scriptFile) {
    setObjectName(QStringLiteral("EditScript"));
    setModal(false);
    setFont(uiFont(8));
    // The design's 257 pixels, a line under the grid for the summary, and the chart under all.
    setFixedSize(509, 457);
    move(562, 17);
    keepOnScreen(this);
    createControls();
    initialise();
    connectHandlers();
}

void ScriptEditor::createControls() {
    stepPanel = panel(this, "Panel1", QRect(0, 0, 417, 29));
    bevel(stepPanel, "Bevel1", 22);
    bevel(stepPanel, "Bevel2", 122);
    bevel(stepPanel, "Bevel3", 218);
    bevel(stepPanel, "Bevel4", 314);

    // As wide as the space before the time box allows: "Fast_Pump" whole in the fonts at hand.
    actionBox = makeControl<QComboBox>(stepPanel, "cbAction", QRect(25, 4, 95, 21));
    actionBox->addItems(actionNames());
    actionBox->setPlaceholderText(QStringLiteral("Action"));
    actionBox->setCurrentIndex(-1);
    timeBox = makeControl<MinutesBox>(stepPanel, "seTime", QRect(137, 4, 65, 21));
    timeBox->setRange(0.1, 10000);
    timeBox->setValue(10);
    speedBox = spinEdit(stepPanel, "seSpeed", QRect(240, 4, 60, 21), 1, PumpType::fastSpeed, 10);
    speedBox->hide();
    volumeBox = spinEdit(stepPanel, "seVol", QRect(332, 4, 65, 21), 1, 10000, 100);
    volumeBox->hide();

    grid = makeControl<QTableView>(this, "strg", QRect(0, 32, 417, 221));
    grid->setModel(rows);
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setDefaultSectionSize(20);
    grid->horizontalHeader()->setMinimumSectionSize(20);
    grid->horizontalHeader()->setSectionsClickable(false);
    grid->horizontalHeader()->setHighlightSections(false);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setSelectionBehavior(QAbstractItemView::SelectItems);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    grid->setWordWrap(false);
    grid->setTabKeyNavigation(false);
    grid->setItemDelegate(new CellDelegate(grid));

    summary = makeControl<QLabel>(this, "stSummary", QRect(2, 256, 415, 18));
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse);

    buttonPanel = panel(this, "Panel2", QRect(420, 0, 89, 277));
    QStyle* look = style();
    nextButton = makeControl<QPushButton>(buttonPanel, "bbNext", QRect(7, 8, 75, 25));
    nextButton->setText(QStringLiteral("&Next line"));
    nextButton->setFont(uiFont(8, true));
    nextButton->setIcon(look->standardIcon(QStyle::SP_ArrowDown));
    nextButton->setEnabled(false);
    saveButton = makeControl<QPushButton>(buttonPanel, "bbOk", QRect(7, 40, 75, 25));
    saveButton->setText(QStringLiteral("Save"));
    saveButton->setIcon(look->standardIcon(QStyle::SP_DialogSaveButton));
    saveButton->setEnabled(false);
    saveButton->setDefault(true);
    cancelButton = makeControl<QPushButton>(buttonPanel, "bbCancel", QRect(7, 72, 75, 25));
    cancelButton->setText(QStringLiteral("Cancel"));
    cancelButton->setIcon(look->standardIcon(QStyle::SP_DialogCancelButton));
    openButton = makeControl<QToolButton>(buttonPanel, "sbOpen1", QRect(4, 120, 81, 25));
    openButton->setText(QStringLiteral("Open file"));
    openButton->setToolTip(QStringLiteral("Open script file"));
    openButton->setIcon(look->standardIcon(QStyle::SP_DialogOpenButton));
    openButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Tab reaches it, as every button of the window.
    openButton->setFocusPolicy(Qt::TabFocus);
    saveFileButton = makeControl<QToolButton>(buttonPanel, "sbSave1", QRect(7, 152, 75, 25));
    saveFileButton->setText(QStringLiteral("Save file"));
    saveFileButton->setToolTip(QStringLiteral("Save script file"));
    saveFileButton->setFocusPolicy(Qt::NoFocus);
    saveFileButton->hide();

    // Last in the Tab order, after every control the window had before it.
    chart = new RunChart(this);
    chart->setObjectName(QStringLiteral("chScript"));
    chart->setMinimumSize(0, 0);
    chart->setGeometry(0, 279, 509, 178);
    chart->chart()->legend()->hide();
    chart->chart()->setMargins(QMargins(2, 2, 2, 2));

    // What a screen reader reads: a captioned control its caption, the summary what it shows
    // (both by default), a hint as the description, and a box the grid column it writes to.
    const std::pair<QWidget*, const char*> accessibleNames[] = {
        {actionBox, "Action"},     {timeBox, "Time, min"}, {speedBox, "ul/min"},
        {volumeBox, "Volume, ul"}, {grid, "Script steps"}, {chart, "Planned volume"}};
    for (const auto& [control, name] : accessibleNames)
        control->setAccessibleName(QLatin1String(name));
    for (QToolButton* button : {openButton, saveFileButton})
        button->setAccessibleDescription(button->toolTip());

    gridMenu = new QMenu(this);
    gridMenu->setObjectName(QStringLiteral("PopupMenu1"));
    nextLineAction = gridMenu->addAction(QStringLiteral("Next Line"));
    nextLineAction->setObjectName(QStringLiteral("NextLine1"));
    deleteLineAction = gridMenu->addAction(QStringLiteral("Delete Line"));
    deleteLineAction->setObjectName(QStringLiteral("DeleteLine1"));
    // The Delete key deletes a row only in the grid; in a box it deletes a character.
    deleteLineAction->setShortcut(QKeySequence::Delete);
    deleteLineAction->setShortcutContext(Qt::WidgetShortcut);
    grid->addAction(deleteLineAction);
    saveAndCloseAction = gridMenu->addAction(QStringLiteral("Save and Close"));
    saveAndCloseAction->setObjectName(QStringLiteral("SaveandClose1"));
    saveAndCloseAction->setProperty("Tag", 2);
    cancelAction = gridMenu->addAction(QStringLiteral("Cancel"));
    cancelAction->setObjectName(QStringLiteral("Cancel1"));
    setContextMenuPolicy(Qt::CustomContextMenu);
}

void ScriptEditor::connectHandlers() {
    // A pick from the list, even of the item already shown, and any change of the index.
    connect(actionBox, &QComboBox::activated, this, [this] { actionChanged(); });
    connect(actionBox, &QComboBox::currentIndexChanged, this, [this] { actionChanged(); });
    connect(timeBox, &MinutesBox::changed, this, [this] { timeChanged(); });
    connect(speedBox, &IntSpinBox::changed, this, [this] { speedChanged(); });
    connect(volumeBox, &IntSpinBox::changed, this, [this] { volumeChanged(); });
    // A click into a box writes its value to the current row as a change does.
    for (QAbstractSpinBox* spin :
         std::initializer_list<QAbstractSpinBox*>{timeBox, speedBox, volumeBox})
        spin->findChild<QLineEdit*>()->installEventFilter(this);
    connect(grid->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (!moving && current.isValid())
                    cellSelected(current.column(), current.row() + 1);
            });
    connect(nextButton, &QPushButton::clicked, this, [this] { nextClicked(); });
    connect(nextLineAction, &QAction::triggered, this, [this] { nextClicked(); });
    connect(deleteLineAction, &QAction::triggered, this, [this] { deleteLineClicked(); });
    connect(saveButton, &QPushButton::clicked, this, [this] { saveClicked(saveButton); });
    connect(saveAndCloseAction, &QAction::triggered, this,
            [this] { saveClicked(saveAndCloseAction); });
    connect(cancelButton, &QPushButton::clicked, this, &ScriptEditor::reject);
    connect(openButton, &QToolButton::clicked, this, [this] { openClicked(); });
    connect(saveFileButton, &QToolButton::clicked, this, [this] { save(); });
    connect(cancelAction, &QAction::triggered, this, [this] { cancelClicked(); });
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { gridMenu->popup(mapToGlobal(pos)); });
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

QString ScriptEditor::cell(int column, int row) const {
    if (row == 0)
        return rows->headerData(column, Qt::Horizontal).toString();
    return rows->cell(column, row);
}

int ScriptEditor::rowCount() const {
    return rows->scriptRows() + 1;
}

void ScriptEditor::moveCurrentCell(int column, int row) {
    {
        const QScopedValueRollback<bool> guard(moving, true);
        grid->setCurrentIndex(rows->index(tableRow(row), column));
    }
    if (row >= 1 && row <= rows->scriptRows())
        cellSelected(column, row);
}

void ScriptEditor::setPumpType(const PumpType& type) {
    pumpType = type;
    updateSummary();
}

void ScriptEditor::initialise() {
    currentRow = 1;
    const int widths[] = {20, 100, 95, 95, 95};
    for (int column = 0; column < 5; ++column)
        grid->setColumnWidth(column, widths[column]);
    {
        // The current values start at zero, not at the empty row's.
        const QScopedValueRollback<bool> guard(moving, true);
        grid->setCurrentIndex(rows->index(tableRow(1), colAction));
    }
    setWindowTitle(QStringLiteral("Pump ") + QString::number(pumpNumber) +
                   QStringLiteral("  Edit script"));
    speedBox->setMaxValue(PumpType::fastSpeed);
}

void ScriptEditor::cellSelected(int, int row) {
    currentRow = row;
    rows->selectRow(row);
    // The controls show the row's values where its cells hold them; showing writes nothing.
    const ScriptRows::Values shown = rows->values(row);
    {
        const QSignalBlocker quietAction(actionBox);
        const QSignalBlocker quietTime(timeBox);
        const QSignalBlocker quietSpeed(speedBox);
        const QSignalBlocker quietVolume(volumeBox);
        actionBox->setCurrentIndex(shown.action);
        if (shown.minutes)
            timeBox->setValue(*shown.minutes);
        if (shown.speed && actionTakesSpeed(shown.action))
            speedBox->setValue(*shown.speed);
        if (shown.volume)
            volumeBox->setValue(*shown.volume);
    }
    showBoxesFor(shown.action);
}

void ScriptEditor::showBoxesFor(int action) {
    timeBox->show();
    speedBox->setVisible(actionTakesSpeed(action));
    volumeBox->setVisible(actionMoves(action));
}

void ScriptEditor::actionChanged() {
    nextButton->setEnabled(true);
    rows->chooseAction(currentRow, actionBox->currentIndex(), speedBox->value());
    showBoxesFor(actionBox->currentIndex());
    saveButton->setEnabled(true);
}

void ScriptEditor::timeChanged() {
    rows->setTime(currentRow, timeBox->value());
}

void ScriptEditor::speedChanged() {
    rows->setSpeed(currentRow, speedBox->value());
}

void ScriptEditor::volumeChanged() {
    rows->setVolume(currentRow, volumeBox->value());
}

void ScriptEditor::nextClicked() {
    moveCurrentCell(colAction, rows->addRow());
}

void ScriptEditor::deleteLineClicked() {
    if (currentRow < 1 || currentRow > rows->scriptRows())
        return;
    const int column = std::max(grid->currentIndex().column(), int(colAction));
    {
        const QScopedValueRollback<bool> guard(moving, true);
        rows->deleteRow(currentRow);
    }
    moveCurrentCell(column, std::min(int(currentRow), rows->scriptRows()));
}

bool ScriptEditor::validateScript() {
    if (const std::optional<ScriptRows::Fault> fault = rows->firstFault()) {
        moveCurrentCell(fault->column, fault->row);
        ShowMessageIn(this, QStringLiteral("Data Mismatch "), false);
        return false;
    }
    scriptLines = rows->fillAndTakeLines();
    return true;
}

void ScriptEditor::updateSummary() {
    // A row a save would refuse is no step yet: it is told, not counted as one.
    const ScriptRows::Complete complete = rows->completeLines();
    QString text = summaryText(summarizeScript(complete.lines, pumpType));
    QString why;
    if (complete.firstIncomplete > 0) {
        text += QStringLiteral(" · row %1 incomplete").arg(complete.firstIncomplete);
    } else {
        // The first line a run would halt at, by the row number the grid shows.
        QStringList slowed;
        for (const ScriptProblem& problem : checkScript(complete.lines, pumpType)) {
            const int row = complete.rows.value(problem.line - 1);
            if (problem.slowed)
                slowed.append(QString::number(row));
            if (problem.halts) {
                text += QStringLiteral(" · row %1 will not run").arg(row);
                why = QStringLiteral("Row %1: %2").arg(row).arg(problem.reason);
                break;
            }
        }
        // The fast rows run slower on a pump whose calibration lowers its top speed: their
        // volumes are planned at the speed that runs.
        if (!slowed.isEmpty()) {
            const QString named =
                (slowed.size() == 1 ? QStringLiteral("row ") : QStringLiteral("rows ")) +
                slowed.join(QStringLiteral(", "));
            text += QStringLiteral(" · %1 slowed by the calibration").arg(named);
            if (why.isEmpty())
                why = QStringLiteral("The pump's calibration slows %1 below %2 ul/min.")
                          .arg(named)
                          .arg(PumpType::fastSpeed);
        }
    }
    summary->setText(text);
    summary->setToolTip(why);
    summary->setAccessibleDescription(why);
    chart->setScript(complete.lines, pumpType);
}

void ScriptEditor::saveClicked(QObject* sender) {
    if (!validateScript())
        return;
    // Closes only once the script is safely written: a cancelled or failed save keeps the work.
    const bool thenClose = sender && sender->property("Tag").toInt() == 2;
    save([this, thenClose](bool written) {
        if (written && thenClose)
            close();
    });
}

void ScriptEditor::save(std::function<void(bool)> done) {
    const FileQuestion question{FileQuestion::Save, file, saveFilter, scriptSuffix, {}};
    AskFileName({this, Modality::Owner}, question,
                [this, done = std::move(done)](const std::optional<QString>& name) {
                    const auto finish = [&done](bool written) {
                        if (done)
                            done(written);
                    };
                    if (!name)
                        return finish(false);
                    file = *name;
                    emit scriptFileChanged(file);
                    try {
                        writeScriptFile(*name, scriptLines, encoding);
                    } catch (const std::exception& error) {
                        ShowMessageIn(this, errorText(error), true);
                        return finish(false);
                    }
                    rows->markSaved();
                    finish(true);
                });
}

void ScriptEditor::openClicked() {
    const FileQuestion question{FileQuestion::Open, file, openFilter, scriptSuffix, {}};
    AskFileName({this, Modality::Owner}, question, [this](const std::optional<QString>& name) {
        if (name)
            openFile(*name);
    });
}

void ScriptEditor::openFile(const QString& path) {
    file = path;
    emit scriptFileChanged(file);
    setWindowTitle(QStringLiteral("Pump ") + QString::number(pumpNumber) + QStringLiteral("  ") +
                   path);
    ScriptText text;
    try {
        text = readScriptFile(path);
    } catch (const std::exception& error) {
        ShowMessageIn(this, errorText(error), true);
        return;
    }
    scriptLines = std::move(text.lines);
    encoding = text.encoding;
    fillGrid(scriptLines);
    saveButton->setEnabled(true);
}

void ScriptEditor::fillGrid(const QStringList& lines) {
    const int column = std::max(grid->currentIndex().column(), int(colAction));
    {
        const QScopedValueRollback<bool> guard(moving, true);
        rows->load(lines);
    }
    // Loading lost the current cell; it comes back on the row the controls write to, when the
    // file has that row.
    if (currentRow <= rows->scriptRows())
        moveCurrentCell(column, currentRow);
}

void ScriptEditor::cancelClicked() {
    reject();
}

bool ScriptEditor::modified() const {
    return rows->isModified();
}

void ScriptEditor::reject() {
    if (askingToDiscard)
        return; // the question is open already
    CancelDialogsOf(this);
    if (!rows->isModified()) {
        QDialog::reject();
        return;
    }
    askingToDiscard = true;
    AskQuestion(this, QStringLiteral("Discard the changes to the script?"), [this](bool discard) {
        askingToDiscard = false;
        if (discard)
            QDialog::reject();
    });
}

bool ScriptEditor::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched->parent() == timeBox)
            timeChanged();
        else if (watched->parent() == speedBox)
            speedChanged();
        else if (watched->parent() == volumeBox)
            volumeChanged();
    }
    return QDialog::eventFilter(watched, event);
}
