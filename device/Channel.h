// The command channel: one framed command at a time to the pump, and the wait for its answer.
#pragma once

#include "device/ComPort.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>

class TPumpLink : public QObject {
    Q_OBJECT
public:
    // The one link of the program; the commands reach it through instance().
    explicit TPumpLink(QObject* parent = nullptr);
    ~TPumpLink() override;
    static TPumpLink* instance();

    TComPort ApdPort;
    QTimer AlarmTimer; // ends a wait that has run out

    // Sends cmdCode with the parameter bytes its code takes and waits for the answer, up to
    // 2 x Tim ms. Throws the port's error when the port is not open or goes away.
    void RunMC(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint32_t Tim);
    // Arms the wait for the answer of the command being sent.
    void StartReadCom(uint32_t Tim);
    void ApdPortRxChar(int Count);
    void AlarmTimerTimer();
    bool commandInFlight() const { return waits > 0; }

    // Runs an operator's or a timer's action that may talk to the pump. Actions run one at a
    // time, in the order they came: one that comes while another waits for the pump runs
    // after it. An error that ends an action is shown by the application's error display.
    // An action that calls another handler calls it directly, not through here.
    void runAction(std::function<void()> action);
    bool actionRunning() const { return actionDepth > 0; }
    // Runs fn as soon as no action is running or waiting, outside any action, so that the
    // operator's actions can run while it handles events. Such follow-ups run one at a time:
    // one that comes while another runs waits for it.
    void runAfterActions(std::function<void()> fn);

signals:
    // True while a command waits for its answer (the lamp is red).
    void lampChanged(bool waiting);

private:
    void handleChunk(const uint8_t* chunk, int count);
    void onDeviceLost(const QString& message);
    void runPendingActions();

    int waits = 0;
    QString lostMessage;
    int actionDepth = 0;
    QList<std::function<void()>> pendingActions;
    QList<std::function<void()>> followUps;
    bool followUpRunning = false;
};

// RunMC of the program's link.
void RunMC(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint32_t Tim);

// Sleeps ms milliseconds without handling any event.
void DelayMs(uint16_t ms);

// The receive handler's judgement of one chunk of count bytes (at most 8192): sets replyOK,
// rxAllFF and, for the status command, assembles rxBuf. True when the chunk is the answer of
// the waiting command, whose port queues are then to be discarded.
bool takeAnswerChunk(const uint8_t* chunk, int count);

// Parameter bytes that a command code takes; -1 for a code the channel does not know.
int parameterCount(uint8_t code);
