// The commands of dosix-run that run no script: the check of a script file, the search for the
// pump and the list of ports; and the guardian around whatever opens a pump's port.
#pragma once

#include "app/Guardian.h"
#include "cli/Output.h"
#include "model/PumpType.h"

#include <QString>
#include <functional>

// --check: the script's summary and the lines that will not run, on a pump of the type;
// nothing is sent. The exit status.
int checkScriptFile(const QString& path, const PumpType& type, Output& out);
// --search: every port in turn until the pump answers; prints its port. The exit status.
int searchForPump(Guardian& guardian, Output& out);
// --list-ports: each port with the device behind it, on standard output; no port is opened.
// The exit status.
int listPorts(Output& out);
// Runs body with the guardian beside it, started before the first port opens: should
// dosix-run end out of order, the guardian stops the pump on every port it held.
int guarded(Output& out, const std::function<int(Guardian&)>& body);
