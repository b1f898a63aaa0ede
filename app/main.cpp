#include "app/Dialogs.h"
#include "app/UnitDosixVarXE.h"
#include "ui/Application.h"
#include "ui/PumpPeristXE.h"
#include "ui/QtDialogs.h"

int main(int argc, char** argv) {
    TApplication app(argc, argv);
    // No application display name: on X11 Qt appends it to every window's title.
    QtDialogs dialogs;
    setDialogBackend(&dialogs);
    CheckCommandLine(app.arguments());
    int rc = 0;
    {
        TPumpPeristForm form;
        QObject::connect(&form, &TPumpPeristForm::closed, &app, &QApplication::quit,
                         Qt::QueuedConnection);
        form.show();
        rc = app.exec();
    }
    setDialogBackend(nullptr);
    return rc;
}
