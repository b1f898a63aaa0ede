// The automatic search for the pump: every port in turn until one answers.
#pragma once

#include "app/UnitDosixVarXE.h"
#include "device/ComPort.h"

#include <QList>
#include <functional>

// Tries the ports in list order: comPortNum takes each port's number, the port is set to its
// name and opened (a port that fails to open, or fails during its test, is skipped without a
// message), and a stop command tests for the pump. Returns the entry where the pump answered,
// counted from 1 as the port window's list counts them after "Auto", or 0 when none did.
// comPortNum and the port are left on the last port tried. abandon, when given, is asked
// before each port; true ends the search there (the program is closing).
int SearchDevice(TComPort& port, const QList<TComPrm>& ports,
                 const std::function<bool()>& abandon = {});
