#include "device/PumpLink.h"

#include "model/Errors.h"

#include <algorithm>

namespace {

// The receive handler reads at most this many bytes at a time.
constexpr int chunkBufferSize = 8192;

} // namespace

void LinkJob::add(Step step) {
    if (droppedAlready)
        return;
    // Before the steps left, after those the step under way added before it.
    steps.insert(steps.end() - std::ptrdiff_t(std::min(insertAt, steps.size())), std::move(step));
    ++insertAt;
}

void LinkJob::send(const PumpCommand& command, Reply done, bool counts) {
    Step step;
    step.kind = Step::Kind::Send;
    step.command = command;
    step.done = std::move(done);
    step.counts = counts;
    add(std::move(step));
}

void LinkJob::delay(int ms) {
    Step step;
    step.kind = Step::Kind::Delay;
    step.ms = ms;
    add(std::move(step));
}

void LinkJob::then(std::function<void()> code) {
    Step step;
    step.code = std::move(code);
    add(std::move(step));
}

PumpLink::PumpLink(QObject* parent) : QObject(parent) {
    // Qt's default coarse timers may be off by about 5 percent, which could cut a wait or a pause
    // short.
    alarmTimer.setTimerType(Qt::PreciseTimer);
    alarmTimer.setSingleShot(true);
    pauseTimer.setTimerType(Qt::PreciseTimer);
    pauseTimer.setSingleShot(true);
    connect(&alarmTimer, &QTimer::timeout, this, [this] { finishSend(false); });
    connect(&pauseTimer, &QTimer::timeout, this, [this] {
        pausing = false;
        advance();
    });
    connect(&serial, &SerialPort::bytesArrived, this, &PumpLink::onBytesArrived);
    connect(&serial, &SerialPort::deviceLost, this, &PumpLink::onDeviceLost);
    // A lost device is closed without openChanged, so the Lost state is not overwritten by NoPort
    // here.
    connect(&serial, &SerialPort::openChanged, this, [this](bool open) {
        setState(open ? State::Open : State::NoPort);
        emit portOpenChanged(open);
    });
}

PumpLink::~PumpLink() = default;

void PumpLink::submit(std::function<void(LinkJob&)> start, Priority priority,
                      std::function<void()> dropped, std::shared_ptr<void> kept) {
    auto job = JobPtr(new LinkJob(*this));
    job->dropped = std::move(dropped);
    job->start = std::move(start);
    job->kept = std::move(kept);
    job->steps.reserve(4);
    queues[size_t(priority)].push_back(std::move(job));
    advance();
}

void PumpLink::dropPending() {
    std::vector<std::function<void()>> told;
    if (current) {
        current->steps.clear();
        current->insertAt = 0;
        current->droppedAlready = true;
        told.push_back(std::move(current->dropped));
        current->failure = nullptr;
    }
    // The queued jobs go once they are told: what they keep is there while they hear it.
    std::vector<JobPtr> gone;
    for (std::deque<JobPtr>& queue : queues) {
        for (JobPtr& job : queue) {
            told.push_back(std::move(job->dropped));
            gone.push_back(std::move(job));
        }
        queue.clear();
    }
    // The waiting command's answer now ends a job with nothing left, whose caller has heard.
    if (waiting)
        sending.done = nullptr;
    for (const std::function<void()>& tell : told)
        if (tell)
            tell();
}

// A job counts as current until the pause after its last command is over, so the link is not idle
// during that pause.
bool PumpLink::idle() const {
    return !current && std::all_of(queues.begin(), queues.end(),
                                   [](const std::deque<JobPtr>& queue) { return queue.empty(); });
}

template <typename Code> void PumpLink::run(const Code& code) {
    try {
        code();
    } catch (const std::exception& error) {
        failJob(errorText(error));
    }
}

void PumpLink::advance() {
    if (advancing)
        return;
    advancing = true;
    while (!waiting && !pausing) {
        if (!current) {
            const auto queue = std::find_if(queues.begin(), queues.end(),
                                            [](const std::deque<JobPtr>& q) { return !q.empty(); });
            if (queue == queues.end())
                break;
            current = std::move(queue->front());
            queue->pop_front();
            // Its first step: what it was submitted with.
            const std::function<void(LinkJob&)> start = std::move(current->start);
            LinkJob& job = *current;
            run([&] { start(job); });
            continue;
        }
        if (current->steps.empty()) {
            current.reset();
            continue;
        }
        LinkJob::Step step = std::move(current->steps.back());
        current->steps.pop_back();
        current->insertAt = 0;
        switch (step.kind) {
        case LinkJob::Step::Kind::Code:
            run(step.code);
            break;
        case LinkJob::Step::Kind::Answer:
            run([&step] { step.done(step.reply); });
            break;
        case LinkJob::Step::Kind::Delay:
            pausing = true;
            pauseTimer.start(std::max(0, step.ms));
            break;
        case LinkJob::Step::Kind::Send:
            beginSend(std::move(step));
            break;
        }
    }
    advancing = false;
}

