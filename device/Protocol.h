// The numbers of the pump's byte protocol, shared by the channel, the command set and the
// simulated pump.
#pragma once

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

} // namespace protocol

// What a pump was last told to do.
enum PumpMode : uint8_t {
    ModeNone = 0,    // no motion commanded yet
    ModeDrain = 1,   // draining
    ModePump = 3,    // pumping
    ModeStopped = 4, // stopped
};
