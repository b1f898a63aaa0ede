#include "app/UnitDosixVarXE.h"
#include "ui/Application.h"
#include "ui/PumpPeristXE.h"
#include "ui/QtDialogs.h"

int main(int argc, char** argv) {
    TApplication app(argc, argv);
    QtDialogs dialogs;
    setDialogBackend(&dialogs);
    TPumpPeristForm form;
    form.show();
    const int rc = app.exec();
    setDialogBackend(nullptr);
    return rc;
}
