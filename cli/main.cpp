// dosix-run: runs a script on the pump without the window, for a shell, a scheduler or another
// program: the window's runner, parser, frames and timing, its outcome in the exit status and
// its record on disk.
#include "app/Dialogs.h"
#include "app/Errors.h"
#include "app/Guardian.h"
#include "app/SignalWatcher.h"
#include "app/UnitDosixVarXE.h"
#include "device/PortList.h"
#include "device/PortSearch.h"
#include "pump/PumpSession.h"
#include "pump/RunRecord.h"
#include "pump/ScriptRunner.h"
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptSummary.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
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

// The boxes of the program become lines on standard error; --quiet keeps only the errors.
class StderrDialogs : public DialogBackend {
public:
    void message(const QString& text) override {
        if (!quiet)
            printLine(QStringLiteral("dosix-run: ") + oneLine(text));
    }
    void error(const QString& text) override {
        printLine(QStringLiteral("dosix-run: ") + oneLine(text));
        lastError = text;
    }
    std::optional<QString> openFileName(const QString&, const QString&, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> saveFileName(const QString&, const QString&, const QString&) override {
        return std::nullopt;
    }
    QString lastError;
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

int check(const QString& path) {
    ScriptText text;
    try {
        text = readScriptFile(path);
    } catch (const std::exception& error) {
        printLine(QStringLiteral("dosix-run: ") + errorText(error));
        return ExitScript;
    }
    bool runnable = true;
    for (const ScriptProblem& problem : checkScript(text.lines)) {
        runnable = runnable && !problem.halts;
        printLine(
            QStringLiteral("%1:%2: %3%4")
                .arg(path)
                .arg(problem.line)
                .arg(problem.halts ? QString() : QStringLiteral("warning: "), problem.reason));
    }
    std::printf("%s\n", qPrintable(summaryText(summarizeScript(text.lines))));
    return runnable ? ExitDone : ExitNotRunnable;
}

int search() {
    try {
        ListComPorts();
    } catch (const std::exception& error) {
        printLine(QStringLiteral("dosix-run: ") + errorText(error));
    }
    TPumpSession session;
    const int found = SearchDevice(session.link.ApdPort, QList<TComPrm>(comPorts));
    session.link.ApdPort.Close();
    if (!found) {
        printLine(QStringLiteral("dosix-run: Device not found. Check device and repeat search."));
        return ExitPort;
    }
    std::printf("COM%d\n", comPortNum);
    return ExitDone;
}

// Runs what opens a pump's port with the guardian beside it, started before the first port
// opens: should dosix-run end out of order, the guardian stops the pump on every port it held.
int guarded(const std::function<int(TGuardian&)>& body) {
    TGuardian guardian;
    QObject::connect(&guardian, &TGuardian::guardianLost, &guardian,
                     [](const QString& message) { ShowError(message); });
    TComPort::setOpenDevicesObserver(
        [&guardian](const QStringList& devices) { guardian.setPorts(devices); });
    guardian.start();
    const int result = body(guardian);
    TComPort::setOpenDevicesObserver(nullptr);
    guardian.endInOrder();
    return result;
}

// One run of a script on the pump, from opening the port to the exit status.
class CommandLineRun : public QObject {
public:
    CommandLineRun(StderrDialogs& dialogs_, TGuardian& guardian_)
        : dialogs(dialogs_), guardian(guardian_) {}

    int run(const QString& path) {
        // A script that cannot be read is told before the pump is touched.
        try {
            readScriptFile(path);
        } catch (const std::exception& error) {
            printLine(QStringLiteral("dosix-run: ") + errorText(error));
            return ExitScript;
        }
        if (comPortNum <= 0) {
            printLine(QStringLiteral("dosix-run: no port given and none stored; use --port "
                                     "COM<n> or choose one in the program's port window"));
            return ExitPort;
        }
        const QString port = QStringLiteral("COM%1").arg(comPortNum);
        try {
            session.link.ApdPort.setPort(port);
            session.link.ApdPort.Open();
        } catch (const std::exception& error) {
            printLine(QStringLiteral("dosix-run: %1: %2").arg(port, oneLine(errorText(error))));
            return ExitPort;
        }
        if (session.openStoredPort() != TPumpSession::StartOutcome::Answered) {
            printLine(QStringLiteral("dosix-run: Device not found: the pump on %1 does not "
                                     "answer.")
                          .arg(port));
            return ExitSilent;
        }
        session.StartTimerTimer(); // the poll at its one-second pace from the first step on

        TRunRecord record(runner);
        connect(&record, &TRunRecord::failed, this, [](const QString& message) {
            printLine(QStringLiteral("dosix-run: ") + oneLine(message));
        });
        connect(&runner, &TScriptRunner::runStarted, this, [this, &record](const QString&, int) {
            guardian.setRecord(record.path());
            if (!quiet && !record.path().isEmpty())
                printLine(QStringLiteral("record: ") + record.path());
        });
        connect(&runner, &TScriptRunner::stepStarted, this, &CommandLineRun::onStep);
        connect(&runner, &TScriptRunner::cue, this, [](char letter) {
            if (!quiet)
                printLine(letter == 'a' ? QStringLiteral("cue: pause")
                                        : QStringLiteral("cue: stop"));
        });
        connect(&runner, &TScriptRunner::runEnded, this, &CommandLineRun::onEnd);
        connect(&runner, &TScriptRunner::runEnded, this, [this] { guardian.setRecord(QString()); });
        QTimer status;
        if (!quiet && onTerminal()) {
            connect(&status, &QTimer::timeout, this, &CommandLineRun::showStatus);
            status.start(250);
        }
        TSignalWatcher watcher;
        connect(&watcher, &TSignalWatcher::received, this, &CommandLineRun::onSignal);

        runner.runFile(path);
        const int result = QCoreApplication::exec();
        clearStatus();
        return result;
    }

private:
    void onStep(int line, const TJob& job) {
        if (quiet)
            return;
        const ScriptLineFields fields = scriptLineFields(runner.Memo1.value(line - 1));
        printLine(QStringLiteral("step %1 of %2: %3 %4min%5")
                      .arg(line)
                      .arg(runner.stepCount())
                      .arg(fields.action.trimmed(), fields.time,
                           job.actCode == actDrain || job.actCode == actPump
                               ? QStringLiteral(" at %1 ul/min").arg(job.speed)
                               : QString()));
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
        switch (how) {
        case RunEnd::Time:
            // The runner has sent the stop and the switch-off.
            finish(ExitDone);
            return;
        case RunEnd::PortLost:
            if (dialogs.lastError != detail)
                printLine(QStringLiteral("dosix-run: ") + oneLine(detail));
            finish(ExitLost);
            return;
        case RunEnd::Error:
            if (dialogs.lastError != detail)
                printLine(QStringLiteral("dosix-run: ") + oneLine(detail));
            stopPumpAndFinish(ExitHalted);
            return;
        case RunEnd::StopScript:
        case RunEnd::Closed:
            return;
        }
    }

    void onSignal(int number) {
        if (ending)
            return;
        printLine(QStringLiteral("dosix-run: %1: stopping the pump")
                      .arg(QString::fromLocal8Bit(strsignal(number))));
        runner.abandon();
        stopPumpAndFinish(ExitSignal + number);
    }

    // The stop and the switch-off go out after the command on the wire, if any.
    void stopPumpAndFinish(int code) {
        ending = true;
        session.beginShutDown();
        session.link.runAction([this, code] {
            session.shutDown();
            finish(code);
        });
    }

    void finish(int code) {
        ending = true;
        session.beginShutDown();
        QCoreApplication::exit(code);
    }

    StderrDialogs& dialogs;
    TGuardian& guardian;
    TPumpSession session;
    TScriptRunner runner{session};
    bool ending = false;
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
    parser.addOptions({portOption, typeOption, checkOption, searchOption, quietOption});
    parser.addPositionalArgument(QStringLiteral("script"), QStringLiteral("The script file."),
                                 QStringLiteral("SCRIPT.ssc"));
    if (!parser.parse(app.arguments()))
        usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(ExitDone);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    quiet = parser.isSet(quietOption);

    StderrDialogs dialogs;
    setDialogBackend(&dialogs);
    if (parser.isSet(searchOption))
        return guarded([](TGuardian&) { return search(); });
    const QStringList scripts = parser.positionalArguments();
    if (scripts.size() != 1)
        usage(scripts.isEmpty() ? QStringLiteral("no script given")
                                : QStringLiteral("one script at a time"));
    if (parser.isSet(checkOption))
        return check(scripts.first());

    ReadSettings();
    if (parser.isSet(portOption)) {
        const std::optional<int32_t> number = portNumber(parser.value(portOption));
        if (!number)
            usage(QStringLiteral("--port needs a port such as COM3"));
        comPortNum = *number;
    }
    if (parser.isSet(typeOption)) {
        int32_t type = 0;
        if (!parseIntText(parser.value(typeOption), type) || type < 0 || type > 255)
            usage(QStringLiteral("--type needs a pump type such as 4"));
        typePump = uint8_t(type);
        volPerCount = float(typePump == 4 ? 1.0 / 105.6 : 1.0 / 52.8);
    }
    const int result = guarded([&](TGuardian& guardian) {
        CommandLineRun run(dialogs, guardian);
        return run.run(scripts.first());
    });
    setDialogBackend(nullptr);
    return result;
}
