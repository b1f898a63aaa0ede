#include "scripts/ScriptFormat.h"

#include "app/Errors.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32Min = std::numeric_limits<int32_t>::min();

bool isDigit(QChar c) {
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

// A decimal number: digits x 10^exp, kept exactly so that times and volumes round as the
// operator reads them, not as their binary approximations do. The digits carry no leading or
// trailing zeros; none at all is zero.
struct Decimal {
    bool negative = false;
    std::string digits;
    int64_t exp = 0;

    bool isZero() const { return digits.empty(); }
};

void normalize(Decimal& d) {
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
constexpr int64_t exponentLimit = 1'000'000'000'000;

// A decimal point or comma, or the locale's own separator. No script time is written with a
// group separator, so either mark can only be the decimal one: a file reads the same under
// every regional setting.
qsizetype decimalSeparatorSize(QStringView text) {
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

enum class Rounding { TowardZero, HalfEven };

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

[[noreturn]] void throwConversionError(const QString& text) {
    throw EConvertError(QStringLiteral("'%1' is not a valid floating point value").arg(text));
}

// The number in text, as a decimal within the double range.
Decimal decimalOf(const QString& text) {
    Decimal d;
    if (!parseNumber(text, d) || !toDouble(d))
        throwConversionError(text);
    return d;
}

// The lines of the text; nothing when there are more than maxLines.
std::optional<QStringList> splitLines(QStringView text, qsizetype maxLines) {
    QStringList lines;
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != u'\r' && c != u'\n')
            continue;
        if (lines.size() == maxLines)
            return std::nullopt;
        lines.append(text.sliced(start, i - start).toString());
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n) {
        if (lines.size() == maxLines)
            return std::nullopt;
        lines.append(text.sliced(start).toString());
    }
    return lines;
}

// The UTF-16 decoder passes unpaired surrogates through; they become U+FFFD like every
// other invalid sequence.
void replaceLoneSurrogates(QString& text) {
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (!c.isSurrogate())
            continue;
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate())
            ++i;
        else
            text[i] = QChar::ReplacementCharacter;
    }
}

QStringConverter::Encoding converterOf(ScriptEncoding encoding) {
    switch (encoding) {
    case ScriptEncoding::Utf8Bom:
        return QStringConverter::Utf8;
    case ScriptEncoding::Utf16LE:
        return QStringConverter::Utf16LE;
    case ScriptEncoding::Utf16BE:
        return QStringConverter::Utf16BE;
    case ScriptEncoding::Ansi:
        break;
    }
    return QStringConverter::System;
}

QByteArray markOf(ScriptEncoding encoding) {
    switch (encoding) {
    case ScriptEncoding::Utf8Bom:
        return QByteArray("\xEF\xBB\xBF", 3);
    case ScriptEncoding::Utf16LE:
        return QByteArray("\xFF\xFE", 2);
    case ScriptEncoding::Utf16BE:
        return QByteArray("\xFE\xFF", 2);
    case ScriptEncoding::Ansi:
        break;
    }
    return {};
}

QString openError(const QString& path, const QString& reason) {
    return QStringLiteral("Cannot open file \"%1\". %2").arg(path, reason);
}

QString createError(const QString& path, const QString& reason) {
    return QStringLiteral("Cannot create file \"%1\". %2").arg(path, reason);
}

} // namespace

const QStringList& actionNames() {
    static const QStringList names{
        QStringLiteral("Fast_Drain"), QStringLiteral("Drain"), QStringLiteral("Fast_Pump"),
        QStringLiteral("Pump"),       QStringLiteral("Stop"),  QStringLiteral("Pause"),
    };
    return names;
}

int32_t actionCode(const QString& field) {
    const QStringList& names = actionNames();
    for (int32_t code = 0; code < names.size(); ++code) {
        if (field.contains(names[code]))
            return code;
    }
    return actUnknown;
}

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
    return result == 0 ? 10 : result;
}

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
        const int64_t leading = static_cast<int64_t>(d.digits.size()) - 1 + d.exp;
        // Rounded up past the largest double, the time written would not read back.
        Decimal nearest = d;
        roundTo(nearest, leading - 3, Rounding::HalfEven);
        roundTo(d, leading - 3, toDouble(nearest) ? Rounding::HalfEven : Rounding::TowardZero);
        roundTo(d, -1, Rounding::HalfEven);
    }
    // Now a multiple of a tenth: exp is -1 (a non-zero tenth) or more.
    std::string whole = "0";
    char tenth = '0';
    if (d.exp >= 0 && !d.isZero()) {
        whole = d.digits + std::string(static_cast<size_t>(d.exp), '0');
    } else if (!d.isZero()) {
        tenth = d.digits.back();
        if (d.digits.size() > 1)
            whole = d.digits.substr(0, d.digits.size() - 1);
    }
    QString text = d.negative && !d.isZero() ? QStringLiteral("-") : QString();
    text += QString::fromLatin1(whole.data(), static_cast<qsizetype>(whole.size()));
    text += QLocale().decimalPoint();
    text += QLatin1Char(tenth);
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
    multiply(d, speed < 0 ? 0u - static_cast<uint32_t>(speed) : static_cast<uint32_t>(speed));
    if (speed < 0)
        d.negative = !d.negative;
    roundTo(d, 0, Rounding::HalfEven);
    return clampedInt32(d);
}

