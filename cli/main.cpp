// dosix-run: runs a script on the pump without the window, for a shell, a scheduler or another
// program: the window's runner, parser, frames and timing, its outcome in the exit status and
// its record on disk.
#include "app/Errors.h"
#include "app/Guardian.h"
#include "app/IntegerText.h"
#include "app/Settings.h"
#include "app/SignalWatcher.h"
#include "device/PortList.h"
#include "net/MqttFrontEnd.h"
#include "pump/StationGuard.h"
#include "pump/StationSetup.h"
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptSummary.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// The exit statuses, listed in the README.
enum Exit {
    ExitDone = 0,        // the script ran to its end; the pump is stopped
    ExitNotRunnable = 1, // --check: a line will not run
    ExitUsage = 2,       // the command line is wrong
    ExitPort = 3,        // no port, or the port does not open; --search: no pump found
    ExitSilent = 4,      // the pump did not answer at start
    ExitScript = 5,      // the script file cannot be read
    ExitHalted = 6,      // a step could not run (a bad line, a port error)
    ExitLost = 7,        // the port went away during the run
    ExitSignal = 128,    // plus the signal's number: 130 Ctrl-C, 143 SIGTERM, 129 SIGHUP
};

// The exit statuses as --help lists them.
const char* const exitStatusHelp =
    "Exit statuses:\n"
    "  0      the script ran to its end (--check: it can run; --search: the pump was found)\n"
    "  1      --check: a line will not run\n"
    "  2      the command line is wrong\n"
    "  3      no port given or stored, or the port does not open; --search: no pump found\n"
    "  4      the pump did not answer the presence test\n"
    "  5      the script file cannot be read\n"
    "  6      a step could not run; the pump is stopped\n"
    "  7      the port went away during the run\n"
    "  128+N  stopped by signal N: 130 Ctrl-C, 143 SIGTERM, 129 SIGHUP\n";

bool quiet = false;

bool onTerminal() {
#ifdef Q_OS_UNIX
    return ::isatty(STDERR_FILENO) == 1;
#else
    return false;
#endif
}

// The updating line on a terminal, cleared before any other line is written.
QString shownStatus;

void clearStatus() {
    if (!shownStatus.isEmpty()) {
        std::fputs("\r\033[K", stderr);
        shownStatus.clear();
    }
}

void printLine(const QString& text) {
    clearStatus();
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
}

void printStatus(const QString& text) {
    if (text == shownStatus)
        return;
    std::fprintf(stderr, "\r\033[K%s", qPrintable(text));
    std::fflush(stderr);
    shownStatus = text;
}

QString oneLine(QString text) {
    return text.replace(QLatin1Char('\r'), QLatin1Char(' '));
}

// Messages of the run, each text printed once: one fault may be told both as an error and as
// the end of the run. During a step they name its place, "script.ssc:3: ".
class Reporter {
public:
    void report(const QString& text, const QString& where = QString()) {
        const QString line = oneLine(text);
        if (printed.contains(line))
            return;
        printed.insert(line);
        const QString place = where.isEmpty() && stepPlace ? stepPlace() : where;
        printLine((place.isEmpty() ? QStringLiteral("dosix-run: ") : place) + line);
    }
    // The place of the step under way, if any.
    std::function<QString()> stepPlace;

private:
    QSet<QString> printed;
};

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

