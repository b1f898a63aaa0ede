/*
 * Reads integer text in one pass over spaces, sign, base prefix and digits, and writes the result
 * only on success, so a refused text leaves value untouched.
 */
#include "model/IntegerText.h"

namespace {

int digitValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    // Above both bases, so the caller's single digit >= base test refuses foreign characters and,
    // in decimal, the letters too.
    return 99;
}

} // namespace

bool parseIntText(const QString& text, int32_t& value) {
    int i = 0;
    const int n = text.size();
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+')))
        negative = text[i++] == QLatin1Char('-');
    int base = 10;
    if (i < n && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == QLatin1Char('0') &&
               text[i + 1].toLower() == QLatin1Char('x')) {
        base = 16;
        i += 2;
    } else if (i < n && text[i].toLower() == QLatin1Char('x')) {
        base = 16;
        ++i;
    }
    // Empty text, or a sign or prefix without digits, is refused.
    if (i == n)
        return false;
    qint64 magnitude = 0;
    for (; i < n; ++i) {
        const int digit = digitValue(text[i]);
        if (digit >= base)
            return false;
        // Limited after every digit, so 64 bits cannot overflow however long the text is.
        magnitude = magnitude * base + digit;
        // Hexadecimal text may spell the full 32 bits, as a bit pattern.
        if (magnitude > (base == 16 ? 0xFFFFFFFFLL : 0x80000000LL))
            return false;
    }
    // $FFFFFFFF becomes 4294967295 - 4294967296 = -1.
    if (base == 16 && magnitude > 0x7FFFFFFF)
        magnitude -= 0x100000000LL;
    // The loop lets decimal 2147483648 through for the sake of -2147483648; without the minus it
    // is refused here.
    if (!negative && magnitude > 0x7FFFFFFF)
        return false;
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}
