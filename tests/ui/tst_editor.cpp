// The script editor window, driven through its own controls, with real script files in a
// temporary folder.
#include "app/Settings.h"
#include "chart/RunChart.h"
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptRows.h"
#include "support/WindowTest.h"
#include "ui/ScriptEditor.h"
#include "ui/Widgets.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHelpEvent>
#include <QLineEdit>
#include <QLineSeries>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <memory>
#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace dosixtest;

namespace {

// The trailing space belongs to the message; the comparisons are exact.
const QString mismatch = QStringLiteral("Data Mismatch ");
const QString discard = QStringLiteral("Discard the changes to the script?");

// "de" has a decimal comma, "en" a decimal point.
void useLocale(const QString& name) {
    // Any name but "de" gives US English. In German the point groups thousands, hence "1.000 ul"
    // in the summaries below.
    QLocale::setDefault(name == QLatin1String("de")
                            ? QLocale(QLocale::German, QLocale::Germany)
                            : QLocale(QLocale::English, QLocale::UnitedStates));
}

// Texts below are written with a decimal comma; this gives them in the current locale.
QString local(QString text) {
    // Replaces each comma, so it suits plain cell texts: "0,25" becomes "0.25" under "en" and
    // stays as it is under "de".
    return text.replace(QLatin1Char(','), QLocale().decimalPoint());
}
// Works on its own copy of the list, so the caller's expected texts keep their commas.
QStringList local(QStringList texts) {
    for (QString& text : texts)
        text = local(text);
    return texts;
}

// A file that cannot be opened reads as empty, just like an empty one; where the difference
// matters the tests ask `QFile::exists()` as well.
QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A short write counts as a failure, so a test does not go on with half a file.
bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Binary bytes decode to characters of every script, and the offscreen platform's fonts,
// unable to shape many of them, say so for each; the grid draws them all the same.
QtMessageHandler testLogHandler = nullptr;
// Drops warnings with this one text and passes all other messages on. `testLogHandler` must hold
// the replaced handler by then; `hostileFiles()` sets it in the statement that installs this
// function.
void dropFontWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtWarningMsg || !text.contains(QLatin1String("OpenType support missing")))
        testLogHandler(type, context, text);
}

// The bytes of a script file as the editor writes it: CR LF after each line, the last included. An
// empty string gives a bare line break, which the editor reads as an empty row. The lines must be
// Latin-1, as other characters would be lost.
QByteArray crlf(const QStringList& lines) {
    QByteArray bytes;
    for (const QString& line : lines)
        bytes += line.toLatin1() + "\r\n";
    return bytes;
}

} // namespace

// Each test, and each row of its data table, gets a new editor and folder from `init()`. The tests
// work the controls by object name through `choose()`, `apply()`, `open()` and `save()`, then
// compare the grid's cells, the saved bytes and what the recorder took from the dialogs.
class EditorTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsWithOneEmptyRow();
    void aWindowOfItsOwn();
    void controlsFollowTheAction_data();
    void controlsFollowTheAction();
    void stepControls_data();
    void stepControls();
    void cellsReadFromAFile_data();
    void cellsReadFromAFile();
    void controlsWriteToTheCurrentRow();
    void openKeepsTheCurrentRow();
    void keys();
    void cancelAsksForChangedRows_data();
    void cancelAsksForChangedRows();
    void deleteRows();
    void selectingARowShowsItsValues();
    void contextMenu();
    void controlsHaveNames();
    void screenReaderReadsWhatIsShown();
    void summaryFollowsTheRows();
    void summaryNamesRowsThatWillNotRun();
    void chartDrawsThePlan_data();
    void chartDrawsThePlan();
    void chartFollowsTheRowsOncePerChange();
    void hoverNamesLineAndAction_data();
    void hoverNamesLineAndAction();

    void check_data();
    void check();
    void rowsWithoutActionLeaveGaps();
    void saveReopenSaveIsStable_data();
    void saveReopenSaveIsStable();
    void saveAndClose_data();
    void saveAndClose();
    void cancelledDialogsDoNothing();
    void failedSaveKeepsTheOldFile();
    void failedOpenKeepsTheGrid();
    void encodingIsKept_data();
    void encodingIsKept();
    void hostileFiles_data();
    void hostileFiles();

private:
    // Picks an action as the operator does; picking the item shown again counts too.
    void choose(const QString& action);
    // "Pump" (an action), "t=20", "s=50", "v=250" (a value typed into a box), "next".
    void apply(const QStringList& operations);
    // The cells action, time, speed, volume of a data row.
    QStringList row(int r) const;
    // The current cell as column and row, with the header as row 0, so the table's first index is
    // row 1. With no current cell the indexes are -1, which gives (-1, 0).
    QPoint currentCell() const {
        return {named<QTableView>(ed, "strg")->currentIndex().column(),
                named<QTableView>(ed, "strg")->currentIndex().row() + 1};
    }
    // The data rows alone; `rowCount()` counts the header too and is one more.
    int scriptRows() const { return ed->rows->scriptRows(); }
    void open(const QString& path);
    void save(const QString& path);
    QString file(const QString& name) const { return dir->filePath(name); }
    // The planned curve of the editor's chart.
    QLineSeries* plannedCurve() const {
        // Relies on the planned curve being the chart's first series, and gives null if that
        // series is not a line.
        return qobject_cast<QLineSeries*>(
            named<RunChart>(ed, "chScript")->chart()->series().first());
    }

    // Stands for the operator at the dialogs. With no file answer prepared a file dialog is
    // cancelled, and with no answer prepared a question is answered No. It outlives the editor,
    // being declared before it.
    DialogRecorder recorder;
    std::unique_ptr<QTemporaryDir> dir; // a fresh one for each test
    std::unique_ptr<ScriptEditor> ed;
};

// The locale is set first, so that the editor's opening texts have a decimal comma. The window is
// shown because a child control counts as visible only in a visible window, and many tests ask for
// that.
void EditorTest::init() {
    useLocale("de");
    dir = std::make_unique<QTemporaryDir>();
    ed = std::make_unique<ScriptEditor>();
    ed->show();
}

// The editor goes first, so anything it raises on closing is still recorded. Leftover answers and
// presets are dropped here; messages, questions and errors are not, so a test has to take the ones
// it causes before the last check. The locale is put back, as it is shared by the whole program.
void EditorTest::cleanup() {
    ed.reset();
    recorder.fileAnswers.clear();
    recorder.filePresets.clear();
    recorder.answers.clear();
    recorder.verifyNothingLeft();
    QLocale::setDefault(QLocale::c());
}

// The index in `actionNames()` is used as the index in the box, so both must keep the same order;
// `startsWithOneEmptyRow()` checks that. An unknown name fails the test but ends this helper
// alone, not its caller.
void EditorTest::choose(const QString& action) {
    const int index = actionNames().indexOf(action);
    QVERIFY2(index >= 0, qPrintable(action));
    // Setting the index already shown makes QComboBox emit nothing, so the signal of an operator's
    // pick is emitted by hand.
    if (named<QComboBox>(ed, "cbAction")->currentIndex() == index)
        emit named<QComboBox>(ed, "cbAction")->activated(index);
    else
        named<QComboBox>(ed, "cbAction")->setCurrentIndex(index);
}

void EditorTest::apply(const QStringList& operations) {
    for (const QString& operation : operations) {
        const int value = operation.mid(2).toInt();
        if (operation.startsWith("t="))
            named<MinutesBox>(ed, "seTime")->setValue(operation.mid(2).toDouble());
        else if (operation.startsWith("s="))
            named<IntSpinBox>(ed, "seSpeed")->setValue(value);
        else if (operation.startsWith("v="))
            named<IntSpinBox>(ed, "seVol")->setValue(value);
        else if (operation == "next")
            named<QPushButton>(ed, "bbNext")->click();
        else
            choose(operation);
    }
}

// Leaves out column 0, the row's number. Row 1 is the first data row.
QStringList EditorTest::row(int r) const {
    QStringList cells;
    for (int column = 1; column <= 4; ++column)
        cells.append(ed->cell(column, r));
    return cells;
}

// The answer has to be ready before the click, as the dialog is answered during it. Assigning the
// list also drops an answer left from an earlier call.
void EditorTest::open(const QString& path) {
    recorder.fileAnswers = {path};
    named<QToolButton>(ed, "sbOpen1")->click();
}

// Save is disabled until an action is chosen or a file opened; before that the click does nothing
// and the answer stays unused.
void EditorTest::save(const QString& path) {
    recorder.fileAnswers = {path};
    named<QPushButton>(ed, "bbOk")->click();
}

