/*
 * Turns the program's arguments into one CommandLine, or ends the process with a message. The
 * parser reads the arguments into options. readMode then settles the one way of running and
 * refuses options that do not fit it, and only after that do readMqtt, readWeb, readPump and
 * readDose check the values and fill in the result. They all share one Options object, whose
 * members' addresses serve as the options' identities in the lists of what goes with what. A wrong
 * argument ends in usage(), so a CommandLine that is returned has passed every check made here.
 */
#include "cli/CommandLine.h"

#include "cli/ExitStatus.h"
#include "model/IntegerText.h"
#include "scripts/Decimal.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <cstdio>
#include <cstdlib>

// Does not return: std::exit ends the process with ExitUsage. Callers rely on that and go on
// without an else, for example dereferencing an optional right after its check. Locals of the
// calling functions are not destroyed on this way out.
void usage(const QString& text) {
    std::fprintf(stderr, "dosix-run: %s\nTry 'dosix-run --help'.\n", qPrintable(text));
    std::exit(ExitUsage);
}

namespace {

using OptionList = QList<const QCommandLineOption*>;

// Every option, as --help lists them.
struct Options {
    const QCommandLineOption port{
        QStringLiteral("port"), QStringLiteral("The pump's port, COM<n>."), QStringLiteral("port")};
    const QCommandLineOption type{QStringLiteral("type"),
                                  QStringLiteral("The pump type (4 doubles the speed sent "
                                                 "and counts 105.6 units per ul)."),
                                  QStringLiteral("type")};
    const QCommandLineOption check{
        QStringLiteral("check"),
        QStringLiteral("Read the script, print its summary and the lines that will not run; "
                       "send nothing. Exit 0 when it can run, 1 otherwise.")};
    const QCommandLineOption search{
        QStringLiteral("search"),
        QStringLiteral("Try every port until the pump answers and print that port.")};
    const QCommandLineOption quiet{QStringLiteral("quiet"), QStringLiteral("Print only errors.")};
    // The 8 in this text is written out, while readPump checks against maxPumps, so a change of
    // that constant needs this text changed too.
    const QCommandLineOption pump{
        QStringLiteral("pump"),
        QStringLiteral("Which pump of the settings, 1 (the default) to 8: its port (\"COM port\" "
                       "for pump 1, \"COM port1\" for pump 2, ...), speed and script file."),
        QStringLiteral("n")};
    const QCommandLineOption list{
        QStringLiteral("list-ports"),
        QStringLiteral("Print each port, COM<n>, with the device behind it and, where the system "
                       "knows them, its maker, product and serial number; writes to no port.")};
    const QCommandLineOption serve{
        QStringLiteral("serve"),
        QStringLiteral(
            "Run no script: keep the pumps of the settings connected and polled for "
            "the network (--mqtt, --http) until SIGTERM, SIGINT or SIGHUP, which stop "
            "every pump. --port gives the port of pump 1, or of the pump --pump names.")};
    const QCommandLineOption mqtt{
        QStringLiteral("mqtt"),
        QStringLiteral("Publish the pumps' state to the MQTT broker at URL (mqtt://host:1883 or "
                       "mqtts://host:8883)."),
        QStringLiteral("URL")};
    const QCommandLineOption topic{QStringLiteral("mqtt-topic"),
                                   QStringLiteral("The base topic (default dosix/<host name>)."),
                                   QStringLiteral("BASE")};
    const QCommandLineOption user{QStringLiteral("mqtt-user"),
                                  QStringLiteral("The user name at the broker."),
                                  QStringLiteral("NAME")};
    const QCommandLineOption password{
        QStringLiteral("mqtt-password-file"),
        QStringLiteral("The file whose first line is the broker's password; only its owner may "
                       "read it."),
        QStringLiteral("FILE")};
    const QCommandLineOption ca{
        QStringLiteral("mqtt-ca"),
        QStringLiteral("The certificate authority of a TLS broker (default: the system's)."),
        QStringLiteral("FILE")};
    const QCommandLineOption commands{
        QStringLiteral("accept-commands"),
        QStringLiteral("Take commands for the pumps from the broker (a broker elsewhere only over "
                       "TLS with a user name).")};
    const QCommandLineOption dose{
        QStringLiteral("dose"),
        QStringLiteral(
            "Run no script: give UL microlitres on the pump, counted by the pump itself, "
            "at --speed (the pump's stored speed unless given), drained unless "
            "--direction pump. Exit 0 once it is given."),
        QStringLiteral("UL")};
    const QCommandLineOption speed{QStringLiteral("speed"),
                                   QStringLiteral("The dose's flow rate, ul/min (with --dose)."),
                                   QStringLiteral("UL/MIN")};
    const QCommandLineOption direction{
        QStringLiteral("direction"),
        QStringLiteral("The dose drained (drain, the default) or pumped (pump)."),
        QStringLiteral("drain|pump")};
    const QCommandLineOption calibration{
        QStringLiteral("calibration"),
        QStringLiteral("The pump's calibration for this run, the true volume per nominal "
                       "volume (0.5 to 2.0), instead of the stored one."),
        QStringLiteral("F")};
    const QCommandLineOption scripts{
        QStringLiteral("scripts"),
        QStringLiteral("The folder where a network \"run\" finds a script by its name."),
        QStringLiteral("DIR")};
    const QCommandLineOption http{
        QStringLiteral("http"),
        QStringLiteral("Serve the page and the HTTP API at [ADDR:]PORT (address 127.0.0.1 unless "
                       "given; another needs TLS and a key file)."),
        QStringLiteral("[ADDR:]PORT")};
    const QCommandLineOption httpKeys{
        QStringLiteral("http-key-file"),
        QStringLiteral("The file of the API's keys, one a line; only its owner may read it."),
        QStringLiteral("FILE")};
    const QCommandLineOption httpCertificate{QStringLiteral("http-certificate"),
                                             QStringLiteral("TLS: the server's certificate (PEM)."),
                                             QStringLiteral("FILE")};
    const QCommandLineOption httpPrivateKey{
        QStringLiteral("http-private-key"),
        QStringLiteral("TLS: the certificate's private key (PEM); only its owner may read it."),
        QStringLiteral("FILE")};
    const QCommandLineOption httpOrigin{
        QStringLiteral("http-allow-origin"),
        QStringLiteral("Another site whose pages may call the API, https://host[:port] (may be "
                       "repeated)."),
        QStringLiteral("ORIGIN")};
    const QCommandLineOption httpOpenHealth{
        QStringLiteral("http-open-health"),
        QStringLiteral("GET /api/health needs no key from elsewhere either (from this machine it "
                       "never does).")};

