/*
 * Everything printed here passes through write(), which flushes each text and, after the first
 * failure, drops all later ones. The status has no newline, so line() must erase it before
 * printing.
 */
#include "cli/Output.h"

#include "model/Errors.h"

#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

bool Output::onTerminal() {
#ifdef Q_OS_UNIX
    return ::isatty(STDERR_FILENO) == 1;
#else
    return false;
#endif
}

void Output::write(const char* text) {
    if (errorGone)
        return;
    // With SIGPIPE ignored, a pipe whose reader has gone fails the write (EPIPE) instead of
    // ending the program in the middle of a run.
    if (std::fputs(text, stderr) < 0 || std::fflush(stderr) != 0)
        errorGone = true;
}

void Output::clearStatus() {
    if (!shownStatus.isEmpty()) {
        write("\r\033[K");
        shownStatus.clear();
    }
}

void Output::line(const QString& text) {
    clearStatus();
    write(qPrintable(text + QLatin1Char('\n')));
}

void Output::note(const QString& text) {
    if (!beQuiet)
        line(text);
}

void Output::status(const QString& text) {
    // An unchanged status is not redrawn, so a caller may repeat it from a timer at no cost.
    if (text == shownStatus)
        return;
    write(qPrintable(QStringLiteral("\r\033[K") + text));
    shownStatus = text;
}

void Reporter::report(const QString& text, const QString& where) {
    const QString line = oneLine(text);
    // The place is not part of the key: a text told at step 3 is dropped when it recurs at step 5.
    if (printed.contains(line))
        return;
    printed.insert(line);
    const QString place = where.isEmpty() && stepPlace ? stepPlace() : where;
    out.line((place.isEmpty() ? QStringLiteral("dosix-run: ") : place) + line);
}