// Builds an editor of its own for pump 2, as the shared one is made without a pump number and
// calls itself "Pump 0".
void EditorTest::startsWithOneEmptyRow() {
    ScriptEditor editor(2);
    editor.show();
    QCOMPARE(editor.windowTitle(), QStringLiteral("Pump 2  Edit script"));
    QVERIFY(!editor.isModal());
    // Where it was drawn, unless the screen is too small for it there.
    const QRect area = editor.screen()->availableGeometry();
    // The window's 509 by 457 pixels with 16 by 40 more: the screen must reach to 1087 across and
    // 514 down. On a smaller one the window need only lie wholly on the screen.
    if (area.contains(QRect(562, 17, 509 + 16, 457 + 40)))
        QCOMPARE(editor.pos(), QPoint(562, 17));
    else
        QVERIFY(area.contains(editor.frameGeometry()));
    // The design's 257 pixels, a 20-pixel band under the grid for the summary line, and the
    // chart under all of it.
    QCOMPARE(editor.size(), QSize(509, 457));
    // The chart starts at 279 and is 178 high, so it ends at 457, the window's lower edge.
    QCOMPARE(named<RunChart>(editor, "chScript")->geometry(), QRect(0, 279, 509, 178));
    QCOMPARE(editor.font().pointSize(), 8);

    QCOMPARE(editor.rows->scriptRows(), 1);
    // The header and the one empty row.
    QCOMPARE(editor.rowCount(), 2);
    QCOMPARE(editor.cell(0, 1), QStringLiteral("1"));
    for (int column = 1; column <= 4; ++column)
        QCOMPARE(editor.cell(column, 1), QString());
    QCOMPARE((QStringList{editor.cell(0, 0), editor.cell(1, 0), editor.cell(2, 0),
                          editor.cell(3, 0), editor.cell(4, 0)}),
             (QStringList{"", "Action", "Time, min", "ul/min", "Volume, ul"}));
    QList<int> widths;
    for (int column = 0; column < editor.rows->columnCount(); ++column)
        widths.append(named<QTableView>(editor, "strg")->columnWidth(column));
    // Together 405 pixels, so all five columns fit the grid's 417 without scrolling sideways.
    QCOMPARE(widths, (QList<int>{20, 100, 95, 95, 95}));
    QCOMPARE(named<QTableView>(editor, "strg")->geometry(), QRect(0, 32, 417, 221));
    QCOMPARE(named<QTableView>(editor, "strg")->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(named<QFrame>(editor, "Panel1")->geometry(), QRect(0, 0, 417, 29));
    QCOMPARE(named<QFrame>(editor, "Panel2")->geometry(), QRect(420, 0, 89, 277));
    QCOMPARE(named<QLabel>(editor, "stSummary")->geometry(), QRect(2, 256, 415, 18));
    QList<int> bevels;
    for (QFrame* bevel : {named<QFrame>(editor, "Bevel1"), named<QFrame>(editor, "Bevel2"),
                          named<QFrame>(editor, "Bevel3"), named<QFrame>(editor, "Bevel4")})
        bevels.append(bevel->x());
    QCOMPARE(bevels, (QList<int>{22, 122, 218, 314}));
    QCOMPARE(named<QComboBox>(editor, "cbAction")->x(), 25); // wider, for "Fast_Pump" whole
    QCOMPARE(named<MinutesBox>(editor, "seTime")->x(), 137);
    QCOMPARE(named<IntSpinBox>(editor, "seSpeed")->x(), 240);
    QCOMPARE(named<IntSpinBox>(editor, "seVol")->x(), 332);

    // Nothing is chosen at first, which is why the box shows its placeholder.
    QCOMPARE(named<QComboBox>(editor, "cbAction")->currentIndex(), -1);
    QCOMPARE(named<QComboBox>(editor, "cbAction")->placeholderText(), QStringLiteral("Action"));
    // The six script actions, then the doses.
    QCOMPARE(named<QComboBox>(editor, "cbAction")->count(), 8);
    // The order is checked item by item because `choose()` takes an index from this list for the
    // box.
    for (int i = 0; i < 8; ++i)
        QCOMPARE(named<QComboBox>(editor, "cbAction")->itemText(i), actionNames().at(i));
    // Time applies to each action and is shown from the start; speed and volume wait for an action
    // that uses them.
    QVERIFY(named<MinutesBox>(editor, "seTime")->isVisible());
    QVERIFY(!named<IntSpinBox>(editor, "seSpeed")->isVisible());
    QVERIFY(!named<IntSpinBox>(editor, "seVol")->isVisible());
    // These starting values get into a row only when an action or a box is used; the row's cells
    // are still empty, as checked above.
    QCOMPARE(named<MinutesBox>(editor, "seTime")->value(), 10.0);
    QCOMPARE(named<MinutesBox>(editor, "seTime")->text(), QStringLiteral("10,0"));
    QCOMPARE(named<IntSpinBox>(editor, "seSpeed")->value(), 10);
    QCOMPARE(named<IntSpinBox>(editor, "seVol")->value(), 100);
    QCOMPARE((QList<double>{named<MinutesBox>(editor, "seTime")->minValue(),
                            named<MinutesBox>(editor, "seTime")->maxValue()}),
             (QList<double>{0.1, 10000}));
    // The upper bound comes from the pump's fast speed, 500 in the tables below, so a typed speed
    // cannot pass it. A file can still bring in a higher one.
    QCOMPARE((QList<int>{named<IntSpinBox>(editor, "seSpeed")->minValue(),
                         named<IntSpinBox>(editor, "seSpeed")->maxValue()}),
             (QList<int>{1, int(PumpType::fastSpeed)}));
    QCOMPARE((QList<int>{named<IntSpinBox>(editor, "seVol")->minValue(),
                         named<IntSpinBox>(editor, "seVol")->maxValue()}),
             (QList<int>{1, 10000}));

    QCOMPARE(named<QPushButton>(editor, "bbNext")->text(), QStringLiteral("&Next line"));
    QVERIFY(named<QPushButton>(editor, "bbNext")->font().bold());
    QVERIFY(!named<QPushButton>(editor, "bbNext")->isEnabled());
    QCOMPARE(named<QPushButton>(editor, "bbOk")->text(), QStringLiteral("Save"));
    QVERIFY(named<QPushButton>(editor, "bbOk")->isDefault());
    QVERIFY(!named<QPushButton>(editor, "bbOk")->isEnabled());
    QVERIFY(named<QPushButton>(editor, "bbCancel")->isEnabled());
    QCOMPARE(named<QToolButton>(editor, "sbOpen1")->text(), QStringLiteral("Open file"));
    QCOMPARE(named<QToolButton>(editor, "sbOpen1")->toolTip(), QStringLiteral("Open script file"));
    // The button exists with its hint but stays hidden; saving goes through `bbOk`.
    QVERIFY(!named<QToolButton>(editor, "sbSave1")->isVisible());
    QCOMPARE(named<QToolButton>(editor, "sbSave1")->toolTip(), QStringLiteral("Save script file"));
    for (const char* name : {"Panel1", "cbAction", "seTime", "seSpeed", "seVol", "strg", "Panel2",
                             "bbNext", "bbOk", "bbCancel", "sbOpen1", "sbSave1", "Bevel4"})
        QVERIFY2(editor.findChild<QWidget*>(name), name);
}

void EditorTest::aWindowOfItsOwn() {
    // What the main window's Edit button makes: a window modal to nothing, whose boxes and file
    // dialogs are modal to it alone.
    ed.reset();
    // Declared before the editor, so it is destroyed after it and does not delete a child that
    // lives on the stack.
    QWidget owner;
    owner.show();
    ScriptEditor editor(0, QStringLiteral("*.ssc"), &owner);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(!editor.isModal());
    QSignalSpy chosen(&editor, &ScriptEditor::scriptFileChanged);
    named<QComboBox>(editor, "cbAction")->setCurrentIndex(actPause);
    named<MinutesBox>(editor, "seTime")->setValue(3);
    recorder.fileAnswers = {file("own.ssc")};
    named<QAction>(editor, "SaveandClose1")->trigger();
    // A Pause has no speed or volume; the save writes 0 for both.
    QCOMPARE(readBytes(file("own.ssc")), crlf({"1   Pause   3,0   0   0"}));
    QCOMPARE(editor.scriptFile(), file("own.ssc"));
    // One save tells the new file once, and the editor itself keeps the same path.
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.takeFirst().at(0).toString(), file("own.ssc"));
    QVERIFY(!editor.isVisible());
    // The result is Rejected even after a save and close, so a caller learns of the save from
    // `scriptFileChanged` and `scriptFile()`, not from the result.
    QCOMPARE(editor.result(), int(QDialog::Rejected));

    editor.show();
    // The reopened editor still has its Pause row, so this adds a second one.
    named<QPushButton>(editor, "bbNext")->click();
    named<QComboBox>(editor, "cbAction")->setCurrentIndex(actStop);
    named<QPushButton>(editor, "bbOk")->click(); // a row without its time
    QCOMPARE(recorder.takeMessages(), QStringList{"Data Mismatch "});
    // No answer is prepared, so the question is answered No and the window stays.
    named<QPushButton>(editor, "bbCancel")->click();
    QCOMPARE(recorder.takeQuestions(), QStringList{discard});
    // In order: the file dialog of the save, the mismatch box and the question. The refused save
    // adds no file dialog, as the rows are checked before one opens.
    QCOMPARE(recorder.modalities,
             (QList<Modality>{Modality::Owner, Modality::Owner, Modality::Owner}));
    QVERIFY(editor.isVisible());
}

// The expected speed cell is what choosing the action alone writes: 500 for a fast action, whose
// speed box is hidden, the box's starting 10 for Drain and Pump, and nothing for Stop and Pause.
void EditorTest::controlsFollowTheAction_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("speedShown");
    QTest::addColumn<bool>("volumeShown");
    QTest::addColumn<QString>("speedCell");
    QTest::newRow("Fast_Drain") << "Fast_Drain" << false << true << "500";
    QTest::newRow("Drain") << "Drain" << true << true << "10";
    QTest::newRow("Fast_Pump") << "Fast_Pump" << false << true << "500";
    QTest::newRow("Pump") << "Pump" << true << true << "10";
    QTest::newRow("Stop") << "Stop" << false << false << "";
    QTest::newRow("Pause") << "Pause" << false << false << "";
}

// Reaches the action from each of the others, on a new row each time, so the controls left by the
// earlier action must be shown or hidden anew.
void EditorTest::controlsFollowTheAction() {
    QFETCH(QString, action);
    QFETCH(bool, speedShown);
    QFETCH(bool, volumeShown);
    QFETCH(QString, speedCell);
    // From every other action to this one.
    for (const QString& before : actionNames()) {
        if (before == action)
            continue;
        // The newest row is the one compared. Its time and volume stay empty, as no time was set
        // in it and a volume is worked out only once there is one.
        apply({before, "next", action});
        QCOMPARE(named<IntSpinBox>(ed, "seSpeed")->isVisible(), speedShown);
        QCOMPARE(named<IntSpinBox>(ed, "seVol")->isVisible(), volumeShown);
        QVERIFY(named<MinutesBox>(ed, "seTime")->isVisible());
        QCOMPARE(row(scriptRows()), (QStringList{action, "", speedCell, ""}));
    }
    // Picking the item already shown counts as a choice too.
    apply({"next", action});
    QCOMPARE(row(scriptRows()), (QStringList{action, "", speedCell, ""}));
    QVERIFY(named<QPushButton>(ed, "bbNext")->isEnabled());
    QVERIFY(named<QPushButton>(ed, "bbOk")->isEnabled());
}

