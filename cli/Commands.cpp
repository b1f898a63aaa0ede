/*
 * Carries out the script check, the port search and the port listing, each giving back an exit
 * status, and wraps work on a pump's port in a guardian's lifetime. Results go to standard output
 * through printf, errors and script problems through Output. Of the three commands only the search
 * runs the event loop itself, and it takes a guardian from its caller, so it fits as the body
 * given to guarded().
 */
#include "cli/Commands.h"

#include "cli/ExitStatus.h"
#include "device/PortList.h"
#include "model/Errors.h"
#include "pump/PumpStation.h"
#include "pump/StationGuard.h"
#include "scripts/ScriptCheck.h"
#include "scripts/ScriptFormat.h"

#include <QCoreApplication>
#include <cstdio>

int checkScriptFile(const QString& path, const PumpType& type, Output& out) {
    ScriptText text;
    try {
        text = readScriptFile(path);
    } catch (const std::exception& error) {
        out.line(QStringLiteral("dosix-run: ") + errorText(error));
        return ExitScript;
    }
    const ScriptCheck check = checkScriptLines(text.lines, type);
    // A problem that halts stands bare after path and line; the others read like "a.txt:12:
    // warning: ...".
    for (const ScriptProblem& problem : check.problems)
        out.line(QStringLiteral("%1:%2: %3%4")
                     .arg(path)
                     .arg(problem.line)
                     .arg(problem.halts ? QString() : QStringLiteral("warning: "), problem.reason));
    std::printf("%s\n", qPrintable(check.summary));
    return check.runs() ? ExitDone : ExitNotRunnable;
}

int guarded(Output& out, const std::function<int(Guardian&)>& body) {
    Guardian guardian;
    // Connected before start(), so that a loss right after the start is told too.
    QObject::connect(&guardian, &Guardian::guardianLost, &guardian, [&out](const QString& message) {
        out.line(QStringLiteral("dosix-run: ") + oneLine(message));
    });
    guardian.start();
    const int result = body(guardian);
    guardian.endInOrder();
    return result;
}

int searchForPump(Guardian& guardian, Output& out) {
    PumpStation station{Settings()};
    QString listingError;
    const QList<PortEntry> ports = station.listPorts(&listingError);
    if (!listingError.isEmpty())
        out.line(QStringLiteral("dosix-run: ") + listingError);
    guardStation(guardian, station);
    int32_t found = 0;
    // Tells that the callback has run: an exit() before exec() has no effect, and the loop would
    // then wait for an end already past.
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
    // 0 stands for no pump found, as port numbers start at 1.
    if (!found) {
        out.line(QStringLiteral("dosix-run: Device not found. Check device and repeat search."));
        return ExitPort;
    }
    std::printf("COM%d\n", found);
    return ExitDone;
}

int listPorts(Output& out) {
    QString listingError;
    listSerialPorts(&listingError); // a badly named entry is told as the port window tells it
    if (!listingError.isEmpty())
        out.line(QStringLiteral("dosix-run: ") + listingError);
    const QList<PortDescription> ports = describePorts();
    if (ports.isEmpty())
        out.note(QStringLiteral("dosix-run: no serial port found"));
    // One port a line: its name, a tab, what is behind it.
    for (const PortDescription& port : ports)
        std::printf("%s\t%s\n", qPrintable(port.name), qPrintable(port.text()));
    return ExitDone;
}
