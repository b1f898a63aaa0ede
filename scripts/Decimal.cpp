#include "scripts/Decimal.h"

#include "model/Errors.h"

#include <QLocale>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace decimal {

static constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();
static constexpr int32_t int32Min = std::numeric_limits<int32_t>::min();

static bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// Digit value of c in base 10 or 16, -1 when c is no such digit.
int digitValue(QChar c, int base) {
    if (isDigit(c))
        return c.unicode() - u'0';
    if (base == 16) {
        if (c >= u'a' && c <= u'f')
            return c.unicode() - u'a' + 10;
        if (c >= u'A' && c <= u'F')
            return c.unicode() - u'A' + 10;
    }
    return -1;
}

static void normalize(Decimal& d) {
    const auto first = d.digits.find_first_not_of('0');
    if (first == std::string::npos) {
        d.digits.clear();
        d.exp = 0;
        return;
    }
    d.digits.erase(0, first);
    const auto last = d.digits.find_last_not_of('0');
    d.exp += static_cast<int64_t>(d.digits.size() - 1 - last);
    d.digits.erase(last + 1);
}

// Exponents beyond this are far outside any double, so saturating there changes no result
// and keeps the arithmetic on them safe.
static constexpr int64_t exponentLimit = 1'000'000'000'000;

// A decimal point or comma, or the locale's own separator. No script time is written with a
// group separator, so either mark can only be the decimal one: a file reads the same under
// every regional setting.
static qsizetype decimalSeparatorSize(QStringView text) {
    if (text.startsWith(u'.') || text.startsWith(u','))
        return 1;
    const QString local = QLocale().decimalPoint();
    return !local.isEmpty() && text.startsWith(local) ? local.size() : 0;
}

// The float syntax of script times; false on anything else.
bool parseNumber(QStringView text, Decimal& out) {
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && text[i] == u' ')
        ++i;
    Decimal d;
    if (i < n && (text[i] == u'-' || text[i] == u'+'))
        d.negative = text[i++] == u'-';
    qsizetype mantissaDigits = 0;
    int64_t fractionDigits = 0;
    for (; i < n && isDigit(text[i]); ++i, ++mantissaDigits)
        d.digits.push_back(static_cast<char>(text[i].unicode()));
    if (const qsizetype separator = decimalSeparatorSize(text.sliced(i))) {
        i += separator;
        for (; i < n && isDigit(text[i]); ++i, ++mantissaDigits, ++fractionDigits)
            d.digits.push_back(static_cast<char>(text[i].unicode()));
    }
    if (mantissaDigits == 0)
        return false;
    int64_t exponent = 0;
    if (i < n && (text[i] == u'E' || text[i] == u'e')) {
        ++i;
        bool negativeExponent = false;
        if (i < n && (text[i] == u'-' || text[i] == u'+'))
            negativeExponent = text[i++] == u'-';
        const qsizetype start = i;
        for (; i < n && isDigit(text[i]); ++i) {
            if (exponent < exponentLimit)
                exponent = exponent * 10 + (text[i].unicode() - u'0');
        }
        if (i == start)
            return false;
        if (negativeExponent)
            exponent = -exponent;
    }
    while (i < n && text[i] == u' ')
        ++i;
    if (i != n)
        return false;
    d.exp = exponent - fractionDigits;
    normalize(d);
    out = std::move(d);
    return true;
}

// The nearest double; nothing when the value is beyond the double range. Values too small
// for a double read as zero.
std::optional<double> toDouble(const Decimal& d) {
    const double zero = d.negative ? -0.0 : 0.0;
    if (d.isZero())
        return zero;
    // The value lies in [10^(magnitude-1), 10^magnitude).
    const int64_t magnitude = static_cast<int64_t>(d.digits.size()) + d.exp;
    if (magnitude > 310)
        return std::nullopt;
    if (magnitude < -330)
        return zero;
    std::string text = d.negative ? "-" : "";
    text += d.digits;
    text += 'e';
    text += std::to_string(d.exp);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range)
        return magnitude > 0 ? std::nullopt : std::optional<double>(zero);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The shortest decimal that reads back as v (v finite).
