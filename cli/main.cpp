// dosix-run: runs a script on the pump without the window, for a shell, a scheduler or another
// program: the window's runner, parser, frames and timing, its outcome in the exit status and
// its record on disk. Also --dose (a volume without a script), --check, --search,
// --list-ports and --serve (the station as a service).
#include "app/Settings.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/DoseRun.h"
#include "cli/ExitStatus.h"
#include "cli/Network.h"
#include "cli/Output.h"
#include "cli/ScriptRun.h"
#include "cli/Service.h"
#include "pump/StationGuard.h"
#include "pump/StationSetup.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <memory>

namespace {

// The settings as the station is built from them; what cannot be read is told, and the
// defaults stand in.
void readSettings(StationSetup& setup, Output& out) {
    if (!setup.readComplete())
        out.line(QStringLiteral("dosix-run: ") + SettingsStore::readError());
}

QString pumpsText(int count) {
    return count == 1 ? QStringLiteral("1 pump") : QStringLiteral("%1 pumps").arg(count);
}

// --serve: every pump of the settings on the network until a signal ends it.
int serveStation(const CommandLine& line, Output& out, Reporter& reporter) {
    StationSetup setup;
    readSettings(setup, out);
    Settings& settings = setup.settings();
    if (line.pump > settings.pumpCount())
        usage(QStringLiteral("--pump %1: the settings have %2 (\"num pump\")")
                  .arg(line.pump)
                  .arg(pumpsText(settings.pumpCount())));
    if (line.port)
        settings.pumps[size_t(line.pump - 1)].port = *line.port;
    if (line.type)
        settings.pumpType = *line.type;
    return guarded(out, [&](Guardian& guardian) {
        PumpStation& station = setup.build();
        guardStation(guardian, station);
        Network network(station, {line.mqtt, line.web, line.scriptsDir}, reporter);
        return network.start(out) ? serve(station, network, out) : int(ExitPort);
    });
}

// A script or a dose on the one pump --pump names, with the network's views when asked.
int runOnPump(const CommandLine& line, Output& out, Reporter& reporter) {
    StationSetup setup;
    readSettings(setup, out);
    Settings& settings = setup.settings();
    // That pump's port, speed and script file, as the window's group of it has them.
    settings.pumps[0] = settings.pumps[size_t(line.pump - 1)];
    settings.pumpCountValue = 1;
    if (line.port)
        settings.pumps[0].port = *line.port;
    if (line.type)
        settings.pumpType = *line.type;
    if (line.calibration) {
        settings.pumps[0].calibration = *line.calibration;
        settings.pumps[0].calibrated = QDate();
    }
    return guarded(out, [&](Guardian& guardian) {
        PumpStation& station = setup.build();
        guardStation(guardian, station);
        DoseOrder dose = line.dose;
        if (line.mode == CommandLine::Mode::Dose) {
            // The pump's own speed unless given; a volume or a speed the pump cannot take is a
            // wrong command line, told before any port opens.
            PumpSession& session = station.session(0);
            if (!line.doseSpeedGiven)
                dose.speed = session.speed();
            if (const Refusal why = session.doseRefusal(dose.volumeUl, dose.speed)) {
                std::fprintf(stderr, "dosix-run: --dose: %s\nTry 'dosix-run --help'.\n",
                             qPrintable(why.text));
                return int(ExitUsage);
            }
        }
        std::unique_ptr<Network> network;
        if (line.mqtt || line.web) {
            network = std::make_unique<Network>(
                station, NetworkConfig{line.mqtt, line.web, line.scriptsDir}, reporter);
            // A front end that cannot start is a failure of the run, not of the command line.
            if (!network->start(out))
                return int(ExitPort);
        }
        if (line.mode == CommandLine::Mode::Dose)
            return runDose(station, dose, out, reporter, network.get());
        return runScript(station, line.script, out, reporter, network.get());
    });
}

} // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
    // Output to a pipe whose reader has gone (dosix-run x.ssc 2>&1 | head -1) must not end a
    // run with the pump left to the guardian: the write fails instead, and the run goes on.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Without a window nothing here needs GLib's main loop, and Qt's own event loop costs
    // less for each wake-up (every poll of every pump is a few). Set by the caller, it stands;
    // the programs started from here get the environment as it was.
    const bool glibChosen = qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (!glibChosen)
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (!glibChosen)
        qunsetenv("QT_NO_GLIB");
    QCoreApplication::setApplicationName(QStringLiteral("dosix-run"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DOSIX_VERSION));

    const CommandLine line = readCommandLine(app);
    Output out(line.quiet);
    Reporter reporter(out);
    switch (line.mode) {
    case CommandLine::Mode::ListPorts:
        return listPorts(out);
    case CommandLine::Mode::Search:
        return guarded(out, [&out](Guardian& guardian) { return searchForPump(guardian, out); });
    case CommandLine::Mode::Serve:
        return serveStation(line, out, reporter);
    case CommandLine::Mode::Check:
        // A check is of the pump that would run the script: its speeds are the type's.
        return checkScriptFile(line.script,
                               line.type.value_or(SettingsStore().read().settings.pumpType)
                                   .withCalibration(line.calibration.value_or(1)),
                               out);
    case CommandLine::Mode::Script:
    case CommandLine::Mode::Dose:
        break;
    }
    return runOnPump(line, out, reporter);
}
