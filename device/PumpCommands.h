// The pump's command set. Each operation adds its commands to a job of the link; a missing
// answer is a false result to its callback, a port error ends the job.
#pragma once

#include "device/PumpLink.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

using Answered = std::function<void(bool answered)>;

// The two words of the status answer: the volume counter (bytes 5-6) and the second word
// (bytes 7-8).
struct StatusWords {
    int32_t counter = 0;
    int32_t second = 0;
};

// Switches the pump on and moves it: a negative count pumps, zero or positive drains; a count
// of 0 runs until a stop. done hears whether the switch-on and the move were answered in time.
void sendMove(LinkJob& job, uint8_t pump, int32_t count, Answered done = {});
// Stops the pump and switches it off. done hears whether both were answered in time.
void sendStop(LinkJob& job, uint8_t pump, Answered done = {});
// Writes the coefficient k.
void sendCoefficient(LinkJob& job, uint8_t pump, float k, Answered done = {});
// Reads the status; done hears whether the answer arrived, and its words when it is a status
// answer.
void readStatus(LinkJob& job,
                std::function<void(bool answered, std::optional<StatusWords> words)> done);
// Sets the speed as the pump takes it (PumpType::speedOnWire).
void sendSpeed(LinkJob& job, uint8_t pump, uint16_t speedOnWire, Answered done = {});
// Switches the pump on for "On" or "on", off for anything else, then pauses.
void sendSwitch(LinkJob& job, uint8_t pump, const QString& text, Answered done = {});

// The two bytes that carry k: k x 65536 rounded half to even, low byte then bits 8-15.
void encodeK(float k, uint8_t& first, uint8_t& second);
