// The automatic search for the pump: every port in turn until one answers.
#pragma once

#include "device/PortList.h"
#include "device/PumpLink.h"

#include <QList>
#include <functional>

// Tries the ports in list order on the link: the port is set to each name and opened (a port
// that fails to open, or fails during its test, is skipped without a message), and a stop
// command tests for the pump. tried hears each port's number as it is tried; done hears the
// entry where the pump answered, counted from 1 as the port window's list counts them after
// "Auto", or 0 when none did. The port is left on the last port tried. abandon, when given, is
// asked before each port; true ends the search there (the program is closing). Each port's
// test is one job of the link, queued as the operator's.
void searchForPump(PumpLink& link, const QList<PortEntry>& ports,
                   std::function<void(int32_t number)> tried, std::function<void(int entry)> done,
                   std::function<bool()> abandon = {});
