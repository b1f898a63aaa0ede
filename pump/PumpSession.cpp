#include "pump/PumpSession.h"

#include <cmath>
#include <memory>

namespace {

// To the nearest integer, exact halves to the even one.
int32_t roundHalfEven(double value) {
    return int32_t(std::nearbyint(value));
}

const QString statusDrain = QStringLiteral("Drain");
const QString statusStop = QStringLiteral("Stop");
const QString statusShort = QStringLiteral("10 ul only");

// Keeps whether the commands of a motion were answered, for the step after them.
struct AnswerFlag {
    std::shared_ptr<bool> answered = std::make_shared<bool>(false);
    Answered note() const {
        return [a = answered](bool ok) { *a = ok; };
    }
    bool operator()() const { return *answered; }
};

void answer(const Answered& done, bool answered) {
    if (done)
        done(answered);
}

} // namespace

PumpSession::PumpSession(PumpLink& link_, int number, uint8_t address, QObject* parent)
    : QObject(parent), link(link_), pumpNumber(number), pumpAddress(address),
      statusText(QStringLiteral("Press the \"Reset\" !!!")) {
    startUpTimer.setInterval(1000);
    startUpTimer.setSingleShot(true);
    pollTimer.setInterval(5000);
    pollTimer.setTimerType(Qt::PreciseTimer);
    connect(&startUpTimer, &QTimer::timeout, this, &PumpSession::startUpTick);
    connect(&pollTimer, &QTimer::timeout, this, &PumpSession::pollTick);
    connect(&link, &PumpLink::errorOccurred, this, &PumpSession::errorOccurred);
    startUpTimer.start();
}

PumpSession::~PumpSession() = default;

void PumpSession::submit(std::function<void(LinkJob&)> work, Priority priority, Answered done) {
    link.submit(
        [this, work = std::move(work), done = std::move(done)](LinkJob& job) {
            job.onError([this, done](const QString& message) {
                emit errorOccurred(message);
                answer(done, false);
            });
            work(job);
        },
        priority);
}

void PumpSession::testPresence(std::function<void(bool answered)> done) {
    link.submit([this, done](LinkJob& job) {
        // A port that goes away during the test has no pump on it.
        job.onError([done](const QString&) { done(false); });
        sendStop(job, pumpAddress, [this, done](bool answered) {
            if (answered)
                switchPollOn();
            done(answered);
        });
    });
}

void PumpSession::readCoefficient(std::function<void()> done) {
    submit([done = std::move(done)](LinkJob& job) {
        readStatus(job, [done](bool, std::optional<StatusWords>) {
            if (done)
                done();
        });
    });
}

void PumpSession::writeCoefficient(float k) {
    submit([this, k](LinkJob& job) { sendCoefficient(job, pumpAddress, k); });
}

void PumpSession::startUpTick() {
    // Only the poll's interval: a command still waiting keeps its own time-out.
    startUpTimer.stop();
    setPollInterval(1000);
}

void PumpSession::startPump(LinkJob& job, int32_t count, int32_t speed, Answered done) {
    modePump = ModePump;
    volBase = currentVol;
    saveMotion(speed, count);
    sendSpeed(job, pumpAddress, pumpTypeRules.speedOnWire(speed));
    sendMove(job, pumpAddress, count, std::move(done));
}

void PumpSession::startDrain(LinkJob& job, int32_t count, int32_t speed, Answered done) {
    modePump = ModeDrain;
    volBase = currentVol;
    saveMotion(speed, count);
    sendSpeed(job, pumpAddress, pumpTypeRules.speedOnWire(speed));
    sendMove(job, pumpAddress, count, std::move(done));
}

void PumpSession::stopPump(LinkJob& job, Answered done) {
    volBase = currentVol;
    modePump = ModeStopped;
    saveMotion(0, 0);
    sendStop(job, pumpAddress, std::move(done));
}

void PumpSession::saveMotion(int32_t speed, int32_t count) {
    savedMode = modePump;
    savedSpeed = speed;
    savedVolume = count;
}

void PumpSession::setSpeed(int speed) {
    if (speed == pumpSpeed)
        return;
    pumpSpeed = speed;
    emit speedChanged(speed);
}

void PumpSession::setStatus(const QString& text) {
    if (text == statusText)
        return;
    statusText = text;
    emit statusChanged(text);
}

