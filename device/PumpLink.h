// The link to the pumps on one serial port: a queue of jobs, each a sequence of commands,
// pauses and plain steps, run one command at a time. A command completes by its callback when
// its answer is recognised or its wait runs out; nothing waits in a nested loop or sleeps.
#pragma once

#include "device/AnswerReader.h"
#include "device/Protocol.h"
#include "device/SerialPort.h"

#include <QObject>
#include <QTimer>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

// What a command's exchange gave.
struct LinkReply {
    bool answered = false; // recognised in time
    QByteArray answer;     // the assembled answer (the status command's 17 bytes)
};

class PumpLink;

// The steps of one job. A step added while a step of the job runs goes before the job's
// remaining steps, in the order added, so that code reads in the order it happens.
class LinkJob {
public:
    using Reply = std::function<void(const LinkReply&)>;
    using Failure = std::function<void(const QString&)>;

    // Sends the command and waits for its answer (twice its wait), then its pause. A command
    // that counts, unanswered, makes the job not answered().
    void send(const PumpCommand& command, Reply done = {}, bool counts = true);
    void delay(int ms);
    void then(std::function<void()> step);
    // Who hears of a port error that ends the job; by default the link's errorOccurred.
    void onError(Failure handler) { failure = std::move(handler); }
    // Drops the job's remaining steps.
    void cancel() { steps.clear(); }
    PumpLink& link() { return owner; }
    // Every command that counts, sent since the job began, was answered.
    bool answered() const { return !unanswered; }

private:
    friend class PumpLink;
    struct Step {
        // Answer: a command's done, told what its exchange gave once its pause is over.
        enum class Kind { Code, Send, Delay, Answer } kind = Kind::Code;
        std::function<void()> code;
        PumpCommand command;
        Reply done;
        LinkReply reply; // Answer
        bool counts = true;
        int ms = 0;
    };
    explicit LinkJob(PumpLink& link) : owner(link) {}
    void add(Step step);

    PumpLink& owner;
    std::function<void(LinkJob&)> start; // the job's first step
    // The steps still to run, the next one last: taking it costs nothing, and the steps a
    // running step adds go in just above it.
    std::vector<Step> steps;
    size_t insertAt = 0; // the steps added since the step under way began
    Failure failure;
    std::function<void()> dropped;
    std::shared_ptr<void> kept; // what the submitter's callbacks refer to
    bool unanswered = false;
    bool droppedAlready = false; // nothing more is added to a dropped job
};

class PumpLink : public QObject {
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

    // Who asked for a job: the operator's come first, then commands from the network, then
    // queued steps and polls.
    enum class Priority { Operator, Remote, Automatic };

    explicit PumpLink(QObject* parent = nullptr);
    ~PumpLink() override;

    // The port, named COM<n>: the same name does nothing; another name on an open port closes
    // it and opens the new one. Opening and a new name throw the port's error.
    void setPortName(const QString& name) { serial.setName(name); }
    void openPort() { serial.open(); }
    void closePort() { serial.close(); }
    bool portOpen() const { return serial.isOpen(); }
    QString portName() const { return serial.name(); }
    // The device the port opened last.
    QString device() const { return serial.device(); }
    int bytesWaiting() const { return serial.bytesWaiting(); }
    // The port itself, for the link's own tests of its receiving.
    SerialPort& serialPort() { return serial; }

    // Queues a job whose first step is start; jobs run one at a time, whole, the operator's in
    // the order they came before any automatic one. dropped hears when dropPending() drops
    // the job before its end. kept lives as long as the job does: what its steps, its error
    // handler and dropped refer to (they are called while the job lives).
    void submit(std::function<void(LinkJob&)> start, Priority priority = Priority::Operator,
                std::function<void()> dropped = {}, std::shared_ptr<void> kept = {});
    // Drops every job not yet done, of every priority: the queued ones and what is left of the
    // one under way. A command on the wire keeps its wait (and the pause after it), so that
    // the next job's command goes out once the pump may take it. A stop comes next.
    void dropPending();
    bool busy() const { return current != nullptr; }
    bool commandInFlight() const { return waiting; }
    bool idle() const;

    // Every pause after a command takes this long instead (tests shorten them); -1: as the
    // command says.
    void overridePauses(int ms) { pauseOverride = ms; }

    State state() const { return linkState; }
    // The state as the operator reads it: "COM3: pump answering".
    QString stateText() const;

    // The receive handler: reads the waiting bytes in chunks of at most 8192 and judges them.
    void onBytesArrived(int count);
    // The judgement of the chunks (exposed for the fuzz target and the tests).
    AnswerReader& reader() { return answerReader; }

signals:
    // True while a command waits for its answer (the lamp is red).
    void lampChanged(bool waiting);
    // What happens on the wire: a frame went out; the waiting command's answer came, or its
    // wait ran out; the port went away (the port is closed by then).
    void frameSent(const QByteArray& frame);
    void answerTaken(uint8_t code);
    void answerMissing(uint8_t code);
    void portLost(const QString& message);
    void stateChanged(PumpLink::State state);
    // The port was opened or closed.
    void portOpenChanged(bool open);
    // A port error that ended a job without a handler of its own, or a loss while idle.
    void errorOccurred(const QString& message);

private:
    void advance();
    // Runs a step's code; an exception it throws fails the job.
    template <typename Code> void run(const Code& code);
    void beginSend(LinkJob::Step&& step);
    void finishSend(bool lost);
    void failJob(const QString& message);
    void onDeviceLost(const QString& message);
    void setState(State state);

    SerialPort serial;
    using JobPtr = std::unique_ptr<LinkJob>;
    std::array<std::deque<JobPtr>, 3> queues; // by priority
    JobPtr current;
    LinkJob::Step sending; // the command that waits
    bool waiting = false;
    bool pausing = false;
    bool advancing = false;
    QTimer alarmTimer; // ends a wait that has run out
    QTimer pauseTimer; // a pause between steps
    AnswerReader answerReader;
    State linkState = State::NoPort;
    int pauseOverride = -1;
};
