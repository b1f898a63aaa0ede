// The titles of the program's windows as the window manager shows them: the program itself is
// started, in service mode, and driven with the mouse and the keyboard through the X server
// from its start-up warning to the script editor's file dialogs.
#include "x11/X11Support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>

using namespace dosixtest;

namespace {

const QString program = QStringLiteral("Pump Control");
const QString portWindowTitle = QStringLiteral("SetPort");
const QString editor = QStringLiteral("Pump 0  Edit script");

} // namespace

class TitlesX11Test : public QObject {
    Q_OBJECT

private slots:
    void cleanup() {
        if (running.state() != QProcess::NotRunning) {
            running.terminate();
            if (!running.waitForFinished(10000)) {
                running.kill();
                running.waitForFinished();
            }
        }
    }

    void everyWindowShowsItsCaption() {
        QVERIFY(config.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        running.setProcessEnvironment(environment);
        running.setProcessChannelMode(QProcess::ForwardedChannels);
        running.start(QStringLiteral(DOSIX_PROGRAM), {QStringLiteral("debug")});
        QVERIFY2(running.waitForStarted(), qPrintable(running.errorString()));

        // The service mode's warning comes before any window, in a box titled as the program.
        QVERIFY(showsWindows({program}));
        QVERIFY(x11::activate(windowTitled(program)));
        QVERIFY(x11::sendKeys(QStringLiteral("Return")));

        // With no port stored the port window opens beside the main window.
        QVERIFY(showsWindows({program, portWindowTitle}));
        const x11::Window main = windowTitled(program);
        // "Show Script" widens the window; "New/Edit script" then opens the editor.
        QVERIFY(x11::clickAt(x11::toScreen(main, QPoint(312, 13))));
        QTRY_COMPARE(x11::clientRect(main).width(), 437);
        QVERIFY(clickOpening(main, QPoint(412, 67), [&] {
            return showsWindows({program, portWindowTitle, editor});
        }));
        const x11::Window edit = windowTitled(editor);

        // "Open file": the open dialog, cancelled.
        QVERIFY(x11::activate(edit));
        QVERIFY(clickOpening(edit, QPoint(464, 132), [&] {
            return showsWindows({program, portWindowTitle, editor, QStringLiteral("Open")});
        }));
        QVERIFY(x11::activate(windowTitled(QStringLiteral("Open"))));
        QVERIFY(x11::sendKeys(QStringLiteral("Escape")));
        QVERIFY(showsWindows({program, portWindowTitle, editor}));

        // A click into the grid, and back past the time box to the action box: row 1 takes the
        // first action and no time. Save then shows "Data Mismatch " in a box titled as the
        // program.
        QVERIFY(x11::activate(edit));
        QVERIFY(x11::clickAt(x11::toScreen(edit, QPoint(60, 150))));
        QVERIFY(x11::sendKeys(QStringLiteral("shift+Tab shift+Tab Down")));
        QVERIFY(clickOpening(edit, QPoint(464, 52), [&] {
            return showsWindows({program, program, portWindowTitle, editor});
        }));
        const x11::Window box = newestWindow();
        QCOMPARE(x11::title(box), program);
        QVERIFY(x11::activate(box));
        QVERIFY(x11::sendKeys(QStringLiteral("Return")));
        QVERIFY(showsWindows({program, portWindowTitle, editor}));

        // The check left row 1 current: a click into the time box gives it its time, and Save
        // asks for the file.
        QVERIFY(x11::activate(edit));
        QVERIFY(x11::clickAt(x11::toScreen(edit, QPoint(169, 14))));
        QVERIFY(clickOpening(edit, QPoint(464, 52), [&] {
            return showsWindows({program, portWindowTitle, editor, QStringLiteral("Save As")});
        }));
        QVERIFY(x11::activate(windowTitled(QStringLiteral("Save As"))));
        QVERIFY(x11::sendKeys(QStringLiteral("Escape")));
        QVERIFY(showsWindows({program, portWindowTitle, editor}));
    }

private:
    QList<x11::ClientWindow> programWindows() const {
        QList<x11::ClientWindow> windows = x11::clientWindows();
        windows.removeIf(
            [this](const x11::ClientWindow& window) { return window.pid != running.processId(); });
        return windows;
    }

    // Clicks a point of a window once, when the operator would see the window there, and waits
    // for what the click opens. Right after the window widened, the window manager's frame may
    // still have its old size and would take the click; right after an activation it may still
    // be raising the window.
    static bool clickOpening(x11::Window window, QPoint point,
                             const std::function<bool()>& opened) {
        return x11::waitUntilShownAt(window, point) && x11::clickAt(x11::toScreen(window, point)) &&
               opened();
    }

    // Waits until the program's windows carry exactly these titles, in any order, under both
    // the current and the old title property.
    bool showsWindows(QStringList expected, int timeout = 20000) {
        std::sort(expected.begin(), expected.end());
        QStringList titles;
        const bool shown = QTest::qWaitFor(
            [&] {
                titles.clear();
                for (const x11::ClientWindow& window : programWindows())
                    titles << window.title << QStringLiteral("(WM_NAME) ") + window.legacyName;
                QStringList both = expected;
                for (const QString& title : expected)
                    both << QStringLiteral("(WM_NAME) ") + title;
                std::sort(titles.begin(), titles.end());
                std::sort(both.begin(), both.end());
                return titles == both;
            },
            timeout);
        if (!shown)
            qWarning("Expected the windows %s, the program shows %s",
                     qPrintable(expected.join(QStringLiteral(" | "))),
                     qPrintable(titles.join(QStringLiteral(" | "))));
        return shown;
    }

    x11::Window windowTitled(const QString& title) const {
        for (const x11::ClientWindow& window : programWindows())
            if (window.title == title)
                return window.id;
        return 0;
    }

    x11::Window newestWindow() const {
        const QList<x11::ClientWindow> windows = programWindows();
        return windows.isEmpty() ? 0 : windows.constLast().id;
    }

    QTemporaryDir config; // the program's own settings, kept until it has ended
    QProcess running;
};

DOSIX_X11_TEST_MAIN(TitlesX11Test)
#include "x11_titles.moc"