void PumpSession::showMotion(Motion motion) {
    if (motion == shownMotion)
        return;
    shownMotion = motion;
    emit motionChanged(motion);
}

void PumpSession::showUnanswered(const QString& motion) {
    setStatus(motion + QStringLiteral(": no answer from the pump"));
    showMotion(Motion::None);
}

void PumpSession::showPauseDown(bool down) {
    setPauseShown(pauseVisible, down);
}

void PumpSession::setPauseShown(bool shown, bool down) {
    pauseVisible = shown;
    pausing = down;
    emit pauseChanged(shown, down);
}

void PumpSession::setMotionEnabled(bool on) {
    if (on == motionOn)
        return;
    motionOn = on;
    emit motionEnabledChanged(on);
}

void PumpSession::setInterlocked(bool on) {
    if (on == interlock)
        return;
    interlock = on;
    emit interlockedChanged(on);
}

void PumpSession::fastPumpShort(Answered done, Priority priority) {
    showMotion(Motion::FastPump);
    submit(
        [this, done](LinkJob& job) {
            switchPollOn();
            if (pausing)
                return answer(done, false);
            setStatus(statusShort);
            setInterlocked(false);
            setPollInterval(500);
            const AnswerFlag answered;
            startPump(job, -PumpType::shortCounts, PumpType::fastSpeed, answered.note());
            job.then([this, answered, done] {
                showMotion(Motion::None); // the move ends by itself
                if (!answered())
                    showUnanswered(QStringLiteral("Fast pump"));
                answer(done, answered());
            });
        },
        priority, done);
}

void PumpSession::pumpShort(Answered done, Priority priority) {
    showMotion(Motion::Pump);
    submit(
        [this, done](LinkJob& job) {
            switchPollOn();
            if (pausing)
                return answer(done, false);
            setStatus(statusShort);
            setPollInterval(1000);
            const AnswerFlag answered;
            startPump(job, -PumpType::shortCounts, pumpSpeed, answered.note());
            job.then([this, answered, done] {
                setPauseShown(true, pausing);
                if (!answered())
                    showUnanswered(QStringLiteral("Pump"));
                answer(done, answered());
            });
        },
        priority, done);
}

void PumpSession::drain(Answered done, Priority priority) {
    drainAt(Motion::Drain, pumpSpeed, 1000, statusDrain, std::move(done), priority);
}

void PumpSession::fastDrain(Answered done, Priority priority) {
    drainAt(Motion::FastDrain, PumpType::fastSpeed, 500, QStringLiteral("Fast Drain"),
            std::move(done), priority);
}

void PumpSession::drainAt(Motion motion, int32_t speed, int pollMs, const QString& status,
                          Answered done, Priority priority) {
    showMotion(motion);
    submit(
        [this, speed, pollMs, status, done](LinkJob& job) {
            switchPollOn();
            if (pausing)
                return answer(done, false);
            setPollInterval(pollMs);
            const AnswerFlag answered;
            startDrain(job, 0, speed, answered.note());
            job.then([this, answered, status, done] {
                if (answered())
                    setStatus(status);
                else
                    showUnanswered(status);
                setPauseShown(true, pausing);
                answer(done, answered());
            });
        },
        priority, done);
}

void PumpSession::stop(Answered done, Priority priority) {
    showMotion(Motion::Stop);
    submit(
        [this, done](LinkJob& job) {
            pollTimer.stop();
            setPollInterval(1000);
            const AnswerFlag answered;
            stopPump(job, answered.note());
            job.then([this, answered, done] {
                if (answered())
                    setStatus(statusStop);
                else
                    showUnanswered(statusStop);
                setPauseShown(false, false);
                setMotionEnabled(true);
                answer(done, answered());
            });
        },
        priority, done);
}

