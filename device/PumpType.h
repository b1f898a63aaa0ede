// What the pump's model ("type pump" in the settings) decides, in one place: the speeds it
// takes, how a speed goes on the wire, what one count of its volume counter is worth, and
// whether its first move must be a Fast pump (the "Reset" the status line asks for).
#pragma once

#include <cstdint>

class PumpType {
public:
    // Speed of Fast pump, Fast drain and the fast script steps, ul/min, for every type.
    static constexpr int32_t fastSpeed = 500;
    // Length in counts of the move of Fast pump and Pump (the "10 ul only" moves).
    static constexpr int32_t shortCounts = 400;
    static constexpr int32_t minSpeed = 1;

    // The rules of a type: 4 counts 105.6 units per ul and takes speeds doubled on the wire;
    // 3 and 4 take speeds up to the fast speed and start unlocked; every other type takes up to
    // 800 ul/min and waits for a Fast pump before any other move.
    static constexpr PumpType of(uint8_t code) {
        PumpType type;
        type.typeCode = code;
        type.perCount = code == 4 ? float(1.0 / 105.6) : float(1.0 / 52.8);
        return type;
    }

    constexpr uint8_t code() const { return typeCode; }
    // ul per count of the volume counter, as single precision holds it.
    constexpr float volumePerCount() const { return perCount; }
    // The same type whose counter is read with another factor (settings whose reading failed
    // keep 1/52.8 whatever the type read before the failure).
    constexpr PumpType withVolumePerCount(float ul) const {
        PumpType type = *this;
        type.perCount = ul;
        return type;
    }
    constexpr int32_t maxSpeed() const { return typeCode == 3 || typeCode == 4 ? fastSpeed : 800; }
    constexpr bool speedInRange(int64_t speed) const {
        return speed >= minSpeed && speed <= maxSpeed();
    }
    // Pump, Stop, Drain and Fast drain wait for the first Fast pump.
    constexpr bool startsInterlocked() const { return typeCode != 3 && typeCode != 4; }
    // The speed as the pump takes it: doubled for type 4, the low 16 bits sent.
    constexpr uint16_t speedOnWire(int32_t speed) const {
        return uint16_t(typeCode == 4 ? uint32_t(speed) * 2u : uint32_t(speed));
    }

private:
    uint8_t typeCode = 4;
    float perCount = float(1.0 / 105.6);
};