// Each case is a sequence of operations on one fresh row and the four cells it must leave. The
// volume is time by speed, a typed volume changes the time instead, and a dose keeps its volume
// while its time follows.
void EditorTest::stepControls_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("operations");
    QTest::addColumn<QStringList>("cells"); // action, time, speed, volume

    // The whole table is run in both locales. The cells are written with a comma here, and
    // `stepControls()` puts in the locale's own separator.
    for (const char* locale : {"de", "en"}) {
        const auto add = [&](const char* name, const QStringList& operations,
                             const QStringList& cells) {
            QTest::addRow("%s, %s", locale, name) << locale << operations << cells;
        };
        // 20 minutes at 50 ul/min give 1000 ul.
        add("Pump 20 min at 50", {"Pump", "t=20", "s=50"}, {"Pump", "20,0", "50", "1000"});
        // The typed volume keeps the speed and sets the time: 250 / 50 = 5 minutes.
        add("then volume 250", {"Pump", "t=20", "s=50", "v=250"}, {"Pump", "5,0", "50", "250"});
        // The speed written for the Pump stays in the cell although a Stop does not use it; the
        // volume becomes 0.
        add("Stop after a speed", {"Pump", "s=50", "Stop", "t=3"}, {"Stop", "3,0", "50", "0"});
        add("Pause after a speed", {"Drain", "s=7", "Pause", "t=3"}, {"Pause", "3,0", "7", "0"});
        // No speed was ever written to this row, so speed and volume stay empty; a save later
        // fills such cells with 0.
        add("Stop on a fresh row", {"Stop", "t=3"}, {"Stop", "3,0", "", ""});
        // A row's volume follows its action: what the speed and time give, none for a Stop.
        add("Stop drops the volume", {"Pump", "t=20", "s=50", "Stop"}, {"Stop", "20,0", "50", "0"});
        add("until the time is set", {"Pump", "t=20", "s=50", "Stop", "t=4"},
            {"Stop", "4,0", "50", "0"});
        add("Fast_Drain", {"Fast_Drain"}, {"Fast_Drain", "", "500", ""});
        add("Fast_Drain 2 min", {"Fast_Drain", "t=2"}, {"Fast_Drain", "2,0", "500", "1000"});
        // The speed box is set to 50, but a fast action runs at 500: 2 minutes give 1000 ul.
        add("speed box on a fast action", {"Fast_Pump", "t=2", "s=50"},
            {"Fast_Pump", "2,0", "500", "1000"});
        // The row has no time yet and counts as 0 minutes, although the time box shows 10; the
        // speed therefore writes a time of 0,0 and a volume of 0.
        add("speed before any time", {"Drain", "s=4"}, {"Drain", "0,0", "4", "0"});
        // 1 / 4 = 0,25 minutes: a time worked out from a volume has hundredths where it needs
        // them.
        add("volume 1 at 4", {"Drain", "s=4", "v=1"}, {"Drain", "0,25", "4", "1"});
        add("volume 3 at 4", {"Drain", "s=4", "v=3"}, {"Drain", "0,75", "4", "3"});
        // 10000 / 3 is rounded to hundredths, 3333,33, and the volume stays as typed, not worked
        // out again from the rounded time.
        add("volume 10000 at 3", {"Pump", "s=3", "v=10000"}, {"Pump", "3333,33", "3", "10000"});
        // A Stop takes no volume, so the box's value reaches neither the volume nor the time.
        add("volume on a fresh Stop", {"Stop", "v=250"}, {"Stop", "", "", ""});
        // The time box stops at 10000 minutes; the volume cell is not held to the volume box's
        // limit of 10000 and gets 10000 x 50 = 500000.
        add("times clamp", {"Pump", "s=50", "t=20000"}, {"Pump", "10000,0", "50", "500000"});
        // 900 is cut to the box's limit of 500, which gives 2 x 500 = 1000 ul.
        add("speeds clamp", {"Pump", "t=2", "s=900"}, {"Pump", "2,0", "500", "1000"});
        // The fast action writes 500 to the cell but leaves the speed box at 110, so going back to
        // Pump brings 110 again: 1 x 110 = 110 ul.
        add("Fast_Drain becomes Pump", {"Pump", "s=110", "Fast_Drain", "t=1", "Pump"},
            {"Pump", "1,0", "110", "110"});
        add("Drain becomes Fast_Pump", {"Drain", "s=50", "t=2", "Fast_Pump"},
            {"Fast_Pump", "2,0", "500", "1000"});
        add("Pump becomes Pause", {"Pump", "s=50", "t=2", "Pause"}, {"Pause", "2,0", "50", "0"});
        // The Stop in between sets the volume to 0; Drain then works it out again from the kept
        // time and speed, 3 x 7 = 21.
        add("Pause becomes Drain", {"Pause", "t=3", "Drain", "s=7", "Stop", "Drain"},
            {"Drain", "3,0", "7", "21"});
        add("action before any time", {"Pump", "Fast_Drain"}, {"Fast_Drain", "", "500", ""});
        // The time box takes hundredths of a minute, and the row keeps them.
        add("time 0,5", {"Pump", "s=50", "t=0.5"}, {"Pump", "0,5", "50", "25"});
        // 2,5 x 3 = 7,5, which becomes 8.
        add("time 2,5 at 3: half to even", {"Drain", "s=3", "t=2.5"}, {"Drain", "2,5", "3", "8"});
        // 0,26 x 10 = 2,6 is rounded to 3 ul, and the time is not adjusted to match.
        add("time 0,26 kept", {"Drain", "s=10", "t=0.26"}, {"Drain", "0,26", "10", "3"});
        // 1,25 x 110 = 137,5 becomes 138; the time keeps its hundredths when the speed is set
        // again.
        add("time 1,25 kept when the speed changes", {"Drain", "s=100", "t=1.25", "s=110"},
            {"Drain", "1,25", "110", "138"});
        // The time box's lowest value is 0,1 minutes, so the volume is 0,1 x 50 = 5.
        add("time 0 clamps to 0,1", {"Pump", "s=50", "t=0"}, {"Pump", "0,1", "50", "5"});
        // A dose keeps its volume: its time is what the volume takes at the speed.
        add("Dose 250 at 100", {"Dose", "s=100", "v=250"}, {"Dose", "2,5", "100", "250"});
        // At 100 the dose takes 2,5 minutes; at 50 the volume stays 250 and the time doubles to
        // 5,0. A Pump row would have kept the time and halved the volume.
        add("Dose at a new speed", {"Dose", "s=100", "v=250", "s=50"},
            {"Dose", "5,0", "50", "250"});
        // The row's 60 x 2 = 120 ul become the dose's volume, which at 60 again takes 2 minutes.
        add("Dose_Pump from a Pump row", {"Pump", "s=60", "t=2", "Dose_Pump"},
            {"Dose_Pump", "2,0", "60", "120"});
    }
}

// The editor was built under "de" in `init()`, so the "en" rows also need it to ask for the locale
// when it writes a cell, not just when it is built.
void EditorTest::stepControls() {
    QFETCH(QString, locale);
    QFETCH(QStringList, operations);
    QFETCH(QStringList, cells);
    useLocale(locale);
    apply(operations);
    QCOMPARE(row(1), local(cells));
    QCOMPARE(scriptRows(), 1);
}

void EditorTest::cellsReadFromAFile_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("operations");
    QTest::addColumn<QStringList>("cells");
    // The time cannot be read, so the change of speed is given up before any cell is written: even
    // the speed stays "x".
    QTest::newRow("time not a number") << "1   Drain   1x5   x   7" << QStringList{"s=50"}
                                       << QStringList{"Drain", "1x5", "x", "7"};
    // A time the operator did not change stays as the file wrote it.
    QTest::newRow("time with a point") << "1   Drain   1.5   x   7" << QStringList{"s=50"}
                                       << QStringList{"Drain", "1.5", "50", "75"};
    // 1,25 x 110 = 137,5 becomes 138, with the hundredths of the file's time kept.
    QTest::newRow("time of hundredths") << "1   Drain   1,25   100   125" << QStringList{"s=110"}
                                        << QStringList{"Drain", "1,25", "110", "138"};
    // The time is written before the unreadable speed stops the rest, so the volume stays 7. The
    // typed volume then finds no speed to divide by and changes nothing.
    QTest::newRow("speed not a number") << "1   Drain   1x5   x   7" << QStringList{"t=3", "v=9"}
                                        << QStringList{"Drain", "3,0", "x", "7"};
    // A volume of 9 at speed 0 has no time, so the row is left as it was.
    QTest::newRow("speed 0") << "1   Fast_Drain   2,0   0   7" << QStringList{"v=9"}
                             << QStringList{"Fast_Drain", "2,0", "0", "7"};
    // A dollar sign marks a hexadecimal number: $10 is 16, and 3 x 16 = 48. The cell keeps the
    // text as the file wrote it.
    QTest::newRow("hexadecimal speed") << "1   Pump   2,0   $10   0" << QStringList{"t=3"}
                                       << QStringList{"Pump", "3,0", "$10", "48"};
    // Opening shows the current row's values, which become the current ones.
    QTest::newRow("time of the row") << "1   Pump   2,5   50   0" << QStringList{"s=40"}
                                     << QStringList{"Pump", "2,5", "40", "100"};
}

