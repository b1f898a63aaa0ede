// dosix-run: runs a script on the pump without the window, for a shell, a scheduler or another
// program: the window's runner, parser, frames and timing, its outcome in the exit status and
// its record on disk. Also --dose (a volume without a script), --check, --search,
// --list-ports and --serve (the station as a service).
#include "app/Settings.h"
#include "cli/Commands.h"
#include "cli/DoseRun.h"
#include "cli/ExitStatus.h"
#include "cli/Network.h"
#include "cli/Output.h"
#include "cli/ScriptRun.h"
#include "cli/Service.h"
#include "model/IntegerText.h"
#include "net/MqttSettings.h"
#include "pump/StationGuard.h"
#include "pump/StationSetup.h"
#include "scripts/Decimal.h"
#include "web/WebSettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <csignal>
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

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs a pump script (.ssc) on the pump without the window, as the "
                       "program's Run script does, and writes the run's record; or gives a dose "
                       "(--dose). The port and the pump type come from the program's settings "
                       "unless given here; the settings are never written."));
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
    const QCommandLineOption listOption(
        QStringLiteral("list-ports"),
        QStringLiteral("Print each port, COM<n>, with the device behind it and, where the system "
                       "knows them, its maker, product and serial number; writes to no port."));
    const QCommandLineOption serveOption(
        QStringLiteral("serve"),
        QStringLiteral(
            "Run no script: keep the pumps of the settings connected and polled for "
            "the network (--mqtt, --http) until SIGTERM, SIGINT or SIGHUP, which stop "
            "every pump. --port gives the port of pump 1, or of the pump --pump names."));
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
    const QCommandLineOption doseOption(
        QStringLiteral("dose"),
        QStringLiteral(
            "Run no script: give UL microlitres on the pump, counted by the pump itself, "
            "at --speed (the pump's stored speed unless given), drained unless "
            "--direction pump. Exit 0 once it is given."),
        QStringLiteral("UL"));
    const QCommandLineOption speedOption(
        QStringLiteral("speed"), QStringLiteral("The dose's flow rate, ul/min (with --dose)."),
        QStringLiteral("UL/MIN"));
    const QCommandLineOption directionOption(
        QStringLiteral("direction"),
        QStringLiteral("The dose drained (drain, the default) or pumped (pump)."),
        QStringLiteral("drain|pump"));
    const QCommandLineOption calibrationOption(
        QStringLiteral("calibration"),
        QStringLiteral("The pump's calibration for this run, the true volume per nominal "
                       "volume (0.5 to 2.0), instead of the stored one."),
        QStringLiteral("F"));
    const QCommandLineOption scriptsOption(
        QStringLiteral("scripts"),
        QStringLiteral("The folder where a network \"run\" finds a script by its name."),
        QStringLiteral("DIR"));
    const QCommandLineOption httpOption(
        QStringLiteral("http"),
        QStringLiteral("Serve the page and the HTTP API at [ADDR:]PORT (address 127.0.0.1 unless "
                       "given; another needs TLS and a key file)."),
        QStringLiteral("[ADDR:]PORT"));
    const QCommandLineOption httpKeysOption(
        QStringLiteral("http-key-file"),
        QStringLiteral("The file of the API's keys, one a line; only its owner may read it."),
        QStringLiteral("FILE"));
    const QCommandLineOption httpCertificateOption(
        QStringLiteral("http-certificate"), QStringLiteral("TLS: the server's certificate (PEM)."),
        QStringLiteral("FILE"));
    const QCommandLineOption httpPrivateKeyOption(
        QStringLiteral("http-private-key"),
        QStringLiteral("TLS: the certificate's private key (PEM); only its owner may read it."),
        QStringLiteral("FILE"));
    const QCommandLineOption httpOriginOption(
        QStringLiteral("http-allow-origin"),
        QStringLiteral("Another site whose pages may call the API, https://host[:port] (may be "
                       "repeated)."),
        QStringLiteral("ORIGIN"));
    const QCommandLineOption httpOpenHealthOption(
        QStringLiteral("http-open-health"),
        QStringLiteral("GET /api/health needs no key from elsewhere either (from this machine it "
                       "never does)."));
    parser.addOptions({portOption,
                       typeOption,
                       pumpOption,
                       checkOption,
                       searchOption,
                       listOption,
                       quietOption,
                       serveOption,
                       doseOption,
                       speedOption,
                       directionOption,
                       mqttOption,
                       topicOption,
                       userOption,
                       passwordOption,
                       caOption,
                       commandsOption,
                       scriptsOption,
                       httpOption,
                       httpKeysOption,
                       httpCertificateOption,
                       httpPrivateKeyOption,
                       httpOriginOption,
                       httpOpenHealthOption,
                       calibrationOption});
    parser.addPositionalArgument(QStringLiteral("script"), QStringLiteral("The script file."),
                                 QStringLiteral("SCRIPT.ssc"));
    if (!parser.parse(app.arguments()))
        usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help-all")))
        parser.process(app); // Qt's own options too; exits
    if (parser.isSet(QStringLiteral("help"))) {
        std::printf("%s\n%s", qPrintable(parser.helpText()), exitStatusHelp);
        return ExitDone;
    }
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();

    // What each way of running takes; an option it cannot apply is a usage error naming it,
    // not dropped.
    const QList<const QCommandLineOption*> network{&mqttOption,
                                                   &topicOption,
                                                   &userOption,
                                                   &passwordOption,
                                                   &caOption,
                                                   &commandsOption,
                                                   &scriptsOption,
                                                   &httpOption,
                                                   &httpKeysOption,
                                                   &httpOriginOption,
                                                   &httpOpenHealthOption,
                                                   &httpCertificateOption,
                                                   &httpPrivateKeyOption};
    const QList<const QCommandLineOption*> pumpChoice{&portOption, &typeOption, &pumpOption};
    struct Mode {
        const QCommandLineOption* option;
        QList<const QCommandLineOption*> takes;
    };
    const QList<const QCommandLineOption*> doseChoice{&speedOption, &directionOption};
    const QList<Mode> modes{
        {&checkOption, {&typeOption, &calibrationOption}},
        {&searchOption, {}},
        {&listOption, {}},
        {&serveOption, pumpChoice + network},
        {&doseOption, pumpChoice + network + doseChoice + QList{&calibrationOption}}};
    const Mode* mode = nullptr;
    for (const Mode& one : modes) {
        if (!parser.isSet(*one.option))
            continue;
        if (mode)
            usage(QStringLiteral("--%1 and --%2 do not go together")
                      .arg(mode->option->names().first(), one.option->names().first()));
        mode = &one;
    }
    if (mode)
        for (const QCommandLineOption* option :
             pumpChoice + network + doseChoice + QList{&calibrationOption})
            if (parser.isSet(*option) && !mode->takes.contains(option))
                usage(QStringLiteral("--%1 does not apply to --%2")
                          .arg(option->names().first(), mode->option->names().first()));
    for (const QCommandLineOption* option : doseChoice)
        if (parser.isSet(*option) && !parser.isSet(doseOption))
            usage(QStringLiteral("--%1 needs --dose").arg(option->names().first()));
    Output out(parser.isSet(quietOption));
    Reporter reporter(out);

    if (parser.isSet(searchOption) || parser.isSet(listOption)) {
        if (!parser.positionalArguments().isEmpty())
            usage(QStringLiteral("--%1 takes no script").arg(mode->option->names().first()));
        if (parser.isSet(listOption))
            return listPorts(out);
        return guarded(out, [&out](Guardian& guardian) { return searchForPump(guardian, out); });
    }
    const bool serving = parser.isSet(serveOption);
    std::optional<MqttConfig> net;
    if (parser.isSet(mqttOption)) {
        // What only applies with another option, or to another kind of broker.
        if (parser.isSet(passwordOption) && !parser.isSet(userOption))
            usage(QStringLiteral("--mqtt-password-file needs --mqtt-user: a password is of a "
                                 "user"));
        if (parser.isSet(caOption) &&
            !parser.value(mqttOption).startsWith(QLatin1String("mqtts:"), Qt::CaseInsensitive))
            usage(QStringLiteral("--mqtt-ca applies to a TLS broker (mqtts://) only"));
        if (parser.isSet(scriptsOption) && !parser.isSet(commandsOption) &&
            !parser.isSet(httpOption))
            usage(QStringLiteral("--scripts needs --accept-commands or --http: it is where a "
                                 "network \"run\" finds its script"));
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
    } else {
        for (const QCommandLineOption* option :
             {&topicOption, &userOption, &passwordOption, &caOption, &commandsOption})
            if (parser.isSet(*option))
                usage(QStringLiteral("--%1 needs --mqtt").arg(option->names().first()));
    }
    std::optional<WebConfig> web;
    if (parser.isSet(httpOption)) {
        WebSettings wanted;
        wanted.listen = parser.value(httpOption);
        wanted.keyFile = parser.value(httpKeysOption);
        wanted.certificate = parser.value(httpCertificateOption);
        wanted.privateKey = parser.value(httpPrivateKeyOption);
        wanted.allowOrigin = parser.values(httpOriginOption).join(QLatin1Char(' '));
        wanted.openHealth = parser.isSet(httpOpenHealthOption);
        QString error;
        web = checkWebSettings(wanted, error);
        if (!web)
            usage(error);
    } else {
        for (const QCommandLineOption* option :
             {&httpKeysOption, &httpCertificateOption, &httpPrivateKeyOption, &httpOriginOption,
              &httpOpenHealthOption})
            if (parser.isSet(*option))
                usage(QStringLiteral("--%1 needs --http").arg(option->names().first()));
    }
    if (serving && !net && !web)
        usage(QStringLiteral("--serve needs a broker (--mqtt URL), an HTTP address "
                             "(--http [ADDR:]PORT) or both"));
    if (parser.isSet(scriptsOption) && !net && !web)
        usage(QStringLiteral("--scripts needs --mqtt or --http"));
    const QString scriptsDir = parser.value(scriptsOption);
    std::optional<double> givenCalibration;
    if (parser.isSet(calibrationOption)) {
        givenCalibration = calibrationFromText(parser.value(calibrationOption));
        if (!givenCalibration)
            usage(QStringLiteral("--calibration needs a factor from 0.5 to 2.0"));
    }

    const QStringList scripts = parser.positionalArguments();
    std::optional<PumpType> givenType;
    if (parser.isSet(typeOption)) {
        // As the setting "type pump" is taken: a whole number, whose low 8 bits count (260 is 4).
        int32_t type = 0;
        if (!parseIntText(parser.value(typeOption), type))
            usage(QStringLiteral("--type needs a pump type such as 4"));
        givenType = PumpType::of(uint8_t(type));
    }
    int pump = 1;
    if (parser.isSet(pumpOption)) {
        bool ok = false;
        pump = parser.value(pumpOption).toInt(&ok);
        if (!ok || pump < 1 || pump > maxPumps)
            usage(QStringLiteral("--pump needs a pump from 1 to %1").arg(maxPumps));
    }
    std::optional<int32_t> givenPort;
    if (parser.isSet(portOption)) {
        givenPort = portNumber(parser.value(portOption));
        if (!givenPort)
            usage(QStringLiteral("--port needs a port such as COM3"));
    }
    if (serving) {
        if (!scripts.isEmpty())
            usage(QStringLiteral("--serve runs no script"));
        // Every pump of the settings is served: --pump only says whose port --port gives.
        if (parser.isSet(pumpOption) && !givenPort)
            usage(QStringLiteral("--pump with --serve needs --port: every pump of the settings "
                                 "is served, and --pump names the one --port is for"));
        StationSetup setup;
        if (!setup.readComplete())
            out.line(QStringLiteral("dosix-run: ") + SettingsStore::readError());
        Settings& settings = setup.settings();
        if (pump > settings.pumpCount())
            usage(QStringLiteral("--pump %1: the settings have %2 (\"num pump\")")
                      .arg(pump)
                      .arg(settings.pumpCount() == 1
                               ? QStringLiteral("1 pump")
                               : QStringLiteral("%1 pumps").arg(settings.pumpCount())));
        if (givenPort)
            settings.pumps[size_t(pump - 1)].port = *givenPort;
        if (givenType)
            settings.pumpType = *givenType;
        return guarded(out, [&](Guardian& guardian) {
            PumpStation& station = setup.build();
            guardStation(guardian, station);
            Network network(station, {net, web, scriptsDir}, reporter);
            return network.start(out) ? serve(station, network, out) : int(ExitPort);
        });
    }
    std::optional<DoseOrder> dose;
    if (parser.isSet(doseOption)) {
        if (!scripts.isEmpty())
            usage(QStringLiteral("--dose runs no script"));
        decimal::Decimal volume;
        const std::optional<double> ul = decimal::parseNumber(parser.value(doseOption), volume)
                                             ? decimal::toDouble(volume)
                                             : std::nullopt;
        if (!ul)
            usage(QStringLiteral("--dose needs a volume in ul, such as 250"));
        dose = DoseOrder{*ul, 0, true};
        if (parser.isSet(speedOption)) {
            int32_t speed = 0;
            if (!parseIntText(parser.value(speedOption), speed))
                usage(QStringLiteral("--speed needs a whole number of ul/min"));
            dose->speed = speed;
        }
        const QString direction = parser.value(directionOption);
        if (parser.isSet(directionOption) && direction != QLatin1String("drain") &&
            direction != QLatin1String("pump"))
            usage(QStringLiteral("--direction needs drain or pump"));
        dose->drains = direction != QLatin1String("pump");
    } else if (scripts.size() != 1) {
        usage(scripts.isEmpty() ? QStringLiteral("no script given")
                                : QStringLiteral("one script at a time"));
    }
    // A check is of the pump that would run the script: its speeds are the type's.
    if (parser.isSet(checkOption))
        return checkScriptFile(scripts.first(),
                               givenType.value_or(SettingsStore().read().settings.pumpType)
                                   .withCalibration(givenCalibration.value_or(1)),
                               out);

    StationSetup setup;
    if (!setup.readComplete())
        out.line(QStringLiteral("dosix-run: ") + SettingsStore::readError());
    Settings& settings = setup.settings();
    // That pump's port, speed and script file, as the window's group of it has them.
    settings.pumps[0] = settings.pumps[size_t(pump - 1)];
    settings.pumpCountValue = 1;
    if (givenPort)
        settings.pumps[0].port = *givenPort;
    if (givenType)
        settings.pumpType = *givenType;
    if (givenCalibration) {
        settings.pumps[0].calibration = *givenCalibration;
        settings.pumps[0].calibrated = QDate();
    }
    return guarded(out, [&](Guardian& guardian) {
        PumpStation& station = setup.build();
        guardStation(guardian, station);
        if (dose) {
            // The pump's own speed unless given; a volume or a speed the pump cannot take is a
            // wrong command line, told before any port opens.
            PumpSession& session = station.session(0);
            if (!parser.isSet(speedOption))
                dose->speed = session.speed();
            if (const Refusal why = session.doseRefusal(dose->volumeUl, dose->speed)) {
                std::fprintf(stderr, "dosix-run: --dose: %s\nTry 'dosix-run --help'.\n",
                             qPrintable(why.text));
                return int(ExitUsage);
            }
        }
        std::unique_ptr<Network> network;
        if (net || web) {
            network =
                std::make_unique<Network>(station, NetworkConfig{net, web, scriptsDir}, reporter);
            // A front end that cannot start is a failure of the run, not of the command line.
            if (!network->start(out))
                return int(ExitPort);
        }
        if (dose)
            return runDose(station, *dose, out, reporter, network.get());
        return runScript(station, scripts.first(), out, reporter, network.get());
    });
}
