// The number and time conversions of script files, settings and the editor, under both decimal
// separators. The input gives a separator, a double, three integers and then a text.
#include "FuzzSupport.h"
#include "model/Errors.h"
#include "model/IntegerText.h"
#include "scripts/ScriptFormat.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace {

constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32Min = std::numeric_limits<int32_t>::min();

bool sameDouble(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Arbitrary text through every reader: they agree with each other and never fail otherwise.
void readText(const QString& text) {
    std::optional<double> value;
    try {
        value = strToFloat(text);
    } catch (const EConvertError&) {
    }
    const std::optional<double> tried = tryStrToFloat(text);
    FUZZ_CHECK(tried.has_value() == value.has_value());
    FUZZ_CHECK(!value || (std::isfinite(*value) && sameDouble(*tried, *value)));

    std::optional<int32_t> ms;
    try {
        ms = scriptTimeMs(text);
    } catch (const EConvertError&) {
    }
    FUZZ_CHECK(ms.has_value() == value.has_value());
    if (ms) {
        // Computed on the digits as written, so it may differ from the double's by one.
        FUZZ_CHECK(*ms != 0);
        const long double exact = std::trunc(static_cast<long double>(*value) * 60000);
        const long double expected = std::clamp<long double>(exact, int32Min, int32Max);
        FUZZ_CHECK(std::fabs(*ms - expected) <= 1 || (*ms == 10 && std::fabs(expected) <= 1));
    }

    int32_t parsed = 0;
    const int32_t field = fieldIntValue(text);
    if (parseIntText(text, parsed))
        FUZZ_CHECK(field == parsed);
}

// An integer written in decimal or hexadecimal reads back as itself.
void integerReadsBack(int32_t value) {
    const QString decimal = QString::number(value);
    const QString hex = QStringLiteral("$") + QString::number(uint32_t(value), 16);
    for (const QString& text : {decimal, hex}) {
        int32_t parsed = 0;
        FUZZ_CHECK(parseIntText(text, parsed) && parsed == value);
        FUZZ_CHECK(fieldIntValue(text) == value);
    }
}

// What the editor writes for a time reads back as the same text, close to the time.
void timeReadsBack(double minutes) {
    const QString text = formatScriptTime(minutes);
    if (!std::isfinite(minutes)) {
        FUZZ_CHECK(text.isEmpty());
        return;
    }
    const std::optional<double> read = tryStrToFloat(text);
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK(formatScriptTime(*read) == text);
    // Six significant digits, then hundredths.
    const double bound = 0.005 + std::fabs(minutes) * (5e-6 + 1e-12) + 1e-12;
    FUZZ_CHECK(std::fabs(*read - minutes) <= bound);
    FUZZ_CHECK(scriptTimeMs(text + QLatin1Char(' ')) != 0);
}

// speed x minutes to the nearest integer, clamped to 32 bits.
void volumeRounds(int32_t speed, double minutes) {
    const int32_t volume = roundedVolume(speed, minutes);
    if (speed == 0 || std::isnan(minutes)) {
        FUZZ_CHECK(volume == 0);
        return;
    }
    const long double product = static_cast<long double>(speed) * minutes;
    const long double expected = std::clamp<long double>(product, int32Min, int32Max);
    // The product is exact on the time's shortest decimal form, not on its binary value.
    FUZZ_CHECK(std::fabs(volume - expected) <= 0.5L + 1e-6L);
}

// volume / speed to the nearest hundredth, ties to the even hundredth.
void timeRounds(int32_t volume, int32_t speed) {
    const std::optional<double> minutes = roundedTime(volume, speed);
    FUZZ_CHECK(minutes.has_value() == (speed != 0));
    if (!minutes)
        return;
    const long long hundredths = std::llround(*minutes * 100);
    FUZZ_CHECK(sameDouble(*minutes, double(hundredths) / 100.0));
    const __int128 twiceError = 2 * (__int128(hundredths) * speed - __int128(volume) * 100);
    const __int128 divisor = speed < 0 ? -__int128(speed) : __int128(speed);
    const __int128 distance = twiceError < 0 ? -twiceError : twiceError;
    FUZZ_CHECK(distance <= divisor);
    FUZZ_CHECK(distance < divisor || hundredths % 2 == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    useDecimalComma((input.take<uint8_t>() & 1) != 0);
    const double minutes = input.take<double>();
    const int32_t first = input.take<int32_t>();
    const int32_t second = input.take<int32_t>();
    const int32_t third = input.take<int32_t>();
    size_t count = input.remaining();
    const uint8_t* rest = input.takeBytes(count);
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(rest), qsizetype(count));

    readText(text);
    integerReadsBack(first);
    timeReadsBack(minutes);
    volumeRounds(second, minutes);
    timeRounds(first, third);
    return 0;
}
