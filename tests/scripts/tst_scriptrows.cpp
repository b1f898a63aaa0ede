// The script editor's rows without the window: the fill rules, deleting rows, and what counts
// as a change.
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptRows.h"
#include "scripts/ScriptSummary.h"
#include "support/TestSupport.h"

#include <QLocale>
#include <QSignalSpy>
#include <cmath>

namespace {

using Col = ScriptRows::Column;

QStringList cellsOf(const ScriptRows& rows, int row) {
    QStringList cells;
    for (int column = Col::colAction; column <= Col::colVolume; ++column)
        cells.append(rows.cell(column, row));
    return cells;
}

} // namespace

class ScriptRowsTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    // A row's volume follows a change of its action: what the summary counts for the row.
    void volumeFollowsTheAction_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("speedBox");
        QTest::addColumn<QStringList>("cells");
        QTest::newRow("Fast_Drain of 500 ul becomes Pump")
            << "1   Fast_Drain   1,0   500   500" << int(actPump) << 110
            << QStringList{"Pump", "1,0", "110", "110"};
        QTest::newRow("Pump becomes Fast_Pump")
            << "1   Pump   2,5   40   100" << int(actFastPump) << 40
            << QStringList{"Fast_Pump", "2,5", "500", "1250"};
        QTest::newRow("Drain becomes Stop") << "1   Drain   2,0   50   100" << int(actStop) << 50
                                            << QStringList{"Stop", "2,0", "50", "0"};
        QTest::newRow("Pause becomes Drain") << "1   Pause   3,0   0   0" << int(actDrain) << 7
                                             << QStringList{"Drain", "3,0", "7", "21"};
        QTest::newRow("a time written with a point")
            << "1   Fast_Drain   0.5   500   250" << int(actDrain) << 30
            << QStringList{"Drain", "0.5", "30", "15"};
        QTest::newRow("half a microlitre to even") << "1   Stop   2,5   0   0" << int(actPump) << 5
                                                   << QStringList{"Pump", "2,5", "5", "12"};
        // Without a time that reads there is no volume to give: the cell stays as it was.
        QTest::newRow("no time") << "1   Pump   x   40   9" << int(actDrain) << 30
                                 << QStringList{"Drain", "x", "30", "9"};
    }

    void volumeFollowsTheAction() {
        QFETCH(QString, line);
        QFETCH(int, action);
        QFETCH(int, speedBox);
        QFETCH(QStringList, cells);
        ScriptRows rows;
        rows.load({line});
        rows.chooseAction(1, action, speedBox);
        QCOMPARE(cellsOf(rows, 1), cells);
        const std::optional<double> minutes = tryStrToFloat(cells.at(1));
        if (!minutes)
            return;
        const ScriptSummary summary = summarizeScript(rows.lines());
        const double counted = summary.pumpedUl + summary.drainedUl;
        QVERIFY2(std::abs(counted - cells.at(3).toInt()) <= 0.5,
                 qPrintable(QString::number(counted)));
    }

    // Selecting a row makes its values the current ones, which the next rule goes on from.
    void selectionTakesTheRowsValues() {
        ScriptRows rows;
        rows.load(
            {"1   Pump   2,5   40   100", "2   Stop   1,0   0   0", "3   Drain2   x   y   z"});
        rows.selectRow(1);
        QCOMPARE(rows.l_act, uint8_t(actPump));
        QCOMPARE(rows.l_time, 2.5);
        QCOMPARE(rows.l_speed, 40);
        QCOMPARE(rows.l_vol, 100);
        rows.setSpeed(1, 60);
        QCOMPARE(cellsOf(rows, 1), (QStringList{"Pump", "2,5", "60", "150"}));
        rows.selectRow(2);
        QCOMPARE(rows.l_act, uint8_t(actStop));
        rows.setTime(2, 4);
        QCOMPARE(cellsOf(rows, 2), (QStringList{"Stop", "4,0", "0", "0"}));
        // Cells that are no values leave the current values as they were; an action that is
        // not exactly one of the names is none.
        rows.selectRow(3);
        QCOMPARE(rows.l_act, uint8_t(255));
        QCOMPARE(rows.l_time, 4.0);
        QCOMPARE(rows.l_speed, 0);
        QCOMPARE(rows.l_vol, 0);
    }

    void deletingRows() {
        ScriptRows rows;
        rows.load(
            {"1   Pump   1,0   50   50", "2   Drain   2,0   20   40", "3   Pause   3,0   0   0"});
        QSignalSpy removed(&rows, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
        rows.deleteRow(1);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(rows.rowCount(), 2);
        // The rows after it are renumbered, and the view is told.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex(), rows.index(0, Col::colNumber));
        QCOMPARE(changed.at(0).at(1).toModelIndex(), rows.index(1, Col::colNumber));
        QCOMPARE(rows.data(rows.index(1, Col::colNumber)).toString(), QStringLiteral("2"));
        QCOMPARE(rows.lines(),
                 (QStringList{"1   Drain   2,0   20   40", "2   Pause   3,0   0   0"}));
        QVERIFY(rows.isModified());

        rows.deleteRow(3); // no such row
        rows.deleteRow(0);
        QCOMPARE(rows.scriptRows(), 2);
        rows.deleteRow(2);
        rows.deleteRow(1);
        QCOMPARE(rows.scriptRows(), 1);
        QCOMPARE(cellsOf(rows, 1), (QStringList{"", "", "", ""}));
        QCOMPARE(removed.size(), 2);
    }

    // A change is a change of the lines a save writes, from those last loaded or saved.
    void whatCountsAsAChange() {
        ScriptRows rows;
        QVERIFY(!rows.isModified());
        rows.addRow();
        rows.setTime(2, 3); // no action: no line
        QVERIFY(!rows.isModified());
        rows.chooseAction(1, actPause, 10);
        QVERIFY(rows.isModified());
        rows.chooseAction(1, -1, 10);
        QVERIFY(!rows.isModified());
        rows.chooseAction(1, actPause, 10);
        rows.markSaved();
        QVERIFY(!rows.isModified());
        // Save fills empty cells with the "0" the line already had.
        QCOMPARE(rows.fillAndTakeLines(), QStringList{"1   Pause      0   0"});
        QVERIFY(!rows.isModified());
        rows.load({"1   Stop   1,0   0   0", "2   Stop   1,0   0   0"});
        QVERIFY(!rows.isModified());
        rows.deleteRow(1);
        QVERIFY(rows.isModified());
    }
};

DOSIX_CORE_TEST_MAIN(ScriptRowsTest)
#include "tst_scriptrows.moc"