void PumpSession::setPause(bool down, Answered done, Priority priority) {
    submit(
        [this, down, done](LinkJob& job) {
            // A Pause that a Stop before it has taken away does nothing: the pause has one state.
            if (!pauseVisible) {
                emit pauseChanged(pauseVisible, pausing);
                return answer(done, false);
            }
            setPollInterval(1000);
            pausing = down;
            emit pauseChanged(pauseVisible, down);
            if (down) {
                const AnswerFlag answered;
                // Directly: the motion to resume stays saved.
                sendStop(job, pumpAddress, answered.note());
                job.then([this, answered, done] {
                    setStatus(QStringLiteral("Pause"));
                    setMotionEnabled(false);
                    answer(done, answered());
                });
                return;
            }
            pollTimer.stop();
            const uint8_t resumed = savedMode;
            const AnswerFlag answered;
            resumeSavedMotion(job, answered.note());
            job.then([this, resumed, answered, done] {
                QString status;
                if (resumed == ModeDrain)
                    status = statusDrain;
                else if (resumed == ModePump)
                    status = QStringLiteral("Pump");
                else if (resumed == ModeStopped)
                    status = statusStop;
                if (!status.isEmpty() && answered()) {
                    setStatus(status);
                    // After a resume that went unanswered no button is down; this one is.
                    if (shownMotion == Motion::None)
                        showMotion(resumed == ModeDrain  ? Motion::Drain
                                   : resumed == ModePump ? Motion::Pump
                                                         : Motion::Stop);
                } else if (!status.isEmpty()) {
                    showUnanswered(status);
                }
                setMotionEnabled(true);
                switchPollOn();
                answer(done, answered());
            });
        },
        priority, done);
}

void PumpSession::zeroVolume(Answered done, Priority priority) {
    submit(
        [this, done](LinkJob& job) {
            pollTimer.stop();
            const AnswerFlag stopped;
            const AnswerFlag resumed;
            resumed.note()(true); // unless a motion is resumed and goes unanswered
            sendStop(job, pumpAddress, stopped.note());
            job.then([this, &job, stopped, resumed, done] {
                // While paused, the motion waits for the resume, as the motion buttons do.
                if (!pausing)
                    resumeSavedMotion(job, resumed.note());
                job.then([this, stopped, resumed, done] {
                    volBase = 0;
                    switchPollOn();
                    statusWords.counter = 0;
                    currentVol = 0;
                    toldVol = 0;
                    emit volumeZeroed();
                    emit volumeChanged(0);
                    answer(done, stopped() && resumed());
                });
            });
        },
        priority, done);
}

void PumpSession::resumeSavedMotion(LinkJob& job, Answered done) {
    switch (savedMode) {
    case ModeDrain:
        startDrain(job, savedVolume, savedSpeed, std::move(done));
        break;
    case ModePump:
        startPump(job, savedVolume, savedSpeed, std::move(done));
        break;
    case ModeStopped:
        stopPump(job, std::move(done));
        break;
    default:
        break;
    }
}

void PumpSession::pollTick() {
    // A tick while the pump is being talked to, or while a view holds the poll, or with no
    // port to ask, is skipped: the next one comes soon enough.
    if (!link.idle() || (pollGate && !pollGate()) || !link.portOpen())
        return;
    submit(
        [this](LinkJob& job) {
            poll(job);
            job.then([this] { switchPollOn(); });
        },
        PumpLink::Priority::Automatic);
}

void PumpSession::poll(LinkJob& job) {
    readStatus(job, [this](bool answered, std::optional<StatusWords> words) {
        if (words)
            statusWords = *words;
        if (answered) {
            const int32_t moved =
                roundHalfEven(double(statusWords.counter) * double(volumePerCount()));
            if (modePump == ModeDrain)
                currentVol = moved + volBase;
            else if (modePump == ModePump)
                currentVol = volBase - moved;
        }
        if (toldVol != currentVol) {
            toldVol = currentVol;
            emit volumeChanged(currentVol);
        }
        if (answered)
            emit pollAnswered();
        else
            emit pollMissed();
    });
}

void PumpSession::switchPollOn() {
    if (!ending && !pollTimer.isActive())
        pollTimer.start();
}

void PumpSession::setPollInterval(int ms) {
    if (pollTimer.interval() != ms)
        pollTimer.setInterval(ms);
}

void PumpSession::beginShutDown() {
    ending = true;
    pollTimer.stop();
}

void PumpSession::shutDown(std::function<void()> done) {
    beginShutDown();
    const bool portOpen = link.portOpen();
    link.submit([this, portOpen, done](LinkJob& job) {
        job.onError([this, portOpen, done](const QString& message) {
            if (portOpen)
                emit errorOccurred(message);
            if (done)
                done();
        });
        // What the pump is left as, for the views that outlast the end (the network's last
        // state).
        stopPump(job, [this, done](bool answered) {
            showMotion(Motion::Stop);
            setPauseShown(false, false);
            if (answered)
                setStatus(statusStop);
            else
                showUnanswered(statusStop);
            if (done)
                done();
        });
    });
}