// Conversions of cell texts that fail leave the cells not yet written as they are.
void EditorTest::cellsReadFromAFile() {
    QFETCH(QString, line);
    QFETCH(QStringList, operations);
    QFETCH(QStringList, cells);
    const QString path = file("cells.ssc");
    QVERIFY(writeBytes(path, crlf({line})));
    open(path);
    apply(operations);
    // Compared without `local()`: the locale is still "de", and a time such as "1.5" must keep the
    // point from its file.
    QCOMPARE(row(1), cells);
}

void EditorTest::controlsWriteToTheCurrentRow() {
    apply({"Pump", "t=20", "s=50", "next"});
    QCOMPARE(scriptRows(), 2);
    QCOMPARE(ed->rowCount(), 3);
    QCOMPARE(ed->cell(0, 2), QStringLiteral("2"));
    // A new row becomes current at its action column.
    QCOMPARE(currentCell(), QPoint(1, 2));
    // The current values stay; the new row gets only what is set again, or clicked into.
    QTest::mouseClick(named<MinutesBox>(ed, "seTime")->findChild<QLineEdit*>(), Qt::LeftButton);
    QCOMPARE(row(2), (QStringList{"", "20,0", "", ""}));
    // The click had given the row a time, so choosing Stop writes a volume of 0 here; on a row
    // without a time it would leave the cell empty.
    apply({"Stop", "t=5"});
    QCOMPARE(row(2), (QStringList{"Stop", "5,0", "", "0"}));
    QCOMPARE(row(1), (QStringList{"Pump", "20,0", "50", "1000"}));

    // A click on a cell of row 1 makes it the row the controls write to, with its values.
    const QModelIndex cell = ed->rows->index(ScriptEditor::tableRow(1), 4);
    QTest::mouseClick(named<QTableView>(ed, "strg")->viewport(), Qt::LeftButton, {},
                      named<QTableView>(ed, "strg")->visualRect(cell).center());
    QCOMPARE(currentCell(), QPoint(4, 1));
    apply({"t=6"});
    // 6 x 50 = 300: the click brought back the speed of row 1, not the one last used on row 2.
    QCOMPARE(row(1), (QStringList{"Pump", "6,0", "50", "300"}));
    QCOMPARE(row(2), (QStringList{"Stop", "5,0", "", "0"}));
}

void EditorTest::openKeepsTheCurrentRow() {
    apply({"Pause", "next", "next"});
    QCOMPARE(currentCell(), QPoint(1, 3));
    const QString longer = file("longer.ssc");
    // All five lines carry the number 1; the editor numbers rows by their place and not by what
    // the file says.
    QVERIFY(writeBytes(longer, crlf(QStringList(5, "1   Stop   1,0   0   0"))));
    open(longer);
    QCOMPARE(currentCell(), QPoint(1, 3));
    apply({"t=4"});
    QCOMPARE(row(3), (QStringList{"Stop", "4,0", "0", "0"}));

    // A file without that row: the controls write nowhere until a row is chosen.
    const QString shorter = file("shorter.ssc");
    QVERIFY(writeBytes(shorter, crlf({"1   Stop   1,0   0   0"})));
    open(shorter);
    // No current cell, as the file has one row and the current one was row 3. The time set next
    // must therefore leave row 1 alone.
    QCOMPARE(currentCell(), QPoint(-1, 0));
    apply({"t=5"});
    QCOMPARE(row(1), (QStringList{"Stop", "1,0", "0", "0"}));
    QCOMPARE(ed->rowCount(), 2);
    named<QTableView>(ed, "strg")->setCurrentIndex(ed->rows->index(ScriptEditor::tableRow(1), 2));
    apply({"t=6"});
    QCOMPARE(row(1), (QStringList{"Stop", "6,0", "0", "0"}));
}

// Sends the keys to the grid, where the operator's focus mostly is, and follows Esc and Enter
// through an unchanged, a changed and a saved script.
void EditorTest::keys() {
    // Esc cancels.
    QTest::keyClick(named<QTableView>(ed, "strg"), Qt::Key_Escape);
    QVERIFY(!ed->isVisible());
    QCOMPARE(ed->result(), int(QDialog::Rejected));

    // Once an action is chosen too: Esc never adds a row; it asks before throwing the rows
    // away. Enter saves.
    ed->show();
    apply({"Pause", "t=2"});
    QVERIFY(named<QPushButton>(ed, "bbNext")->isEnabled());
    QTest::keyClick(named<QTableView>(ed, "strg"), Qt::Key_Escape);
    // Answered No for want of a prepared answer, so the rows and the window stay.
    QCOMPARE(recorder.takeQuestions(), QStringList{discard});
    QVERIFY(ed->isVisible());
    QCOMPARE(scriptRows(), 1);
    QCOMPARE(currentCell(), QPoint(1, 1));
    recorder.fileAnswers = {file("enter.ssc")};
    QTest::keyClick(named<QTableView>(ed, "strg"), Qt::Key_Return);
    QCOMPARE(readBytes(file("enter.ssc")), crlf({"1   Pause   2,0   0   0"}));
    QVERIFY(ed->isVisible()); // Save alone leaves the window open
    // The save made the rows unchanged again, so this Esc closes the window without a question.
    QTest::keyClick(named<QTableView>(ed, "strg"), Qt::Key_Escape);
    QVERIFY(!ed->isVisible());
}

void EditorTest::cancelAsksForChangedRows_data() {
    QTest::addColumn<QString>("how");
    for (const char* how : {"Cancel", "menu", "Esc", "close box"})
        QTest::newRow(how) << how;
}

// Takes one editor through the whole course for each way of cancelling: unchanged, changed and
// kept, changed and thrown away, saved, and opened. All four ways must ask at the same points.
void EditorTest::cancelAsksForChangedRows() {
    QFETCH(QString, how);
    const auto cancel = [&] {
        if (how == "Cancel")
            named<QPushButton>(ed, "bbCancel")->click();
        else if (how == "menu")
            named<QAction>(ed, "Cancel1")->trigger();
        else if (how == "Esc")
            QTest::keyClick(named<QTableView>(ed, "strg"), Qt::Key_Escape);
        else
            ed->close();
    };
    // Nothing changed: no question.
    cancel();
    QVERIFY(!ed->isVisible());
    QCOMPARE(ed->result(), int(QDialog::Rejected));

    // Changed rows: No keeps them, Yes throws them away.
    ed->show();
    apply({"Pump", "s=50", "t=2"});
    cancel();
    QCOMPARE(recorder.takeQuestions(), QStringList{discard});
    QVERIFY(ed->isVisible());
    QCOMPARE(row(1), (QStringList{"Pump", "2,0", "50", "100"}));
    // Answers the next question with Yes.
    recorder.answers = {true};
    cancel();
    QCOMPARE(recorder.takeQuestions(), QStringList{discard});
    QVERIFY(!ed->isVisible());
    QCOMPARE(ed->result(), int(QDialog::Rejected));

    // Saved rows, and opened ones, go without a question until they change again; an empty
    // row added changes no line of the script.
    ed->show();
    save(file("kept.ssc"));
    apply({"next"});
    cancel();
    QVERIFY(!ed->isVisible());
    ed->show();
    apply({"t=3"}); // the empty row is still no line
    cancel();
    QVERIFY(!ed->isVisible());
    ed->show();
    // With an action the row becomes a line of the script, so there is something to lose again.
    apply({"Stop"});
    cancel();
    QCOMPARE(recorder.takeQuestions(), QStringList{discard});
    QVERIFY(ed->isVisible());
    // Opening a file replaces the rows and makes the opened ones the unchanged state.
    open(file("kept.ssc"));
    cancel();
    QVERIFY(!ed->isVisible());
}

void EditorTest::deleteRows() {
    apply({"Pump", "s=50", "t=1", "next", "Drain", "s=20", "t=2", "next", "Pause", "t=3"});
    ed->activateWindow();
    // `setFocus()` takes effect only in an active window, and whether Delete removes a row or a
    // character depends on the focus.
    QVERIFY(QTest::qWaitForWindowActive(ed.get()));
    named<QTableView>(ed, "strg")->setFocus();
    // Column 3, to see that the column stays current when the row goes.
    named<QTableView>(ed, "strg")->setCurrentIndex(ed->rows->index(ScriptEditor::tableRow(2), 3));

    // The Delete key on the grid deletes the current row; the rows after it move up and are
    // renumbered, and the one that took its place is current, its values shown.
    QTest::keyClick(named<QTableView>(ed, "strg"), Qt::Key_Delete);
    QCOMPARE(scriptRows(), 2);
    QCOMPARE(ed->rowCount(), 3);
    QCOMPARE(ed->cell(0, 2), QStringLiteral("2"));
    QCOMPARE(row(1), (QStringList{"Pump", "1,0", "50", "50"}));
    QCOMPARE(row(2), (QStringList{"Pause", "3,0", "", ""}));
    QCOMPARE(currentCell(), QPoint(3, 2));
    QCOMPARE(named<QComboBox>(ed, "cbAction")->currentText(), QStringLiteral("Pause"));
    QCOMPARE(named<MinutesBox>(ed, "seTime")->value(), 3.0);
    // The controls follow the row that moved up: a Pause has no speed to show.
    QVERIFY(!named<IntSpinBox>(ed, "seSpeed")->isVisible());
    save(file("deleted.ssc"));
    QCOMPARE(readBytes(file("deleted.ssc")),
             crlf({"1   Pump   1,0   50   50", "2   Pause   3,0   0   0"}));

    // In a box the key deletes a character, not a row.
    QLineEdit* timeText = named<MinutesBox>(ed, "seTime")->findChild<QLineEdit*>();
    timeText->setFocus();
    timeText->setCursorPosition(0);
    QTest::keyClick(timeText, Qt::Key_Delete);
    QCOMPARE(scriptRows(), 2);
    // "3,0" without its first character; had the key reached the grid, a row would be gone.
    QCOMPARE(named<MinutesBox>(ed, "seTime")->text(), QStringLiteral(",0"));

    // The menu's item: the last row goes, the one before becomes current.
    named<QAction>(ed, "DeleteLine1")->trigger();
    QCOMPARE(scriptRows(), 1);
    QCOMPARE(currentCell(), QPoint(3, 1));
    QCOMPARE(named<QComboBox>(ed, "cbAction")->currentText(), QStringLiteral("Pump"));
    QVERIFY(named<IntSpinBox>(ed, "seSpeed")->isVisible());
    // The only row is emptied, so that the controls still have a row to write to.
    named<QAction>(ed, "DeleteLine1")->trigger();
    // The count stays 1: the row itself is kept and its cells are cleared.
    QCOMPARE(scriptRows(), 1);
    QCOMPARE(row(1), (QStringList{"", "", "", ""}));
    QCOMPARE(named<QComboBox>(ed, "cbAction")->currentIndex(), -1);
    apply({"Stop", "t=4"});
    // Speed and volume are empty as on a fresh row, with nothing left of the deleted Pump.
    QCOMPARE(row(1), (QStringList{"Stop", "4,0", "", ""}));
    // The rows differ from the saved file, so Cancel asks; Yes lets the window close.
    recorder.answers = {true};
    named<QPushButton>(ed, "bbCancel")->click();
    QCOMPARE(recorder.takeQuestions(), QStringList{discard});
}

