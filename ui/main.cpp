// The window program: the pump station, and the main window as its view.
#include "app/Dialogs.h"
#include "app/Guardian.h"
#include "app/SignalWatcher.h"
#include "app/UnitDosixVarXE.h"
#include "net/NetFrontEnd.h"
#include "pump/StationGuard.h"
#include "ui/Application.h"
#include "ui/PumpPeristXE.h"
#include "ui/QtDialogs.h"

#include <QTimer>
#include <memory>

int main(int argc, char** argv) {
    TApplication app(argc, argv);
    // A log-out, a shutdown or a kill ends the program as the close box does, from the start:
    // one that comes before the window is there ends the program once it is.
    TSignalWatcher signals_;
    bool signalled = false;
    QObject::connect(&signals_, &TSignalWatcher::received, &app, [&signalled] {
        signalled = true;
        QApplication::exit(0);
    });
    // No application display name: on X11 Qt appends it to every window's title.
    QtDialogs dialogs;
    setDialogBackend(&dialogs);
    if (CheckCommandLine(app.arguments()))
        ShowMessage(serviceModeWarning());
    const bool settingsRead = ReadSettings();
    if (!settingsRead)
        ShowMessage(registryReadError());
    ReadSoundSettings();
    // Before the first port opens: should the program end out of order, the guardian stops
    // the pump on every port it held.
    TGuardian guardian;
    QObject::connect(&guardian, &TGuardian::guardianLost, &guardian,
                     [](const QString& message) { ShowError(message); });
    guardian.start();
    int rc = 0;
    {
        TPumpStation station(StationSettings::fromStored());
        guardStation(guardian, station);
        // The lab's network, when the settings name a broker: one more view of the station,
        // connecting before the window's start-up (whose boxes may wait for the operator).
        std::unique_ptr<TNetFrontEnd> net;
        QString netError;
        const NetSettings netSettings = NetSettings::fromStored();
        if (netSettings.configured()) {
            const std::optional<NetConfig> config = checkNetSettings(netSettings, netError);
            if (config) {
                net = std::make_unique<TNetFrontEnd>(station, *config);
                QObject::connect(
                    net.get(), &TNetFrontEnd::problem, &app,
                    [](const QString& text) { ShowError(text); }, Qt::QueuedConnection);
                if (!net->start(netError))
                    net.reset();
            }
        }
        TPumpPeristForm form(&station);
        QObject::connect(&form, &TPumpPeristForm::closed, &app, &QApplication::quit,
                         Qt::QueuedConnection);
        QObject::disconnect(&signals_, nullptr, &app, nullptr);
        QObject::connect(&signals_, &TSignalWatcher::received, &form, [&form] {
            // An open box or the editor is closed first: its loop would keep the program on.
            for (int i = 0; i < 8 && QApplication::activeModalWidget(); ++i)
                QApplication::activeModalWidget()->close();
            form.close();
        });
        if (net) {
            QObject::connect(net.get(), &TNetFrontEnd::stateTextChanged, &form,
                             &TPumpPeristForm::showNetwork);
            QObject::connect(net.get(), &TNetFrontEnd::remoteCommand, &form,
                             &TPumpPeristForm::showRemoteCommand);
            form.showNetwork(net->stateText());
        } else if (netSettings.configured()) {
            QTimer::singleShot(0, &form, [netError] {
                ShowError(QStringLiteral("The network is off: ") + netError);
            });
        }
        form.show();
        if (signalled)
            form.close();
        rc = app.exec();
        if (net)
            net->finish();
    }
    guardian.endInOrder();
    setDialogBackend(nullptr);
    return rc;
}
