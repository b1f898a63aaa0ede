#include "device/PumpCommands.h"

#include "app/UnitDosixVarXE.h"
#include "device/Channel.h"
#include "device/Protocol.h"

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
    const uint8_t direction = count >= 0 ? protocol::DirectionDrain : protocol::DirectionPump;
    uint32_t magnitude = uint32_t(std::llabs(int64_t(count)));
    expectedLen = 2;
    if (magnitude == protocol::LengthSentAsZero)
        magnitude = 0;
    cmdTimeout = 612;
    cmdCode = protocol::CodeMove;
    RunMC(pump, direction, magnitude & 0xFF, (magnitude >> 8) & 0xFF, cmdTimeout);
    return answeredInTime();
}

bool CmdStop(uint8_t pump) {
    expectedLen = 2;
    cmdCode = protocol::CodeStop;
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
    cmdCode = protocol::CodeWriteK;
    cmdTimeout = 616;
    RunMC(pump, first, second, 0, cmdTimeout);
    return answeredInTime();
}

bool CmdReadStatus() {
    expectedLen = protocol::StatusLength;
    cmdCode = protocol::CodeStatus;
    cmdTimeout = 117;
    RunMC(0, 0, 0, 0, cmdTimeout);
    DelayMs(100);
    using namespace protocol;
    if (rxBuf[0] == AnswerStart && rxBuf[1] == CodeStatus) {
        statusCounter[0] = rxBuf[StatusCounterAt] + 256 * rxBuf[StatusCounterAt + 1];
        statusCounter[1] = rxBuf[StatusSecondWordAt] + 256 * rxBuf[StatusSecondWordAt + 1];
    }
    return replyOK;
}

void CmdSetSpeed(uint8_t pump, int32_t speed) {
    if (typePump == 4)
        speed = int32_t(uint32_t(speed) * 2u);
    expectedLen = 2;
    cmdCode = protocol::CodeSetSpeed;
    cmdTimeout = 515;
    RunMC(pump, uint32_t(speed) & 0xFF, (uint32_t(speed) >> 8) & 0xFF, 0, cmdTimeout);
}

void CmdOnOff(uint8_t pump, const QString& text) {
    cmdCode = protocol::CodeOnOff;
    const uint8_t flag = (text == QLatin1String("On") || text == QLatin1String("on"))
                             ? protocol::SwitchOn
                             : protocol::SwitchOff;
    cmdTimeout = 216;
    expectedLen = 2;
    RunMC(pump, flag, 0, 0, cmdTimeout);
    DelayMs(switchPauseMs);
}