// The step controls show the selected row's values and write nothing while doing so; the
// next change writes from them.
void EditorTest::selectingARowShowsItsValues() {
    apply({"Pump", "s=50", "t=20", "next", "Fast_Drain", "t=2", "next", "Stop", "t=3", "next"});
    // Taken before any row is selected, to compare after all four have been.
    const QStringList lines = ed->rows->lines();
    const auto select = [&](int r, int column) {
        const QModelIndex cell = ed->rows->index(ScriptEditor::tableRow(r), column);
        QTest::mouseClick(named<QTableView>(ed, "strg")->viewport(), Qt::LeftButton, {},
                          named<QTableView>(ed, "strg")->visualRect(cell).center());
        QCOMPARE(currentCell(), QPoint(column, r));
    };
    // What the operator sees, with "-" for a hidden box, so one comparison covers both the values
    // and which boxes are shown.
    const auto shown = [&] {
        QStringList boxes{named<QComboBox>(ed, "cbAction")->currentText()};
        for (QAbstractSpinBox* box : std::initializer_list<QAbstractSpinBox*>{
                 named<MinutesBox>(ed, "seTime"), named<IntSpinBox>(ed, "seSpeed"),
                 named<IntSpinBox>(ed, "seVol")})
            boxes.append(box->isVisible() ? box->text() : QStringLiteral("-"));
        return boxes;
    };
    select(1, 4);
    QCOMPARE(shown(), (QStringList{"Pump", "20,0", "50", "1000"}));
    select(2, 1);
    // The speed box is hidden, but the volume shows 2 x 500 = 1000.
    QCOMPARE(shown(), (QStringList{"Fast_Drain", "2,0", "-", "1000"}));
    select(3, 2);
    QCOMPARE(shown(), (QStringList{"Stop", "3,0", "-", "-"}));
    select(4, 3);
    // The empty row has no time of its own, so the box keeps the 3,0 of the row before; the action
    // is shown as none.
    QCOMPARE(shown(), (QStringList{"", "3,0", "-", "-"}));
    QCOMPARE(ed->rows->lines(), lines);

    select(1, 2);
    apply({"v=500"});
    // 500 / 50 = 10 minutes, at the speed of the selected row.
    QCOMPARE(row(1), (QStringList{"Pump", "10,0", "50", "500"}));
    select(2, 2);
    apply({"t=3"});
    // 3 x 500 = 1500, as the row's action is a fast one.
    QCOMPARE(row(2), (QStringList{"Fast_Drain", "3,0", "500", "1500"}));
}

void EditorTest::contextMenu() {
    QList<QString> texts;
    for (QAction* action : named<QMenu>(ed, "PopupMenu1")->actions())
        texts.append(action->text());
    QCOMPARE(texts, (QList<QString>{"Next Line", "Delete Line", "Save and Close", "Cancel"}));
    QCOMPARE(named<QAction>(ed, "SaveandClose1")->property("Tag").toInt(), 2);

    // A right click anywhere in the window, the grid included, brings it up.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(30, 30),
                            named<QTableView>(ed, "strg")->viewport()->mapToGlobal(QPoint(30, 30)));
    // Sent to the grid's viewport, the innermost widget there, so the request has to reach the
    // window's menu from the grid as well.
    QApplication::sendEvent(named<QTableView>(ed, "strg")->viewport(), &click);
    QVERIFY(named<QMenu>(ed, "PopupMenu1")->isVisible());
    // An open popup takes the input, so it is closed before the actions are triggered.
    named<QMenu>(ed, "PopupMenu1")->hide();

    // The menu's item adds a row even with no action chosen, when the Next line button is still
    // disabled.
    named<QAction>(ed, "NextLine1")->trigger();
    QCOMPARE(scriptRows(), 2);
    // Two empty rows are no change of the script, so no question comes.
    named<QAction>(ed, "Cancel1")->trigger();
    QVERIFY(!ed->isVisible());
    QCOMPARE(ed->result(), int(QDialog::Rejected));
}

void EditorTest::controlsHaveNames() {
    // With every step control shown.
    apply({"Drain"});
    QCOMPARE(accessibleNameFaults(ed.get()).join(QStringLiteral("; ")), QString());
}

// What a screen reader gets: a captioned control its caption as its name and the hint as its
// description, the summary line what it shows, a box its column and its number.
void EditorTest::screenReaderReadsWhatIsShown() {
    const auto read = [](QWidget* control, QAccessible::Text text) {
        return QAccessible::queryAccessibleInterface(control)->text(text);
    };
    QCOMPARE(read(named<QToolButton>(ed, "sbOpen1"), QAccessible::Name),
             QStringLiteral("Open file"));
    QCOMPARE(read(named<QToolButton>(ed, "sbOpen1"), QAccessible::Description),
             QStringLiteral("Open script file"));
    // The caption is "&Next line"; the mark for its shortcut key is not read out.
    QCOMPARE(read(named<QPushButton>(ed, "bbNext"), QAccessible::Name),
             QStringLiteral("Next line"));
    QCOMPARE(read(named<QPushButton>(ed, "bbOk"), QAccessible::Name), QStringLiteral("Save"));
    QCOMPARE(read(named<QPushButton>(ed, "bbCancel"), QAccessible::Name), QStringLiteral("Cancel"));

    QCOMPARE(read(named<QLabel>(ed, "stSummary"), QAccessible::Name),
             QStringLiteral("0 steps · 0 min · pumped 0 ul · drained 0 ul"));
    // 75 ul at 50 ul/min take 1,5 minutes, so the summary says 1 min 30 s and not the 2,5 minutes
    // set before.
    apply({"Drain", "s=50", "t=2.5", "v=75"});
    // The summary is brought up to date with a later round of events, so the comparison is tried
    // again until it holds.
    QTRY_COMPARE(read(named<QLabel>(ed, "stSummary"), QAccessible::Name),
                 QStringLiteral("1 step · 1 min 30 s · pumped 0 ul · drained 75 ul"));

    // The time box still holds the 2,5 set in it: a volume changes the time in the row, not in the
    // box.
    const std::tuple<QAbstractSpinBox*, QString, QString, QVariant> boxes[] = {
        {named<MinutesBox>(ed, "seTime"), "Time, min", "2,5", 2.5},
        {named<IntSpinBox>(ed, "seSpeed"), "ul/min", "50", 50},
        {named<IntSpinBox>(ed, "seVol"), "Volume, ul", "75", 75}};
    for (const auto& [box, name, text, value] : boxes) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
        QCOMPARE(accessible->text(QAccessible::Name), name);
        QCOMPARE(accessible->text(QAccessible::Value), text);
        QVERIFY(accessible->valueInterface());
        QCOMPARE(accessible->valueInterface()->currentValue(), value);
    }
    QCOMPARE(read(named<QComboBox>(ed, "cbAction"), QAccessible::Value), QStringLiteral("Drain"));
}

// The line under the grid follows the rows as they change, and an opened file.
void EditorTest::summaryFollowsTheRows() {
    const auto summary = [&] { return named<QLabel>(ed, "stSummary")->text(); };
    QCOMPARE(summary(), QStringLiteral("0 steps · 0 min · pumped 0 ul · drained 0 ul"));
    // 20 x 50 = 1000 ul, shown with the German thousands point.
    apply({"Drain", "s=50", "t=20"});
    QVERIFY(waitUntil([&] {
        return summary() == QStringLiteral("1 step · 20 min · pumped 0 ul · drained 1.000 ul");
    }));
    // The Fast_Pump moves 3 x 500 = 1500 ul and the Pause nothing; 20 + 3 + 50 minutes are 1 h 13
    // min.
    apply({"next", "Fast_Pump", "t=3", "next", "Pause", "t=50"});
    QVERIFY(waitUntil([&] {
        return summary() ==
               QStringLiteral("3 steps · 1 h 13 min · pumped 1.500 ul · drained 1.000 ul");
    }));
    const QString path = file(QStringLiteral("opened.ssc"));
    QVERIFY(writeBytes(path, crlf({"1   Pump   2,5   100   250"})));
    open(path);
    QVERIFY(waitUntil([&] {
        return summary() == QStringLiteral("1 step · 2 min 30 s · pumped 250 ul · drained 0 ul");
    }));
}

