/*
 * Gives one dose as a chain of events under a single exec(): the pump's answer leads to begin(),
 * the session's report to onDone(), a signal to onSignal(). The endings are stopPumpAndFinish(),
 * which has the pump stopped first, and finish(), for a pump that has had its stop or cannot be
 * reached; the first of them sets ending, and a later one does nothing. The exit code travels
 * through QCoreApplication::exit() and comes back from run(). Between the handlers, dosing,
 * interrupted and stopCause carry what has happened so far.
 */
#include "cli/DoseRun.h"

#include "app/SignalWatcher.h"
#include "cli/ExitStatus.h"
#include "cli/FirstPump.h"
#include "cli/Notices.h"
#include "pump/RunRecord.h"
#include "scripts/ScriptSummary.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QTimer>
#include <cstring>
#include <optional>

namespace {

// One decimal in the default locale's format: 12.34 reads 12.3 where that locale uses a point.
QString ulText(double ul) {
    return QLocale().toString(ul, 'f', 1);
}

class DoseRun : public QObject {
public:
    DoseRun(PumpStation& station_, const DoseOrder& order_, Output& output, Reporter& reporter_,
            Network* network_)
        : station(station_), order(order_), out(output), reporter(reporter_), network(network_),
          session(station.session(0)) {}

    int run() {
        SignalWatcher watcher;
        connect(&watcher, &SignalWatcher::received, this, &DoseRun::onSignal);
        // A status other than 0 means no port was opened, and it is returned without entering the
        // event loop. With 0 the loop runs until an ending calls exit().
        if (const int failed = startFirstPump(station, out, this, [this](bool answered) {
                if (answered)
                    begin();
                else
                    finish(ExitSilent);
            }))
            return failed;
        const int result = QCoreApplication::exec();
        out.clearStatus();
        if (network)
            network->finish();
        return result;
    }

private:
    void begin() {
        // A signal during the presence test has already begun the shutdown; an answer that comes
        // after it must not start a dose.
        if (ending)
            return;
        session.startUpTick();
        connect(&session, &PumpSession::errorOccurred, this,
                [this](const QString& text) { reporter.report(text); });
        // Connected before the dose starts, because onDone() tells a stop from another motion by
        // whether a cause was recorded.
        connect(&session, &PumpSession::stopRequested, this,
                [this](PumpSession::StopCause cause) { stopCause = cause; });
        printNotices(station, out, false);
        // What the pump's rules keep back now (the first move must be a Fast pump, an alarm
        // waits) is told before anything moves.
        const Refusal why = session.refusal(order.drains ? PumpSession::Operation::Drain
                                                         : PumpSession::Operation::Pump);
        if (why) {
            reporter.report(why.text);
            stopPumpAndFinish(ExitHalted);
            return;
        }
        if (!out.quiet() && session.calibration() != 1)
            out.line(RunRecord::calibrationLine(session.calibration(), session.calibrationDate())
                         .mid(2));
        out.note(QStringLiteral("dose: %1 ul %2 at %3 ul/min")
                     .arg(QLocale().toString(order.volumeUl, 'g', 10),
                          order.drains ? QStringLiteral("drained") : QStringLiteral("pumped"),
                          QLocale().toString(order.speed)));
        // Clock and flag are set before the call: onDone() reads the one and clears the other, so
        // even a report from within dose() would find them in order.
        clock.start();
        dosing = true;
        session.dose(
            order.volumeUl, order.speed, order.drains,
            [this](const PumpSession::DoseReport& report) { onDone(report); },
            PumpLink::Priority::Operator);
        if (!out.quiet() && Output::onTerminal()) {
            // The count is redrawn every 250 ms, four times a second, and a tick that finds no
            // dose under way writes nothing.
            connect(&status, &QTimer::timeout, this, [this] {
                if (session.dosing())
                    out.status(QStringLiteral("%1 of %2 ul")
                                   .arg(ulText(session.doseGivenUl()),
                                        QLocale().toString(order.volumeUl, 'g', 10)));
            });
            status.start(250);
        }
    }

