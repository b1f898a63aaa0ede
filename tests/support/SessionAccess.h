// What the session keeps to itself, as its tests reach it: its link and timers, and the
// motion bookkeeping's mode and base as the pump's rules have them.
#pragma once

#include "pump/PumpSession.h"

struct PumpSessionTestAccess {
    static PumpLink& link(PumpSession& session) { return session.link; }
    static QTimer& pollTimer(PumpSession& session) { return session.pollTimer; }
    static QTimer& startUpTimer(PumpSession& session) { return session.startUpTimer; }
    static uint8_t mode(const PumpSession& session) { return session.modePump; }
    static int32_t volumeBase(const PumpSession& session) { return session.volBase; }
    // Puts the volume bookkeeping where a test of its rules starts from: the counter counts
    // from 0 in that mode.
    static void setVolumeState(PumpSession& session, uint8_t mode, int32_t base, int32_t volume) {
        session.modePump = mode;
        session.countingMode = mode;
        session.volBase = base;
        session.countBase = base;
        session.currentVol = volume;
        session.movedCounts = 0;
        session.lastCounter = 0;
        session.zeroedAt = 0;
    }
};