// A row a save would refuse (a Drain without its time) is no step of the summary or the chart,
// as Save sees it: it is named incomplete, its speed never read as its time. A line the pump
// cannot run (a speed beyond its range, from a file) is named, with why in the hint.
void EditorTest::summaryNamesRowsThatWillNotRun() {
    const auto summary = [&] { return named<QLabel>(ed, "stSummary")->text(); };
    const QString path = file(QStringLiteral("rows.ssc"));
    // The second line's volume comes from its time and speed, 0,5 x 99999 = 49999,5, shown as
    // 50.000; the 5 in the file is not used.
    QVERIFY(writeBytes(path, crlf({"1   Pump   2,5   100   250", "2   Drain   0,5   99999   5"})));
    open(path);
    QVERIFY(waitUntil([&] {
        return summary() == QStringLiteral("2 steps · 3 min · pumped 250 ul · drained 50.000 ul "
                                           "· row 2 will not run");
    }));
    QCOMPARE(named<QLabel>(ed, "stSummary")->toolTip(),
             QStringLiteral("Row 2: the speed 99999 ul/min is outside the pump's range, 1 to 500 "
                            "ul/min"));
    // Without its time the row leaves both the step count and the totals, and the earlier
    // complaint about its speed gives way to "incomplete".
    ed->rows->setCell(ScriptRows::colTime, 2, QString());
    QVERIFY(waitUntil([&] {
        return summary() ==
               QStringLiteral("1 step · 2 min 30 s · pumped 250 ul · drained 0 ul · row 2 "
                              "incomplete");
    }));
    QCOMPARE(named<RunChart>(ed, "chScript")->accessibleDescription(),
             QStringLiteral("planned -250 ul over 2 min 30 s")); // the pump's step only
}

// The chart under the grid draws what the summary adds up: minutes against the volume
// display's ul (a drain adds, a pump takes away; the fast actions at the fast speed, Pause and
// Stop flat), a point at each step's boundary, from the rows or an opened file.
void EditorTest::chartDrawsThePlan_data() {
    // The points are running totals: x adds up the minutes and y the volume, starting at (0, 0),
    // with one more point for each step.
    QTest::addColumn<QStringList>("operations");
    QTest::addColumn<QStringList>("fileLines"); // opened first when there are any
    QTest::addColumn<QList<QPointF>>("points");
    QTest::addColumn<QString>("description");

    QTest::newRow("nothing chosen")
        << QStringList() << QStringList() << QList<QPointF>{{0, 0}} << "nothing planned";
    // The drain adds 2 x 50 = 100; the pump takes away 1,5 x 20 = 30, which leaves 70 after 3,5
    // minutes.
    QTest::newRow("drain adds, pump takes away")
        << QStringList{"Drain", "s=50", "t=2", "next", "Pump", "s=20", "t=1.5"} << QStringList()
        << QList<QPointF>{{0, 0}, {2, 100}, {3.5, 70}} << "planned 70 ul over 3 min 30 s";
    // One minute of Fast_Drain adds 500 and half a minute of Fast_Pump takes away 250; Pause and
    // Stop move along the time alone.
    QTest::newRow("fast speed, Pause and Stop flat")
        << QStringList{"Fast_Drain", "t=1",   "next", "Pause", "t=2", "next",
                       "Fast_Pump",  "t=0.5", "next", "Stop",  "t=1"}
        << QStringList() << QList<QPointF>{{0, 0}, {1, 500}, {3, 500}, {3.5, 250}, {4.5, 250}}
        << "planned 250 ul over 4 min 30 s";
    QTest::newRow("a row without an action draws nothing")
        << QStringList{"Pump", "s=10", "t=3", "next"} << QStringList()
        << QList<QPointF>{{0, 0}, {3, -30}} << "planned -30 ul over 3 min";
    // Both lines have volume 0 in the file, yet 2,5 x 40 = 100 is added and 1,5 x 40 = 60 taken
    // away: the curve goes by time and speed.
    QTest::newRow("file, both decimal separators")
        << QStringList() << QStringList{"1   Drain   2.5   40   0", "2   Pump   1,5   40   0"}
        << QList<QPointF>{{0, 0}, {2.5, 100}, {4, 40}} << "planned 40 ul over 4 min";
}

void EditorTest::chartDrawsThePlan() {
    QFETCH(QStringList, operations);
    QFETCH(QStringList, fileLines);
    QFETCH(QList<QPointF>, points);
    if (!fileLines.isEmpty()) {
        QVERIFY(writeBytes(file("plan.ssc"), crlf(fileLines)));
        open(file("plan.ssc"));
    }
    apply(operations);
    // The curve is redrawn with a later round of events, hence the retries.
    QTRY_COMPARE(plannedCurve()->points(), points);
    QVERIFY(plannedCurve()->pointsVisible());
    // Compares with the data column of that name.
    QTEST(named<RunChart>(ed, "chScript")->accessibleDescription(), "description");
}

// Every change of the rows redraws the chart with the next round of events, once however
// many cells it changed.
void EditorTest::chartFollowsTheRowsOncePerChange() {
    // `replace()` emits this once for the whole list of points, so the count is the number of
    // redraws.
    QSignalSpy redrawn(plannedCurve(), &QXYSeries::pointsReplaced);
    apply({"Drain", "s=50", "t=2"});
    QVERIFY(waitUntil([&] { return redrawn.count() > 0; }));
    // One more round of events, so that a second redraw still waiting would be counted.
    QCoreApplication::processEvents();
    QCOMPARE(redrawn.count(), 1);
    QCOMPARE(plannedCurve()->points(), (QList<QPointF>{{0, 0}, {2, 100}}));

    // A typed time, the row deleted.
    redrawn.clear();
    apply({"t=3"});
    QCOMPARE(redrawn.count(), 0); // not before the change is complete
    QVERIFY(waitUntil([&] { return redrawn.count() == 1; }));
    QCOMPARE(plannedCurve()->points(), (QList<QPointF>{{0, 0}, {3, 150}}));
    named<QAction>(ed, "DeleteLine1")->trigger();
    QVERIFY(waitUntil([&] { return redrawn.count() == 2; }));
    // The only row was emptied, so the curve is back to its starting point.
    QCOMPARE(plannedCurve()->points(), (QList<QPointF>{{0, 0}}));

    // A file of 1,000 lines: one redraw, its boundaries too many to mark.
    QStringList lines;
    // Each line adds 0,5 minutes and 5 ul, so 1,000 lines end at 500 minutes (8 h 20 min) and 5000
    // ul.
    for (int i = 1; i <= 1000; ++i)
        lines.append(QStringLiteral("%1   Drain   0,5   10   5").arg(i));
    QVERIFY(writeBytes(file("long.ssc"), crlf(lines)));
    redrawn.clear();
    open(file("long.ssc"));
    QVERIFY(waitUntil([&] { return redrawn.count() > 0; }));
    QCoreApplication::processEvents();
    QCOMPARE(redrawn.count(), 1);
    // The starting point and one for each line.
    QCOMPARE(plannedCurve()->count(), 1001);
    QCOMPARE(plannedCurve()->at(1000), QPointF(500, 5000));
    QVERIFY(!plannedCurve()->pointsVisible());
    QCOMPARE(named<RunChart>(ed, "chScript")->accessibleDescription(),
             QStringLiteral("planned 5.000 ul over 8 h 20 min"));
}

// Hovering a segment of the curve names its line, as the grid numbers it, and its action; a
// point away from the curve names nothing.
void EditorTest::hoverNamesLineAndAction_data() {
    QTest::addColumn<int>("segment");
    QTest::addColumn<int>("offset"); // pixels above the segment's middle
    QTest::addColumn<QString>("name");

    QTest::newRow("drain") << 1 << 0 << "Line 1: Drain";
    QTest::newRow("pause, flat") << 2 << 0 << "Line 2: Pause";
    QTest::newRow("pump, 2 px off") << 3 << 2 << "Line 4: Pump";
    QTest::newRow("20 px off") << 3 << 20 << "";
}

void EditorTest::hoverNamesLineAndAction() {
    QFETCH(int, segment);
    QFETCH(int, offset);
    QFETCH(QString, name);
    // Row 3 is empty: the pump's line is the grid's row 4.
    QVERIFY(
        writeBytes(file("hover.ssc"), crlf({"1   Drain   2,0   50   100", "2   Pause   1,0   0   0",
                                            "", "4   Pump   2,0   25   50"})));
    open(file("hover.ssc"));
    // The start and three steps; the empty row adds no point.
    QTRY_COMPARE(plannedCurve()->count(), 4);
    QChart* chart = named<RunChart>(ed, "chScript")->chart();
    // Positions can be turned into pixels only once the chart has been laid out.
    QTRY_VERIFY(chart->plotArea().width() > 100);
    // For segment 3, from (3, 100) to (5, 50), this is (4, 75).
    const QPointF middle = (plannedCurve()->at(segment - 1) + plannedCurve()->at(segment)) / 2;
    // Pixels count downwards, so taking the offset away moves the point up.
    const QPointF inChart = chart->mapToPosition(middle, plannedCurve()) - QPointF(0, offset);
    const QPoint at = named<RunChart>(ed, "chScript")->mapFromScene(chart->mapToScene(inChart));
    QCOMPARE(named<RunChart>(ed, "chScript")->segmentAt(at), name);
    if (name.isEmpty())
        return;
    // What the pointer resting there shows.
    QHelpEvent rest(QEvent::ToolTip, at,
                    named<RunChart>(ed, "chScript")->viewport()->mapToGlobal(at));
    // Tool tip events of a graphics view arrive at its viewport, so the event is sent there, in
    // the viewport's coordinates.
    QCoreApplication::sendEvent(named<RunChart>(ed, "chScript")->viewport(), &rest);
    QTRY_COMPARE(QToolTip::text(), name);
}

