#include "ui/Application.h"

#include "app/Dialogs.h"
#include "app/Errors.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowError(errorText(error));
    }
    return false;
}
