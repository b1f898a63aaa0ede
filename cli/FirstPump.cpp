/*
 * Opens the first pump's port and starts the station; failures up to there come back as an exit
 * status, while the pump's answer arrives later through the callback.
 */
#include "cli/FirstPump.h"

#include "cli/ExitStatus.h"
#include "model/Errors.h"

int startFirstPump(PumpStation& station, Output& out, QObject* context,
                   const std::function<void(bool answered)>& answered) {
    const int32_t number = station.portNumber(0);
    // Zero or less counts as no port at all, and nothing is opened.
    if (number <= 0) {
        out.line(QStringLiteral("dosix-run: no port given and none stored; give one with --port "
                                "COM<n> (dosix-run --search finds the pump's port)"));
        return ExitPort;
    }
    const QString port = QStringLiteral("COM%1").arg(number);
    try {
        station.openPort(0, number);
    } catch (const std::exception& error) {
        out.line(QStringLiteral("dosix-run: %1: %2").arg(port, oneLine(errorText(error))));
        return ExitPort;
    }
    // Connected before start(), so the outcome cannot be missed. port and answered are captured by
    // value because the slot runs after this function returns; out must live on.
    QObject::connect(&station, &PumpStation::started, context,
                     [&out, port, answered](int, PumpStation::StartOutcome outcome) {
                         const bool yes = outcome == PumpStation::StartOutcome::Answered;
                         if (!yes)
                             out.line(QStringLiteral("dosix-run: Device not found: the pump on "
                                                     "%1 does not answer.")
                                          .arg(port));
                         answered(yes);
                     });
    station.start();
    // ExitDone is 0, which callers test as "go on", not as a finished run.
    return ExitDone;
}
