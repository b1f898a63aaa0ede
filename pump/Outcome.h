// How an operation of a pump went, as its caller hears it (once for every operation), and why
// an operation may not run now. Views and the network front ends match on the kinds, never on
// the texts, which are for people.
#pragma once

#include <QString>
#include <functional>

// Why an operation may not run now.
struct Refusal {
    enum class Kind {
        None,             // it may run
        NoPort,           // no port open, or the port went away
        Busy,             // a script runs on the pump
        Paused,           // the operator's Pause is down: resume first
        Interlocked,      // the first move must be a Fast pump
        Ending,           // the program is ending
        SpeedOutOfRange,  // the speed is outside the pump's range
        VolumeOutOfRange, // a dose's volume is less than one count or more than a dose holds
        Alarm,            // an alarm waits: a limit to acknowledge, a reservoir to refill
        NotApplicable,    // nothing to pause, not paused, no script runs, ...
    };
    Kind kind = Kind::None;
    QString text;

    bool refuses() const { return kind != Kind::None; }
    explicit operator bool() const { return refuses(); }
};

struct Outcome {
    enum class Kind {
        Answered,  // every command that counts was answered in time
        NoAnswer,  // one of them was not
        PortError, // the port failed (not open, gone): error says how
        Dropped,   // a stop came first: nothing more of it went out
        Refused,   // the pump's state did not allow it when its turn came: refusal says why
    };
    Kind kind = Kind::Answered;
    QString error;
    Refusal::Kind refusal = Refusal::Kind::None; // with Refused

    bool answered() const { return kind == Kind::Answered; }
    static Outcome ofCommands(bool allAnswered) {
        return {allAnswered ? Kind::Answered : Kind::NoAnswer, {}};
    }
    static Outcome portError(const QString& message) { return {Kind::PortError, message}; }
    static Outcome dropped() { return {Kind::Dropped, {}}; }
    static Outcome refused(const Refusal& why) { return {Kind::Refused, why.text, why.kind}; }
};
using Done = std::function<void(const Outcome&)>;