int check(const QString& path, const PumpType& type) {
    ScriptText text;
    try {
        text = readScriptFile(path);
    } catch (const std::exception& error) {
        printLine(QStringLiteral("dosix-run: ") + errorText(error));
        return ExitScript;
    }
    int haltLine = 0; // the run stops at the first line that cannot run
    for (const ScriptProblem& problem : checkScript(text.lines, type)) {
        if (problem.halts && haltLine == 0)
            haltLine = problem.line;
        printLine(
            QStringLiteral("%1:%2: %3%4")
                .arg(path)
                .arg(problem.line)
                .arg(problem.halts ? QString() : QStringLiteral("warning: "), problem.reason));
    }
    // The summary is of what a run would do: the lines before the one it stops at.
    QString summary =
        summaryText(summarizeScript(haltLine ? text.lines.mid(0, haltLine - 1) : text.lines));
    if (haltLine) {
        const qsizetype notRun = text.lines.size() - (haltLine - 1);
        summary += QStringLiteral(" · %1 %2 will not run (the run halts at line %3)")
                       .arg(QLocale().toString(notRun),
                            notRun == 1 ? QStringLiteral("line") : QStringLiteral("lines"),
                            QLocale().toString(haltLine));
    }
    std::printf("%s\n", qPrintable(summary));
    return haltLine ? ExitNotRunnable : ExitDone;
}

// Runs what opens a pump's port with the guardian beside it, started before the first port
// opens: should dosix-run end out of order, the guardian stops the pump on every port it held.
int guarded(const std::function<int(Guardian&)>& body) {
    Guardian guardian;
    QObject::connect(&guardian, &Guardian::guardianLost, &guardian, [](const QString& message) {
        printLine(QStringLiteral("dosix-run: ") + oneLine(message));
    });
    guardian.start();
    const int result = body(guardian);
    guardian.endInOrder();
    return result;
}

int search(Guardian& guardian) {
    PumpStation station{Settings()};
    QString listingError;
    const QList<PortEntry> ports = station.listPorts(&listingError);
    if (!listingError.isEmpty())
        printLine(QStringLiteral("dosix-run: ") + listingError);
    guardStation(guardian, station);
    int32_t found = 0;
    bool ended = false;
    station.search(0, ports, [&](int32_t number) {
        found = number;
        ended = true;
        QCoreApplication::exit(0);
    });
    // Ports that all fail to open end the search before the event loop runs.
    if (!ended)
        QCoreApplication::exec();
    station.link(0).closePort();
    if (!found) {
        printLine(QStringLiteral("dosix-run: Device not found. Check device and repeat search."));
        return ExitPort;
    }
    std::printf("COM%d\n", found);
    return ExitDone;
}

// One run of a script on the pump, from opening the port to the exit status.
class CommandLineRun : public QObject {
public:
    CommandLineRun(PumpStation& station_, Guardian& guardian)
        : station(station_), session(station.session(0)), runner(station.runner(0)),
          record(station.record(0)) {
        guardStation(guardian, station);
    }

    // Publishes the station's state to the broker and, when accepted, takes its commands.
    bool startNetwork(const MqttConfig& config) {
        if (config.commands)
            commands = std::make_unique<RemoteCommands>(station,
                                                        RemoteCommands::Options{config.scriptsDir});
        net = std::make_unique<MqttFrontEnd>(station, config, commands.get());
        connect(net.get(), &MqttFrontEnd::problem, this, [this](const QString& text) {
            reporter.report(text, QStringLiteral("dosix-run: "));
        });
        QString error;
        if (!net->start(error)) {
            printLine(QStringLiteral("dosix-run: the network cannot start: ") + error);
            return false;
        }
        return true;
    }

