#include "cli/ScriptRun.h"

#include "app/SignalWatcher.h"
#include "cli/ExitStatus.h"
#include "cli/FirstPump.h"
#include "cli/Notices.h"
#include "model/Errors.h"
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptSummary.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QTimer>
#include <cstring>

namespace {

class ScriptRun : public QObject {
public:
    ScriptRun(PumpStation& station_, Output& output, Reporter& reporter_, Network* network_)
        : station(station_), out(output), reporter(reporter_), network(network_),
          session(station.session(0)), runner(station.runner(0)), record(station.record(0)) {}

    int run(const QString& path) {
        // A script that cannot be read is told before the pump is touched.
        try {
            readScriptFile(path);
        } catch (const std::exception& error) {
            out.line(QStringLiteral("dosix-run: ") + errorText(error));
            return ExitScript;
        }
        SignalWatcher watcher;
        connect(&watcher, &SignalWatcher::received, this, &ScriptRun::onSignal);
        if (const int failed = startFirstPump(station, out, this, [this, path](bool answered) {
                if (answered)
                    begin(path);
                else
                    finish(ExitSilent);
            }))
            return failed;
        const int result = QCoreApplication::exec();
        out.clearStatus();
        reporter.stepPlace = nullptr;
        if (network)
            network->finish();
        return result;
    }

    void begin(const QString& path) {
        session.startUpTick(); // the poll at its one-second pace from the first step on
        connect(&record, &RunRecord::failed, this, [this](const QString& message) {
            recordFailed = true;
            reporter.report(message, QStringLiteral("dosix-run: "));
        });
        connect(&runner, &ScriptRunner::runStarted, this, [this](const QString&, int) {
            clock.start();
            // The record has been opened by now, or its failure told.
            if (!out.quiet() && !recordFailed && !record.path().isEmpty())
                out.line(QStringLiteral("record: ") + record.path());
        });
        // A calibrated pump's speeds and volumes are true ones: the run says by what factor.
        if (!out.quiet() && session.calibration() != 1)
            out.line(RunRecord::calibrationLine(session.calibration(), session.calibrationDate())
                         .mid(2));
        scriptPath = path;
        reporter.stepPlace = [this] { return place(runner.currentStep()); };
        connect(&runner, &ScriptRunner::stepStarted, this, &ScriptRun::onStep);
        connect(&runner, &ScriptRunner::stepEnded, this, &ScriptRun::onStepEnded);
        connect(&runner, &ScriptRunner::cue, this, [this](char letter) {
            // A Pause step repeats its cue while it lasts; the terminal hears it once.
            const int line = runner.currentStep();
            if (out.quiet() || (letter == 'a' && line == pauseCueLine))
                return;
            if (letter == 'a')
                pauseCueLine = line;
            out.line(letter == 'a' ? QStringLiteral("cue: pause") : QStringLiteral("cue: stop"));
        });
        connect(&runner, &ScriptRunner::runEnded, this, &ScriptRun::onEnd);
        connect(&runner, &ScriptRunner::errorOccurred, this,
                [this](const QString& text) { reporter.report(text); });
        connect(&runner, &ScriptRunner::warning, this, [this](const QString& text) {
            if (!out.quiet())
                reporter.report(text);
        });
        connect(&session, &PumpSession::errorOccurred, this,
                [this](const QString& text) { reporter.report(text); });
        printNotices(station, out, false);
        if (!out.quiet() && Output::onTerminal()) {
            connect(&status, &QTimer::timeout, this, &ScriptRun::showStatus);
            status.start(250);
        }
        runner.run(path);
    }

    void onStep(int line, const ScriptStep& job) {
        if (out.quiet())
            return;
        const ScriptLineFields fields = scriptLineFields(runner.lines().value(line - 1));
        const bool fast = job.actCode == actFastDrain || job.actCode == actFastPump;
        const bool moves = actionMoves(job.actCode);
        out.line(QStringLiteral("step %1 of %2: %3 %4min%5")
                     .arg(line)
                     .arg(runner.stepCount())
                     .arg(fields.action.trimmed(), fields.time,
                          moves ? QStringLiteral(" at %1 ul/min")
                                      .arg(QLocale().toString(
                                          session.pumpType().speedRun(fast ? PumpType::fastSpeed
                                                                           : job.speed),
                                          'g', 6))
                                : QString()));
    }

