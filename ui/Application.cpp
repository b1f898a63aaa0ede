#include "ui/Application.h"

#include "app/Dialogs.h"
#include "model/Errors.h"

#include <QIcon>

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // The desktop entry's name and icon: a dock or task bar shows the running windows with
    // their launcher. The icon is drawn by Qt's SVG icon engine (Debian: libqt6svg6).
    setDesktopFileName(QStringLiteral("calderdosixxe"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/calderdosixxe.svg")));
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowError(errorText(error));
    }
    return false;
}
