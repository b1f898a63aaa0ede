// What the tests of the windows add: the program's application object in the test main.
#pragma once

#include "TestSupport.h"
#include "ui/Application.h"

#include "device/PortList.h"

#include "ui/Widgets.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <memory>

class MainWindow;
class PortWindow;

namespace dosixtest {

// The window program on the stored settings, as it starts, with what a test may set before
// its start-up.
struct ProgramOptions {
    PortLister portLister; // the port list; empty: the system's
    bool serviceMode = false;
};
std::unique_ptr<MainWindow> startWindowProgram(const ProgramOptions& options = {});

// A control of a window by its object name, as the operator's tools and screen readers know
// it; the test program stops when there is none.
template <typename W = QWidget> W* named(const QObject* root, const QString& name) {
    W* found = root ? root->findChild<W*>(name) : nullptr;
    if (!found)
        qFatal("no control named %s", qPrintable(name));
    return found;
}
template <typename W = QWidget, typename R>
W* named(const std::unique_ptr<R>& root, const QString& name) {
    return named<W>(root.get(), name);
}
template <typename W = QWidget> W* named(const QObject& root, const QString& name) {
    return named<W>(&root, name);
}

// What of a window's visible texts does not fit its place in the fonts it is drawn with: each
// label's, button's, check box's, group box's title, combo box's, spin box's and progress
// bar's text against the rectangle the style draws it in. Empty when everything fits.
QStringList textFitFaults(QWidget* window);

// A window by its object name among the program's windows; nullptr when there is none.
template <typename W = QWidget> W* windowNamed(const QString& name) {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == name)
            if (auto* found = qobject_cast<W*>(window))
                return found;
    return nullptr;
}
// The port window of a pump (index 0: "FPortSet"), once it was opened.
PortWindow* portWindow(int pump = 0);
// The object name of the control with the keyboard focus (a spin box's for its text field), or
// empty.
QString focusedName();

// The ports of the port folder only: the tests must not send frames to whatever is attached
// to this machine's own serial ports.
QList<PortEntry> folderPortsOnly(QString* error);
// No port at all.
QList<PortEntry> noPorts(QString* error);

// What is wrong with the accessible names of a window's visible controls, as a screen reader
// gets them: a control without a name, or two controls of one name. A control is any widget
// the window's code gave an object name, but for plain frames (panels, bevels), which only
// draw. Empty when every control has a name of its own.
QStringList accessibleNameFaults(QWidget* window);
} // namespace dosixtest

// A test main with the program's application object and a private settings folder.
#define DOSIX_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char** argv) {                                                              \
        dosixtest::useTemporaryConfig();                                                           \
        Application app(argc, argv);                                                               \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
