// dosix-run: runs a script on the pump without the window, for a shell, a scheduler or another
// program: the window's runner, parser, frames and timing, its outcome in the exit status and
// its record on disk. Also --check, --search and --serve (the station as a service).
#include "app/IntegerText.h"
#include "app/Settings.h"
#include "cli/Commands.h"
#include "cli/ExitStatus.h"
#include "cli/Network.h"
#include "cli/Output.h"
#include "cli/ScriptRun.h"
#include "cli/Service.h"
#include "net/MqttSettings.h"
#include "pump/StationGuard.h"
#include "pump/StationSetup.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

[[noreturn]] void usage(const QString& text) {
    std::fprintf(stderr, "dosix-run: %s\nTry 'dosix-run --help'.\n", qPrintable(text));
    std::exit(ExitUsage);
}

std::optional<int32_t> portNumber(const QString& text) {
    static const QRegularExpression name(QStringLiteral("^(?:COM)?([1-9][0-9]{0,8})$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = name.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dosix-run"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DOSIX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs a pump script (.ssc) on the pump without the window, as the "
                       "program's Run script does, and writes the run's record. The port and "
                       "the pump type come from the program's settings unless given here; the "
                       "settings are never written."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("The pump's port, COM<n>."), QStringLiteral("port"));
    const QCommandLineOption typeOption(QStringLiteral("type"),
                                        QStringLiteral("The pump type (4 doubles the speed sent "
                                                       "and counts 105.6 units per ul)."),
                                        QStringLiteral("type"));
    const QCommandLineOption checkOption(
        QStringLiteral("check"),
        QStringLiteral("Read the script, print its summary and the lines that will not run; "
                       "send nothing. Exit 0 when it can run, 1 otherwise."));
    const QCommandLineOption searchOption(
        QStringLiteral("search"),
        QStringLiteral("Try every port until the pump answers and print that port."));
    const QCommandLineOption quietOption(QStringLiteral("quiet"),
                                         QStringLiteral("Print only errors."));
    const QCommandLineOption pumpOption(
        QStringLiteral("pump"),
        QStringLiteral("Which pump of the settings, 1 (the default) to 8: its port (\"COM port\" "
                       "for pump 1, \"COM port1\" for pump 2, ...), speed and script file."),
        QStringLiteral("n"));
    const QCommandLineOption serveOption(
        QStringLiteral("serve"),
        QStringLiteral("Run no script: keep the pumps of the settings connected and polled for "
                       "the network (--mqtt) until SIGTERM, which stops every pump."));
    const QCommandLineOption mqttOption(
        QStringLiteral("mqtt"),
        QStringLiteral("Publish the pumps' state to the MQTT broker at URL (mqtt://host:1883 or "
                       "mqtts://host:8883)."),
        QStringLiteral("URL"));
    const QCommandLineOption topicOption(
        QStringLiteral("mqtt-topic"), QStringLiteral("The base topic (default dosix/<host name>)."),
        QStringLiteral("BASE"));
    const QCommandLineOption userOption(QStringLiteral("mqtt-user"),
                                        QStringLiteral("The user name at the broker."),
                                        QStringLiteral("NAME"));
    const QCommandLineOption passwordOption(
        QStringLiteral("mqtt-password-file"),
        QStringLiteral("The file whose first line is the broker's password; only its owner may "
                       "read it."),
        QStringLiteral("FILE"));
    const QCommandLineOption caOption(
        QStringLiteral("mqtt-ca"),
        QStringLiteral("The certificate authority of a TLS broker (default: the system's)."),
        QStringLiteral("FILE"));
    const QCommandLineOption commandsOption(
        QStringLiteral("accept-commands"),
        QStringLiteral("Take commands for the pumps from the broker (a broker elsewhere only over "
                       "TLS with a user name)."));
    const QCommandLineOption calibrationOption(
        QStringLiteral("calibration"),
        QStringLiteral("The pump's calibration for this run, the true volume per nominal "
                       "volume (0.5 to 2.0), instead of the stored one."),
        QStringLiteral("F"));
    const QCommandLineOption scriptsOption(
        QStringLiteral("scripts"),
        QStringLiteral("The folder where a network \"run\" finds a script by its name."),
        QStringLiteral("DIR"));
    parser.addOptions({portOption, typeOption, pumpOption, checkOption, searchOption, quietOption,
                       serveOption, mqttOption, topicOption, userOption, passwordOption, caOption,
                       commandsOption, scriptsOption, calibrationOption});
    parser.addPositionalArgument(QStringLiteral("script"), QStringLiteral("The script file."),
                                 QStringLiteral("SCRIPT.ssc"));
    if (!parser.parse(app.arguments()))
        usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::printf("%s\n%s", qPrintable(parser.helpText()), exitStatusHelp);
        return ExitDone;
    }
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    Output out(parser.isSet(quietOption));
    Reporter reporter(out);

    if (parser.isSet(searchOption))
        return guarded(out, [&out](Guardian& guardian) { return searchForPump(guardian, out); });
    const bool serving = parser.isSet(serveOption);
    std::optional<MqttConfig> net;
    if (parser.isSet(mqttOption)) {
        MqttSettings wanted;
        wanted.url = parser.value(mqttOption);
        wanted.topic = parser.value(topicOption);
        wanted.user = parser.value(userOption);
        wanted.passwordFile = parser.value(passwordOption);
        wanted.caFile = parser.value(caOption);
        wanted.commands = parser.isSet(commandsOption);
        wanted.scriptsDir = parser.value(scriptsOption);
        QString error;
        net = checkMqttSettings(wanted, error);
        if (!net)
            usage(error);
    } else if (serving) {
        usage(QStringLiteral("--serve needs a broker: --mqtt URL"));
    } else {
        for (const QCommandLineOption* option : {&topicOption, &userOption, &passwordOption,
                                                 &caOption, &commandsOption, &scriptsOption})
            if (parser.isSet(*option))
                usage(QStringLiteral("--%1 needs --mqtt").arg(option->names().first()));
    }
    std::optional<double> givenCalibration;
    if (parser.isSet(calibrationOption)) {
        givenCalibration = calibrationFromText(parser.value(calibrationOption));
        if (!givenCalibration)
            usage(QStringLiteral("--calibration needs a factor from 0.5 to 2.0"));
        if (serving)
            usage(QStringLiteral("--calibration is for one run, not for --serve"));
    }
    const QStringList scripts = parser.positionalArguments();
    if (serving) {
        if (!scripts.isEmpty())
            usage(QStringLiteral("--serve runs no script"));
        StationSetup setup;
        if (!setup.readComplete())
            out.line(QStringLiteral("dosix-run: ") + SettingsStore::readError());
        return guarded(out, [&](Guardian& guardian) {
            PumpStation& station = setup.build();
            guardStation(guardian, station);
            Network network(station, *net, reporter);
            return network.start(out) ? serve(station, network, out) : int(ExitUsage);
        });
    }
    if (scripts.size() != 1)
        usage(scripts.isEmpty() ? QStringLiteral("no script given")
                                : QStringLiteral("one script at a time"));
    std::optional<PumpType> givenType;
    if (parser.isSet(typeOption)) {
        int32_t type = 0;
        if (!parseIntText(parser.value(typeOption), type) || type < 0 || type > 255)
            usage(QStringLiteral("--type needs a pump type such as 4"));
        givenType = PumpType::of(uint8_t(type));
    }
    // A check is of the pump that would run the script: its speeds are the type's, times the
    // calibration given.
    if (parser.isSet(checkOption))
        return checkScriptFile(scripts.first(),
                               givenType.value_or(SettingsStore().read().settings.pumpType)
                                   .withCalibration(givenCalibration.value_or(1)),
                               out);

    StationSetup setup;
    if (!setup.readComplete())
        out.line(QStringLiteral("dosix-run: ") + SettingsStore::readError());
    Settings& settings = setup.settings();
    if (parser.isSet(pumpOption)) {
        bool ok = false;
        const int pump = parser.value(pumpOption).toInt(&ok);
        if (!ok || pump < 1 || pump > maxPumps)
            usage(QStringLiteral("--pump needs a pump from 1 to %1").arg(maxPumps));
        // That pump's port, speed and script file, as the window's group of it has them.
        settings.pumps[0] = settings.pumps[size_t(pump - 1)];
    }
    settings.pumpCountValue = 1;
    if (parser.isSet(portOption)) {
        const std::optional<int32_t> number = portNumber(parser.value(portOption));
        if (!number)
            usage(QStringLiteral("--port needs a port such as COM3"));
        settings.pumps[0].port = *number;
    }
    if (givenType)
        settings.pumpType = *givenType;
    if (givenCalibration) {
        settings.pumps[0].calibration = *givenCalibration;
        settings.pumps[0].calibrated = QDate();
    }
    return guarded(out, [&](Guardian& guardian) {
        PumpStation& station = setup.build();
        guardStation(guardian, station);
        std::unique_ptr<Network> network;
        if (net) {
            network = std::make_unique<Network>(station, *net, reporter);
            if (!network->start(out))
                return int(ExitUsage);
        }
        return runScript(station, scripts.first(), out, reporter, network.get());
    });
}
