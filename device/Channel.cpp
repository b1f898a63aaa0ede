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
    connect(&AlarmTimer, &QTimer::timeout, this, &TPumpLink::AlarmTimerTimer);
    connect(&ApdPort, &TComPort::RxChar, this, &TPumpLink::ApdPortRxChar);
    connect(&ApdPort, &TComPort::DeviceLost, this, &TPumpLink::onDeviceLost);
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
        n = 0;
    }
    ApdPort.ClearBuffer(true, true);

    const uint8_t params[4] = {p1, p2, p3, p4};
    QByteArray frame;
    frame.append(char(protocol::FrameStart));
    frame.append(char(cmdCode));
    frame.append(reinterpret_cast<const char*>(params), n);

    // The wait is armed before the frame goes out, so that an answer which comes back while
    // the write is still being finished is not thrown away.
    StartReadCom(Tim);
    ++waits;
    struct EndWait {
        TPumpLink* link;
        ~EndWait() {
            --link->waits;
            emit link->lampChanged(false);
            link->AlarmTimer.stop();
        }
    } endWait{this};

    ApdPort.Write(frame);
    emit lampChanged(true);
    while (!replyOK && !timedOut && lostMessage.isNull())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                        QEventLoop::ExcludeUserInputEvents);
    if (!lostMessage.isNull()) {
        const QString message = lostMessage;
        lostMessage.clear();
        throw EComPort(message);
    }
}

void TPumpLink::StartReadCom(uint32_t Tim) {
    replyOK = false;
    timedOut = false;
    rxAllFF = false; // an all-0xFF chunk answers only the command it came to
    std::memset(rxBuf, 0, sizeof rxBuf);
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
        ShowError(errorText(error));
    }
}

bool takeAnswerChunk(const uint8_t* chunk, int count) {
    using protocol::AnswerStart;
    if (count > 4 &&
        std::all_of(chunk + count - 5, chunk + count, [](uint8_t b) { return b == 0xFF; }))
        rxAllFF = true;
    const bool longEnough = count >= expectedLen && count >= 2;
    const bool answer =
        rxAllFF ||
        (longEnough && chunk[count - 2] == AnswerStart && chunk[count - 1] == expectedCmd) ||
        (longEnough && chunk[0] == AnswerStart && chunk[1] == expectedCmd);
    if (answer)
        replyOK = true;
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
    if (commandInFlight())
        lostMessage = message; // the waiting command throws it
    else
        ShowError(message);
}

void TPumpLink::runAction(std::function<void()> action) {
    pendingActions.append(std::move(action));
    runPendingActions();
}

void TPumpLink::runAfterActions(std::function<void()> fn) {
    followUps.append(std::move(fn));
    runPendingActions();
}

void TPumpLink::runPendingActions() {
    while (actionDepth == 0) {
        if (!pendingActions.isEmpty()) {
            const std::function<void()> action = pendingActions.takeFirst();
            ++actionDepth;
            try {
                action();
            } catch (const std::exception& error) {
                ShowError(errorText(error));
            }
            --actionDepth;
        } else if (!followUps.isEmpty() && !followUpRunning) {
            const std::function<void()> followUp = followUps.takeFirst();
            followUpRunning = true;
            try {
                followUp();
            } catch (const std::exception& error) {
                ShowError(errorText(error));
            }
            followUpRunning = false;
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
