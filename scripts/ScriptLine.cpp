/*
 * Turns one line of a pump script into a step and builds such lines from edited values. Reading
 * consumes a line from the left: takeField cuts off a field, skipSpaces closes the gap, and the
 * pieces go to actionCode, scriptTimeMs and fieldIntValue. The other direction formats minutes and
 * joins cells with spaces. Times and volumes are computed as exact decimals or integer fractions,
 * so a tie is judged on the written value and not on its binary approximation.
 */
#include "scripts/ScriptLine.h"

#include "model/Errors.h"
#include "scripts/Decimal.h"

#include <QLocale>
#include <algorithm>
#include <cmath>
#include <limits>

using namespace decimal;

namespace {

constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32Min = std::numeric_limits<int32_t>::min();

} // namespace

// The position in this list is the action code, so the order must match the act constants that
// index it.
const QStringList& actionNames() {
    static const QStringList names{
        QStringLiteral("Fast_Drain"), QStringLiteral("Drain"),     QStringLiteral("Fast_Pump"),
        QStringLiteral("Pump"),       QStringLiteral("Stop"),      QStringLiteral("Pause"),
        QStringLiteral("Dose"),       QStringLiteral("Dose_Pump"),
    };
    return names;
}

// Fields arrive with the space that ended them, so trailing spaces are cut before the two exact
// comparisons. These come first because "Dose_Pump" contains "Pump" and would otherwise be read as
// that action.
int32_t actionCode(const QString& field) {
    const QStringList& names = actionNames();
    QString name = field;
    while (name.endsWith(u' '))
        name.chop(1);
    if (name == names[actDose])
        return actDose;
    if (name == names[actDosePump])
        return actDosePump;
    // A substring is enough here, so the order matters: "Fast_Drain" also contains "Drain" and
    // must be tried first.
    for (int32_t code = 0; code <= actPause; ++code) {
        if (field.contains(names[code]))
            return code;
    }
    return actUnknown;
}

// The range test relies on the four drain and pump codes being consecutive.
bool actionMoves(int32_t code) {
    return (code >= actFastDrain && code <= actPump) || actionDoses(code);
}

bool actionDrains(int32_t code) {
    return code == actFastDrain || code == actDrain || code == actDose;
}

bool actionTakesSpeed(int32_t code) {
    return code == actDrain || code == actPump || actionDoses(code);
}

bool actionDoses(int32_t code) {
    return code == actDose || code == actDosePump;
}

// Without a space the result is empty and the line stays untouched, so a line's last field must be
// taken from the remainder, as parseScriptLine does for the volume.
QString takeField(QString& line, bool keepSpace) {
    const qsizetype space = line.indexOf(u' ');
    if (space < 0)
        return {};
    QString field = line.left(keepSpace ? space + 1 : space);
    line.remove(0, space + 1);
    return field;
}

void skipSpaces(QString& line) {
    qsizetype count = 0;
    while (count < line.size() && line[count] == u' ')
        ++count;
    line.remove(0, count);
}