    // "script.ssc:3: ", as --check names a line; empty for no line.
    QString place(int line) const {
        return line > 0 ? QStringLiteral("%1:%2: ").arg(scriptPath).arg(line) : QString();
    }

    void onStepEnded(const StepReport& step) {
        // A hold of the run and the part of a step before it are no steps of their own.
        if (step.end == RunEnd::Time && step.stepOver())
            ++stepsDone;
        else if (step.stepOver() && step.end != RunEnd::Resumed)
            haltedAt = step.line;
        if (step.countedVolume) {
            counted = true;
            const bool drains = actionDrains(step.job.actCode);
            (drains ? drainedUl : pumpedUl) += *step.countedVolume;
        }
    }

    // "run ended (end of script): 3 of 3 steps done in 00:05; counted 50 ul pumped, 0 ul
    // drained; record /path/script_20261214-093000.csv"
    void printClosingLine(const QString& how) {
        if (out.quiet())
            return;
        const QLocale locale;
        const QString took =
            clockText(clock.isValid() ? clock.elapsed() : 0, ClockRounding::TimeGone);
        const QString volume = counted
                                   ? QStringLiteral("counted %1 ul pumped, %2 ul drained")
                                         .arg(locale.toString(pumpedUl), locale.toString(drainedUl))
                                   : QStringLiteral("no volume counted");
        const QString where = !recordFailed && !record.path().isEmpty()
                                  ? QStringLiteral("record ") + record.path()
                                  : QStringLiteral("no record");
        out.line(QStringLiteral("run ended (%1): %2 of %3 steps done in %4; %5; %6")
                     .arg(how, locale.toString(stepsDone), locale.toString(runner.stepCount()),
                          took, volume, where));
    }

    // The step's progress is slipped in at the separator: "A · B" at 40 percent becomes "A · 40% ·
    // B". An empty text means there is nothing to show, and the line is removed.
    void showStatus() {
        QString text = runner.progressText();
        if (text.isEmpty())
            out.clearStatus();
        else
            out.status(text.replace(QStringLiteral(" · "),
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
        case RunEnd::Stop:
        case RunEnd::StopScript:
        case RunEnd::PortChanged:
        case RunEnd::Limit:
            // A stop from the network ends the run, as the window's Stop does.
            printClosingLine(how == RunEnd::Stop         ? QStringLiteral("stop")
                             : how == RunEnd::StopScript ? QStringLiteral("stop script")
                             : how == RunEnd::Limit      ? oneLine(detail)
                                                         : QStringLiteral("port changed"));
            stopPumpAndFinish(ExitStopped);
            return;
        case RunEnd::Paused:
        case RunEnd::Resumed:
            return; // a step's, never a run's
        }
    }

    void onSignal(int number) {
        if (ending)
            return;
        out.line(QStringLiteral("dosix-run: %1: stopping the pump")
                     .arg(SignalWatcher::describe(number)));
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
        // The event loop goes on until the station reports that it is done, and only then is told
        // to exit. The code is copied, since this function may have returned by then.
        station.shutDown([code] { QCoreApplication::exit(code); });
    }

    // For ends after which nothing more needs to be sent: unlike stopPumpAndFinish(), it leaves
    // the loop without waiting for the station.
    void finish(int code) {
        ending = true;
        status.stop();
        station.beginShutDown();
        QCoreApplication::exit(code);
    }

    // Declared ahead of session, runner and record, which are initialised from it; members are
    // initialised in the order of declaration.
    PumpStation& station;
    Output& out;
    Reporter& reporter;
    Network* network;
    PumpSession& session;
    ScriptRunner& runner;
    RunRecord& record;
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

// The run lives on the stack, so its connections end when this returns. network may be null, for a
// run without front ends.
int runScript(PumpStation& station, const QString& path, Output& out, Reporter& reporter,
              Network* network) {
    ScriptRun run(station, out, reporter, network);
    return run.run(path);
}
