// The numbers of the pump's byte protocol, shared by the link, the command set and the
// simulated pump, and the table of the commands the program sends.
#pragma once

#include <QByteArray>
#include <array>
#include <cstdint>

namespace protocol {

// Every frame starts with the letter "u"; every answer with the digit "3" and the code.
constexpr uint8_t FrameStart = 0x75;
constexpr uint8_t AnswerStart = 0x33;

// Command codes.
constexpr uint8_t CodeMove = 18;     // direction and a length in counts
constexpr uint8_t Code19 = 19;       // known to the channel, sent by nobody
constexpr uint8_t Code20 = 20;       // known to the channel, sent by nobody
constexpr uint8_t CodeStop = 21;     // stop the motion
constexpr uint8_t CodeWriteK = 22;   // the coefficient k
constexpr uint8_t CodeStatus = 23;   // the long status answer
constexpr uint8_t CodeSetSpeed = 24; // speed in ul/min (doubled for pump type 4)
constexpr uint8_t CodeOnOff = 25;    // switch the pump on or off

// The status answer: 17 bytes, the volume counter in bytes 5-6, a second word in 7-8.
constexpr int StatusLength = 17;
constexpr int StatusCounterAt = 5;
constexpr int StatusSecondWordAt = 7;

// Parameter bytes of a move and a switch.
constexpr uint8_t DirectionPump = 0;
constexpr uint8_t DirectionDrain = 1;
constexpr uint8_t SwitchOn = 0;
constexpr uint8_t SwitchOff = 1;
// A move length of 4095 counts goes out as 0 (until stopped).
constexpr uint32_t LengthSentAsZero = 4095;

// One command as a value: what goes on the wire, how long its answer is, and how long the
// link waits for it (twice waitMs), and the pause the pump needs after it.
struct PumpCommand {
    uint8_t code = 0;
    std::array<uint8_t, 4> params{};
    int paramCount = 0;
    int answerLength = 2;
    uint32_t waitMs = 0;
    int pauseAfterMs = 0;

    QByteArray frame() const {
        QByteArray bytes;
        bytes.append(char(FrameStart));
        bytes.append(char(code));
        for (int i = 0; i < paramCount; ++i)
            bytes.append(char(params[size_t(i)]));
        return bytes;
    }
};

// The pause after a switch command and after a status command, in ms.
constexpr int SwitchPauseMs = 100;
constexpr int StatusPauseMs = 100;

// The commands, one row each: code, parameter bytes, answer length, wait.
inline PumpCommand moveCommand(uint8_t pump, uint8_t direction, uint32_t magnitude) {
    return {
        CodeMove, {pump, direction, uint8_t(magnitude & 0xFF), uint8_t((magnitude >> 8) & 0xFF)},
        4,        2,
        612,      0};
}
inline PumpCommand stopCommand() {
    return {CodeStop, {}, 0, 2, 615, 0};
}
inline PumpCommand writeKCommand(uint8_t pump, uint8_t first, uint8_t second) {
    return {CodeWriteK, {pump, first, second, 0}, 3, 2, 616, 0};
}
inline PumpCommand statusCommand() {
    return {CodeStatus, {}, 0, StatusLength, 117, StatusPauseMs};
}
inline PumpCommand setSpeedCommand(uint8_t pump, uint32_t speed) {
    return {
        CodeSetSpeed, {pump, uint8_t(speed & 0xFF), uint8_t((speed >> 8) & 0xFF), 0}, 3, 2, 515, 0};
}
inline PumpCommand onOffCommand(uint8_t pump, bool on) {
    return {CodeOnOff, {pump, on ? SwitchOn : SwitchOff, 0, 0}, 2, 2, 216, SwitchPauseMs};
}

} // namespace protocol

using PumpCommand = protocol::PumpCommand;

// What a pump was last told to do.
enum PumpMode : uint8_t {
    ModeNone = 0,    // no motion commanded yet
    ModeDrain = 1,   // draining
    ModePump = 3,    // pumping
    ModeStopped = 4, // stopped
};
