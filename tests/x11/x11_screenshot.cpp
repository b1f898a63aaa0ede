// The picture of the main window that the README shows, made from the program itself so that
// it stays current: two pumps on two simulated pumps, the first draining, the second running a
// script, the script buttons in view, grabbed as the X server shows the window. Written to the
// test's own folder at every run, and over docs/window.png of the sources only with
// DOSIX_UPDATE_DOCS=1. The README's legend of the buttons is held to the window on the way.
#include "scripts/ScriptFile.h"
#include "support/WindowTest.h"
#include "ui/MainWindow.h"
#include "x11/X11Support.h"

#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolButton>
#include <memory>

using namespace dosixtest;

namespace {

// The rows of the README's legend of the buttons: the button's name and its object name.
QList<QPair<QString, QString>> readmeLegend() {
    QFile file(QStringLiteral(DOSIX_SOURCE_DIR "/README.md"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString readme = QString::fromUtf8(file.readAll());
    const QString section = readme.section(QStringLiteral("\n## Using the window\n"), 1)
                                .section(QStringLiteral("\n## "), 0, 0);
    static const QRegularExpression row(QStringLiteral("^\\|[^|]*\\| ([^|]+) \\| `(\\w+)` \\|"),
                                        QRegularExpression::MultilineOption);
    QList<QPair<QString, QString>> legend;
    for (auto match = row.globalMatch(section); match.hasNext();) {
        const QRegularExpressionMatch next = match.next();
        legend.append({next.captured(1), next.captured(2)});
    }
    return legend;
}

} // namespace

class ScreenshotX11Test : public QObject {
    Q_OBJECT

private slots:
    void init() { clearConfig(); }

    void cleanup() {
        form.reset();
        first.reset();
        second.reset();
        recorder.verifyNothingLeft();
    }

    void windowWithTwoPumps() {
        first = std::make_unique<SimPort>(1);
        second = std::make_unique<SimPort>(2);
        writeSettingsFile({"num%20pump=2", "COM%20port=1", "COM%20port1=2", "type%20pump=4",
                           "speed0=150", "speed1=120"});
        form = std::make_unique<MainWindow>();
        form->show();
        QVERIFY(x11::activate(form.get()));
        QVERIFY(waitUntil(
            [&] { return form->station.link(0).idle() && form->station.link(1).idle(); }));

        // The wide layout, with each pump's script buttons.
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbScript")));
        QVERIFY(waitUntil([&] { return x11::clientRect(form->winId()).width() == form->width(); }));

        // The second pump runs a script; the first drains.
        QTemporaryDir scripts;
        const QString path = scripts.filePath(QStringLiteral("rinse.ssc"));
        writeScriptFile(path, {"1   Drain   0,5   120   60", "2   Pump   0,2   100   20"});
        recorder.fileAnswers.append(path);
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbRun2")));
        QVERIFY(waitUntil([&] { return named<QProgressBar>(form, "prb2")->isTextVisible(); }));
        QVERIFY(x11::clickOn(named<QToolButton>(form, "sbDrain1")));
        QVERIFY(waitUntil([&] {
            return first->pump.state().moving && form->station.link(0).idle() &&
                   named<QToolButton>(form, "sbPause1")->isVisible();
        }));
        // Both volume displays show what a poll counted.
        QVERIFY(waitUntil([&] {
            return named<QLabel>(form, "stVol0")->text().toDouble() > 0 &&
                   named<QLabel>(form, "stVol1")->text().toDouble() > 0;
        }));
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Drain"));
        QVERIFY(
            named<QProgressBar>(form, "prb2")->format().startsWith(QStringLiteral("Step 1 of 2")));

        // Every button of the legend is in view under the name a screen reader reads.
        const QList<QPair<QString, QString>> legend = readmeLegend();
        QCOMPARE(legend.size(), 6);
        for (const auto& [button, objectName] : legend) {
            const auto* control = named<QToolButton>(form, objectName);
            QVERIFY2(control->isVisible(), qPrintable(objectName));
            QVERIFY2(control->accessibleName().startsWith(button, Qt::CaseInsensitive),
                     qPrintable(objectName + QStringLiteral(": ") + control->accessibleName()));
        }

        // The window as the X server shows it: its size, and the red of the first Stop button
        // where the button is.
        const QToolButton* stop = named<QToolButton>(form, "sbStop1");
        const QPoint stopCentre = stop->mapTo(form.get(), stop->rect().center());
        QVERIFY(x11::waitUntilShownAt(form->winId(), stopCentre));
        const QImage picture = form->screen()
                                   ->grabWindow(form->winId())
                                   .toImage()
                                   .convertToFormat(QImage::Format_RGB888);
        QCOMPARE(picture.size(), form->size());
        const QColor red = picture.pixelColor(stopCentre);
        QVERIFY2(red.red() > 150 && red.green() < 90 && red.blue() < 90, qPrintable(red.name()));
        QVERIFY(x11::coloursIn(picture, picture.rect()) > 20);

        QVERIFY(
            picture.save(QCoreApplication::applicationDirPath() + QStringLiteral("/window.png")));
        if (qEnvironmentVariableIntValue("DOSIX_UPDATE_DOCS") == 1)
            QVERIFY(picture.save(QStringLiteral(DOSIX_SOURCE_DIR "/docs/window.png")));

        // Esc stops both pumps, the script with them.
        QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        QVERIFY(waitUntil([&] {
            return !first->pump.state().moving && !second->pump.state().moving &&
                   form->station.link(0).idle() && form->station.link(1).idle();
        }));
        QVERIFY(waitUntil([&] { return !named<QToolButton>(form, "sbStopScript2")->isEnabled(); }));
    }

private:
    DialogRecorder recorder;
    std::unique_ptr<SimPort> first;
    std::unique_ptr<SimPort> second;
    std::unique_ptr<MainWindow> form;
};

DOSIX_X11_TEST_MAIN(ScreenshotX11Test)
#include "x11_screenshot.moc"
