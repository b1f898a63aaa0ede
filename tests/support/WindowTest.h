// What the tests of the windows add: the program's application object in the test main.
#pragma once

#include "TestSupport.h"
#include "ui/Application.h"

// A test main with the program's application object and a private settings folder.
#define DOSIX_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char** argv) {                                                              \
        dosixtest::useTemporaryConfig();                                                           \
        TApplication app(argc, argv);                                                              \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
