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
    // What the wire says of the pump.
    enum class State {
        NoPort,    // no port open
        Open,      // a port open, nothing asked yet
        Answering, // the pump answered the last command
        Silent,    // the last command went unanswered
        Lost,      // the port went away
    };
    Q_ENUM(State)

    // Who asked for an action: the operator's come first, before queued steps and polls.
    enum class ActionKind { Operator, Automatic };

    // The one link of the program; the commands reach it through instance().
    explicit TPumpLink(QObject* parent = nullptr);
    ~TPumpLink() override;
    static TPumpLink* instance();

    TComPort ApdPort;
    QTimer AlarmTimer; // ends a wait that has run out

    // Sends cmdCode with the parameter bytes its code takes and waits for the answer, up to
    // 2 x Tim ms. Throws the port's error when the port is not open, the frame does not go
    // out, or the port goes away during the wait.
    void RunMC(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint32_t Tim);
    // Arms the wait for the answer of the command being sent.
    void StartReadCom(uint32_t Tim);
    void ApdPortRxChar(int Count);
    void AlarmTimerTimer();
    bool commandInFlight() const { return waits > 0; }

    // Runs an action that may talk to the pump. Actions run one at a time: one that comes
    // while another runs waits for it. Waiting operator actions run in the order they came,
    // before any waiting automatic one. An error that ends an action is shown by the error
    // display. An action that calls another handler calls it directly, not through here.
    void runAction(std::function<void()> action, ActionKind kind = ActionKind::Operator);
    bool actionRunning() const { return actionDepth > 0; }
    // Runs fn as soon as no action is running or waiting, outside any action, so that actions
    // can run while it handles events (a modal window, say). Such work runs one at a time.
    void runWhenIdle(std::function<void()> fn);

    State state() const { return linkState; }
    // The state as the operator reads it: "COM3: pump answering".
    QString stateText() const;

signals:
    // True while a command waits for its answer (the lamp is red).
    void lampChanged(bool waiting);
    // What happens on the wire: a frame went out; the waiting command's answer came, or its
    // wait ran out; the port went away (the port is closed by then).
    void frameSent(const QByteArray& frame);
    void answerTaken(uint8_t code);
    void answerMissing(uint8_t code);
    void portLost(const QString& message);
    void stateChanged(TPumpLink::State state);

private:
    void handleChunk(const uint8_t* chunk, int count);
    void onDeviceLost(const QString& message);
    void setState(State state);
    void runPendingActions();

    int waits = 0;
    QString lostMessage;
    State linkState = State::NoPort;
    int actionDepth = 0;
    QList<std::function<void()>> operatorActions;
    QList<std::function<void()>> automaticActions;
    QList<std::function<void()>> idleWork;
    bool idleWorkRunning = false;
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
