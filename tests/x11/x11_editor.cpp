// The script editor on a real X display: numbers typed into its boxes with key presses that
// come through the X server, the cells they give and the line saved from them, and the keys
// of the grid.
#include "app/Settings.h"
#include "chart/RunChart.h"
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptRows.h"
#include "ui/ScriptEditor.h"
#include "ui/Widgets.h"
#include "x11/X11Support.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <algorithm>
#include <iterator>
#include <memory>

using namespace dosixtest;

class EditorX11Test : public QObject {
    Q_OBJECT

private slots:
    void init() {
        // A decimal comma, as the texts below are written.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        ed = std::make_unique<ScriptEditor>();
        QVERIFY(x11::activate(ed.get()));
    }
    void cleanup() {
        ed.reset();
        recorder.fileAnswers.clear();
        recorder.answers.clear();
        recorder.verifyNothingLeft();
        QLocale::setDefault(QLocale::c());
    }

    void typedValuesAreClamped_data() {
        QTest::addColumn<QStringList>("typed"); // "t=-5": -5 typed into the time box
        QTest::addColumn<QStringList>("cells"); // action, time, speed, volume of the row
        QTest::addColumn<QStringList>("shown"); // the time, speed and volume boxes afterwards
        QTest::addColumn<QString>("line");      // the line saved

        // The boxes start at 10,0 (time, 0,1 to 10000,0 in tenths), 10 (speed, 1 to 500) and
        // 100 (volume, 1 to 10000).
        QTest::newRow("time 0") << QStringList{"t=0"} << QStringList{"Drain", "0,1", "10", "1"}
                                << QStringList{"0,1", "10", "100"} << "1   Drain   0,1   10   1";
        QTest::newRow("time -5") << QStringList{"t=-5"} << QStringList{"Drain", "0,1", "10", "1"}
                                 << QStringList{"0,1", "10", "100"} << "1   Drain   0,1   10   1";
        QTest::newRow("time 20000")
            << QStringList{"t=20000"} << QStringList{"Drain", "10000,0", "10", "100000"}
            << QStringList{"10000,0", "10", "100"} << "1   Drain   10000,0   10   100000";
        QTest::newRow("time -5, speed 900")
            << QStringList{"t=-5", "s=900"} << QStringList{"Drain", "0,1", "500", "50"}
            << QStringList{"0,1", "500", "100"} << "1   Drain   0,1   500   50";
        QTest::newRow("time 5, speed 0")
            << QStringList{"t=5", "s=0"} << QStringList{"Drain", "5,0", "1", "5"}
            << QStringList{"5,0", "1", "100"} << "1   Drain   5,0   1   5";
        QTest::newRow("volume 20000")
            << QStringList{"v=20000"} << QStringList{"Drain", "1000,0", "10", "10000"}
            << QStringList{"10,0", "10", "10000"} << "1   Drain   1000,0   10   10000";
        QTest::newRow("volume 0") << QStringList{"v=0"} << QStringList{"Drain", "0,1", "10", "1"}
                                  << QStringList{"10,0", "10", "1"} << "1   Drain   0,1   10   1";
        QTest::newRow("all within the ranges")
            << QStringList{"t=250", "s=20", "v=400"} << QStringList{"Drain", "20,0", "20", "400"}
            << QStringList{"250,0", "20", "400"} << "1   Drain   20,0   20   400";
        // Hundredths of a minute, with the locale's comma or a point; what the box cannot take
        // it refuses: a letter, a second separator, a third decimal.
        QTest::newRow("time 0,5") << QStringList{"t=0,5"} << QStringList{"Drain", "0,5", "10", "5"}
                                  << QStringList{"0,5", "10", "100"} << "1   Drain   0,5   10   5";
        QTest::newRow("time 0.5") << QStringList{"t=0.5"} << QStringList{"Drain", "0,5", "10", "5"}
                                  << QStringList{"0,5", "10", "100"} << "1   Drain   0,5   10   5";
        QTest::newRow("time 2x.5")
            << QStringList{"t=2x.5"} << QStringList{"Drain", "2,5", "10", "25"}
            << QStringList{"2,5", "10", "100"} << "1   Drain   2,5   10   25";
        QTest::newRow("time 1,2,5")
            << QStringList{"t=1,2,5"} << QStringList{"Drain", "1,25", "10", "12"}
            << QStringList{"1,25", "10", "100"} << "1   Drain   1,25   10   12";
        QTest::newRow("time 1,25 at 10")
            << QStringList{"t=1,25"} << QStringList{"Drain", "1,25", "10", "12"}
            << QStringList{"1,25", "10", "100"} << "1   Drain   1,25   10   12";
        QTest::newRow("time 1,255")
            << QStringList{"t=1,255"} << QStringList{"Drain", "1,25", "10", "12"}
            << QStringList{"1,25", "10", "100"} << "1   Drain   1,25   10   12";
    }