    void onDone(const PumpSession::DoseReport& report) {
        dosing = false;
        status.stop();
        out.clearStatus();
        const QString given =
            QStringLiteral("%1 of %2 ul given in %3")
                .arg(ulText(report.givenUl), QLocale().toString(report.targetUl, 'g', 10),
                     clockText(clock.elapsed(), ClockRounding::TimeGone));
        if (report.outcome.answered()) {
            out.note(QStringLiteral("dose given: ") + given);
            // The pump stands at the dose's end: it is stopped and switched off as after a run.
            stopPumpAndFinish(ExitDone);
            return;
        }
        using Kind = Outcome::Kind;
        QString how;
        int code = ExitHalted;
        bool stopped = false; // a stop ended it: the pump has had its stop and switch-off
        switch (report.outcome.kind) {
        case Kind::Dropped:
            // With a recorded cause no second stop is sent. Without one, another motion took the
            // dose's place, and the pump still has to be stopped. A signal takes precedence in
            // status and wording: Ctrl-C is signal 2, so the status is 128 + 2 = 130.
            stopped = stopCause.has_value();
            code = interrupted ? ExitSignal + interrupted : ExitStopped;
            how = interrupted                                   ? QStringLiteral("interrupted")
                  : !stopped                                    ? QStringLiteral("another motion")
                  : *stopCause == PumpSession::StopCause::Limit ? session.stopReason()
                                                                : QStringLiteral("stop");
            break;
        case Kind::PortError:
            // Only a lost link ends here. A port error with the link still there falls through, is
            // reported as an error and keeps ExitHalted, with a stop sent to the pump.
            if (session.linkState() == PumpLink::State::Lost) {
                reporter.report(report.outcome.error);
                how = QStringLiteral("port lost");
                code = ExitLost;
                stopped = true; // nothing can be sent
                break;
            }
            [[fallthrough]];
        case Kind::NoAnswer:
        case Kind::Refused:
            reporter.report(report.outcome.kind == Kind::NoAnswer
                                ? QStringLiteral("the pump did not answer")
                                : report.outcome.error);
            how = QStringLiteral("error");
            break;
        // An answered dose has returned above, so this case is not reached.
        case Kind::Answered:
            break;
        }
        out.note(QStringLiteral("dose ended (%1): %2").arg(how, given));
        if (stopped)
            finish(code);
        else
            stopPumpAndFinish(code);
    }

    void onSignal(int number) {
        // Later signals are ignored, so the first one's number decides the exit status.
        if (ending || interrupted)
            return;
        out.line(QStringLiteral("dosix-run: %1: stopping the pump")
                     .arg(SignalWatcher::describe(number)));
        // Set before session.stop(), so that onDone() already finds it when the dropped dose is
        // reported.
        interrupted = number;
        // The stop reads the pump's last count: the dose ends on it, and tells what was given.
        if (dosing)
            session.stop();
        else
            stopPumpAndFinish(ExitSignal + number);
    }

    // The stop and the switch-off go out after the command on the wire, if any.
    void stopPumpAndFinish(int code) {
        if (ending)
            return;
        // Set before the shutdown, which ends the loop only from its callback: signals that arrive
        // in between change nothing.
        ending = true;
        status.stop();
        station.shutDown([code] { QCoreApplication::exit(code); });
    }

    // Leaves the loop without waiting for a callback, since no stop has to reach the pump first.
    void finish(int code) {
        if (ending)
            return;
        ending = true;
        status.stop();
        station.beginShutDown();
        QCoreApplication::exit(code);
    }

    // The objects referred to must outlive run(). Keep station declared before session, whose
    // initialiser reads it: members are initialised in order of declaration.
    PumpStation& station;
    const DoseOrder order;
    Output& out;
    Reporter& reporter;
    Network* network;
    PumpSession& session;
    QTimer status;
    QElapsedTimer clock;
    std::optional<PumpSession::StopCause> stopCause; // the last stop asked for
    bool dosing = false;
    bool ending = false;
    // 0 means none, so the number serves as a flag too.
    int interrupted = 0; // the signal's number
};

} // namespace

int runDose(PumpStation& station, const DoseOrder& order, Output& out, Reporter& reporter,
            Network* network) {
    DoseRun run(station, order, out, reporter, network);
    return run.run();
}