    // --serve: the pumps of the settings kept connected and polled for the network, until a
    // signal ends the program with every pump stopped.
    int serve() {
        connect(net.get(), &MqttFrontEnd::stateTextChanged, this, [](const QString& text) {
            if (!quiet)
                printLine(text);
        });
        if (commands)
            connect(commands.get(), &RemoteCommands::taken, this,
                    [](int index, const QString& text) {
                        if (!quiet)
                            printLine(QStringLiteral("pump %1: %2").arg(index + 1).arg(text));
                    });
        for (int i = 0; i < station.pumpCount(); ++i) {
            const QString pump = QStringLiteral("pump %1: ").arg(i + 1);
            const auto tell = [pump](const QString& text) { printLine(pump + oneLine(text)); };
            connect(&station.session(i), &PumpSession::errorOccurred, this, tell);
            connect(&station.runner(i), &ScriptRunner::errorOccurred, this, tell);
            connect(&station.record(i), &RunRecord::failed, this, tell);
            connect(&station.runner(i), &ScriptRunner::runStarted, this,
                    [tell](const QString& file) {
                        if (!quiet)
                            tell(QStringLiteral("run of %1 started").arg(file));
                    });
        }
        connect(&station, &PumpStation::started, this,
                [this](int i, PumpStation::StartOutcome outcome) {
                    const QString port = QStringLiteral("COM%1").arg(station.portNumber(i));
                    QString text;
                    switch (outcome) {
                    case PumpStation::StartOutcome::NoPortStored:
                        text = QStringLiteral("no port stored");
                        break;
                    case PumpStation::StartOutcome::PortNotOpened:
                        text = port + QStringLiteral(" does not open");
                        break;
                    case PumpStation::StartOutcome::NoAnswer:
                        text = QStringLiteral("the pump on %1 does not answer").arg(port);
                        break;
                    case PumpStation::StartOutcome::Answered:
                        station.session(i).startUpTick();
                        text = QStringLiteral("the pump on %1 answers").arg(port);
                        break;
                    }
                    if (!quiet || outcome != PumpStation::StartOutcome::Answered)
                        printLine(QStringLiteral("pump %1: %2").arg(i + 1).arg(text));
                });
        SignalWatcher watcher;
        connect(&watcher, &SignalWatcher::received, this, [this] {
            if (ending)
                return;
            ending = true;
            for (int i = 0; i < station.pumpCount(); ++i)
                station.record(i).markInterrupted();
            // A service ends on its signal in order: the pumps stopped, then the network told.
            station.shutDown([] { QCoreApplication::exit(ExitDone); });
        });
        station.start();
        const int result = QCoreApplication::exec();
        net->finish();
        return result;
    }

    int run(const QString& path) {
        // A script that cannot be read is told before the pump is touched.
        try {
            readScriptFile(path);
        } catch (const std::exception& error) {
            printLine(QStringLiteral("dosix-run: ") + errorText(error));
            return ExitScript;
        }
        const int32_t number = station.portNumber(0);
        if (number <= 0) {
            printLine(QStringLiteral("dosix-run: no port given and none stored; give one with "
                                     "--port COM<n> (dosix-run --search finds the pump's "
                                     "port)"));
            return ExitPort;
        }
        const QString port = QStringLiteral("COM%1").arg(number);
        try {
            station.openPort(0, number);
        } catch (const std::exception& error) {
            printLine(QStringLiteral("dosix-run: %1: %2").arg(port, oneLine(errorText(error))));
            return ExitPort;
        }
        connect(&station, &PumpStation::started, this,
                [this, port, path](int, PumpStation::StartOutcome outcome) {
                    if (outcome == PumpStation::StartOutcome::Answered) {
                        begin(path);
                        return;
                    }
                    printLine(QStringLiteral("dosix-run: Device not found: the pump on %1 does "
                                             "not answer.")
                                  .arg(port));
                    finish(ExitSilent);
                });
        SignalWatcher watcher;
        connect(&watcher, &SignalWatcher::received, this, &CommandLineRun::onSignal);
        station.start();
        const int result = QCoreApplication::exec();
        clearStatus();
        reporter.stepPlace = nullptr;
        if (net)
            net->finish();
        return result;
    }

private:
    void begin(const QString& path) {
        session.startUpTick(); // the poll at its one-second pace from the first step on
        connect(&record, &RunRecord::failed, this, [this](const QString& message) {
            recordFailed = true;
            reporter.report(message, QStringLiteral("dosix-run: "));
        });
        connect(&runner, &ScriptRunner::runStarted, this, [this](const QString&, int) {
            clock.start();
            if (!quiet && !record.path().isEmpty())
                printLine(QStringLiteral("record: ") + record.path());
        });
        scriptPath = path;
        reporter.stepPlace = [this] { return place(runner.currentStep()); };
        connect(&runner, &ScriptRunner::stepStarted, this, &CommandLineRun::onStep);
        connect(&runner, &ScriptRunner::stepEnded, this, &CommandLineRun::onStepEnded);
        connect(&runner, &ScriptRunner::cue, this, [this](char letter) {
            // A Pause step repeats its cue while it lasts; the terminal hears it once.
            const int line = runner.currentStep();
            if (quiet || (letter == 'a' && line == pauseCueLine))
                return;
            if (letter == 'a')
                pauseCueLine = line;
            printLine(letter == 'a' ? QStringLiteral("cue: pause") : QStringLiteral("cue: stop"));
        });
        connect(&runner, &ScriptRunner::runEnded, this, &CommandLineRun::onEnd);
        connect(&runner, &ScriptRunner::errorOccurred, this,
                [this](const QString& text) { reporter.report(text); });
        connect(&runner, &ScriptRunner::warning, this, [this](const QString& text) {
            if (!quiet)
                reporter.report(text);
        });
        connect(&session, &PumpSession::errorOccurred, this,
                [this](const QString& text) { reporter.report(text); });
        if (!quiet && onTerminal()) {
            connect(&status, &QTimer::timeout, this, &CommandLineRun::showStatus);
            status.start(250);
        }
        runner.run(path);
    }

