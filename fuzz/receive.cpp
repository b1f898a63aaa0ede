// The link's answer reader fed the chunks of a sequence of commands. Per command the input
// gives the code (among those the command set sends) and how many chunks come; each chunk is a
// length of 1 to 8192 bytes and that many bytes of the input, which starts over when it runs out.
#include "FuzzSupport.h"
#include "device/AnswerReader.h"
#include "device/Protocol.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace {

using namespace protocol;

constexpr uint8_t sentCodes[] = {CodeMove,   CodeStop,     CodeWriteK,
                                 CodeStatus, CodeSetSpeed, CodeOnOff};
constexpr int chunkBufferSize = 8192;

constexpr int rxBufSize = AnswerReader::bufferSize;

// What the link sets before a command's answer is waited for.
void startCommand(AnswerReader& reader, uint8_t code) {
    reader.expect(code, code == CodeStatus ? StatusLength : 2);
}

void takeChunk(AnswerReader& reader, const uint8_t* chunk, int count) {
    const bool replyBefore = reader.answered();
    const bool allFFBefore = reader.allFF();
    const int32_t fillBefore = reader.fill();
    const bool answer = reader.take(chunk, count);
    const bool replyOK = reader.answered();
    const bool rxAllFF = reader.allFF();
    const int rxFill = reader.fill();
    const uint8_t* rxBuf = reader.buffer();
    const uint8_t expectedCmd = reader.code();
    const int expectedLen = reader.expectedLength();
    const uint8_t cmdCode = expectedCmd;

    FUZZ_CHECK(rxFill >= 0 && rxFill <= rxBufSize);
    FUZZ_CHECK(!replyBefore || replyOK);
    FUZZ_CHECK(!answer || replyOK);
    const bool endsInFF = count > 4 && std::all_of(chunk + count - 5, chunk + count,
                                                   [](uint8_t b) { return b == 0xFF; });
    FUZZ_CHECK(rxAllFF == (allFFBefore || endsInFF));
    const bool pairAtEnd =
        count >= 2 && chunk[count - 2] == AnswerStart && chunk[count - 1] == expectedCmd;
    const bool pairAtStart = count >= 2 && chunk[0] == AnswerStart && chunk[1] == expectedCmd;
    FUZZ_CHECK(answer == (rxAllFF || (count >= expectedLen && (pairAtEnd || pairAtStart))));

    if (cmdCode != CodeStatus) {
        FUZZ_CHECK(rxFill == fillBefore);
        FUZZ_CHECK(replyOK == (replyBefore || answer));
        return;
    }
    if (count == StatusLength) {
        FUZZ_CHECK(rxFill == 0 && replyOK);
        FUZZ_CHECK(std::memcmp(rxBuf, chunk, StatusLength) == 0);
    } else if (count < 6) {
        FUZZ_CHECK(rxFill == count);
        FUZZ_CHECK(std::memcmp(rxBuf, chunk, size_t(count)) == 0);
    } else {
        // Put after the short first chunk of the answer.
        FUZZ_CHECK(rxFill == fillBefore && replyOK);
        const int kept = std::min(count, rxBufSize - fillBefore);
        FUZZ_CHECK(std::memcmp(rxBuf + fillBefore, chunk, size_t(kept)) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // One reader for the whole sequence, as a link keeps one for its port.
    AnswerReader reader;
    InputReader input(data, size);
    while (input.remaining() > 0) {
        startCommand(reader, sentCodes[input.take<uint8_t>() % std::size(sentCodes)]);
        const int chunks = 1 + input.take<uint8_t>() % 8;
        for (int i = 0; i < chunks; ++i) {
            const int count = 1 + input.take<uint16_t>() % chunkBufferSize;
            // A buffer of exactly the chunk's size, so that a read past it is caught.
            const auto chunk = std::make_unique<uint8_t[]>(size_t(count));
            size_t taken = size_t(count);
            std::memcpy(chunk.get(), input.takeBytes(taken), taken);
            for (size_t at = taken; at < size_t(count); at += size)
                std::memcpy(chunk.get() + at, data, std::min(size, size_t(count) - at));
            takeChunk(reader, chunk.get(), count);
        }
        // Nothing but the status answer is kept.
        static const uint8_t zeros[rxBufSize] = {};
        if (reader.code() != CodeStatus)
            FUZZ_CHECK(std::memcmp(reader.buffer(), zeros, rxBufSize) == 0);
    }
    return 0;
}
