// Every caption whole, every window on the screen: each visible text of each window fits the
// place the style draws it in, in the fonts the package brings, and each window opens inside
// the screen's available area. CTest runs it at 100 % on 1280 x 1024, at 150 % (QT_SCALE_FACTOR)
// and on a screen of 1024 x 768. With DOSIX_SCREENSHOTS set, the screens are saved to look at.
#include "scripts/ScriptFormat.h"
#include "support/WindowTest.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"
#include "ui/RunChartWindow.h"
#include "ui/ScriptEditor.h"
#include "x11/X11Support.h"

#include <QScreen>
#include <QTemporaryDir>
#include <memory>

using namespace dosixtest;

class FitX11Test : public QObject {
    Q_OBJECT

private slots:
    void init() { clearConfig(); }

    void cleanup() {
        form.reset();
        recorder.verifyNothingLeft();
    }

    // The main window in both widths, with the longest texts its status line takes.
    void mainWindow_data() {
        QTest::addColumn<int>("pumps");
        QTest::addColumn<int>("type");
        QTest::newRow("one pump of type 4") << 1 << 4;
        QTest::newRow("one pump of type 1") << 1 << 1;
        QTest::newRow("three pumps") << 3 << 4;
    }

    void mainWindow() {
        QFETCH(int, pumps);
        QFETCH(int, type);
        writeSettingsFile({QStringLiteral("num%20pump=%1").arg(pumps),
                           QStringLiteral("type%20pump=%1").arg(type), "speed0=800"});
        form = startWindowProgram({noPorts});
        for (int i = 0; i < pumps; ++i)
            if (PortWindow* window = dosixtest::portWindow(i))
                window->hide();
        recorder.takeMessages();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        expectFits(form.get());
        expectOnScreen(form.get());
        for (const QString& status : {QStringLiteral("Script - Fast_Drain  - 10000,0 min"),
                                      QStringLiteral("End of Script. Choose action"),
                                      QStringLiteral("Fast Drain: no answer from the pump")}) {
            form->session.setStatus(status);
            expectFits(form.get());
        }
        named<QToolButton>(form, "sbScript")->click();
        QVERIFY(waitUntil([&] {
            return x11::clientRect(form->winId()).width() ==
                   qRound(form->width() * form->devicePixelRatioF());
        }));
        expectFits(form.get());
        expectOnScreen(form.get());
        saveScreenshot(QStringLiteral("fit-main-%1-pumps-type-%2.png").arg(pumps).arg(type));
    }

    // The port window with its service panel in view, for the second of two pumps.
    void portWindowOfASecondPump() {
        writeSettingsFile({"num%20pump=2", "type%20pump=4"});
        form = startWindowProgram({noPorts, true});
        recorder.takeMessages();
        PortWindow* window = dosixtest::portWindow(1);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        expectFits(window);
        expectOnScreen(window);
        saveScreenshot(QStringLiteral("fit-port-window.png"));
    }

    // The editor with every action and the widest values its boxes take, and its summary.
    void editor() {
        ScriptEditor editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        auto* actions = named<QComboBox>(editor, "cbAction");
        for (int action = 0; action < actions->count(); ++action) {
            actions->setCurrentIndex(action);
            named<MinutesBox>(editor, "seTime")->setValue(10000);
            expectFits(&editor);
        }
        named<IntSpinBox>(editor, "seSpeed")->setValue(500);
        named<IntSpinBox>(editor, "seVol")->setValue(10000);
        expectFits(&editor);
        expectOnScreen(&editor);
        saveScreenshot(QStringLiteral("fit-editor.png"));
    }

    // The run chart's window as its button opens it.
    void runChart() {
        writeSettingsFile({"type%20pump=4"});
        form = startWindowProgram({noPorts});
        if (PortWindow* window = dosixtest::portWindow())
            window->hide();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->openChartWindow(0);
        RunChartWindow* chart = form->chartWindow(0);
        QVERIFY(QTest::qWaitForWindowExposed(chart));
        expectFits(chart);
        expectOnScreen(chart);
        saveScreenshot(QStringLiteral("fit-run-chart.png"));
    }

private:
    static void expectFits(QWidget* window) {
        QTest::qWait(50); // the layouts settle
        const QStringList faults = textFitFaults(window);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
    }

    // The whole frame, title bar included, on the screen's available area.
    static void expectOnScreen(QWidget* window) {
        QTRY_VERIFY(window->frameGeometry() != window->geometry()); // framed by now
        const QRect area = window->screen()->availableGeometry();
        QVERIFY2(area.contains(window->frameGeometry()),
                 qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 on %6x%7")
                                .arg(window->objectName())
                                .arg(window->frameGeometry().x())
                                .arg(window->frameGeometry().y())
                                .arg(window->frameGeometry().width())
                                .arg(window->frameGeometry().height())
                                .arg(area.width())
                                .arg(area.height())));
    }

    static void saveScreenshot(const QString& name) {
        const QString folder = qEnvironmentVariable("DOSIX_SCREENSHOTS");
        if (folder.isEmpty())
            return;
        QTest::qWait(200);
        const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
        QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(
            folder + '/' + QStringLiteral("x") + scale + '-' + name));
    }

    DialogRecorder recorder;
    std::unique_ptr<MainWindow> form;
};

DOSIX_X11_TEST_MAIN(FitX11Test)
#include "x11_fit.moc"
