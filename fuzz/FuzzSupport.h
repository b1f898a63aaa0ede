// What the fuzz targets share: a check that libFuzzer reports, a reader that takes the input
// apart, and the two decimal separators.
#pragma once

#include <QLocale>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// A broken property ends the run as a crash does, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition) ((condition) ? void(0) : fuzzFailed(#condition, __FILE__, __LINE__))

[[noreturn]] inline void fuzzFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}

// Takes values from the front of the input; past its end every byte reads as 0.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data(data), size(size) {}

    template <class T> T take() {
        static_assert(std::is_trivially_copyable_v<T>);
        unsigned char bytes[sizeof(T)] = {};
        const size_t count = std::min(sizeof(T), remaining());
        std::memcpy(bytes, data + used, count);
        used += count;
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    // The next count bytes, or fewer at the end of the input.
    const uint8_t* takeBytes(size_t& count) {
        if (count > remaining())
            count = remaining();
        const uint8_t* start = data + used;
        used += count;
        return start;
    }

    size_t remaining() const { return size - used; }

private:
    const uint8_t* data;
    size_t size;
    size_t used = 0;
};

// The default locale, which the conversions take their decimal separator from.
inline void useDecimalComma(bool comma) {
    static const QLocale german(QLocale::German, QLocale::Germany);
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    QLocale::setDefault(comma ? german : english);
}
