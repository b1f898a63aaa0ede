// What the pump's model ("type pump" in the settings) decides, in one place: the speeds it
// takes, how a speed goes on the wire, what one count of its volume counter is worth, and
// whether its first move must be a Fast pump (the "Reset" the status line asks for); and, for
// one pump, its calibration: what its speeds and volumes are truly worth.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

// A pump's calibration: the true volume per nominal volume, measured at up to five speeds (as
// the pump was sent them, ul/min nominal), linear between them and held flat outside them.
// One point is one factor at every speed; none is 1, every frame as the pump's own.
class CalibrationCurve {
public:
    struct Point {
        int32_t speed = 0; // sent
        double factor = 1;
    };
    static constexpr int maxPoints = 5;

    CalibrationCurve() = default;
    // One factor at every speed (1: none).
    explicit CalibrationCurve(double factor) {
        if (factor != 1)
            add({0, factor});
    }
    // Adds a point, in the order of the speeds; a speed measured already takes the new factor;
    // past five points, false.
    bool add(Point point) {
        for (int i = 0; i < count; ++i)
            if (points[size_t(i)].speed == point.speed) {
                points[size_t(i)].factor = point.factor;
                return true;
            }
        if (count == maxPoints)
            return false;
        int at = count++;
        while (at > 0 && points[size_t(at - 1)].speed > point.speed) {
            points[size_t(at)] = points[size_t(at - 1)];
            --at;
        }
        points[size_t(at)] = point;
        return true;
    }

    bool none() const { return count == 0; }
    int size() const { return count; }
    Point point(int i) const { return points[size_t(i)]; }
    // The factor for a speed sent.
    double at(int32_t speed) const {
        if (count == 0)
            return 1;
        if (speed <= points[0].speed)
            return points[0].factor;
        for (int i = 1; i < count; ++i) {
            const Point& low = points[size_t(i - 1)];
            const Point& high = points[size_t(i)];
            if (speed <= high.speed)
                return low.factor + (high.factor - low.factor) * double(speed - low.speed) /
                                        double(high.speed - low.speed);
        }
        return points[size_t(count - 1)].factor;
    }
    // The one factor that stands for the calibration where one number is shown or stored
    // ("calibration0"): a single point's own, else the points' mean.
    double factor() const {
        if (count == 0)
            return 1;
        double sum = 0;
        for (int i = 0; i < count; ++i)
            sum += points[size_t(i)].factor;
        return sum / count;
    }
    bool operator==(const CalibrationCurve& other) const {
        if (count != other.count)
            return false;
        for (int i = 0; i < count; ++i)
            if (points[size_t(i)].speed != other.points[size_t(i)].speed ||
                points[size_t(i)].factor != other.points[size_t(i)].factor)
                return false;
        return true;
    }
    bool operator!=(const CalibrationCurve& other) const { return !(*this == other); }

private:
    std::array<Point, maxPoints> points{};
    int count = 0;
};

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
    PumpType withCalibration(double factor) const {
        return withCalibration(CalibrationCurve(factor));
    }
    PumpType withCalibration(const CalibrationCurve& calibration) const {
        PumpType type = *this;
        type.curve = calibration;
        return type;
    }
    const CalibrationCurve& calibrationCurve() const { return curve; }
    // The one factor where one number stands for the calibration (1: none).
    double calibration() const { return curve.factor(); }
    // The factor of a motion at a speed sent.
    double factorAt(int32_t speedSent) const { return curve.at(speedSent); }

    // The speeds the operator may ask for, true ul/min: the type's range times the factor,
    // whole numbers inside it, so that every speed sent stays inside the type's own range.
    int32_t lowestSpeed() const {
        return curve.none() ? minSpeed : int32_t(std::ceil(minSpeed * curve.at(minSpeed) - 1e-9));
    }
    int32_t highestSpeed() const {
        return curve.none() ? maxSpeed()
                            : int32_t(std::floor(maxSpeed() * curve.at(maxSpeed()) + 1e-9));
    }
    bool speedInRange(int64_t speed) const {
        return speed >= lowestSpeed() && speed <= highestSpeed();
    }
    // The speed the pump is sent for a true speed: the whole ul/min whose run comes nearest to
    // it (speed / factor to the nearest for one factor), kept inside the type's range. Without
    // a calibration, the speed as it is.
    int32_t speedSent(int32_t speed) const {
        if (curve.none())
            return speed;
        if (curve.size() == 1)
            return std::clamp(int32_t(std::nearbyint(speed / curve.factor())), minSpeed,
                              maxSpeed());
        // The run n x factor(n) rises with n: the first n that reaches the speed, or the one
        // before it when that comes nearer.
        int32_t low = minSpeed;
        int32_t high = maxSpeed();
        while (low < high) {
            const int32_t mid = low + (high - low) / 2;
            if (mid * curve.at(mid) < speed)
                low = mid + 1;
            else
                high = mid;
        }
        if (low > minSpeed && std::abs((low - 1) * curve.at(low - 1) - speed) <=
                                  std::abs(low * curve.at(low) - speed))
            --low;
        return low;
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
        if (curve.none())
            return double(speed);
        const int32_t sent = speedSent(speed);
        return sent * curve.at(sent);
    }
    // A speed that the calibration slows: what runs is a whole ul/min or more below it.
    bool slowedByCalibration(int32_t speed) const { return speedRun(speed) <= speed - 1; }
    // The counts a second the pump's counter makes at a speed sent.
    double countsPerSecond(int32_t speedSent) const {
        return double(speedSent) / 60.0 / double(perCount);
    }
    // True ul of counts of the volume counter, for a motion at a speed sent; without a speed,
    // at the one factor.
    double ulOfCounts(int64_t counts) const { return nominalUl(counts) * curve.factor(); }
    double ulOfCounts(int64_t counts, int32_t speedSent) const {
        return nominalUl(counts) * curve.at(speedSent);
    }
    // Nominal ul of counts: what the type's unit alone makes of them.
    double nominalUl(int64_t counts) const { return double(counts) * double(perCount); }

private:
    uint8_t typeCode = 4;
    float perCount = float(1.0 / 105.6);
    CalibrationCurve curve;
};