// Each case is a file's lines, then either the cell Save must point at or the lines it must write.
// A fault is (column, row), with 2 the time and 3 the speed.
void EditorTest::check_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QPoint>("fault"); // column, row; (0, 0) when the check passes
    QTest::addColumn<QStringList>("saved");

    const QPoint none;
    QTest::newRow("Drain at speed 0")
        << QStringList{"1   Drain   5,0   0   0"} << QPoint(3, 1) << QStringList();
    // A fast action does not use the speed cell, so its 0 is neither refused nor replaced.
    QTest::newRow("Fast_Drain at speed 0") << QStringList{"1   Fast_Drain   5,0   0   0"} << none
                                           << QStringList{"1   Fast_Drain   5,0   0   0"};
    // The time is followed by one empty field, which leaves the speed missing.
    QTest::newRow("Pump with no speed")
        << QStringList{"1   Pump   5,0   "} << QPoint(3, 1) << QStringList();
    // The check goes by the cell's text: "0" is refused as a time, while "0,0" in the next case is
    // taken.
    QTest::newRow("time 0") << QStringList{"1   Stop   0   0   0"} << QPoint(2, 1) << QStringList();
    QTest::newRow("time 0,0 passes")
        << QStringList{"1   Stop   0,0   0   0"} << none << QStringList{"1   Stop   0,0   0   0"};
    // The last field of a line is its volume, so the 5,0 lands there and the time stays empty.
    QTest::newRow("three fields: no time")
        << QStringList{"1   Stop   5,0"} << QPoint(2, 1) << QStringList();
    QTest::newRow("Pause without speed and volume")
        << QStringList{"1   Pause   5,0   "} << none << QStringList{"1   Pause   5,0   0   0"};
    QTest::newRow("second row") << QStringList{"1   Pump   1,0   50   50", "2   Drain   2,0   "}
                                << QPoint(3, 2) << QStringList();
    // Rows are numbered by their place: 7 becomes 1 and 9 becomes 3, and the empty second row
    // leaves the gap.
    QTest::newRow("renumbered, gap kept")
        << QStringList{"7   Pump   1,0   50   50", "", "9   Stop   1,0   0   0"} << none
        << QStringList{"1   Pump   1,0   50   50", "3   Stop   1,0   0   0"};
    // The texts as written, but for the locale's one decimal separator in a time.
    QTest::newRow("texts as written") << QStringList{"1   Drain2   1.5   x   -"} << none
                                      << QStringList{"1   Drain2   1,5   x   -"};
}

void EditorTest::check() {
    QFETCH(QStringList, lines);
    QFETCH(QPoint, fault);
    QFETCH(QStringList, saved);
    const QString path = file("check.ssc");
    QVERIFY(writeBytes(path, crlf(lines)));
    open(path);
    // An empty line counts as a row too.
    QCOMPARE(scriptRows(), lines.size());
    QCOMPARE(ed->rowCount(), lines.size() + 1);
    QVERIFY(named<QPushButton>(ed, "bbOk")->isEnabled());
    QCOMPARE(currentCell(), QPoint(1, 1)); // opening moves nothing

    const QString target = file("checked.ssc");
    save(target);
    if (fault.isNull()) {
        QCOMPARE(readBytes(target), crlf(saved));
        return;
    }
    QCOMPARE(recorder.takeMessages(), QStringList{mismatch});
    QVERIFY(!QFile::exists(target));
    // A failed check comes before the save dialog, so no second preset is recorded.
    QCOMPARE(recorder.filePresets, QStringList{"*.ssc"}); // the open dialog's only
    QCOMPARE(currentCell(), fault);
    // The controls now write to the faulty row.
    apply({"t=4"});
    // The time column of the faulty row, whichever column the fault was in.
    QCOMPARE(ed->cell(2, fault.y()), local("4,0"));
}

void EditorTest::rowsWithoutActionLeaveGaps() {
    // Row 2 is left empty between two steps and row 4 after the last; neither is written to the
    // file.
    apply({"Pump", "t=20", "s=50", "next", "next", "Stop", "t=3", "next"});
    QCOMPARE(scriptRows(), 4);
    QCOMPARE(row(3), (QStringList{"Stop", "3,0", "", ""}));
    save(file("gaps.ssc"));
    QCOMPARE(readBytes(file("gaps.ssc")),
             crlf({"1   Pump   20,0   50   1000", "3   Stop   3,0   0   0"}));
    // Save filled the empty cells of the saved rows, and only those.
    QCOMPARE(row(3), (QStringList{"Stop", "3,0", "0", "0"}));
    QCOMPARE(row(2), (QStringList{"", "", "", ""}));
    QCOMPARE(ed->scriptFile(), file("gaps.ssc"));
    QCOMPARE(recorder.filePresets, QStringList{"*.ssc"});
}

void EditorTest::saveReopenSaveIsStable_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("decimal comma") << "de";
    QTest::newRow("decimal point") << "en";
}

void EditorTest::saveReopenSaveIsStable() {
    QFETCH(QString, locale);
    useLocale(locale);
    // Here the volumes set the times: 3 / 4 = 0,75 and 250 / 50 = 5,0 minutes.
    apply({"Fast_Drain", "t=2", "next", "Drain", "s=4", "v=3", "next", "Pause", "t=1", "next",
           "Pump", "t=20", "s=50", "v=250"});
    save(file("first.ssc"));
    const QByteArray first = readBytes(file("first.ssc"));
    QCOMPARE(first,
             crlf(local(QStringList{"1   Fast_Drain   2,0   500   1000", "2   Drain   0,75   4   3",
                                    "3   Pause   1,0   0   0", "4   Pump   5,0   50   250"})));

    ScriptEditor again(0, ed->scriptFile()); // as the main window makes the next one
    again.show();
    recorder.fileAnswers = {file("first.ssc")};
    named<QToolButton>(again, "sbOpen1")->click();
    QCOMPARE(again.windowTitle(), "Pump 0  " + file("first.ssc"));
    QCOMPARE(again.rows->scriptRows(), 4);
    // Column 0 is compared as well. The first editor's empty cells were filled by its save, which
    // is why the two grids can be equal.
    for (int r = 1; r <= 4; ++r)
        for (int column = 0; column <= 4; ++column)
            QCOMPARE(again.cell(column, r), ed->cell(column, r));
    recorder.fileAnswers = {file("second.ssc")};
    named<QPushButton>(again, "bbOk")->click();
    QCOMPARE(readBytes(file("second.ssc")), first);
    // The first dialog starts from the pattern; the second editor was given the saved file, so
    // both of its dialogs start from that.
    QCOMPARE(recorder.filePresets, (QStringList{"*.ssc", file("first.ssc"), file("first.ssc")}));
}

void EditorTest::saveAndClose_data() {
    QTest::addColumn<QStringList>("operations");
    QTest::addColumn<QString>("answer"); // "" cancels the dialog, "bad" names a folder
    QTest::addColumn<bool>("closes");
    QTest::newRow("check passes") << QStringList{"Pause", "t=2"} << "ok.ssc" << true;
    // The Pump row has no time, so the check fails at it and no file dialog opens.
    QTest::newRow("check fails") << QStringList{"Pump", "next", "Drain"} << "ok.ssc" << false;
    QTest::newRow("dialog cancelled") << QStringList{"Pause", "t=2"} << "" << false;
    QTest::newRow("save fails") << QStringList{"Pause", "t=2"} << "bad" << false;
}

void EditorTest::saveAndClose() {
    QFETCH(QStringList, operations);
    QFETCH(QString, answer);
    QFETCH(bool, closes);
    apply(operations);
    // For an empty answer this is the temporary folder itself, which is no file, as the cancelled
    // case expects.
    const QString path = file(answer);
    // A folder of that name stands where the file should go, so the save cannot succeed.
    if (answer == "bad")
        QVERIFY(QDir(dir->path()).mkpath(answer));
    if (!answer.isEmpty())
        recorder.fileAnswers = {path};
    named<QAction>(ed, "SaveandClose1")->trigger();
    QCOMPARE(ed->isVisible(), !closes);
    QCOMPARE(QFileInfo(path).isFile(), closes);
    if (answer == "bad")
        QCOMPARE(recorder.takeErrors().size(), 1);
    // The case whose check fails is the one with "next" in its operations.
    if (operations.contains("next"))
        QCOMPARE(recorder.takeMessages(), QStringList{mismatch});
}

void EditorTest::cancelledDialogsDoNothing() {
    apply({"Pause", "t=2"});
    const QString title = ed->windowTitle();
    named<QPushButton>(ed, "bbOk")->click(); // no answer: the dialog is cancelled
    named<QToolButton>(ed, "sbOpen1")->click();
    QCOMPARE(recorder.filePresets, (QStringList{"*.ssc", "*.ssc"}));
    QCOMPARE(ed->scriptFile(), QStringLiteral("*.ssc"));
    // No file has been made, not even an empty one.
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList());
    QCOMPARE(ed->windowTitle(), title);
    // The check runs before the dialog and has already filled the empty cells with 0; cancelling
    // does not undo that.
    QCOMPARE(row(1), (QStringList{"Pause", "2,0", "0", "0"}));
    QVERIFY(ed->isVisible());

    // Nor does a named file get loaded or written when its dialog is cancelled.
    save(file("named.ssc"));
    const QByteArray saved = readBytes(file("named.ssc"));
    apply({"t=7"});
    named<QPushButton>(ed, "bbOk")->click();
    named<QToolButton>(ed, "sbOpen1")->click();
    QCOMPARE(readBytes(file("named.ssc")), saved);
    // The time changed since the save stays: the cancelled open did not bring the file's 2,0 back.
    QCOMPARE(row(1), (QStringList{"Pause", "7,0", "0", "0"}));
    QCOMPARE(ed->scriptFile(), file("named.ssc"));
}

void EditorTest::failedSaveKeepsTheOldFile() {
    // A name as long as a file name may be: the file exists, but no temporary file can be
    // made beside it, so the new script cannot be written whole.
    const QString path = file(QString(250, QLatin1Char('s')) + ".ssc");
    // Other content than the editor's row, so the comparison below would show an overwritten file.
    const QByteArray old = crlf({"1   Stop   9,0   0   0"});
    QVERIFY(writeBytes(path, old));
    apply({"Pause", "t=2"});
    save(path);
    const QStringList errors = recorder.takeErrors();
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(QStringLiteral("Cannot create file \"%1\". ").arg(path)),
             qPrintable(errors.first()));
    QCOMPARE(readBytes(path), old);
    QVERIFY(ed->isVisible());
    // The chosen name is kept although the save failed.
    QCOMPARE(ed->scriptFile(), path);
}

