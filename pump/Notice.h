// What a pump tells the operator wherever they are: an alarm raised or cleared (a limit, the
// reservoir low or empty, the tubing's life, the port lost, the pump silent, a run halted), and
// the end of a run. The station tells each once; every view shows it its own way (the window,
// the desktop, MQTT, the page, dosix-run's output).
#pragma once

#include <QMetaType>
#include <QString>

struct Notice {
    enum class Kind {
        Limit,          // a motion reached a limit of the pump's: stopped
        ReservoirLow,   // the reservoir is at its low level
        ReservoirEmpty, // the reservoir is at its empty level: stopped, until refilled
        TubingWorn,     // the tubing has moved 90 % of its life
        TubingSpent,    // the tubing has moved its life
        PortLost,       // the pump's port went away
        Silent,         // the pump stopped answering
        RunHalted,      // a run halted at a line that cannot run, or a port error
        RunEnded,       // a run ended (not an alarm)
    };
    Kind kind = Kind::Limit;
    int pump = 1; // as the operator counts them
    QString text; // for people: what happened, and what to do
    bool cleared = false;
    // A motion waits until the operator has acknowledged it (or refilled the reservoir).
    bool blocks = false;

    bool alarm() const { return kind != Kind::RunEnded; }
    // "limit", "reservoir low" ...: what programs match on.
    QString kindName() const;
};
Q_DECLARE_METATYPE(Notice)

inline QString Notice::kindName() const {
    switch (kind) {
    case Kind::Limit:
        return QStringLiteral("limit");
    case Kind::ReservoirLow:
        return QStringLiteral("reservoir low");
    case Kind::ReservoirEmpty:
        return QStringLiteral("reservoir empty");
    case Kind::TubingWorn:
        return QStringLiteral("tubing worn");
    case Kind::TubingSpent:
        return QStringLiteral("tubing spent");
    case Kind::PortLost:
        return QStringLiteral("port lost");
    case Kind::Silent:
        return QStringLiteral("pump silent");
    case Kind::RunHalted:
        return QStringLiteral("run halted");
    case Kind::RunEnded:
        return QStringLiteral("run ended");
    }
    return {};
}
