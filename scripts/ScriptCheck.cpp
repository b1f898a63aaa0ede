/*
 * Checks a script, finds the first listed problem that halts a run, summarises only the lines
 * before it and appends how many lines that leaves out.
 */
#include "scripts/ScriptCheck.h"

#include <QLocale>

ScriptCheck checkScriptLines(const QStringList& lines, const PumpType& type) {
    ScriptCheck check;
    check.problems = checkScript(lines, type);
    for (const ScriptProblem& problem : check.problems)
        if (problem.halts) {
            check.haltLine = problem.line;
            break;
        }
    // The summary is of what a run would do: the lines before the one it stops at.
    check.summary = summaryText(
        summarizeScript(check.haltLine ? lines.mid(0, check.haltLine - 1) : lines, type));
    if (check.haltLine) {
        const qsizetype notRun = lines.size() - (check.haltLine - 1);
        check.summary += QStringLiteral(" · %1 %2 will not run (the run halts at line %3)")
                             .arg(QLocale().toString(notRun),
                                  notRun == 1 ? QStringLiteral("line") : QStringLiteral("lines"),
                                  QLocale().toString(check.haltLine));
    }
    return check;
}