    // The options of the network front ends.
    OptionList network() const {
        // An option of the network belongs in this list to be refused beside a mode that does not
        // take it. Left out, it would be dropped silently with --search, which returns before
        // readMqtt and readWeb run.
        return {&mqtt,           &topic,           &user,          &password, &ca,
                &commands,       &scripts,         &http,          &httpKeys, &httpOrigin,
                &httpOpenHealth, &httpCertificate, &httpPrivateKey};
    }
    OptionList pumpChoice() const { return {&port, &type, &pump}; }
    OptionList doseChoice() const { return {&speed, &direction}; }
    // The options a way of running may take or not.
    OptionList restricted() const {
        // The mode options themselves are not here, since readMode refuses two of them by another
        // check, nor is --quiet, which goes with every way of running.
        return pumpChoice() + network() + doseChoice() + OptionList{&calibration};
    }

    void addTo(QCommandLineParser& parser) const {
        // The parser finds options by name, so one missing here is unknown on the command line and
        // isSet() reports it as not set. The order is the one --help prints, after the help and
        // version options added before.
        parser.addOptions({port,
                           type,
                           pump,
                           check,
                           search,
                           list,
                           quiet,
                           serve,
                           dose,
                           speed,
                           direction,
                           mqtt,
                           topic,
                           user,
                           password,
                           ca,
                           commands,
                           scripts,
                           http,
                           httpKeys,
                           httpCertificate,
                           httpPrivateKey,
                           httpOrigin,
                           httpOpenHealth,
                           calibration});
    }
};

// A way of running other than a script's: its option, and what it takes beside it.
struct Mode {
    CommandLine::Mode mode;
    // Points into the Options given to readMode, as do the pointers in takes. They are compared by
    // address, so both sides must come from the same object.
    const QCommandLineOption* option;
    // Empty has a second meaning: the mode takes no script either, which readMode checks.
    OptionList takes;
};

QString nameOf(const QCommandLineOption& option) {
    // The name comes without dashes; the messages put the "--" before it.
    return option.names().first();
}

// Takes "COM3", "com3" or "3" as 3, and nothing for "COM0" or "03", as the first digit must be 1
// to 9. At most nine digits match, so the largest number, 999999999, fits an int32_t and toInt()
// cannot overflow.
std::optional<int32_t> portNumber(const QString& text) {
    static const QRegularExpression name(QStringLiteral("^(?:COM)?([1-9][0-9]{0,8})$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = name.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt();
}

// The one way of running the options name; an option it cannot apply is a usage error naming
// it, not dropped.
CommandLine::Mode readMode(const QCommandLineParser& parser, const Options& o) {
    // What each mode takes beside its option. Check needs no port or pump as it sends nothing, but
    // the type and calibration stay allowed. Dose takes the whole restricted list, so the loop
    // below refuses nothing for it.
    const QList<Mode> modes{{CommandLine::Mode::Check, &o.check, {&o.type, &o.calibration}},
                            {CommandLine::Mode::Search, &o.search, {}},
                            {CommandLine::Mode::ListPorts, &o.list, {}},
                            {CommandLine::Mode::Serve, &o.serve, o.pumpChoice() + o.network()},
                            {CommandLine::Mode::Dose, &o.dose, o.restricted()}};
    const Mode* mode = nullptr;
    // Walks the table, not the arguments, so a message names the two modes in table order:
    // "--serve --check" is reported as --check and --serve. The pointer kept in mode is into the
    // local list and holds until the return.
    for (const Mode& one : modes) {
        if (!parser.isSet(*one.option))
            continue;
        if (mode)
            usage(QStringLiteral("--%1 and --%2 do not go together")
                      .arg(nameOf(*mode->option), nameOf(*one.option)));
        mode = &one;
    }
    // With a mode chosen, each restricted option that is set must be among those it takes:
    // "--search --port COM3" ends with "--port does not apply to --search". A script's run skips
    // this, as it may take all of them but the dose's, which the next loop refuses.
    if (mode)
        for (const QCommandLineOption* option : o.restricted())
            if (parser.isSet(*option) && !mode->takes.contains(option))
                usage(QStringLiteral("--%1 does not apply to --%2")
                          .arg(nameOf(*option), nameOf(*mode->option)));
    // Beside another mode --speed and --direction were refused above, so this speaks for a plain
    // script's run.
    for (const QCommandLineOption* option : o.doseChoice())
        if (parser.isSet(*option) && !parser.isSet(o.dose))
            usage(QStringLiteral("--%1 needs --dose").arg(nameOf(*option)));
    // This concerns Search and ListPorts, for which readCommandLine returns before it looks at the
    // positional arguments. Scripts given to the other modes are judged there.
    if (mode && mode->takes.isEmpty() && !parser.positionalArguments().isEmpty())
        usage(QStringLiteral("--%1 takes no script").arg(nameOf(*mode->option)));
    return mode ? mode->mode : CommandLine::Mode::Script;
}

// Options that apply only with another one.
void refuseWithout(const QCommandLineParser& parser, const QCommandLineOption& needed,
                   const OptionList& options) {
    // Once the needed option is set, all of its dependents may be given; otherwise the first one
    // found set, in the order of the list, is named in the error.
    if (parser.isSet(needed))
        return;
    for (const QCommandLineOption* option : options)
        if (parser.isSet(*option))
            usage(QStringLiteral("--%1 needs --%2").arg(nameOf(*option), nameOf(needed)));
}

std::optional<MqttConfig> readMqtt(const QCommandLineParser& parser, const Options& o) {
    // --scripts is not in this list because --http can use it without a broker; it has its own
    // checks here and in readCommandLine.
    refuseWithout(parser, o.mqtt, {&o.topic, &o.user, &o.password, &o.ca, &o.commands});
    if (!parser.isSet(o.mqtt))
        return std::nullopt;
    // What only applies with another option, or to another kind of broker.
    if (parser.isSet(o.password) && !parser.isSet(o.user))
        usage(QStringLiteral("--mqtt-password-file needs --mqtt-user: a password is of a user"));
    // The scheme is compared without regard to case, so "MQTTS:" counts as TLS too.
    if (parser.isSet(o.ca) &&
        !parser.value(o.mqtt).startsWith(QLatin1String("mqtts:"), Qt::CaseInsensitive))
        usage(QStringLiteral("--mqtt-ca applies to a TLS broker (mqtts://) only"));
    // With --mqtt alone, no network command could come in to use the folder. Adding
    // --accept-commands or --http makes it valid. Without --mqtt this line is not reached, and
    // readCommandLine checks --scripts instead.
    if (parser.isSet(o.scripts) && !parser.isSet(o.commands) && !parser.isSet(o.http))
        usage(QStringLiteral("--scripts needs --accept-commands or --http: it is where a "
                             "network \"run\" finds its script"));
    // An option that was not given arrives as an empty string, since none has a default value set
    // in the parser; the defaults in the help are only text. Judging the values is left to
    // checkMqttSettings, whose error text becomes the usage message.
    MqttSettings wanted;
    wanted.url = parser.value(o.mqtt);
    wanted.topic = parser.value(o.topic);
    wanted.user = parser.value(o.user);
    wanted.passwordFile = parser.value(o.password);
    wanted.caFile = parser.value(o.ca);
    wanted.commands = parser.isSet(o.commands);
    wanted.scriptsDir = parser.value(o.scripts);
    QString error;
    std::optional<MqttConfig> config = checkMqttSettings(wanted, error);
    if (!config)
        usage(error);
    return config;
}

std::optional<WebConfig> readWeb(const QCommandLineParser& parser, const Options& o) {
    refuseWithout(
        parser, o.http,
        {&o.httpKeys, &o.httpCertificate, &o.httpPrivateKey, &o.httpOrigin, &o.httpOpenHealth});
    if (!parser.isSet(o.http))
        return std::nullopt;
    WebSettings wanted;
    wanted.listen = parser.value(o.http);
    wanted.keyFile = parser.value(o.httpKeys);
    wanted.certificate = parser.value(o.httpCertificate);
    wanted.privateKey = parser.value(o.httpPrivateKey);
    // The option may be repeated, and its values are handed on as one string with spaces between:
    // origins A and B become "A B".
    wanted.allowOrigin = parser.values(o.httpOrigin).join(QLatin1Char(' '));
    wanted.openHealth = parser.isSet(o.httpOpenHealth);
    QString error;
    std::optional<WebConfig> config = checkWebSettings(wanted, error);
    if (!config)
        usage(error);
    return config;
}

// The pump (--pump), its port and its type, and the calibration for the run.
void readPump(const QCommandLineParser& parser, const Options& o, CommandLine& line) {
    // Not given, line.calibration is left as it was, so a caller can tell "use the stored one"
    // from a factor of this run.
    if (parser.isSet(o.calibration)) {
        line.calibration = calibrationFromText(parser.value(o.calibration));
        if (!line.calibration)
            usage(QStringLiteral("--calibration needs a factor from 0.5 to 2.0"));
    }
    if (parser.isSet(o.type)) {
        // As the setting "type pump" is taken: a whole number, whose low 8 bits count (260 is 4).
        int32_t type = 0;
        if (!parseIntText(parser.value(o.type), type))
            usage(QStringLiteral("--type needs a pump type such as 4"));
        line.type = PumpType::of(uint8_t(type));
    }
    // Kept apart from the number, so that naming a pump can be told from leaving the choice open;
    // the check of --pump with --serve depends on it.
    line.pumpGiven = parser.isSet(o.pump);
    if (line.pumpGiven) {
        bool ok = false;
        // Text that is no number makes toInt() return 0 and clear ok. Both that and a number
        // outside 1 to maxPumps end here.
        line.pump = parser.value(o.pump).toInt(&ok);
        if (!ok || line.pump < 1 || line.pump > maxPumps)
            usage(QStringLiteral("--pump needs a pump from 1 to %1").arg(maxPumps));
    }
    if (parser.isSet(o.port)) {
        // The optional is empty both when --port is absent and when its text does not match, but
        // the second case ends in usage(). Later an empty port therefore means none was given.
        line.port = portNumber(parser.value(o.port));
        if (!line.port)
            usage(QStringLiteral("--port needs a port such as COM3"));
    }
}

void readDose(const QCommandLineParser& parser, const Options& o, CommandLine& line) {
    decimal::Decimal volume;
    // Two steps can fail, reading the text as a decimal and turning that into a double; either
    // leaves ul empty and gives the same message.
    const std::optional<double> ul = decimal::parseNumber(parser.value(o.dose), volume)
                                         ? decimal::toDouble(volume)
                                         : std::nullopt;
    if (!ul)
        usage(QStringLiteral("--dose needs a volume in ul, such as 250"));
    // The speed 0 only fills the place until --speed is read. Whoever uses the order must look at
    // doseSpeedGiven to know whether the speed was given.
    line.dose = DoseOrder{*ul, 0, true};
    line.doseSpeedGiven = parser.isSet(o.speed);
    if (line.doseSpeedGiven) {
        int32_t speed = 0;
        if (!parseIntText(parser.value(o.speed), speed))
            usage(QStringLiteral("--speed needs a whole number of ul/min"));
        line.dose.speed = speed;
    }
    const QString direction = parser.value(o.direction);
    // The match is exact, so "Pump" is refused instead of being taken for the default and
    // draining.
    if (parser.isSet(o.direction) && direction != QLatin1String("drain") &&
        direction != QLatin1String("pump"))
        usage(QStringLiteral("--direction needs drain or pump"));
    // Without --direction the value is empty, which is not "pump", so the dose is drained.
    line.dose.drains = direction != QLatin1String("pump");
}

} // namespace

CommandLine readCommandLine(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs a pump script (.ssc) on the pump without the window, as the "
                       "program's Run script does, and writes the run's record; or gives a dose "
                       "(--dose). The port and the pump type come from the program's settings "
                       "unless given here; the settings are never written."));
    parser.addHelpOption();
    parser.addVersionOption();
    // Must live until the last reader below has run, as the option lists hold pointers to its
    // members.
    const Options o;
    o.addTo(parser);
    parser.addPositionalArgument(QStringLiteral("script"), QStringLiteral("The script file."),
                                 QStringLiteral("SCRIPT.ssc"));
    // parse() only reads the arguments, where process() would also report errors and show the help
    // itself. This way errors go through usage() with its exit status, and the help can be
    // extended below.
    if (!parser.parse(app.arguments()))
        usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help-all")))
        parser.process(app); // Qt's own options too; exits
    if (parser.isSet(QStringLiteral("help"))) {
        // Printed here and not by showHelp(), so that the exit statuses follow the parser's own
        // text. It goes to stdout, as help that was asked for is no error.
        std::printf("%s\n%s", qPrintable(parser.helpText()), exitStatusHelp);
        std::exit(ExitDone);
    }
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();

