// What dosix-run prints: its lines on standard error, the updating status line of a run on a
// terminal, and the messages of a run, each told once. A standard error that can no longer be
// written (a pipe whose reader has gone) is written no more; the run goes on.
#pragma once

#include <QSet>
#include <QString>
#include <functional>

class Output {
public:
    explicit Output(bool quiet) : beQuiet(quiet) {}

    // --quiet: errors only.
    bool quiet() const { return beQuiet; }
    // Standard error is a terminal: the status line may be drawn over.
    static bool onTerminal();

    // One line; the status line, if drawn, is cleared first.
    void line(const QString& text);
    // A line only when not quiet.
    void note(const QString& text);
    // The status line, drawn over on a terminal.
    void status(const QString& text);
    void clearStatus();

    // Standard error could not be written: nothing more goes to it.
    bool gone() const { return errorGone; }

private:
    // Writes text to standard error unless it has gone; notes a failed write.
    void write(const char* text);

    bool beQuiet = false;
    bool errorGone = false;
    QString shownStatus;
};

// Messages of a run, each text printed once: one fault may be told both as an error and as
// the end of the run. During a step they name its place, "script.ssc:3: ".
class Reporter {
public:
    explicit Reporter(Output& output) : out(output) {}
    void report(const QString& text, const QString& where = QString());
    // The place of the step under way, if any.
    std::function<QString()> stepPlace;

private:
    Output& out;
    QSet<QString> printed;
};
