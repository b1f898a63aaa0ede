// Exact decimal numbers for the script's times and volumes: a time typed as "0,7" is 0.7
// minutes exactly, and rounds as the operator reads it, not as its binary approximation does.
#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>
#include <string>

namespace decimal {

// A decimal number: digits x 10^exp. The digits carry no leading or trailing zeros; none at
// all is zero.
struct Decimal {
    bool negative = false;
    std::string digits;
    int64_t exp = 0;

    bool isZero() const { return digits.empty(); }
};

enum class Rounding { TowardZero, HalfEven };

// Digit value of c in base 10 or 16, -1 when c is no such digit.
int digitValue(QChar c, int base);

// Optional spaces, optional sign, digits with a point or a comma (or QLocale()'s separator)
// and more digits, an optional exponent, optional spaces; false for any other text.
bool parseNumber(QStringView text, Decimal& out);
// The nearest double; nothing beyond the double range.
std::optional<double> toDouble(const Decimal& d);
// The shortest decimal that reads back as v.
Decimal fromDouble(double v);
void multiply(Decimal& d, uint32_t factor);
// Rounds to a multiple of 10^unitExp.
void roundTo(Decimal& d, int64_t unitExp, Rounding rounding);
// The integer value, clamped to 32 bits.
int32_t clampedInt32(const Decimal& d);
// The number in text, within the double range; throws EConvertError "'<text>' is not a valid
// floating point value" otherwise.
Decimal decimalOf(const QString& text);

} // namespace decimal
