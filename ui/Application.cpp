#include "ui/Application.h"

#include "app/Dialogs.h"
#include "model/Errors.h"

#include <QIcon>

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // The desktop entry's name and icon: a dock or task bar shows the running windows with
    // their launcher. The icon is drawn by Qt's SVG icon engine (Debian: libqt6svg6).
    setDesktopFileName(QStringLiteral("calderdosixxe"));
#ifdef Q_OS_WIN
    // The same drawing at Windows' icon sizes, read by Qt's ICO reader: no SVG engine here.
    setWindowIcon(QIcon(QStringLiteral(":/icons/calderdosixxe.ico")));
#else
    setWindowIcon(QIcon(QStringLiteral(":/icons/calderdosixxe.svg")));
#endif
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowError(errorText(error));
    }
    return false;
}
