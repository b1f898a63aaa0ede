/*
 * Decides whether the bytes a port delivers answer the waiting command. expect() has to come
 * before a command's chunks, since take() compares them with the code and length stored there.
 * Once take() sets replyOK it stays set until the next expect(). For the status code, take() also
 * copies chunks into rxBuf, from whose start answer() reads.
 */
#include "device/AnswerReader.h"

#include "device/Protocol.h"

#include <algorithm>
#include <cstring>

void AnswerReader::expect(uint8_t code, int answerLength) {
    expectedCmd = code;
    expectedLen = answerLength;
    replyOK = false;
    rxAllFF = false; // an all-0xFF chunk answers only the command it came to
    // Only what was written: the buffer is large, and cleared for every command.
    std::fill(rxBuf.begin(), rxBuf.begin() + rxWritten, 0);
    rxWritten = 0;
}

bool AnswerReader::take(const uint8_t* chunk, int count) {
    using protocol::AnswerStart;
    if (count > 4 &&
        std::all_of(chunk + count - 5, chunk + count, [](uint8_t b) { return b == 0xFF; }))
        rxAllFF = true;
    const bool longEnough = count >= expectedLen && count >= 2;
    const bool isAnswer =
        rxAllFF ||
        (longEnough && chunk[count - 2] == AnswerStart && chunk[count - 1] == expectedCmd) ||
        (longEnough && chunk[0] == AnswerStart && chunk[1] == expectedCmd);
    if (isAnswer)
        replyOK = true;
    if (expectedCmd == protocol::CodeStatus) {
        uint8_t* buf = rxBuf.data();
        if (count == protocol::StatusLength) {
            std::memcpy(buf, chunk, protocol::StatusLength);
            rxWritten = std::max(rxWritten, int(protocol::StatusLength));
            rxFill = 0;
            replyOK = true;
        } else if (count < 6) {
            std::memcpy(buf, chunk, size_t(count));
            rxWritten = std::max(rxWritten, count);
            rxFill = count;
        } else {
            // Appends behind the short chunk held at the start. With 5 bytes held, room is 65531
            // and a 12-byte chunk lands at offset 5, completing 17.
            const int room = bufferSize - std::clamp(rxFill, 0, bufferSize);
            std::memcpy(buf + (bufferSize - room), chunk, size_t(std::min(count, room)));
            rxWritten = std::max(rxWritten, bufferSize - room + std::min(count, room));
            replyOK = true;
        }
    }
    return isAnswer;
}