Decimal fromDouble(double v) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    const char* p = buffer;
    Decimal d;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    int64_t fractionDigits = 0;
    bool inFraction = false;
    for (; p != result.ptr && *p != 'e'; ++p) {
        if (*p == '.') {
            inFraction = true;
            continue;
        }
        d.digits.push_back(*p);
        if (inFraction)
            ++fractionDigits;
    }
    int exponent = 0;
    if (p != result.ptr) {
        ++p;
        if (*p == '+')
            ++p;
        std::from_chars(p, result.ptr, exponent);
    }
    d.exp = exponent - fractionDigits;
    normalize(d);
    return d;
}

void multiply(Decimal& d, uint32_t factor) {
    if (d.isZero() || factor == 0) {
        d.digits.clear();
        d.exp = 0;
        return;
    }
    std::string product;
    product.reserve(d.digits.size() + 10);
    uint64_t carry = 0;
    for (auto it = d.digits.rbegin(); it != d.digits.rend(); ++it) {
        const uint64_t v = static_cast<uint64_t>(*it - '0') * factor + carry;
        product.push_back(static_cast<char>('0' + v % 10));
        carry = v / 10;
    }
    for (; carry != 0; carry /= 10)
        product.push_back(static_cast<char>('0' + carry % 10));
    std::reverse(product.begin(), product.end());
    d.digits = std::move(product);
    normalize(d);
}

// Rounds d to a multiple of 10^unitExp.
void roundTo(Decimal& d, int64_t unitExp, Rounding rounding) {
    if (d.isZero() || d.exp >= unitExp)
        return;
    const int64_t dropped = unitExp - d.exp;
    const auto count = static_cast<int64_t>(d.digits.size());
    if (dropped > count) {
        // Below a tenth of the unit: nothing is kept and nothing rounds up.
        d.digits.clear();
        d.exp = 0;
        return;
    }
    std::string kept = d.digits.substr(0, static_cast<size_t>(count - dropped));
    bool up = false;
    if (rounding == Rounding::HalfEven) {
        const char first = d.digits[static_cast<size_t>(count - dropped)];
        // The digits end in a non-zero one, so any digit after the first dropped one makes
        // the dropped part more than a half.
        const bool moreAfter = dropped > 1;
        const bool keptOdd = !kept.empty() && ((kept.back() - '0') & 1) != 0;
        up = first > '5' || (first == '5' && (moreAfter || keptOdd));
    }
    if (up) {
        auto i = kept.size();
        while (i > 0 && kept[i - 1] == '9')
            kept[--i] = '0';
        if (i == 0)
            kept.insert(kept.begin(), '1');
        else
            ++kept[i - 1];
    }
    d.digits = std::move(kept);
    d.exp = unitExp;
    normalize(d);
}

// The integer value of d, which holds no fraction any more; clamped to 32 bits.
int32_t clampedInt32(const Decimal& d) {
    if (d.isZero())
        return 0;
    if (static_cast<int64_t>(d.digits.size()) + d.exp > 10)
        return d.negative ? int32Min : int32Max;
    int64_t value = 0;
    for (char c : d.digits)
        value = value * 10 + (c - '0');
    for (int64_t i = 0; i < d.exp; ++i)
        value *= 10;
    if (d.negative)
        value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, int32Min, int32Max));
}

[[noreturn]] static void throwConversionError(const QString& text) {
    throw EConvertError(QStringLiteral("'%1' is not a valid floating point value").arg(text));
}

// The number in text, as a decimal within the double range.
Decimal decimalOf(const QString& text) {
    Decimal d;
    if (!parseNumber(text, d) || !toDouble(d))
        throwConversionError(text);
    return d;
}

} // namespace decimal