    void onStep(int line, const ScriptStep& job) {
        if (quiet)
            return;
        const ScriptLineFields fields = scriptLineFields(runner.lines().value(line - 1));
        const bool fast = job.actCode == actFastDrain || job.actCode == actFastPump;
        const bool moves = fast || job.actCode == actDrain || job.actCode == actPump;
        printLine(QStringLiteral("step %1 of %2: %3 %4min%5")
                      .arg(line)
                      .arg(runner.stepCount())
                      .arg(fields.action.trimmed(), fields.time,
                           moves ? QStringLiteral(" at %1 ul/min")
                                       .arg(fast ? PumpType::fastSpeed : job.speed)
                                 : QString()));
    }

    // "script.ssc:3: ", as --check names a line; empty for no line.
    QString place(int line) const {
        return line > 0 ? QStringLiteral("%1:%2: ").arg(scriptPath).arg(line) : QString();
    }

    void onStepEnded(const StepReport& step) {
        if (step.end == RunEnd::Time)
            ++stepsDone;
        else
            haltedAt = step.line;
        if (step.countedVolume) {
            counted = true;
            const bool drains = step.job.actCode == actFastDrain || step.job.actCode == actDrain;
            (drains ? drainedUl : pumpedUl) += *step.countedVolume;
        }
    }

    // "run ended (end of script): 3 of 3 steps done in 00:05; counted 50 ul pumped, 0 ul
    // drained; record /path/script_20261214-093000.csv"
    void printClosingLine(const QString& how) {
        if (quiet)
            return;
        const QLocale locale;
        const qint64 seconds = clock.isValid() ? clock.elapsed() / 1000 : 0;
        const auto two = [](qint64 v) {
            return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
        };
        const QString took =
            seconds >= 3600 ? QStringLiteral("%1:%2:%3")
                                  .arg(seconds / 3600)
                                  .arg(two(seconds / 60 % 60), two(seconds % 60))
                            : QStringLiteral("%1:%2").arg(two(seconds / 60), two(seconds % 60));
        const QString volume = counted
                                   ? QStringLiteral("counted %1 ul pumped, %2 ul drained")
                                         .arg(locale.toString(pumpedUl), locale.toString(drainedUl))
                                   : QStringLiteral("no volume counted");
        const QString where = !recordFailed && !record.path().isEmpty()
                                  ? QStringLiteral("record ") + record.path()
                                  : QStringLiteral("no record");
        printLine(QStringLiteral("run ended (%1): %2 of %3 steps done in %4; %5; %6")
                      .arg(how, locale.toString(stepsDone), locale.toString(runner.stepCount()),
                           took, volume, where));
    }

    void showStatus() {
        QString text = runner.progressText();
        if (text.isEmpty())
            clearStatus();
        else
            printStatus(text.replace(QStringLiteral(" · "),
                                     QStringLiteral(" · %1% · ").arg(runner.stepProgress())));
    }