std::optional<double> roundedTime(int32_t volume, int32_t speed) {
    if (speed == 0)
        return std::nullopt;
    // Tenths of a minute: volume x 10 / speed as a fraction, rounded half to even.
    int64_t numerator = static_cast<int64_t>(volume) * 10;
    int64_t denominator = speed;
    if (denominator < 0) {
        numerator = -numerator;
        denominator = -denominator;
    }
    int64_t tenths = numerator / denominator;
    const int64_t twiceRemainder = 2 * std::abs(numerator % denominator);
    if (twiceRemainder > denominator || (twiceRemainder == denominator && (tenths & 1) != 0))
        tenths += numerator < 0 ? -1 : 1;
    return static_cast<double>(tenths) / 10.0;
}

std::optional<ScriptText> decodeScriptBytes(const QByteArray& bytes, qsizetype maxLines) {
    ScriptText result;
    qsizetype markSize = 0;
    for (ScriptEncoding encoding :
         {ScriptEncoding::Utf8Bom, ScriptEncoding::Utf16LE, ScriptEncoding::Utf16BE}) {
        const QByteArray mark = markOf(encoding);
        if (bytes.startsWith(mark)) {
            result.encoding = encoding;
            markSize = mark.size();
            break;
        }
    }
    // Stateless: a sequence cut off at the end of the file (an odd byte of UTF-16) becomes a
    // replacement character instead of vanishing. A second mark after the first is text and
    // stays, so that the file writes back as it was.
    QStringDecoder decoder(converterOf(result.encoding),
                           QStringConverter::Flag::Stateless |
                               QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(QByteArrayView(bytes).sliced(markSize));
    replaceLoneSurrogates(text);
    // A file of nothing but line breaks would otherwise make a list many times its size.
    std::optional<QStringList> lines = splitLines(text, maxLines);
    if (!lines)
        return std::nullopt;
    result.lines = std::move(*lines);
    return result;
}

ScriptText readScriptFile(const QString& path) {
    // Checked before opening: opening a FIFO blocks until a writer comes, and a device such as
    // /dev/zero never ends.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        throw EFileError(openError(path, QStringLiteral("Not a regular file")));
    const QString tooLarge =
        QStringLiteral("The file is larger than %1 MiB").arg(maxScriptFileSize >> 20);
    if (info.size() > maxScriptFileSize)
        throw EFileError(openError(path, tooLarge));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EFileError(openError(path, file.errorString()));
    // Read in pieces up to the limit: the file may have grown since it was looked at, and some
    // files (those of /proc) report no size at all.
    QByteArray bytes;
    bytes.reserve(std::min(info.size(), maxScriptFileSize) + 1);
    char piece[65536];
    for (;;) {
        const qint64 count = file.read(piece, sizeof piece);
        if (count < 0)
            throw EFileError(openError(path, file.errorString()));
        if (count == 0)
            break;
        if (bytes.size() + count > maxScriptFileSize)
            throw EFileError(openError(path, tooLarge));
        bytes.append(piece, count);
    }

    std::optional<ScriptText> text = decodeScriptBytes(bytes);
    if (!text)
        throw EFileError(openError(
            path, QStringLiteral("The file has more than %1 lines").arg(maxScriptFileLines)));
    return std::move(*text);
}

void writeScriptFile(const QString& path, const QStringList& lines, ScriptEncoding encoding) {
    QString text;
    qsizetype size = 0;
    for (const QString& line : lines)
        size += line.size() + 2;
    text.reserve(size);
    for (const QString& line : lines) {
        text += line;
        text += QStringLiteral("\r\n");
    }
    QStringEncoder encoder(converterOf(encoding), QStringConverter::Flag::Stateless);
    QByteArray bytes = markOf(encoding);
    bytes += encoder.encode(text);

    // Unbuffered: a buffered write only fills QSaveFile's buffer, and commit() ignores a flush
    // of it that fails (a full disk) and puts the short file in place. A short write is
    // repeated so that the next attempt gives the system's reason.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw EFileError(createError(path, file.errorString()));
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0)
            break;
        done += written;
    }
    if (done != bytes.size() || !file.commit()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw EFileError(createError(path, reason));
    }
}
