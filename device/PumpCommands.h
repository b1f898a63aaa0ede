// The pump's command set. Each operation adds its commands to a job of the link; a missing
// answer is a false result to its callback, a port error ends the job.
#pragma once

#include "device/PumpLink.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

// The two words of the status answer: the volume counter (bytes 5-6) and the second word
// (bytes 7-8).
struct StatusWords {
    int32_t counter = 0;
    int32_t second = 0;
};

// Each operation adds its commands to the job; whether they were answered shows in the job's
// answers (LinkJob::answered()), a port error ends the job.

// Switches the pump on and moves it: a negative count pumps, zero or positive drains; a count
// of 0 runs until a stop. Both commands count.
void sendMove(LinkJob& job, uint8_t pump, int32_t count);
// Stops the pump and switches it off; both count: a pump that missed the stop may still move.
void sendStop(LinkJob& job, uint8_t pump);
// Writes the coefficient k.
void sendCoefficient(LinkJob& job, uint8_t pump, float k);
// The words of a status answer; nothing when the reply is none.
std::optional<StatusWords> statusWordsOf(const LinkReply& reply);
// Reads the status; done hears whether the answer arrived, and its words when it is a status
// answer. counts: a missing answer counts against the job (see LinkJob::send).
void readStatus(LinkJob& job,
                std::function<void(bool answered, std::optional<StatusWords> words)> done,
                bool counts = true);
// Sets the speed as the pump takes it (PumpType::speedOnWire); its answer does not count.
void sendSpeed(LinkJob& job, uint8_t pump, uint16_t speedOnWire);
// Switches the pump on for "On" or "on", off for anything else, then pauses.
void sendSwitch(LinkJob& job, uint8_t pump, const QString& text);

// The two bytes that carry k: k x 65536 rounded half to even, low byte then bits 8-15.
void encodeK(float k, uint8_t& first, uint8_t& second);
