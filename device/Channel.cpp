/*
 * Sends framed commands to the pump and holds the caller in a nested event loop until an answer,
 * the alarm timer or a lost port ends the wait. RunMC() arms the wait and writes the frame;
 * received bytes pass through ApdPortRxChar() and handleChunk() to takeAnswerChunk(), which sets
 * the replyOK that RunMC() polls. These answer variables live outside the class, and cmdCode must
 * be set before RunMC() is called. Because events run during the wait, runAction() queues work, so
 * that one action does not start inside another.
 */
#include "device/Channel.h"

#include "app/Dialogs.h"
#include "app/Errors.h"
#include "app/UnitDosixVarXE.h"
#include "device/Protocol.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <cstring>

namespace {

// A newer link replaces this pointer, and the destructor clears it only if it still points to the
// link being destroyed.
TPumpLink* theLink = nullptr;

// The receive handler reads at most this many bytes at a time.
constexpr int chunkBufferSize = 8192;

} // namespace

int parameterCount(uint8_t code) {
    using namespace protocol;
    switch (code) {
    case CodeMove:
        return 4;
    case Code19:
        return 1;
    case Code20:
    case CodeStop:
    case CodeStatus:
        return 0;
    case CodeWriteK:
    case CodeSetSpeed:
        return 3;
    case CodeOnOff:
        return 2;
    default:
        return -1;
    }
}

TPumpLink::TPumpLink(QObject* parent) : QObject(parent) {
    theLink = this;
    AlarmTimer.setTimerType(Qt::PreciseTimer);
    AlarmTimer.setInterval(1000);
    AlarmTimer.setSingleShot(true);
    connect(&AlarmTimer, &QTimer::timeout, this, &TPumpLink::AlarmTimerTimer);
    connect(&ApdPort, &TComPort::RxChar, this, &TPumpLink::ApdPortRxChar);
    connect(&ApdPort, &TComPort::DeviceLost, this, &TPumpLink::onDeviceLost);
    connect(&ApdPort, &TComPort::openChanged, this,
            [this](bool open) { setState(open ? State::Open : State::NoPort); });
}

TPumpLink::~TPumpLink() {
    if (theLink == this)
        theLink = nullptr;
}

TPumpLink* TPumpLink::instance() {
    return theLink;
}

void TPumpLink::RunMC(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint32_t Tim) {
    int n = parameterCount(cmdCode);
    expectedCmd = cmdCode;
    if (n < 0) {
        ShowMessage(
            QStringLiteral("Error comand $%1 in RunMC PUMP procedure")
                .arg(QString::number(cmdCode, 16).toUpper().rightJustified(2, QLatin1Char('0'))));
        // After the message the frame still goes out, as the start byte and the code alone.
        n = 0;
    }
    // Bytes left over from an earlier command could otherwise be judged as the answer to this one.
    ApdPort.ClearBuffer(true, true);

    const uint8_t params[4] = {p1, p2, p3, p4};
    QByteArray frame;
    frame.append(char(protocol::FrameStart));
    frame.append(char(cmdCode));
    // Only the first n parameters are sent: CodeSetSpeed takes 3, so its frame is five bytes long
    // and p4 is ignored.
    frame.append(reinterpret_cast<const char*>(params), n);

    // The wait is armed before the frame goes out, so that an answer which comes back while
    // the write is still being finished is not thrown away.
    StartReadCom(Tim);
    ++waits;
    // Ends the wait on every way out, including an exception from Write(). Clearing lostMessage
    // here is in time for the throw below, which has built its exception from the text before this
    // destructor runs.
    struct EndWait {
        TPumpLink* link;
        ~EndWait() {
            --link->waits;
            link->lostMessage.clear();
            emit link->lampChanged(false);
            link->AlarmTimer.stop();
        }
    } endWait{this};

    ApdPort.Write(frame);
    emit frameSent(frame);
    emit lampChanged(true);
    // The operator's clicks are handled during the wait: what they send waits for this
    // command (runAction), and Stop is taken before any queued step or poll.
    while (!replyOK && !timedOut && lostMessage.isNull())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Tested before replyOK, so a port lost during the wait is reported even if an answer was also
    // taken.
    if (!lostMessage.isNull())
        throw EComPort(lostMessage);
    if (replyOK) {
        setState(State::Answering);
        emit answerTaken(expectedCmd);
    } else {
        setState(State::Silent);
        emit answerMissing(expectedCmd);
    }
}

void TPumpLink::StartReadCom(uint32_t Tim) {
    replyOK = false;
    timedOut = false;
    rxAllFF = false; // an all-0xFF chunk answers only the command it came to
    std::memset(rxBuf, 0, sizeof rxBuf);
    // With Tim 500 the alarm fires after 1000 ms, while the write timeout is given 500. The cap
    // keeps the value within the int that QTimer takes.
    AlarmTimer.start(int(std::min<uint32_t>(2 * Tim, 0x7FFFFFFF)));
    ApdPort.setWriteTimeoutConstant(Tim);
}

void TPumpLink::AlarmTimerTimer() {
    timedOut = true;
}

