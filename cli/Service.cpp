/*
 * Runs the station until a signal ends the event loop. serve() first connects commands, errors,
 * run starts, notices and start outcomes to printed lines, and only then starts the station. The
 * first ending signal marks the records and asks the station to shut down; the shutdown's callback
 * leaves the loop, and the network is finished after that.
 */
#include "cli/Service.h"

#include "app/SignalWatcher.h"
#include "cli/ExitStatus.h"
#include "cli/Notices.h"
#include "model/Errors.h"

#include <QCoreApplication>
#include <csignal>

namespace {

// Answered breaks out of the switch to the last return, so port number 3 gives "the pump on COM3
// answers".
QString startText(PumpStation& station, int index, PumpStation::StartOutcome outcome) {
    const QString port = QStringLiteral("COM%1").arg(station.portNumber(index));
    switch (outcome) {
    case PumpStation::StartOutcome::NoPortStored:
        return QStringLiteral("no port stored");
    case PumpStation::StartOutcome::PortNotOpened:
        return port + QStringLiteral(" does not open");
    case PumpStation::StartOutcome::NoAnswer:
        return QStringLiteral("the pump on %1 does not answer").arg(port);
    case PumpStation::StartOutcome::Answered:
        break;
    }
    return QStringLiteral("the pump on %1 answers").arg(port);
}

} // namespace

int serve(PumpStation& station, Network& network, Output& out) {
    network.follow([&out](const QString& text) { out.note(text); });
    // commands() may be null, and then no commands are printed.
    if (RemoteCommands* commands = network.commands())
        QObject::connect(commands, &RemoteCommands::taken, &station,
                         [&out](int index, const QString& text, const QString& who) {
                             out.note(
                                 QStringLiteral("pump %1: %2").arg(index + 1).arg(text) +
                                 (who.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(who)));
                         });
    for (int i = 0; i < station.pumpCount(); ++i) {
        const QString pump = QStringLiteral("pump %1: ").arg(i + 1);
        // The prefix is captured by value because pump ends with each pass of the loop, while the
        // connections live on.
        const auto tell = [pump, &out](const QString& text) { out.line(pump + oneLine(text)); };
        QObject::connect(&station.session(i), &PumpSession::errorOccurred, &station, tell);
        QObject::connect(&station.runner(i), &ScriptRunner::errorOccurred, &station, tell);
        QObject::connect(&station.record(i), &RunRecord::failed, &station, tell);
        QObject::connect(&station.runner(i), &ScriptRunner::runStarted, &station,
                         [tell, &out](const QString& file) {
                             if (!out.quiet())
                                 tell(QStringLiteral("run of %1 started").arg(file));
                         });
    }
    printNotices(station, out, true);
    // Serves both the first start and a reopened port. Polling begins only for a pump that
    // answered, and a failed outcome is printed even with --quiet.
    const auto started = [&station, &out](int i, PumpStation::StartOutcome outcome) {
        const bool answered = outcome == PumpStation::StartOutcome::Answered;
        if (answered)
            station.session(i).startUpTick();
        if (!out.quiet() || !answered)
            out.line(QStringLiteral("pump %1: %2").arg(i + 1).arg(startText(station, i, outcome)));
    };
    QObject::connect(&station, &PumpStation::started, &station, started);
    QObject::connect(&station, &PumpStation::portReopened, &station, started);
    // Nobody is there to set the port again: a port missing at start or lost is tried again.
    station.keepPortsOpen();
    SignalWatcher watcher;
    bool ending = false;
    // A SIGHUP for which reloadKeys returns true leaves ending false, so the service runs on;
    // otherwise SIGHUP ends it like other signals.
    QObject::connect(&watcher, &SignalWatcher::received, &station,
                     [&station, &ending, &network, &out](int number) {
                         if (ending)
                             return;
#ifdef SIGHUP
                         // A service's SIGHUP reads the key file again (a key withdrawn), when
                         // there is one.
                         if (number == SIGHUP && network.reloadKeys(out))
                             return;
#else
        Q_UNUSED(number)
#endif
                         ending = true;
                         // The records are marked before shutDown is called, so the mark is set
                         // before the stop is requested.
                         for (int i = 0; i < station.pumpCount(); ++i)
                             station.record(i).markInterrupted();
                         // A service ends on its signal in order: the pumps stopped, then the
                         // network told.
                         station.shutDown([] { QCoreApplication::exit(ExitDone); });
                     });
    // Comes after every connection above, so no outcome told during the start is missed.
    station.start();
    const int result = QCoreApplication::exec();
    network.finish();
    return result;
}
