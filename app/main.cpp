#include "app/Dialogs.h"
#include "app/Guardian.h"
#include "app/SignalWatcher.h"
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
    // Before the first port opens: should the program end out of order, the guardian stops
    // the pump on every port it held.
    TGuardian guardian;
    QObject::connect(&guardian, &TGuardian::guardianLost, &guardian,
                     [](const QString& message) { ShowError(message); });
    TComPort::setOpenDevicesObserver(
        [&guardian](const QStringList& devices) { guardian.setPorts(devices); });
    guardian.start();
    int rc = 0;
    {
        TPumpPeristForm form;
        QObject::connect(&form, &TPumpPeristForm::closed, &app, &QApplication::quit,
                         Qt::QueuedConnection);
        QObject::connect(&form.runner, &TScriptRunner::runStarted, &guardian,
                         [&] { guardian.setRecord(form.record.path()); });
        QObject::connect(&form.runner, &TScriptRunner::runEnded, &guardian,
                         [&] { guardian.setRecord(QString()); });
        // A log-out, a shutdown or a kill ends the program as the close box does.
        TSignalWatcher signals_;
        QObject::connect(&signals_, &TSignalWatcher::received, &form, [&form] {
            // An open box or the editor is closed first: its loop would keep the program on.
            for (int i = 0; i < 8 && QApplication::activeModalWidget(); ++i)
                QApplication::activeModalWidget()->close();
            form.close();
        });
        form.show();
        rc = app.exec();
    }
    TComPort::setOpenDevicesObserver(nullptr);
    guardian.endInOrder();
    setDialogBackend(nullptr);
    return rc;
}
