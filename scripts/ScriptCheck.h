// The check of a script before it runs, as dosix-run --check and the HTTP API give it: the
// lines it stops at or warns about, and a summary of what a run would do.
#pragma once

#include "model/PumpType.h"
#include "scripts/ScriptSummary.h"

#include <QList>
#include <QString>
#include <QStringList>

struct ScriptCheck {
    QList<ScriptProblem> problems;
    int haltLine = 0; // the first line the run stops at; 0 when it runs to its end
    // "1 step · 1 min · pumped 50 ul · drained 0 ul · 2 lines will not run (the run halts at
    // line 2)": the steps, time and volumes up to the line the run stops at.
    QString summary;
    bool runs() const { return haltLine == 0; }
};

ScriptCheck checkScriptLines(const QStringList& lines, const PumpType& type);