    CommandLine line;
    // Comes before any value is read: the readers below count on options foreign to the mode
    // having been refused. With --check, for instance, both network configurations stay empty.
    line.mode = readMode(parser, o);
    line.quiet = parser.isSet(o.quiet);
    // These two take no pump, network or script, and readMode has already refused such arguments,
    // so nothing is dropped by returning here.
    if (line.mode == CommandLine::Mode::Search || line.mode == CommandLine::Mode::ListPorts)
        return line;
    line.mqtt = readMqtt(parser, o);
    line.web = readWeb(parser, o);
    const bool network = line.mqtt || line.web;
    if (line.mode == CommandLine::Mode::Serve && !network)
        usage(QStringLiteral("--serve needs a broker (--mqtt URL), an HTTP address "
                             "(--http [ADDR:]PORT) or both"));
    // Covers a script's run or a dose with neither front end, where readMqtt returned before its
    // own check of --scripts.
    if (parser.isSet(o.scripts) && !network)
        usage(QStringLiteral("--scripts needs --mqtt or --http"));
    line.scriptsDir = parser.value(o.scripts);
    readPump(parser, o, line);

    const QStringList scripts = parser.positionalArguments();
    if (line.mode == CommandLine::Mode::Serve) {
        if (!scripts.isEmpty())
            usage(QStringLiteral("--serve runs no script"));
        // Every pump of the settings is served: --pump only says whose port --port gives.
        if (line.pumpGiven && !line.port)
            usage(QStringLiteral("--pump with --serve needs --port: every pump of the settings "
                                 "is served, and --pump names the one --port is for"));
    } else if (line.mode == CommandLine::Mode::Dose) {
        if (!scripts.isEmpty())
            usage(QStringLiteral("--dose runs no script"));
        readDose(parser, o, line);
    } else if (scripts.size() != 1) {
        // Reached for a script's run and for --check, which both need exactly one script.
        usage(scripts.isEmpty() ? QStringLiteral("no script given")
                                : QStringLiteral("one script at a time"));
    } else {
        line.script = scripts.first();
    }
    return line;
}
