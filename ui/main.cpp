// The window program: the pump station, and the main window as its view.
#include "app/Dialogs.h"
#include "app/Guardian.h"
#include "app/Settings.h"
#include "app/SignalWatcher.h"
#include "frontends/NetworkFrontEnds.h"
#include "pump/StationGuard.h"
#include "pump/StationSetup.h"
#include "ui/Application.h"
#include "ui/MainWindow.h"
#include "ui/PumpPanel.h"
#include "ui/QtDialogs.h"

#include <QFileSystemWatcher>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

#ifdef Q_OS_WIN
const char* const helpText =
    "Usage: CalderDosixXE [debug | adjust] [--edit FILE]\n"
    "The window through which the DOSIX peristaltic micro-pump is driven over a serial port:\n"
    "manual moves, the volume the pump counts, and scripts of timed steps (.ssc) with their run\n"
    "charts. Settings: HKEY_CURRENT_USER\\Software\\Vantisk\\Morrel-Dosix.\n"
    "\n"
    "Arguments:\n"
    "  debug, adjust  Service mode (as the first argument): the port window shows the panel\n"
    "                 that reads and writes the pump's coefficient k; a warning comes first.\n"
    "\n"
    "Options:\n"
    "  --edit FILE    Open the script FILE in pump 1's script editor (a .ssc file opened\n"
    "                 from Explorer).\n"
    "  -h, --help     Print this help and end.\n"
    "  -v, --version  Print the version and end.\n";
#else
const char* const helpText =
    "Usage: CalderDosixXE [debug | adjust]\n"
    "The window through which the DOSIX peristaltic micro-pump is driven over a serial port:\n"
    "manual moves, the volume the pump counts, and scripts of timed steps (.ssc) with their run\n"
    "charts. Settings: ~/.config/Vantisk/Morrel-Dosix.conf ($XDG_CONFIG_HOME when set).\n"
    "\n"
    "Arguments:\n"
    "  debug, adjust  Service mode (as the first argument): the port window shows the panel\n"
    "                 that reads and writes the pump's coefficient k; a warning comes first.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print this help and end.\n"
    "  -v, --version  Print the version and end.\n";
#endif

// --help and --version are answered at once: no window, no display, no port.
bool answeredAtOnce(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            std::fputs(helpText, stdout);
            return true;
        }
        if (std::strcmp(argument, "--version") == 0 || std::strcmp(argument, "-v") == 0) {
            std::printf("CalderDosixXE %s\n", DOSIX_VERSION);
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (answeredAtOnce(argc, argv))
        return 0;
    Application app(argc, argv);
    // A log-out, a shutdown or a kill ends the program as the close box does, from the start:
    // one that comes before the window is there ends the program once it is.
    SignalWatcher signals_;
    bool signalled = false;
    QObject::connect(&signals_, &SignalWatcher::received, &app, [&signalled] {
        signalled = true;
        QApplication::exit(0);
    });
    // No application display name: on X11 Qt appends it to every window's title.
    QtDialogs dialogs;
    setDialogBackend(&dialogs);
    Guardian guardian;
    int rc = 0;
    {
        StationSetup setup(app.arguments());
        if (setup.settings().serviceMode)
            ShowMessage(serviceModeWarning());
        if (!setup.readComplete())
            ShowMessage(SettingsStore::readError());
        // Before the first port opens: should the program end out of order, the guardian
        // stops the pump on every port it held.
        QObject::connect(&guardian, &Guardian::guardianLost, &guardian,
                         [](const QString& message) { ShowError(message); });
        guardian.start();
        PumpStation& station = setup.build();
        guardStation(guardian, station);
        // The lab's network, when the settings name a broker or an HTTP address: more views of
        // the station, started before the window's start-up (whose boxes may wait for the
        // operator). A front end whose settings are refused or that cannot start is off, and
        // said so once the window is there.
        NetworkErrors networkErrors;
        const NetworkConfig networkConfig = NetworkConfig::fromStored(networkErrors);
        std::unique_ptr<NetworkFrontEnds> network;
        if (networkConfig.any()) {
            network = std::make_unique<NetworkFrontEnds>(station, networkConfig);
            QObject::connect(
                network.get(), &NetworkFrontEnds::problem, &app,
                [](const QString& text) { ShowError(text); }, Qt::QueuedConnection);
            const NetworkErrors startErrors = network->start();
            if (!startErrors.mqtt.isEmpty())
                networkErrors.mqtt = startErrors.mqtt;
            if (!startErrors.web.isEmpty())
                networkErrors.web = startErrors.web;
        }
        MainWindow form(&setup);
        QObject::connect(&form, &MainWindow::closed, &app, &QApplication::quit,
                         Qt::QueuedConnection);
        QObject::disconnect(&signals_, nullptr, &app, nullptr);
        // Nobody is there to answer a question about an editor's rows.
        QObject::connect(&signals_, &SignalWatcher::received, &form,
                         &MainWindow::closeWithoutQuestions);
        // The lamp's tooltip tells each front end's state.
        if (network) {
            const auto showNetwork = [&form, &network] {
                form.showNetwork(network->stateTexts().join(QLatin1Char('\n')));
            };
            QObject::connect(network.get(), &NetworkFrontEnds::stateTextChanged, &form,
                             showNetwork);
            showNetwork();
            // A key withdrawn from the key file is withdrawn from the station at once.
            if (!network->keyFile().isEmpty()) {
                auto* keyWatch = new QFileSystemWatcher({network->keyFile()}, &form);
                QObject::connect(keyWatch, &QFileSystemWatcher::fileChanged, &form,
                                 [keyWatch, &network](const QString& file) {
                                     QString error;
                                     if (!network->reloadKeys(error))
                                         ShowError(QStringLiteral("The key file is not read again, "
                                                                  "the keys stay as they were: ") +
                                                   error);
                                     // A file replaced (as editors save) is watched again.
                                     if (!keyWatch->files().contains(file))
                                         keyWatch->addPath(file);
                                 });
            }
            if (RemoteCommands* commands = network->commands())
                QObject::connect(commands, &RemoteCommands::taken, &form,
                                 &MainWindow::showRemoteCommand);
        }
        if (!networkErrors.mqtt.isEmpty())
            QTimer::singleShot(0, &form, [error = networkErrors.mqtt] {
                ShowError(QStringLiteral("The network is off: ") + error);
            });
        if (!networkErrors.web.isEmpty())
            QTimer::singleShot(0, &form, [error = networkErrors.web] {
                ShowError(QStringLiteral("The HTTP front end is off: ") + error);
            });
        form.show();
        if (signalled)
            form.closeWithoutQuestions();
#ifdef Q_OS_WIN
        // Explorer opens a script file with "--edit FILE": the editor comes up on it, beside
        // the window as it started.
        const QStringList arguments = app.arguments();
        const qsizetype edit = arguments.indexOf(QStringLiteral("--edit"));
        if (edit > 0 && edit + 1 < arguments.size())
            QTimer::singleShot(0, &form, [&form, file = arguments.at(edit + 1)] {
                form.panel(0).editScript(file);
            });
        // A logoff or a shutdown asks the program to save its work first: it ends as the close
        // box ends it, the pump stopped; nobody is there to answer a question about an
        // editor's rows.
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &form,
                         &MainWindow::closeWithoutQuestions);
#endif
        rc = app.exec();
        if (network)
            network->finish();
    }
    guardian.endInOrder();
    setDialogBackend(nullptr);
    return rc;
}