    void onEnd(RunEnd how, const QString& detail) {
        // The step the run ended at names the place of its error.
        const QString where = place(haltedAt);
        switch (how) {
        case RunEnd::Time:
            printClosingLine(QStringLiteral("end of script"));
            // The runner has sent the stop and the switch-off.
            finish(ExitDone);
            return;
        case RunEnd::PortLost:
            reporter.report(detail, where);
            printClosingLine(QStringLiteral("port lost"));
            finish(ExitLost);
            return;
        case RunEnd::Error:
            reporter.report(detail, where);
            printClosingLine(QStringLiteral("error"));
            stopPumpAndFinish(ExitHalted);
            return;
        case RunEnd::Closed:
            if (interrupted)
                printClosingLine(QStringLiteral("interrupted"));
            return;
        case RunEnd::StopScript:
            return;
        }
    }

    void onSignal(int number) {
        if (ending)
            return;
        printLine(QStringLiteral("dosix-run: %1: stopping the pump")
                      .arg(QString::fromLocal8Bit(strsignal(number))));
        interrupted = true;
        record.markInterrupted();
        stopPumpAndFinish(ExitSignal + number);
    }

    // The stop and the switch-off go out after the command on the wire, if any.
    void stopPumpAndFinish(int code) {
        if (ending)
            return;
        ending = true;
        status.stop();
        station.shutDown([code] { QCoreApplication::exit(code); });
    }

    void finish(int code) {
        ending = true;
        status.stop();
        station.beginShutDown();
        QCoreApplication::exit(code);
    }

    PumpStation& station;
    std::unique_ptr<RemoteCommands> commands;
    std::unique_ptr<MqttFrontEnd> net;
    PumpSession& session;
    ScriptRunner& runner;
    RunRecord& record;
    Reporter reporter;
    QTimer status;
    bool ending = false;
    bool recordFailed = false;
    bool interrupted = false;
    QString scriptPath;
    QElapsedTimer clock;  // since the run started
    int pauseCueLine = 0; // the Pause step whose cue was printed
    int stepsDone = 0;    // the steps that ran for their time
    int haltedAt = 0;     // the line of the step that ended the run otherwise
    bool counted = false; // a poll was answered during a step
    qint64 pumpedUl = 0;
    qint64 drainedUl = 0;
};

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
    const QCommandLineOption scriptsOption(
        QStringLiteral("scripts"),
        QStringLiteral("The folder where a network \"run\" finds a script by its name."),
        QStringLiteral("DIR"));
    parser.addOptions({portOption, typeOption, pumpOption, checkOption, searchOption, quietOption,
                       serveOption, mqttOption, topicOption, userOption, passwordOption, caOption,
                       commandsOption, scriptsOption});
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
    quiet = parser.isSet(quietOption);

    if (parser.isSet(searchOption))
        return guarded(search);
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
    const QStringList scripts = parser.positionalArguments();
    if (serving) {
        if (!scripts.isEmpty())
            usage(QStringLiteral("--serve runs no script"));
        StationSetup setup;
        if (!setup.readComplete())
            printLine(QStringLiteral("dosix-run: ") + SettingsStore::readError());
        return guarded([&](Guardian& guardian) {
            CommandLineRun run(setup.build(), guardian);
            return run.startNetwork(*net) ? run.serve() : ExitUsage;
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
    // A check is of the pump that would run the script: its speeds are the type's.
    if (parser.isSet(checkOption))
        return check(scripts.first(), givenType.value_or(SettingsStore().read().settings.pumpType));

    StationSetup setup;
    if (!setup.readComplete())
        printLine(QStringLiteral("dosix-run: ") + SettingsStore::readError());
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
    return guarded([&](Guardian& guardian) {
        CommandLineRun run(setup.build(), guardian);
        if (net && !run.startNetwork(*net))
            return int(ExitUsage);
        return run.run(scripts.first());
    });
}
