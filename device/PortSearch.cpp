#include "device/PortSearch.h"

#include "device/PumpCommands.h"

int SearchDevice(TComPort& port, const QList<TComPrm>& ports,
                 const std::function<bool()>& abandon) {
    for (int i = 1; i <= ports.size(); ++i) {
        if (abandon && abandon())
            break;
        comPortNum = ports[i - 1].Nmbr;
        try {
            port.setPort(ports[i - 1].Name);
            port.Open();
        } catch (const std::exception&) {
            port.setPort(QStringLiteral("COM%1").arg(comPortNum));
            continue;
        }
        try {
            if (CmdStop(0))
                return i;
        } catch (const std::exception&) {
            // A port that fails during its test is skipped like one that did not open.
        }
    }
    return 0;
}
