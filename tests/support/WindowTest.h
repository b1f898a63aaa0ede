// What the tests of the windows add: the program's application object in the test main.
#pragma once

#include "TestSupport.h"
#include "ui/Application.h"

class QWidget;

namespace dosixtest {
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
        Application app(argc, argv);                                                              \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
