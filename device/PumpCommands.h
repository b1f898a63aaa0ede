// The pump's command set. Each operation fills in one command and runs it through the
// channel; a missing answer is a False result, a port error an exception.
#pragma once

#include <QString>
#include <cstdint>

// Switches the pump on and moves it: a negative count pumps, zero or positive drains; a count
// of 0 runs until a stop. True when the move was answered in time.
bool CmdMove(uint8_t pump, int32_t count);
// Stops the pump and switches it off. True when both were answered in time.
bool CmdStop(uint8_t pump);
// Writes the coefficient k. True when answered in time.
bool CmdWriteK(uint8_t pump, float k);
// Reads the status and decodes the counters into statusCounter. True when the answer arrived.
bool CmdReadStatus();
// Sets the speed in ul/min (doubled on the wire for pump type 4).
void CmdSetSpeed(uint8_t pump, int32_t speed);
// Switches the pump on for "On" or "on", off for anything else, then waits switchPauseMs.
void CmdOnOff(uint8_t pump, const QString& text);

// The pause the pump needs after a switch command, in ms (tests may shorten it).
extern uint16_t switchPauseMs;

// The two bytes that carry k: k x 65536 rounded half to even, low byte then bits 8-15.
void encodeK(float k, uint8_t& first, uint8_t& second);
