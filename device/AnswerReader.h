// Recognises the answer of the command a link waits for, chunk by chunk as the port delivers
// them, and assembles the status answer.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <vector>

class AnswerReader {
public:
    // What the status answer is assembled into.
    static constexpr int bufferSize = 65536;

    AnswerReader() : rxBuf(bufferSize, 0) {}

    // A new command waits: its code and the length of its answer.
    void expect(uint8_t code, int answerLength);
    // Judges one chunk of count bytes (at most 8192). True when the chunk is the answer of the
    // waiting command, whose port queues are then to be discarded.
    bool take(const uint8_t* chunk, int count);

    bool answered() const { return replyOK; }
    // The first bytes of the assembled answer (the status command's 17).
    QByteArray answer(int length) const {
        return QByteArray(reinterpret_cast<const char*>(rxBuf.data()), length);
    }
    const uint8_t* buffer() const { return rxBuf.data(); }
    int fill() const { return rxFill; }
    bool allFF() const { return rxAllFF; }
    uint8_t code() const { return expectedCmd; }
    int expectedLength() const { return expectedLen; }

private:
    std::vector<uint8_t> rxBuf;
    int rxWritten = 0; // the bytes of the buffer written since it was last cleared
    int rxFill = 0;
    bool rxAllFF = false;
    bool replyOK = false;
    uint8_t expectedCmd = 0;
    int expectedLen = 0;
};