    void typedValuesAreClamped() {
        QFETCH(QStringList, typed);
        named<QComboBox>(ed, "cbAction")->setCurrentIndex(actDrain);
        for (const QString& entry : typed) {
            QAbstractSpinBox* box =
                entry.startsWith("t=")
                    ? static_cast<QAbstractSpinBox*>(named<MinutesBox>(ed, "seTime"))
                : entry.startsWith("s=") ? named<IntSpinBox>(ed, "seSpeed")
                                         : named<IntSpinBox>(ed, "seVol");
            box->setFocus();
            QTRY_VERIFY(box->hasFocus());
            // The box's text selected and typed over.
            QVERIFY(x11::pressKeys(QStringLiteral("ctrl+a")));
            QVERIFY(type(entry.mid(2)));
        }
        QTEST(row(), "cells");
        // Leaving the box shows what was taken.
        QVERIFY(x11::pressKeys(QStringLiteral("Tab")));
        QTEST((QStringList{named<MinutesBox>(ed, "seTime")->text(),
                           named<IntSpinBox>(ed, "seSpeed")->text(),
                           named<IntSpinBox>(ed, "seVol")->text()}),
              "shown");
        QTEST(row(), "cells");

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("typed.ssc"));
        recorder.fileAnswers = {path};
        named<QPushButton>(ed, "bbOk")->click();
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QFETCH(QString, line);
        QCOMPARE(saved.readAll(), line.toLatin1() + "\r\n");
    }

    // The Delete key on the grid deletes the current row; Esc adds none, and asks before it
    // throws changed rows away.
    void deleteAndEscape() {
        named<QComboBox>(ed, "cbAction")->setCurrentIndex(actPause);
        named<QPushButton>(ed, "bbNext")->click();
        named<QComboBox>(ed, "cbAction")->setCurrentIndex(actStop);
        QCOMPARE(ed->rows->scriptRows(), 2);
        named<QTableView>(ed, "strg")->setFocus();
        QTRY_VERIFY(named<QTableView>(ed, "strg")->hasFocus());
        QVERIFY(x11::pressKeys(QStringLiteral("Up Delete")));
        QCOMPARE(ed->rows->scriptRows(), 1);
        QCOMPARE(ed->cell(1, 1), QStringLiteral("Stop"));
        QCOMPARE(named<QComboBox>(ed, "cbAction")->currentText(), QStringLiteral("Stop"));

        QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        QCOMPARE(recorder.takeQuestions(),
                 QStringList{QStringLiteral("Discard the changes to the script?")});
        QVERIFY(ed->isVisible());
        QCOMPARE(ed->rows->scriptRows(), 1);
        recorder.answers = {true};
        QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        QCOMPARE(recorder.takeQuestions().size(), 1);
        QVERIFY(!ed->isVisible());
    }

    // The chart under the grid draws a script (its plot area is more than background and grid)
    // and every control the window had keeps its place and size.
    void chartDrawsBesideTheControls() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("chart.ssc"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray text = "1   Drain   2,0   50   100\r\n2   Pause   1,0   0   0\r\n"
                                "3   Fast_Pump   0,5   0   0\r\n4   Stop   1,0   0   0\r\n";
        QCOMPARE(file.write(text), text.size());
        file.close();
        recorder.fileAnswers = {path};
        named<QToolButton>(ed, "sbOpen1")->click();
        QTRY_COMPARE(named<RunChart>(ed, "chScript")->accessibleDescription(),
                     QStringLiteral("planned -150 ul over 4 min 30 s"));

        const std::pair<QWidget*, QRect> placed[] = {
            {named<QFrame>(ed, "Panel1"), {0, 0, 417, 29}},
            // Wider than drawn at first, so that "Fast_Pump" is whole.
            {named<QComboBox>(ed, "cbAction"), {25, 4, 95, 21}},
            {named<MinutesBox>(ed, "seTime"), {137, 4, 65, 21}},
            {named<QTableView>(ed, "strg"), {0, 32, 417, 221}},
            {named<QLabel>(ed, "stSummary"), {2, 256, 415, 18}},
            {named<QFrame>(ed, "Panel2"), {420, 0, 89, 277}},
            {named<QPushButton>(ed, "bbNext"), {7, 8, 75, 25}},
            {named<QPushButton>(ed, "bbOk"), {7, 40, 75, 25}},
            {named<QPushButton>(ed, "bbCancel"), {7, 72, 75, 25}},
            {named<QToolButton>(ed, "sbOpen1"), {4, 120, 81, 25}}};
        for (const auto& [control, geometry] : placed)
            QCOMPARE(control->geometry(), geometry);
        // The window manager framed the whole window, the chart inside it under the rest.
        const QRect client = x11::clientRect(ed->winId());
        QCOMPARE(client.size(), QSize(509, 457));
        const QRect chart = named<RunChart>(ed, "chScript")->geometry();
        QVERIFY(QRect(QPoint(), client.size()).contains(chart));
        for (const auto& [control, geometry] : placed)
            if (control->parentWidget() == ed.get())
                QVERIFY(!chart.intersects(geometry));

        // The window is kept for a person to look at.
        const QImage shot = ed->grab().toImage();
        const QString kept = QDir::current().filePath(QStringLiteral("x11_editor_chart.png"));
        QVERIFY(shot.save(kept));
        const QRectF plot =
            named<RunChart>(ed, "chScript")->chart()->plotArea().translated(chart.topLeft());
        QVERIFY2(x11::coloursIn(shot, plot) > 5, qPrintable(kept));
    }

private:
    // Types digits, letters, signs, points and commas as key presses.
    static bool type(const QString& text) {
        QStringList keys;
        for (const QChar c : text) {
            const auto named = std::find_if(std::begin(keyNames), std::end(keyNames),
                                            [c](const auto& key) { return key.first == c; });
            keys.append(named != std::end(keyNames) ? QLatin1String(named->second) : QString(c));
        }
        return x11::pressKeys(keys.join(QLatin1Char(' ')));
    }
    static constexpr std::pair<char16_t, const char*> keyNames[] = {
        {u'-', "minus"}, {u'+', "plus"}, {u'.', "period"}, {u',', "comma"}};

    QStringList row() const {
        QStringList cells;
        for (int column = 1; column <= 4; ++column)
            cells.append(ed->cell(column, 1));
        return cells;
    }

    DialogRecorder recorder;
    std::unique_ptr<ScriptEditor> ed;
};

DOSIX_X11_TEST_MAIN(EditorX11Test)
#include "x11_editor.moc"
