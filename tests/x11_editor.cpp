// The script editor on a real X display: numbers typed into its boxes with key presses that
// come through the X server, the cells they give and the line saved from them.
#include "app/UnitDosixVarXE.h"
#include "scripts/ScriptFormat.h"
#include "ui/PumpScriptXE.h"
#include "ui/Widgets.h"
#include "x11/X11Support.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <memory>

using namespace dosixtest;

class EditorX11Test : public QObject {
    Q_OBJECT

private slots:
    void init() {
        resetSharedState();
        editPumpNum = 1;
        // A decimal comma, as the texts below are written.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        ed = std::make_unique<TEditScript>();
        QVERIFY(x11::activate(ed.get()));
    }
    void cleanup() {
        ed.reset();
        recorder.fileAnswers.clear();
        recorder.verifyNothingLeft();
        QLocale::setDefault(QLocale::c());
    }

    void typedValuesAreClamped_data() {
        QTest::addColumn<QStringList>("typed"); // "t=-5": -5 typed into the time box
        QTest::addColumn<QStringList>("cells"); // action, time, speed, volume of the row
        QTest::addColumn<QStringList>("shown"); // the time, speed and volume boxes afterwards
        QTest::addColumn<QString>("line");      // the line saved

        // The boxes start at 10 (time), 10 (speed, 1 to 500) and 100 (volume); time and
        // volume go from 1 to 10000.
        QTest::newRow("time 0") << QStringList{"t=0"} << QStringList{"Drain", "1,0", "10", "10"}
                                << QStringList{"1", "10", "100"} << "1   Drain   1,0   10   10";
        QTest::newRow("time -5") << QStringList{"t=-5"} << QStringList{"Drain", "1,0", "10", "10"}
                                 << QStringList{"1", "10", "100"} << "1   Drain   1,0   10   10";
        QTest::newRow("time 20000")
            << QStringList{"t=20000"} << QStringList{"Drain", "10000,0", "10", "100000"}
            << QStringList{"10000", "10", "100"} << "1   Drain   10000,0   10   100000";
        QTest::newRow("time -5, speed 900")
            << QStringList{"t=-5", "s=900"} << QStringList{"Drain", "1,0", "500", "500"}
            << QStringList{"1", "500", "100"} << "1   Drain   1,0   500   500";
        QTest::newRow("time 5, speed 0")
            << QStringList{"t=5", "s=0"} << QStringList{"Drain", "5,0", "1", "5"}
            << QStringList{"5", "1", "100"} << "1   Drain   5,0   1   5";
        QTest::newRow("volume 20000")
            << QStringList{"v=20000"} << QStringList{"Drain", "1000,0", "10", "10000"}
            << QStringList{"10", "10", "10000"} << "1   Drain   1000,0   10   10000";
        QTest::newRow("volume 0") << QStringList{"v=0"} << QStringList{"Drain", "0,1", "10", "1"}
                                  << QStringList{"10", "10", "1"} << "1   Drain   0,1   10   1";
        QTest::newRow("all within the ranges")
            << QStringList{"t=250", "s=20", "v=400"} << QStringList{"Drain", "20,0", "20", "400"}
            << QStringList{"250", "20", "400"} << "1   Drain   20,0   20   400";
    }

    void typedValuesAreClamped() {
        QFETCH(QStringList, typed);
        ed->cbAction->setCurrentIndex(actDrain);
        for (const QString& entry : typed) {
            TSpinEdit* box = entry.startsWith("t=")   ? ed->seTime
                             : entry.startsWith("s=") ? ed->seSpeed
                                                      : ed->seVol;
            box->setFocus();
            QTRY_VERIFY(box->hasFocus());
            // The box's text selected and typed over.
            QVERIFY(x11::pressKeys(QStringLiteral("ctrl+a")));
            QVERIFY(x11::typeText(entry.mid(2)));
        }
        QTEST(row(), "cells");
        // Leaving the box shows what was taken.
        QVERIFY(x11::pressKeys(QStringLiteral("Tab")));
        QTEST((QStringList{ed->seTime->text(), ed->seSpeed->text(), ed->seVol->text()}), "shown");
        QTEST(row(), "cells");

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("typed.ssc"));
        recorder.fileAnswers = {path};
        ed->bbOk->click();
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QFETCH(QString, line);
        QCOMPARE(saved.readAll(), line.toLatin1() + "\r\n");
    }

private:
    QStringList row() const {
        QStringList cells;
        for (int column = 1; column <= 4; ++column)
            cells.append(ed->Cells(column, 1));
        return cells;
    }

    DialogRecorder recorder;
    std::unique_ptr<TEditScript> ed;
};

DOSIX_X11_TEST_MAIN(EditorX11Test)
#include "x11_editor.moc"
