#include "cli/Output.h"

#include "app/Errors.h"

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

void Output::clearStatus() {
    if (!shownStatus.isEmpty()) {
        std::fputs("\r\033[K", stderr);
        shownStatus.clear();
    }
}

void Output::line(const QString& text) {
    clearStatus();
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
}

void Output::note(const QString& text) {
    if (!beQuiet)
        line(text);
}

void Output::status(const QString& text) {
    if (text == shownStatus)
        return;
    std::fprintf(stderr, "\r\033[K%s", qPrintable(text));
    std::fflush(stderr);
    shownStatus = text;
}

void Reporter::report(const QString& text, const QString& where) {
    const QString line = oneLine(text);
    if (printed.contains(line))
        return;
    printed.insert(line);
    const QString place = where.isEmpty() && stepPlace ? stepPlace() : where;
    out.line((place.isEmpty() ? QStringLiteral("dosix-run: ") : place) + line);
}
