// Integer text as the settings and the script editor's cells hold it.
#pragma once

#include <QString>
#include <cstdint>

// Optional spaces, an optional sign, then decimal digits, or hexadecimal digits after "$",
// "0x" or "x" (which may spell the full 32 bits as a bit pattern). False when the text is not
// such a number or does not fit 32 bits.
bool parseIntText(const QString& text, int32_t& value);
