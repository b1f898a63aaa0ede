#include "device/PumpCommands.h"

#include "app/UnitDosixVarXE.h"
#include "device/Channel.h"

#include <cmath>
#include <cstdlib>

uint16_t switchPauseMs = 100;

namespace {

bool answeredInTime() {
    return replyOK && !timedOut;
}

} // namespace

bool CmdMove(uint8_t pump, int32_t count) {
    CmdOnOff(pump, QStringLiteral("On"));
    const uint8_t direction = count >= 0 ? 1 : 0;
    uint32_t magnitude = uint32_t(std::llabs(int64_t(count)));
    expectedLen = 2;
    if (magnitude == 4095)
        magnitude = 0;
    cmdTimeout = 612;
    cmdCode = 18;
    RunMC(pump, direction, magnitude & 0xFF, (magnitude >> 8) & 0xFF, cmdTimeout);
    return answeredInTime();
}

bool CmdStop(uint8_t pump) {
    expectedLen = 2;
    cmdCode = 21;
    cmdTimeout = 615;
    RunMC(pump, 0, 0, 0, cmdTimeout);
    const bool stopAnswered = answeredInTime();
    CmdOnOff(pump, QStringLiteral("Off"));
    // Success needs both answers: a pump that missed the stop may still be moving.
    return stopAnswered && answeredInTime();
}

void encodeK(float k, uint8_t& first, uint8_t& second) {
    const double scaled = std::nearbyint(double(k) * 65536.0); // ties to even
    const uint32_t bits = uint32_t(int64_t(scaled));
    first = bits & 0xFF;
    second = (bits >> 8) & 0xFF;
}

bool CmdWriteK(uint8_t pump, float k) {
    uint8_t first = 0;
    uint8_t second = 0;
    encodeK(k, first, second);
    expectedLen = 2;
    cmdCode = 22;
    cmdTimeout = 616;
    RunMC(pump, first, second, 0, cmdTimeout);
    return answeredInTime();
}

bool CmdReadStatus() {
    expectedLen = 17;
    cmdCode = 23;
    cmdTimeout = 117;
    RunMC(0, 0, 0, 0, cmdTimeout);
    DelayMs(100);
    if (rxBuf[0] == 0x33 && rxBuf[1] == 0x17) {
        statusCounter[0] = rxBuf[5] + 256 * rxBuf[6];
        statusCounter[1] = rxBuf[7] + 256 * rxBuf[8];
    }
    return replyOK;
}

void CmdSetSpeed(uint8_t pump, int32_t speed) {
    if (typePump == 4)
        speed = int32_t(uint32_t(speed) * 2u);
    expectedLen = 2;
    cmdCode = 24;
    cmdTimeout = 515;
    RunMC(pump, uint32_t(speed) & 0xFF, (uint32_t(speed) >> 8) & 0xFF, 0, cmdTimeout);
}

void CmdOnOff(uint8_t pump, const QString& text) {
    cmdCode = 25;
    const uint8_t flag = (text == QLatin1String("On") || text == QLatin1String("on")) ? 0 : 1;
    cmdTimeout = 216;
    expectedLen = 2;
    RunMC(pump, flag, 0, 0, cmdTimeout);
    DelayMs(switchPauseMs);
}
