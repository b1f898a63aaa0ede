#include "device/PumpCommands.h"

#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

LinkJob::Reply answeredTo(Answered done) {
    if (!done)
        return {};
    return [done = std::move(done)](const LinkReply& reply) { done(reply.answered); };
}

} // namespace

void sendMove(LinkJob& job, uint8_t pump, int32_t count, Answered done) {
    // Success needs both answers: a pump that missed the switch-on does not move.
    auto onAnswered = std::make_shared<bool>(false);
    sendSwitch(job, pump, QStringLiteral("On"), [onAnswered](bool on) { *onAnswered = on; });
    const uint8_t direction = count >= 0 ? protocol::DirectionDrain : protocol::DirectionPump;
    uint32_t magnitude = uint32_t(std::llabs(int64_t(count)));
    if (magnitude == protocol::LengthSentAsZero)
        magnitude = 0;
    job.send(protocol::moveCommand(pump, direction, magnitude),
             [onAnswered, done = std::move(done)](const LinkReply& reply) {
                 if (done)
                     done(*onAnswered && reply.answered);
             });
}

void sendStop(LinkJob& job, uint8_t pump, Answered done) {
    // Success needs both answers: a pump that missed the stop may still be moving.
    auto stopAnswered = std::make_shared<bool>(false);
    job.send(protocol::stopCommand(),
             [stopAnswered](const LinkReply& reply) { *stopAnswered = reply.answered; });
    sendSwitch(job, pump, QStringLiteral("Off"), [stopAnswered, done = std::move(done)](bool off) {
        if (done)
            done(*stopAnswered && off);
    });
}

void encodeK(float k, uint8_t& first, uint8_t& second) {
    const double scaled = std::nearbyint(double(k) * 65536.0); // ties to even
    const uint32_t bits = uint32_t(int64_t(scaled));
    first = bits & 0xFF;
    second = (bits >> 8) & 0xFF;
}

void sendCoefficient(LinkJob& job, uint8_t pump, float k, Answered done) {
    uint8_t first = 0;
    uint8_t second = 0;
    encodeK(k, first, second);
    job.send(protocol::writeKCommand(pump, first, second), answeredTo(std::move(done)));
}

void readStatus(LinkJob& job,
                std::function<void(bool answered, std::optional<StatusWords> words)> done) {
    job.send(protocol::statusCommand(), [done = std::move(done)](const LinkReply& reply) {
        using namespace protocol;
        const auto* b = reinterpret_cast<const uint8_t*>(reply.answer.constData());
        std::optional<StatusWords> words;
        if (reply.answer.size() >= StatusLength && b[0] == AnswerStart && b[1] == CodeStatus)
            words = StatusWords{b[StatusCounterAt] + 256 * b[StatusCounterAt + 1],
                                b[StatusSecondWordAt] + 256 * b[StatusSecondWordAt + 1]};
        if (done)
            done(reply.answered, words);
    });
}

void sendSpeed(LinkJob& job, uint8_t pump, uint16_t speedOnWire, Answered done) {
    job.send(protocol::setSpeedCommand(pump, speedOnWire), answeredTo(std::move(done)));
}

void sendSwitch(LinkJob& job, uint8_t pump, const QString& text, Answered done) {
    const bool on = text == QLatin1String("On") || text == QLatin1String("on");
    job.send(protocol::onOffCommand(pump, on), answeredTo(std::move(done)));
}
