// The window program: the pump station, and the main window as its view.
#include "app/Dialogs.h"
#include "app/Guardian.h"
#include "app/Settings.h"
#include "app/SignalWatcher.h"
#include "net/MqttFrontEnd.h"
#include "pump/StationGuard.h"
#include "pump/StationSetup.h"
#include "ui/Application.h"
#include "ui/MainWindow.h"
#include "ui/QtDialogs.h"
#include "web/WebFrontEnd.h"

#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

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
        // operator). One interpreter carries out the commands of both.
        std::unique_ptr<RemoteCommands> commands;
        std::unique_ptr<MqttFrontEnd> net;
        std::unique_ptr<WebFrontEnd> web;
        QString netError;
        QString webError;
        const MqttSettings netSettings = MqttSettings::fromStored();
        const WebSettings webSettings = WebSettings::fromStored();
        std::optional<MqttConfig> netConfig;
        std::optional<WebConfig> webConfig;
        if (netSettings.configured())
            netConfig = checkMqttSettings(netSettings, netError);
        if (webSettings.configured())
            webConfig = checkWebSettings(webSettings, webError);
        // The folder where a "run" finds a script by name, whoever sends it.
        const QString scriptsDir =
            !netSettings.scriptsDir.isEmpty()
                ? netSettings.scriptsDir
                : SettingsStore::value(QStringLiteral("http scripts")).toString().trimmed();
        if ((netConfig && netConfig->commands) || webConfig)
            commands =
                std::make_unique<RemoteCommands>(station, RemoteCommands::Options{scriptsDir});
        if (netConfig) {
            net = std::make_unique<MqttFrontEnd>(station, *netConfig,
                                                 netConfig->commands ? commands.get() : nullptr);
            QObject::connect(
                net.get(), &MqttFrontEnd::problem, &app,
                [](const QString& text) { ShowError(text); }, Qt::QueuedConnection);
            if (!net->start(netError))
                net.reset();
        }
        if (webConfig) {
            web = std::make_unique<WebFrontEnd>(station, *webConfig, *commands, scriptsDir);
            if (!web->start(webError))
                web.reset();
        }
        MainWindow form(&setup);
        QObject::connect(&form, &MainWindow::closed, &app, &QApplication::quit,
                         Qt::QueuedConnection);
        QObject::disconnect(&signals_, nullptr, &app, nullptr);
        // Nobody is there to answer a question about an editor's rows.
        QObject::connect(&signals_, &SignalWatcher::received, &form,
                         &MainWindow::closeWithoutQuestions);
        // The lamp's tooltip tells each front end's state.
        const auto showNetwork = [&form, &net, &web] {
            QStringList texts;
            if (net)
                texts.append(net->stateText());
            if (web)
                texts.append(web->stateText());
            form.showNetwork(texts.join(QLatin1Char('\n')));
        };
        if (net)
            QObject::connect(net.get(), &MqttFrontEnd::stateTextChanged, &form, showNetwork);
        if (web)
            QObject::connect(web.get(), &WebFrontEnd::stateTextChanged, &form, showNetwork);
        if (net || web)
            showNetwork();
        if (commands)
            QObject::connect(commands.get(), &RemoteCommands::taken, &form,
                             &MainWindow::showRemoteCommand);
        if (netSettings.configured() && !net)
            QTimer::singleShot(0, &form, [netError] {
                ShowError(QStringLiteral("The network is off: ") + netError);
            });
        if (webSettings.configured() && !web)
            QTimer::singleShot(0, &form, [webError] {
                ShowError(QStringLiteral("The HTTP front end is off: ") + webError);
            });
        form.show();
        if (signalled)
            form.closeWithoutQuestions();
        rc = app.exec();
        if (commands)
            commands->finish();
        if (net)
            net->finish();
        if (web)
            web->finish();
    }
    guardian.endInOrder();
    setDialogBackend(nullptr);
    return rc;
}