void TPumpLink::ApdPortRxChar(int Count) {
    try {
        // Bigger bursts than the chunk buffer are taken in pieces.
        while (Count > 0 && ApdPort.Connected()) {
            const QByteArray chunk = ApdPort.Read(std::min(Count, chunkBufferSize));
            if (chunk.isEmpty())
                break;
            handleChunk(reinterpret_cast<const uint8_t*>(chunk.constData()), int(chunk.size()));
            Count -= int(chunk.size());
        }
    } catch (const std::exception& error) {
        // Shown here because an exception must not leave a slot and travel through Qt's event
        // loop.
        ShowError(errorText(error));
    }
}

bool takeAnswerChunk(const uint8_t* chunk, int count) {
    using protocol::AnswerStart;
    if (count > 4 &&
        std::all_of(chunk + count - 5, chunk + count, [](uint8_t b) { return b == 0xFF; }))
        rxAllFF = true;
    // The lower bound of 2 keeps chunk[count - 2] and chunk[1] inside the chunk even when
    // expectedLen is 0 or 1.
    const bool longEnough = count >= expectedLen && count >= 2;
    const bool answer =
        rxAllFF ||
        (longEnough && chunk[count - 2] == AnswerStart && chunk[count - 1] == expectedCmd) ||
        (longEnough && chunk[0] == AnswerStart && chunk[1] == expectedCmd);
    if (answer)
        replyOK = true;
    // A status answer can arrive in pieces: one of fewer than 6 bytes is held at the start of
    // rxBuf, and a longer one is placed behind it at rxFill. This part can set replyOK while the
    // function still returns false; the wait then ends without handleChunk() clearing the port
    // queues.
    if (cmdCode == protocol::CodeStatus) {
        if (count == protocol::StatusLength) {
            std::memcpy(rxBuf, chunk, protocol::StatusLength);
            rxFill = 0;
            replyOK = true;
        } else if (count < 6) {
            std::memcpy(rxBuf, chunk, size_t(count));
            rxFill = count;
        } else {
            const int room = rxBufSize - std::clamp(rxFill, 0, rxBufSize);
            std::memcpy(rxBuf + (rxBufSize - room), chunk, size_t(std::min(count, room)));
            replyOK = true;
        }
    }
    return answer;
}

void TPumpLink::handleChunk(const uint8_t* chunk, int count) {
    if (takeAnswerChunk(chunk, count))
        ApdPort.ClearBuffer(true, true);
}

void TPumpLink::onDeviceLost(const QString& message) {
    // During a wait the loss becomes an exception from RunMC(), and showing it is left to whoever
    // catches that. With no command waiting, nobody would catch it, so it is shown below.
    const bool inFlight = commandInFlight();
    if (inFlight)
        lostMessage = message; // the waiting command throws it
    setState(State::Lost);
    emit portLost(message);
    if (!inFlight)
        ShowError(message);
}

void TPumpLink::setState(State state) {
    if (state == linkState)
        return;
    // Stored before the signal, so that a slot calling state() or stateText() already gets the new
    // state.
    linkState = state;
    emit stateChanged(state);
}

QString TPumpLink::stateText() const {
    const QString port = ApdPort.Port();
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
        return QStringLiteral("%1 lost: %2").arg(port, TComPort::lossReason());
    }
    return QStringLiteral("No port open");
}

void TPumpLink::runAction(std::function<void()> action, ActionKind kind) {
    (kind == ActionKind::Operator ? operatorActions : automaticActions).append(std::move(action));
    runPendingActions();
}

void TPumpLink::runWhenIdle(std::function<void()> fn) {
    idleWork.append(std::move(fn));
    runPendingActions();
}

// Drains the queues one entry at a time. When an event inside a running action leads back here,
// actionDepth is 1 and the call returns at once; the outer loop picks up the new entry later. The
// queue is chosen afresh on each turn, so an operator action that arrived meanwhile goes ahead of
// waiting automatic ones.
void TPumpLink::runPendingActions() {
    while (actionDepth == 0) {
        QList<std::function<void()>>& queue =
            operatorActions.isEmpty() ? automaticActions : operatorActions;
        if (!queue.isEmpty()) {
            const std::function<void()> action = queue.takeFirst();
            ++actionDepth;
            try {
                action();
            } catch (const std::exception& error) {
                ShowError(errorText(error));
            }
            // Reached after a caught error too; if the depth stayed at 1, no queued action would
            // start again.
            --actionDepth;
        } else if (!idleWork.isEmpty() && !idleWorkRunning) {
            const std::function<void()> work = idleWork.takeFirst();
            // actionDepth stays 0 here, so actions can run from events this work handles. The flag
            // keeps a nested call from starting a second piece of idle work.
            idleWorkRunning = true;
            try {
                work();
            } catch (const std::exception& error) {
                ShowError(errorText(error));
            }
            idleWorkRunning = false;
        } else {
            break;
        }
    }
}

void RunMC(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint32_t Tim) {
    if (!TPumpLink::instance())
        throw EComPort(
            QStringLiteral("PurgeComm function failed (Error: %1)").arg(notOpenErrorCode()));
    TPumpLink::instance()->RunMC(p1, p2, p3, p4, Tim);
}

void DelayMs(uint16_t ms) {
    QThread::msleep(ms);
}
