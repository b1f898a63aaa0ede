// The run chart window on X with a window manager: it draws (the plot area is not blank,
// and a screenshot is kept for a look), and its controls are reached and used by keyboard.
#include "chart/RunChart.h"
#include "device/PumpLink.h"
#include "pump/PumpSession.h"
#include "pump/RunRecord.h"
#include "pump/ScriptRunner.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"
#include "ui/RunChartWindow.h"
#include "x11/X11Support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWindow>

using namespace dosixtest;

class RunChartX11Test : public QObject {
    Q_OBJECT

private slots:
    void drawsAndIsReachedByKeyboard() {
        QVERIFY(folder.isValid());
        const QString record = folder.filePath(QStringLiteral("run.csv"));
        QFile file(record);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray text = olderRecordHeader() + "\r\n" +
                                "2026-12-14T09:30:00+01:00,1,Drain,1,100,100,97,time\r\n"
                                "2026-12-14T09:31:00+01:00,2,Pump,2,30,60,58,time\r\n"
                                "2026-12-14T09:33:00+01:00,3,Stop,0.5,,0,0,time\r\n"
                                "2026-12-14T09:33:30+01:00,,end,,,,,end of script\r\n";
        QCOMPARE(file.write(text), text.size());
        file.close();

        PumpLink link;
        PumpSession session(link, 0);
        ScriptRunner runner(session);
        RunChartWindow window(session, runner);
        QVERIFY(x11::activate(&window));

        // Tab goes from control to control; Open record is pressed with the space bar.
        recorder.fileAnswers = {record};
        auto* open = window.findChild<QPushButton*>(QStringLiteral("openRecord"));
        QSet<QWidget*> reached;
        for (int i = 0; i < 4 && QApplication::focusWidget() != open; ++i) {
            reached.insert(QApplication::focusWidget());
            QVERIFY(x11::pressKeys(QStringLiteral("Tab")));
        }
        QCOMPARE(QApplication::focusWidget(), open);
        QVERIFY(x11::pressKeys(QStringLiteral("space")));
        QTRY_COMPARE(window.chart()->countedCount(), 4); // from the start, then each step
        reached.insert(open);
        for (int i = 0; i < 4; ++i) {
            QVERIFY(x11::pressKeys(QStringLiteral("Tab")));
            reached.insert(QApplication::focusWidget());
        }
        QVERIFY(reached.contains(window.chart()));
        QVERIFY(reached.contains(window.findChild<QPushButton*>(QStringLiteral("savePicture"))));

        // The plot area is drawn: more than its background and grid.
        QTest::qWait(100);
        const QImage shot = window.chart()->grab().toImage();
        const QString kept = QDir::current().filePath(QStringLiteral("x11_runchart.png"));
        QVERIFY(shot.save(kept));
        const QRectF plot = window.chart()->chart()->plotArea();
        QVERIFY2(x11::coloursIn(shot, plot) > 5, qPrintable(kept));
    }

    // Opened from the main window, even one that stays on top, it comes up beside it: every
    // Stop stays in view and takes a click.
    void besideTheMainWindow() {
        writeSettingsFile({"num%20pump=3", "type%20pump=4"});
        const auto form = startWindowProgram({noPorts});
        for (int i = 0; i < 3; ++i)
            if (portWindow(i))
                portWindow(i)->hide();
        QVERIFY(x11::activate(form.get()));
        // The pin's second click makes it stay on top; each click shows the window anew.
        for (int click = 0; click < 2; ++click) {
            named<QToolButton>(form, "sbDrPin")->click();
            // The X window is made anew, which the widget's winId() does not tell.
            QVERIFY(waitUntil([&] { return x11::managed(form->windowHandle()->winId()); }));
            QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        }
        QVERIFY(form->windowFlags() & Qt::WindowStaysOnTopHint);
        form->openChartWindow(1);
        RunChartWindow* chart = form->chartWindow(1);
        QVERIFY(QTest::qWaitForWindowExposed(chart));
        QVERIFY(waitUntil([&] { return !x11::frameExtents(chart->winId()).isNull(); }));
        const QRect chartFrame =
            x11::clientRect(chart->winId()).marginsAdded(x11::frameExtents(chart->winId()));
        const auto mainId = form->windowHandle()->winId();
        const QRect mainFrame = x11::clientRect(mainId).marginsAdded(x11::frameExtents(mainId));
        QVERIFY2(!chartFrame.intersects(mainFrame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                   .arg(chartFrame.x())
                                                                   .arg(chartFrame.y())
                                                                   .arg(chartFrame.width())
                                                                   .arg(chartFrame.height())));
        for (int i = 1; i <= 3; ++i)
            QVERIFY(x11::clickOn(named<QToolButton>(form, QStringLiteral("sbStop%1").arg(i))));
        form->close();
    }

private:
    DialogRecorder recorder;
    QTemporaryDir folder;
};

DOSIX_X11_TEST_MAIN(RunChartX11Test)
#include "x11_runchart.moc"
