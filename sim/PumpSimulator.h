// A simulated pump on a pseudo-terminal: it speaks the pump's protocol, keeps the pump's
// state and can be told to misbehave. It runs on a thread of its own, so that it answers
// while the program under test sleeps or blocks, as a real device does.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

namespace sim {

// Ways to misbehave. The defaults give a well-behaved pump.
struct Faults {
    bool silent = false;      // answer nothing (the commands still take effect)
    QList<int> silentCodes;   // answer nothing to commands of these codes
    int lateMs = 0;           // answer this much later
    QList<int> chunks;        // send each answer in chunks of these sizes (the rest last)
    int chunkGapMs = 30;      // pause between chunks, so that each arrives as its own event
    bool holdChunks = false;  // send only the first chunk of an answer: each one after it
                              // waits for a release(), so that it surely comes on its own
    QByteArray noiseBefore;   // bytes sent just before each answer, in its first chunk
    QByteArray noiseAfter;    // bytes sent just after each answer, in its last chunk
    bool endWithFF = false;   // end each answer with five 0xFF bytes, in its last chunk
    bool wrongCode = false;   // answer with the code plus one
    int dropAfterFrames = -1; // close the line when this many frames have come in (counted
                              // from setFaults(); the last one is not answered); -1: never
    bool wireTime = false;    // take the time 115200 baud takes for every byte both ways
    bool holdLine = false;    // take no bytes from the program: its writes stay pending, as
                              // with a device that holds the line
    int counterScale = 1;     // the counter runs this many times faster than the speed says:
                              // a motion of many of its wraps in a short test
};

// What the pump is doing.
struct PumpState {
    bool on = false;
    int speed = 0;     // as received, ul/min (doubled by the program for type 4)
    int direction = 1; // 1 drain, 0 pump
    bool moving = false;
    uint32_t remaining = 0; // counts left of a move with a length; 0 with moving: until stopped
    uint32_t counter = 0;   // counts of the current move (its low 16 bits are bytes 5-6 of
                            // the status answer)
    QByteArray k;           // the two k bytes last written
};

class PumpSimulator {
public:
    PumpSimulator();
    ~PumpSimulator();
    PumpSimulator(const PumpSimulator&) = delete;
    PumpSimulator& operator=(const PumpSimulator&) = delete;

    // The pseudo-terminal end that the program opens.
    QString devicePath() const;

    // Registers the port as COM<number> in folder (a symbolic link to devicePath()); the
    // entry is removed by unregister() and by the destructor. Returns the entry's path.
    QString registerAs(const QString& folder, int number);
    void unregister();

    void setFaults(const Faults& faults);
    Faults faults() const;

    // Every frame that came in, in order, as the bytes of the frame.
    QList<QByteArray> frames() const;
    // When each of frames() came in, in ms of a steady clock.
    QList<qint64> frameTimes() const;
    void clearFrames();
    // Waits (without an event loop of the caller's) until at least count frames came in.
    bool waitForFrames(int count, int timeoutMs) const;

    // Replaces the next answer by these chunks, sent with chunkGapMs between them. Each call
    // scripts one more answer: they are used up in order, one per incoming frame. A scripted
    // answer is sent even when the pump is silent; lateMs and wireTime still apply to it.
    void scriptNextAnswer(const QList<QByteArray>& chunks);
    // Lets the oldest chunk held by holdChunks go, at once; false when none is held.
    bool release();
    // Sends bytes on the line at once, as one chunk.
    void sendRaw(const QByteArray& bytes);
    // Closes the simulator's end of the line: the program's port loses its device.
    void disconnectLine();

    PumpState state() const;

    // Called on the simulator's own thread with every frame that comes in, for logging. The
    // observer must not call back into the simulator.
    void setFrameObserver(std::function<void(const QByteArray&)> observer);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace sim
