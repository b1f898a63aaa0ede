/*
 * Turns pump operations into command frames queued on a link job, and status replies back into
 * numbers. Nothing is sent at the call itself: the link works through the steps in the order they
 * were added.
 */
#include "device/PumpCommands.h"

#include <cmath>
#include <cstdlib>

void sendMove(LinkJob& job, uint8_t pump, int32_t count) {
    sendSwitch(job, pump, QStringLiteral("On"));
    const uint8_t direction = count >= 0 ? protocol::DirectionDrain : protocol::DirectionPump;
    // Widened first, so that the lowest int32_t has an absolute value. The frame takes the low 16
    // bits, low byte first: -300 goes out as 44, 1.
    uint32_t magnitude = uint32_t(std::llabs(int64_t(count)));
    if (magnitude == protocol::LengthSentAsZero)
        magnitude = 0;
    job.send(protocol::moveCommand(pump, direction, magnitude));
}

void sendStop(LinkJob& job, uint8_t pump) {
    job.send(protocol::stopCommand());
    sendSwitch(job, pump, QStringLiteral("Off"));
}

void encodeK(float k, uint8_t& first, uint8_t& second) {
    const double scaled = std::nearbyint(double(k) * 65536.0); // ties to even
    // Going through int64_t keeps a negative value defined. 0.5 gives 32768, bytes 0 and 128; 1.0
    // would give 65536, whose low 16 bits are 0.
    const uint32_t bits = uint32_t(int64_t(scaled));
    first = bits & 0xFF;
    second = (bits >> 8) & 0xFF;
}

void sendCoefficient(LinkJob& job, uint8_t pump, float k) {
    uint8_t first = 0;
    uint8_t second = 0;
    encodeK(k, first, second);
    job.send(protocol::writeKCommand(pump, first, second));
}

std::optional<StatusWords> statusWordsOf(const LinkReply& reply) {
    using namespace protocol;
    // Unsigned bytes keep values above 127 positive: 44 and 1 make 44 + 256 = 300.
    const auto* b = reinterpret_cast<const uint8_t*>(reply.answer.constData());
    if (reply.answer.size() < StatusLength || b[0] != AnswerStart || b[1] != CodeStatus)
        return std::nullopt;
    return StatusWords{b[StatusCounterAt] + 256 * b[StatusCounterAt + 1],
                       b[StatusSecondWordAt] + 256 * b[StatusSecondWordAt + 1]};
}

void readStatus(LinkJob& job,
                std::function<void(bool answered, std::optional<StatusWords> words)> done,
                bool counts) {
    if (!done)
        return job.send(protocol::statusCommand(), {}, counts);
    job.send(
        protocol::statusCommand(),
        [done = std::move(done)](const LinkReply& reply) {
            done(reply.answered, statusWordsOf(reply));
        },
        counts);
}

void sendSpeed(LinkJob& job, uint8_t pump, uint16_t speedOnWire) {
    job.send(protocol::setSpeedCommand(pump, speedOnWire), {}, false);
}

void sendSwitch(LinkJob& job, uint8_t pump, const QString& text) {
    const bool on = text == QLatin1String("On") || text == QLatin1String("on");
    job.send(protocol::onOffCommand(pump, on));
}
