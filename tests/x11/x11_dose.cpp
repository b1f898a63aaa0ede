// A dose on a real X display with a window manager, typed and clicked as an operator does: the
// volume typed, Dose clicked, the display's "of" count read through the accessibility tree as
// a screen reader reads it, and Stop (or Esc) in the middle ending it at once; and a dose by
// the keyboard alone.
#include "support/WindowTest.h"
#include "ui/MainWindow.h"
#include "x11/X11Support.h"

#include <QAccessible>
#include <QAction>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <memory>

using namespace dosixtest;

namespace {

// The names in the accessibility tree under root that match, depth first, as a screen reader
// walks the window.
QStringList namesInTree(QAccessibleInterface* root, const QRegularExpression& pattern) {
    QStringList found;
    if (!root)
        return found;
    const QString name = root->text(QAccessible::Name);
    if (pattern.match(name).hasMatch())
        found << name;
    for (int i = 0; i < root->childCount(); ++i)
        found += namesInTree(root->child(i), pattern);
    return found;
}

} // namespace

class DoseX11Test : public QObject {
    Q_OBJECT

private slots:
    void init() { clearConfig(); }
    void cleanup() {
        form.reset();
        sim.reset();
        recorder.verifyNothingLeft();
    }

    void doseTypedClickedAndStopped_data() {
        QTest::addColumn<QString>("end");
        QTest::newRow("Stop clicked") << "Stop";
        QTest::newRow("Esc pressed") << "Escape";
    }
    void doseTypedClickedAndStopped() {
        QFETCH(QString, end);
        sim = std::make_unique<SimPort>(1);
        writeSettingsFile({"COM%20port=1", "type%20pump=4", "speed0=100"});
        form = std::make_unique<MainWindow>();
        form->show();
        QVERIFY(x11::activate(form.get()));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        sim->pump.clearFrames();

        // The volume typed into its box, the direction left at Drain, Dose clicked.
        auto* volumeBox = named<QDoubleSpinBox>(form, "seDose1");
        QVERIFY(x11::clickOn(volumeBox));
        QVERIFY(x11::pressKeys(QStringLiteral("ctrl+a")));
        QVERIFY(x11::typeText(QStringLiteral("250")));
        QCOMPARE(volumeBox->value(), 250.0);
        QCOMPARE(named<QToolButton>(form, "sbDoseDirection1")->text(), QStringLiteral("Drain"));
        auto* dose = named<QToolButton>(form, "sbDose1");
        QVERIFY(dose->isEnabled());
        QVERIFY(x11::clickOn(dose));
        QVERIFY(waitUntil([&] { return sim->pump.state().moving && form->session.idle(); }));
        QVERIFY(form->session.dosing());
        QVERIFY(motionFrames(sim->pump).value(2).startsWith(QStringLiteral("75 12 00 01")));

        // The count as the accessibility tree has it: what was given, of the 250 ul asked.
        const QRegularExpression of(QStringLiteral("^\\d+%1\\d of 250 ul$")
                                        .arg(QRegularExpression::escape(QLocale().decimalPoint())));
        auto* display = named<QLabel>(form, "stVol0");
        QVERIFY(waitUntil([&] { return form->session.doseGivenUl() > 0; }));
        QVERIFY(waitUntil(
            [&] { return !display->text().startsWith(QLocale().toString(0.0, 'f', 1)); }));
        QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(form.get());
        QVERIFY(tree);
        const QStringList read = namesInTree(tree, of);
        QCOMPARE(read.size(), 1);
        QCOMPARE(read.first(), display->text());
        QCOMPARE(QAccessible::queryAccessibleInterface(display)->text(QAccessible::Name),
                 display->text());

        // Stop in the middle: the dose ends with the stop's answer, short of its volume.
        if (end == QLatin1String("Stop"))
            QVERIFY(x11::clickOn(named<QToolButton>(form, "sbStop1")));
        else
            QVERIFY(x11::pressKeys(end));
        QVERIFY(waitUntil([&] { return form->session.idle() && !sim->pump.state().on; }));
        QVERIFY(!form->session.dosing());
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Stop"));
        QVERIFY(namesInTree(tree, of).isEmpty());
        QVERIFY(!display->text().contains(QStringLiteral(" of ")));
        const int counted = display->text().remove(QStringLiteral("\u2265")).toInt();
        QVERIFY2(counted > 0 && counted < 250, qPrintable(display->text()));
        QVERIFY(named<QToolButton>(form, "sbStop1")->isChecked());
        QVERIFY(dose->isEnabled());
    }

    // By the keyboard alone: Tab reaches the strip after the speed box, Space turns the
    // direction and starts the dose, the Menu key on Dose opens the pump's upkeep menu.
    void doseByTheKeyboard() {
        sim = std::make_unique<SimPort>(1);
        writeSettingsFile({"COM%20port=1", "type%20pump=4", "speed0=100"});
        form = std::make_unique<MainWindow>();
        form->show();
        QVERIFY(x11::activate(form.get()));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        sim->pump.clearFrames();
        QCOMPARE(focusedName(), QStringLiteral("sbStop1"));
        QVERIFY(x11::pressKeys(QStringLiteral("Tab Tab Tab Tab")));
        QCOMPARE(focusedName(), QStringLiteral("seDose1"));
        QVERIFY(x11::pressKeys(QStringLiteral("ctrl+a")));
        QVERIFY(x11::typeText(QStringLiteral("30")));
        QVERIFY(x11::pressKeys(QStringLiteral("Tab space")));
        QCOMPARE(focusedName(), QStringLiteral("sbDoseDirection1"));
        QCOMPARE(named<QToolButton>(form, "sbDoseDirection1")->accessibleName(),
                 QStringLiteral("Dose direction: Pump"));
        QVERIFY(x11::pressKeys(QStringLiteral("Tab")));
        QCOMPARE(focusedName(), QStringLiteral("sbDose1"));

        // The menu runs a loop of its own: what is read in it is read from a timer.
        QStringList menuItems;
        QTimer inMenu;
        inMenu.setInterval(20);
        connect(&inMenu, &QTimer::timeout, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menuItems.isEmpty())
                return;
            for (QAction* action : menu->actions())
                menuItems.append(action->text());
            menu->close();
        });
        inMenu.start();
        QVERIFY(x11::sendKeys(QStringLiteral("Menu")));
        QVERIFY(waitUntil([&] { return !menuItems.isEmpty(); }));
        inMenu.stop();
        QVERIFY2(menuItems.contains(QStringLiteral("Tubing changed")),
                 qPrintable(menuItems.join(QStringLiteral(" | "))));
        QVERIFY(waitUntil([&] { return !QApplication::activePopupWidget(); }));
        QVERIFY(x11::activate(form.get()));
        QCOMPARE(focusedName(), QStringLiteral("sbDose1"));

        QVERIFY(x11::pressKeys(QStringLiteral("space")));
        QVERIFY(waitUntil([&] { return sim->pump.state().moving && form->session.idle(); }));
        QVERIFY(form->session.dosing());
        QCOMPARE(named<QLabel>(form, "stt1")->text(), QStringLiteral("Dose (pump)"));
        QVERIFY(motionFrames(sim->pump).value(2).startsWith(QStringLiteral("75 12 00 00")));
        QVERIFY(x11::pressKeys(QStringLiteral("Escape")));
        QVERIFY(waitUntil([&] { return form->session.idle() && !sim->pump.state().on; }));
        QVERIFY(!form->session.dosing());
    }

private:
    DialogRecorder recorder;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<MainWindow> form;
};

DOSIX_TEST_MAIN(DoseX11Test)
#include "x11_dose.moc"