int32_t fieldIntValue(const QString& field) {
    const qsizetype n = field.size();
    qsizetype i = 0;
    while (i < n && field[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (field[i] == u'-' || field[i] == u'+'))
        negative = field[i++] == u'-';
    int base = 10;
    // A leading $, x or 0x selects hexadecimal: "$1F" gives 1 x 16 + 15 = 31.
    if (i < n && (field[i] == u'$' || field[i] == u'x' || field[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && field[i] == u'0' && (field[i + 1] == u'x' || field[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // Unsigned arithmetic wraps, which keeps the low 32 bits of a too long digit run.
    uint32_t value = 0;
    for (; i < n; ++i) {
        const int digit = digitValue(field[i], base);
        // The first character that is no digit ends the number, so the space kept by takeField
        // does no harm: "300 " gives 300.
        if (digit < 0)
            return static_cast<int32_t>(value);
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    }
    return static_cast<int32_t>(negative ? 0u - value : value);
}

double strToFloat(const QString& text) {
    return *toDouble(decimalOf(text));
}

std::optional<double> tryStrToFloat(const QString& text) {
    Decimal d;
    if (!parseNumber(text, d))
        return std::nullopt;
    return toDouble(d);
}

int32_t scriptTimeMs(const QString& field) {
    Decimal ms = decimalOf(field);
    multiply(ms, 60000);
    roundTo(ms, 0, Rounding::TowardZero);
    const int32_t result = clampedInt32(ms);
    // A time that truncates to zero becomes 10 ms: 0.00001 min is 0.6 ms, cut to 0.
    return result == 0 ? 10 : result;
}

// n counts from 1; outside the list the line is taken as empty. Fields are stored as they are
// read, so if scriptTimeMs throws, the line number, action and status text are already set while
// speed and volume keep their old values.
void parseScriptLine(const QStringList& lines, int /*pump*/, int n, ScriptStep& job,
                     QString& statusText) {
    QString rest = n >= 1 && n <= lines.size() ? lines.at(n - 1) : QString();

    // A number other than n is the caller's to tell: job.lineNo holds it.
    job.lineNo = fieldIntValue(takeField(rest, true));

    skipSpaces(rest);
    const QString action = takeField(rest, true);
    statusText = QStringLiteral("Script - ") + action;
    job.actCode = actionCode(action);

    skipSpaces(rest);
    const QString time = takeField(rest, true);
    statusText += QStringLiteral(" - ") + time + QStringLiteral("min");
    job.timeMs = scriptTimeMs(time);

    skipSpaces(rest);
    job.speed = fieldIntValue(takeField(rest, true));
    skipSpaces(rest);
    job.volume = fieldIntValue(rest);
}

QStringList splitEditorLine(const QString& line) {
    QString rest = line;
    // With no space, indexOf gives -1 and nothing is removed; the whole line then ends up in the
    // last of the four cells.
    rest.remove(0, rest.indexOf(u' ') + 1); // the line number, read by nobody
    skipSpaces(rest);
    QStringList cells;
    for (int cell = 0; cell < 3; ++cell) {
        cells.append(takeField(rest));
        skipSpaces(rest);
    }
    cells.append(rest);
    return cells;
}

QString formatScriptTime(double minutes) {
    if (!std::isfinite(minutes))
        return {};
    Decimal d = fromDouble(minutes);
    if (!d.isZero()) {
        // The power of ten of the first digit: 12.345 is 12345 x 10^-3, giving 1. Rounding at
        // leading - 5 keeps six significant digits, so 1234567 is written as 1234570.
        const int64_t leading = static_cast<int64_t>(d.digits.size()) - 1 + d.exp;
        // Rounded up past the largest double, the time written would not read back.
        Decimal nearest = d;
        roundTo(nearest, leading - 5, Rounding::HalfEven);
        roundTo(d, leading - 5, toDouble(nearest) ? Rounding::HalfEven : Rounding::TowardZero);
        roundTo(d, -2, Rounding::HalfEven);
    }
    // Now a multiple of a hundredth: exp is -2 or more for a non-zero value.
    std::string digits = d.isZero() ? std::string("0") : d.digits;
    int64_t exp = d.isZero() ? 0 : d.exp;
    if (exp > 0)
        digits += std::string(static_cast<size_t>(exp), '0');
    const size_t decimals = exp < 0 ? static_cast<size_t>(-exp) : 0;
    // Pads so that a digit remains before the separator: 0.05 is "5" with two decimals, becomes
    // "005" and splits into "0" and "05".
    if (digits.size() <= decimals)
        digits.insert(0, decimals + 1 - digits.size(), '0');
    std::string whole = digits.substr(0, digits.size() - decimals);
    std::string fraction = digits.substr(digits.size() - decimals);
    // One decimal at least, two where the hundredth is not 0.
    if (fraction.empty())
        fraction = "0";
    // A small negative value that rounded to zero loses its sign: -0.004 gives 0 and no minus.
    QString text = d.negative && !d.isZero() ? QStringLiteral("-") : QString();
    text += QString::fromLatin1(whole.data(), static_cast<qsizetype>(whole.size()));
    text += QLocale().decimalPoint();
    text += QString::fromLatin1(fraction.data(), static_cast<qsizetype>(fraction.size()));
    return text;
}

QString withLocaleSeparator(QString text) {
    const QString separator = QLocale().decimalPoint();
    // A separator of several characters cannot replace a single one in place, so the text is then
    // returned unchanged.
    if (separator.size() == 1)
        for (QChar& c : text)
            if (c == QLatin1Char('.') || c == QLatin1Char(','))
                c = separator.at(0);
    return text;
}

QString scriptLine(const QStringList& cells) {
    return cells.join(QStringLiteral("   "));
}

int32_t roundedVolume(int32_t speed, double minutes) {
    if (speed == 0 || std::isnan(minutes))
        return 0;
    if (std::isinf(minutes))
        return (minutes > 0) == (speed > 0) ? int32Max : int32Min;
    Decimal d = fromDouble(minutes);
    // Negating as unsigned gives the right magnitude even for the smallest int32_t, which has no
    // positive counterpart.
    multiply(d, speed < 0 ? 0u - static_cast<uint32_t>(speed) : static_cast<uint32_t>(speed));
    if (speed < 0)
        d.negative = !d.negative;
    // Ties go to the even number: 25 x 0.1 = 2.5 gives 2, 15 x 0.1 = 1.5 gives 2.
    roundTo(d, 0, Rounding::HalfEven);
    return clampedInt32(d);
}

std::optional<double> roundedTime(int32_t volume, int32_t speed) {
    if (speed == 0)
        return std::nullopt;
    // Hundredths of a minute: volume x 100 / speed as a fraction, rounded half to even.
    int64_t numerator = static_cast<int64_t>(volume) * 100;
    int64_t denominator = speed;
    if (denominator < 0) {
        numerator = -numerator;
        denominator = -denominator;
    }
    int64_t hundredths = numerator / denominator;
    const int64_t twiceRemainder = 2 * std::abs(numerator % denominator);
    // The step follows the numerator's sign because the quotient may be 0. Volume 3 at speed 8 is
    // 300 / 8 = 37 remainder 4, a tie on an odd quotient, so 38 and 0.38 min.
    if (twiceRemainder > denominator || (twiceRemainder == denominator && (hundredths & 1) != 0))
        hundredths += numerator < 0 ? -1 : 1;
    return static_cast<double>(hundredths) / 100.0;
}
