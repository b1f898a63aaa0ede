// What the pump's model ("type pump" in the settings) decides, in one place: the speeds it
// takes, how a speed goes on the wire, what one count of its volume counter is worth, and
// whether its first move must be a Fast pump (the "Reset" the status line asks for); and, for
// one pump, its calibration: what its speeds and volumes are truly worth.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

class PumpType {
public:
    // Speed of Fast pump, Fast drain and the fast script steps, ul/min, for every type.
    static constexpr int32_t fastSpeed = 500;
    // Length in counts of the move of Fast pump and Pump (the "10 ul only" moves).
    static constexpr int32_t shortCounts = 400;
    static constexpr int32_t minSpeed = 1;
    // The top speed of the types other than 3 and 4: the widest range a speed box has.
    static constexpr int32_t widestSpeed = 800;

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
    // The top speed the type takes, ul/min as the pump counts them.
    constexpr int32_t maxSpeed() const {
        return typeCode == 3 || typeCode == 4 ? fastSpeed : widestSpeed;
    }
    // Pump, Stop, Drain and Fast drain wait for the first Fast pump.
    constexpr bool startsInterlocked() const { return typeCode != 3 && typeCode != 4; }

    // The calibration: the true volume per nominal volume of this pump with its tubing and
    // liquid (1: none). A factor outside these limits is a misread balance or a wrong unit.
    static constexpr double minCalibration = 0.5;
    static constexpr double maxCalibration = 2.0;
    static constexpr bool calibrationAllowed(double factor) {
        return factor >= minCalibration && factor <= maxCalibration;
    }
    constexpr PumpType withCalibration(double factor) const {
        PumpType type = *this;
        type.factor = factor;
        return type;
    }
    constexpr double calibration() const { return factor; }

    // The speeds the operator may ask for, true ul/min: the type's range times the factor,
    // whole numbers inside it, so that every speed sent stays inside the type's own range.
    int32_t lowestSpeed() const {
        return factor == 1 ? minSpeed : int32_t(std::ceil(minSpeed * factor - 1e-9));
    }
    int32_t highestSpeed() const {
        return factor == 1 ? maxSpeed() : int32_t(std::floor(maxSpeed() * factor + 1e-9));
    }
    bool speedInRange(int64_t speed) const {
        return speed >= lowestSpeed() && speed <= highestSpeed();
    }
    // The speed the pump is sent for a true speed: speed / factor to the nearest whole ul/min,
    // kept inside the type's range. Without a factor, the speed as it is.
    int32_t speedSent(int32_t speed) const {
        if (factor == 1)
            return speed;
        return std::clamp(int32_t(std::nearbyint(speed / factor)), minSpeed, maxSpeed());
    }
    // The speed as the pump takes it: the speed sent, doubled for type 4, the low 16 bits.
    uint16_t speedOnWire(int32_t speed) const {
        const int32_t sent = speedSent(speed);
        return uint16_t(typeCode == 4 ? uint32_t(sent) * 2u : uint32_t(sent));
    }
    // The true speed that runs for a speed asked: the speed sent times the factor. A speed in
    // range runs as asked, to what a whole ul/min sent allows; the fast speed runs slower on a
    // pump whose calibration lowers its top speed below it.
    double speedRun(int32_t speed) const {
        return factor == 1 ? double(speed) : speedSent(speed) * factor;
    }
    // A speed that the calibration slows: what runs is a whole ul/min or more below it.
    bool slowedByCalibration(int32_t speed) const { return speedRun(speed) <= speed - 1; }
    // The counts a second the pump's counter makes at a speed sent.
    double countsPerSecond(int32_t speedSent) const {
        return double(speedSent) / 60.0 / double(perCount);
    }
    // True ul of counts of the volume counter.
    double ulOfCounts(int64_t counts) const { return nominalUl(counts) * factor; }
    // Nominal ul of counts: what the type's unit alone makes of them.
    double nominalUl(int64_t counts) const { return double(counts) * double(perCount); }

private:
    uint8_t typeCode = 4;
    float perCount = float(1.0 / 105.6);
    double factor = 1;
};