void PumpLink::beginSend(LinkJob::Step&& step) {
    try {
        serial.clearBuffers(true, true);
    } catch (const std::exception& error) {
        failJob(errorText(error));
        return;
    }
    sending = std::move(step);
    const PumpCommand& command = sending.command;
    // The wait is armed before the frame goes out, so that an answer which comes back while
    // the write is still being finished is not thrown away.
    answerReader.expect(command.code, command.answerLength);
    waiting = true;
    alarmTimer.start(int(std::min<uint32_t>(2 * command.waitMs, 0x7FFFFFFF)));
    serial.setWriteTimeoutConstant(command.waitMs);
    const QByteArray frame = command.frame();
    try {
        serial.write(frame);
    } catch (const std::exception& error) {
        if (waiting) { // not already ended by the loss of the device
            waiting = false;
            alarmTimer.stop();
            emit lampChanged(false);
            failJob(errorText(error));
        }
        return;
    }
    if (!waiting)
        return;
    emit frameSent(frame);
    emit lampChanged(true);
}

void PumpLink::finishSend(bool lost) {
    if (!waiting)
        return;
    waiting = false;
    alarmTimer.stop();
    emit lampChanged(false);
    if (lost)
        return; // the loss ends the job
    const uint8_t code = sending.command.code;
    LinkReply reply;
    reply.answered = answerReader.answered();
    reply.answer = answerReader.answer(std::max(sending.command.answerLength, 2));
    if (reply.answered) {
        setState(State::Answering);
        emit answerTaken(code);
    } else {
        setState(State::Silent);
        emit answerMissing(code);
        if (current && sending.counts)
            current->unanswered = true;
    }
    // The pause after the command, then whoever waited for it.
    LinkJob::Reply done = std::move(sending.done);
    const int pause = pauseOverride >= 0 && sending.command.pauseAfterMs > 0
                          ? pauseOverride
                          : sending.command.pauseAfterMs;
    if (current)
        current->insertAt = 0;
    if (current && done) {
        LinkJob::Step answer;
        answer.kind = LinkJob::Step::Kind::Answer;
        answer.done = std::move(done);
        answer.reply = std::move(reply);
        current->add(std::move(answer));
    }
    // The pause belongs to the command: it is kept even when its job has been dropped.
    if (pause > 0) {
        pausing = true;
        pauseTimer.start(pause);
    }
    advance();
}

void PumpLink::failJob(const QString& message) {
    if (!current)
        return;
    LinkJob::Failure handler = std::move(current->failure);
    // The job is over, the next may start; it goes once its handler has heard.
    const JobPtr failed = std::move(current);
    if (handler)
        handler(message);
    else
        emit errorOccurred(message);
    // The next job goes on; advance() is re-entered only from outside a running one.
    if (!advancing)
        advance();
}

void PumpLink::onBytesArrived(int count) {
    try {
        // Bigger bursts than the chunk buffer are taken in pieces.
        while (count > 0 && serial.isOpen()) {
            const QByteArray chunk = serial.read(std::min(count, chunkBufferSize));
            if (chunk.isEmpty())
                break;
            if (answerReader.take(reinterpret_cast<const uint8_t*>(chunk.constData()),
                                  int(chunk.size())))
                serial.clearBuffers(true, true);
            count -= int(chunk.size());
        }
    } catch (const std::exception& error) {
        // A read error is reported but does not end the job; a waiting command still runs until
        // its answer or its alarm.
        emit errorOccurred(errorText(error));
    }
    if (waiting && answerReader.answered())
        finishSend(false);
}

void PumpLink::onDeviceLost(const QString& message) {
    // Noted first because finishSend() clears waiting. With no command in flight the current job
    // is left alone, and its next command fails if the port is still closed.
    const bool inFlight = waiting;
    setState(State::Lost);
    emit portLost(message);
    if (inFlight) {
        finishSend(true);
        failJob(message); // the waiting command's job ends with the loss
    } else {
        emit errorOccurred(message);
    }
}

// The new state is stored before the signal, so a receiver that asks for state() or stateText()
// gets the new one.
void PumpLink::setState(State state) {
    if (state == linkState)
        return;
    linkState = state;
    emit stateChanged(state);
}

QString PumpLink::stateText() const {
    const QString port = serial.name();
    switch (linkState) {
    case State::NoPort:
        break;
    case State::Open:
        return QStringLiteral("%1: open, no command sent yet").arg(port);
    case State::Answering:
        return QStringLiteral("%1: pump answering").arg(port);
    case State::Silent:
        return QStringLiteral("%1: no answer to the last command").arg(port);
    case State::Lost:
        return QStringLiteral("%1 lost: %2").arg(port, SerialPort::lossReason());
    }
    return QStringLiteral("No port open");
}