void EditorTest::failedOpenKeepsTheGrid() {
    apply({"Pause", "t=2"});
    const QString missing = file("missing.ssc");
    open(missing);
    const QStringList errors = recorder.takeErrors();
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(QStringLiteral("Cannot open file \"%1\". ").arg(missing)),
             qPrintable(errors.first()));
    QCOMPARE(row(1), (QStringList{"Pause", "2,0", "", ""}));
    QCOMPARE(scriptRows(), 1);
    // After a failed open the file name and the title go to the chosen file, while the rows stay
    // those of before.
    QCOMPARE(ed->scriptFile(), missing);
    QCOMPARE(ed->windowTitle(), "Pump 0  " + missing);
    QVERIFY(ed->isVisible());
}

// Lets the encoding be a column of a test table. It stands before the first use of the type there,
// as a template cannot be specialised once it has been instantiated.
Q_DECLARE_METATYPE(QStringConverter::Encoding)

void EditorTest::encodingIsKept_data() {
    // The byte order mark at the start of the file, empty for 8-bit text.
    QTest::addColumn<QByteArray>("mark");
    QTest::addColumn<QStringConverter::Encoding>("encoding");
    QTest::newRow("UTF-16 LE") << QByteArray("\xFF\xFE") << QStringConverter::Utf16LE;
    QTest::newRow("UTF-16 BE") << QByteArray("\xFE\xFF") << QStringConverter::Utf16BE;
    QTest::newRow("UTF-8") << QByteArray("\xEF\xBB\xBF") << QStringConverter::Utf8;
    QTest::newRow("8-bit") << QByteArray() << QStringConverter::System;
}

void EditorTest::encodingIsKept() {
    QFETCH(QByteArray, mark);
    QFETCH(QStringConverter::Encoding, encoding);
    const auto encode = [&](const QString& text) {
        // The encoder writes no byte order mark unless told to, so the mark is put in front by
        // hand.
        QStringEncoder encoder(encoding);
        return mark + QByteArray(encoder.encode(text));
    };
    const QString path = file("unicode.ssc");
    QVERIFY(writeBytes(path, encode("1   Pump   2,0   50   100\r\n")));
    open(path);
    apply({"t=3"});
    QCOMPARE(row(1), (QStringList{"Pump", "3,0", "50", "150"}));
    save(file("saved.ssc"));
    // The whole file is compared, so both the mark and the encoding have to survive; 3 x 50 = 150.
    QCOMPARE(readBytes(file("saved.ssc")), encode("1   Pump   3,0   50   150\r\n"));
}

// Files no operator would write: binary, overlong, badly encoded, at and over the limits, and
// paths that are no regular files. Each is either refused with one message or handled like any
// other script.
void EditorTest::hostileFiles_data() {
    QTest::addColumn<QByteArray>("bytes"); // written to the file unless `path` names another
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("rows"); // -1: refused with a message, -2: not counted
    QTest::addColumn<QStringList>("lastRow");
    QTest::addColumn<bool>("saves"); // else Save finds a row it cannot take and writes nothing

    QByteArray binary;
    // As 131 is odd, each block of 256 holds every byte value once, line breaks and zeros
    // included, and each block starts one higher than the last. The bytes are the same on each
    // run.
    for (int i = 0; i < 65536; ++i)
        binary.append(char((i * 131 + i / 256) & 0xFF));
    QTest::newRow("binary") << binary << "" << -2 << QStringList() << true;
    QTest::newRow("binary after a UTF-16 mark")
        << QByteArray("\xFF\xFE") + binary << "" << -2 << QStringList() << true;
    const QString digits(1 << 20, QLatin1Char('7'));
    // The 1,048,576 digits are the line's last field and so its volume; time and speed stay empty,
    // which is why Save refuses the row.
    QTest::newRow("1 MB line") << "1   Pump   " + digits.toLatin1() << "" << 1
                               << QStringList{"Pump", "", "", digits} << false;
    // The whole run of spaces separates two fields, just as three spaces do.
    QTest::newRow("1 MB of spaces") << "1" + QByteArray(1 << 20, ' ') + "Stop   1,0   0   0"
                                    << "" << 1 << QStringList{"Stop", "1,0", "0", "0"} << true;
    QByteArray many;
    for (int i = 1; i <= 70000; ++i)
        many += QByteArray::number(i) + "   Pause   0,1   0   0\r\n";
    QTest::newRow("70,000 lines") << many << "" << 70000 << QStringList{"Pause", "0,1", "0", "0"}
                                  << true;
    // The two invalid bytes each become a replacement character, and the unknown action is kept as
    // text. The literal is split after the mark because the digit 1 would otherwise be read as
    // part of the last escape.
    QTest::newRow("invalid UTF-8")
        << QByteArray("\xEF\xBB\xBF"
                      "1   P\xFF\xC3mp   1,0   2   3\r\n")
        << "" << 1 << QStringList{"P\uFFFD\uFFFDmp", "1,0", "2", "3"} << true;
    // The length is given because the text contains zero bytes: two for the mark, four for "1" and
    // the space, and a last byte that is half a character and reads as a replacement character.
    QTest::newRow("odd UTF-16") << QByteArray("\xFF\xFE"
                                              "1\0 \0x",
                                              7)
                                << "" << 1 << QStringList{"", "", "", "\uFFFD"} << true;
    QTest::newRow("empty file") << QByteArray() << "" << 0 << QStringList() << true;
    // A break ends a line and opens no further one, so the rows are as many as the breaks.
    QTest::newRow("as many line breaks as allowed")
        << QByteArray(maxScriptFileLines, '\n') << "" << int(maxScriptFileLines)
        << QStringList{"", "", "", ""} << true;
    QTest::newRow("one line break more")
        << QByteArray(maxScriptFileLines + 1, '\n') << "" << -1 << QStringList() << false;
#ifdef Q_OS_UNIX
    // This path has no end, so a reader that waited for one would not return.
    QTest::newRow("endless device") << QByteArray() << "/dev/zero" << -1 << QStringList() << false;
    // Opening a FIFO for reading normally waits for a writer, and there is none here; the editor
    // has to refuse it and not hang.
    QTest::newRow("FIFO") << QByteArray() << "fifo" << -1 << QStringList() << false;
#endif
    QTest::newRow("over the size limit") << QByteArray() << "large" << -1 << QStringList() << false;
}

void EditorTest::hostileFiles() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, path);
    QFETCH(int, rows);
    QFETCH(QStringList, lastRow);
    testLogHandler = qInstallMessageHandler(dropFontWarnings);
    // Puts the test log's handler back on each way out, the early returns of failed checks
    // included.
    const auto restoreLog = qScopeGuard([] { qInstallMessageHandler(testLogHandler); });
    // Gives the grid a known row, by which a refused file can be seen to have changed nothing.
    apply({"Pause", "t=2"});
    if (path.isEmpty()) {
        path = file("hostile.ssc");
        QVERIFY(writeBytes(path, bytes));
    } else if (path == "large") {
        path = file("large.ssc");
        QFile large(path);
        QVERIFY(large.open(QIODevice::WriteOnly));
        // One byte over the limit, made by setting the size, without writing any content.
        QVERIFY(large.resize(maxScriptFileSize + 1));
#ifdef Q_OS_UNIX
    } else if (path == "fifo") {
        path = file("fifo.ssc");
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#endif
    }
    open(path);
    if (rows == -1) {
        const QStringList errors = recorder.takeErrors();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QStringLiteral("Cannot open file \"%1\". ").arg(path)),
                 qPrintable(errors.first()));
        // The empty speed and volume show that the row is as typed and no save has filled it.
        QCOMPARE(row(1), (QStringList{"Pause", "2,0", "", ""}));
        return;
    }
    if (rows >= 0) {
        QCOMPARE(scriptRows(), rows);
        if (rows > 0)
            QCOMPARE(row(rows), local(lastRow));
    }
    QCOMPARE(ed->rowCount(), scriptRows() + 1);
    // Without data rows this is the header's corner cell, which is empty.
    QCOMPARE(ed->cell(0, scriptRows()), scriptRows() ? QString::number(scriptRows()) : QString());
    // Drawn, scrolled to the end, checked and saved like any other script: the copy opens to
    // the rows that have an action (those without one are gaps, not lines: binary bytes give
    // no action the editor knows); a row that Save cannot take is shown, and nothing written.
    QVERIFY(!ed->grab().isNull());
    named<QTableView>(ed, "strg")->scrollToBottom();
    QVERIFY(!ed->grab().isNull());
    const QString copy = file("hostile-copy.ssc");
    save(copy);
    QVERIFY(recorder.takeErrors().isEmpty());
    QFETCH(bool, saves);
    QCOMPARE(QFile::exists(copy), saves);
    QCOMPARE(recorder.takeMessages(), saves ? QStringList() : QStringList{"Data Mismatch "});
    QVERIFY(ed->isVisible());
    if (!saves)
        return;
    // The rows with an action, as the save left them in the grid.
    QList<QStringList> shown;
    // Collected after the save, which may have filled cells or changed a time's separator, so
    // these are the texts the copy should hold.
    for (int r = 1; r <= scriptRows(); ++r)
        if (!row(r).first().isEmpty())
            shown.append(row(r));
    open(copy);
    QVERIFY(recorder.takeErrors().isEmpty());
    // The gaps are gone after reopening: the rows follow the lines of the file, not their numbers.
    QCOMPARE(scriptRows(), shown.size());
    for (int r = 1; r <= scriptRows(); ++r)
        QCOMPARE(row(r), shown[r - 1]);
}

DOSIX_TEST_MAIN(EditorTest)
#include "tst_editor.moc"
