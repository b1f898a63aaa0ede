// The command channel and the port class, over a pseudo-terminal to the simulated pump.
#include "app/Errors.h"
#include "app/UnitDosixVarXE.h"
#include "device/Channel.h"
#include "device/PortList.h"
#include "device/PortLock.h"
#include "support/WindowTest.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimer>
#include <cerrno>

using namespace dosixtest;

namespace {

QByteArray bytes(const char* hexText) {
    return QByteArray::fromHex(hexText);
}

// Sends one command the way the command set does, and tells whether it was answered in time.
bool send(uint8_t code, uint16_t length, uint32_t tim = 100) {
    cmdCode = code;
    expectedLen = length;
    RunMC(0, 0, 0, 0, tim);
    return replyOK && !timedOut;
}

// A 17-byte answer to command 23 (0x17): 0x33, the code, then the data. The non-zero bytes near
// the front make a misplaced chunk show up in a comparison.
const QByteArray statusAnswer = bytes("3317010100341278560000000000000000");

} // namespace

// Each test, and each data row, gets a new simulated port and a new link on COM5. The command
// state (cmdCode, expectedLen, rxBuf and the flags) lives in globals outside the link, so a new
// link alone does not give a test a fresh start.
class ChannelTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        resetSharedState();
        clearConfig();
        // The simulated port has to exist before Open, since opening a name with no port behind it
        // throws.
        sim = std::make_unique<SimPort>(5);
        link = std::make_unique<TPumpLink>();
        link->ApdPort.setPort(QStringLiteral("COM5"));
        link->ApdPort.Open();
    }

    void cleanup() {
        link.reset(); // the port goes before its far end
        sim.reset();
        // A test that expects messages or errors must take them from the recorder itself; whatever
        // is still there fails the test here.
        recorder.verifyNothingLeft();
    }

    // All rows answer command 18, which is 0x12, so the matching pair is 33 12. It counts at the
    // start or the end of a chunk, but not in between.
    void recognisesAnswers_data() {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("pair alone") << QList<QByteArray>{bytes("3312")} << true;
        QTest::newRow("pair at the end after noise")
            << QList<QByteArray>{bytes("00417F3312")} << true;
        QTest::newRow("pair at the start, a byte after")
            << QList<QByteArray>{bytes("331200")} << true;
        QTest::newRow("pair in the middle") << QList<QByteArray>{bytes("00331200")} << false;
        // Each chunk is judged alone for this command: 33 and 12 arriving separately never form a
        // pair, and the wait runs out.
        QTest::newRow("pair split in two events")
            << QList<QByteArray>{bytes("33"), bytes("12")} << false;
        QTest::newRow("another command's code") << QList<QByteArray>{bytes("3315")} << false;
        // Five closing 0xFF bytes are accepted with no pair in the chunk at all.
        QTest::newRow("chunk ending in five 0xFF")
            << QList<QByteArray>{bytes("01FFFFFFFFFF")} << true;
    }

    void recognisesAnswers() {
        QFETCH(QList<QByteArray>, chunks);
        sim->pump.scriptNextAnswer(chunks);
        QTEST(send(18, 2), "accepted");
        // A wait ends in exactly one of two ways, so the flags must be opposites in the refused
        // rows as well.
        QCOMPARE(replyOK, !timedOut);
    }

    void allFFAnswersOnlyTheCommandItCameTo() {
        sim->pump.scriptNextAnswer({bytes("01FFFFFFFFFF")});
        QVERIFY(send(18, 2));
        // 33 15 belongs to command 21. It would pass for 18 only if the acceptance from the 0xFF
        // chunk carried over into this command.
        sim->pump.scriptNextAnswer({bytes("3315")});
        QVERIFY(!send(18, 2));
    }

    void assemblesStatusAnswers_data() {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::newRow("one chunk") << QList<QByteArray>{statusAnswer};
        QTest::newRow("4 + 13") << QList<QByteArray>{statusAnswer.left(4), statusAnswer.mid(4)};
        // The two splits fall on either side of the code's first data bytes; in both, the chunks
        // must be joined in rxBuf without a gap or an overlap.
        QTest::newRow("3 + 14") << QList<QByteArray>{statusAnswer.left(3), statusAnswer.mid(3)};
    }

    void assemblesStatusAnswers() {
        QFETCH(QList<QByteArray>, chunks);
        sim->pump.scriptNextAnswer(chunks);
        QVERIFY(send(23, 17));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(rxBuf), 17), statusAnswer);
    }

    void longChunkLandsAfterAnEarlierShortOne() {
        sim->pump.scriptNextAnswer({statusAnswer.left(3), statusAnswer.mid(3)});
        QVERIFY(send(23, 17));
        const QByteArray twelve = bytes("3317AABBCCDDEEFF00112233");
        sim->pump.scriptNextAnswer({twelve});
        QVERIFY(send(23, 17)); // a chunk of 6 or more ends a status wait
        // The 12 bytes land at offset 3, where the earlier 3-byte chunk had ended, so 3 + 12 = 15
        // bytes are compared. The first three are zero and not the old 33 17 01, which shows that
        // the buffer's content was cleared while the offset stayed.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(rxBuf), 15),
                 QByteArray(3, '\0') + twelve);
    }

    // A lost early answer depends on timing and may show up only now and then, hence 200 rounds.
    // The failure message is the number of the round.
    void quickAnswersAreNotLost() {
        // The pump may answer before the program has finished writing.
        for (int i = 0; i < 200; ++i)
            QVERIFY2(send(21, 2), qPrintable(QString::number(i)));
    }

    void lampIsRedWhileWaiting() {
        QList<bool> lamp;
        // The check runs inside the signal, so commandInFlight must already have its new value
        // when lampChanged is emitted.
        connect(link.get(), &TPumpLink::lampChanged, this, [&](bool red) {
            lamp << red;
            QCOMPARE(link->commandInFlight(), red);
        });
        QVERIFY(send(21, 2));
        // Exactly one change to red and one back. The extra parentheses keep the comma in the
        // braces from splitting the macro's arguments.
        QCOMPARE(lamp, (QList<bool>{true, false}));
    }

    void silentPumpTimesOut() {
        sim::Faults faults;
        faults.silent = true;
        sim->pump.setFaults(faults);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!send(21, 2, 150));
        QVERIFY(timedOut);
        // A tim of 150 must last at least 300 ms, so one unit of tim is worth at least 2 ms of
        // waiting.
        QVERIFY(clock.elapsed() >= 300);
    }

    // Code 26 is 0x1A. The message does not stop the command: the frame still goes out, and 33 1A
    // is accepted as its answer.
    void unknownCodeIsReportedAndSent() {
        sim->pump.scriptNextAnswer({bytes("331A")});
        QVERIFY(send(26, 2));
        QCOMPARE(recorder.takeMessages(), QStringList{"Error comand $1A in RunMC PUMP procedure"});
        QCOMPARE(hexFrames(sim->pump.frames()), QStringList{"75 1A"});
    }

    void portNotOpenThrows() {
        link->ApdPort.Close();
        try {
            send(21, 2);
            QFAIL("no error");
        } catch (const EComPort& e) {
            QCOMPARE(e.message(),
                     QStringLiteral("PurgeComm function failed (Error: %1)").arg(EBADF));
        }
    }

    void portIsExclusive() {
        TComPort other;
        other.setPort(QStringLiteral("COM5"));
        try {
            other.Open();
            QFAIL("opened a port that is held");
        } catch (const EComPort& e) {
            // The holder is this same process, so its own id and name are expected. The arg call
            // with several strings fills all markers in one pass, so a percent sign in the name or
            // the path is not taken for a marker.
            QCOMPARE(e.message(), QStringLiteral("Unable to open com port (Error: %1)\r"
                                                 "COM5 is in use by process %2 (%3): lock file %4")
                                      .arg(QString::number(EBUSY),
                                           QString::number(QCoreApplication::applicationPid()),
                                           QCoreApplication::applicationName(),
                                           portLockFile(portDevice(QStringLiteral("COM5")))));
        }
        QVERIFY(!other.Connected());
    }

    void portNames() {
        // The same name, or a second open, changes nothing.
        link->ApdPort.setPort(QStringLiteral("COM5"));
        link->ApdPort.Open();
        QVERIFY(link->ApdPort.Connected());

        // Another name reopens at once on the new port.
        SimPort second(6);
        link->ApdPort.setPort(QStringLiteral("COM6"));
        QVERIFY(link->ApdPort.Connected());
        QVERIFY(send(21, 2));
        // The frame counts show that the command went to the new port alone.
        QCOMPARE(second.pump.frames().size(), 1);
        QCOMPARE(sim->pump.frames().size(), 0);

        // A name with no port behind it fails in the setting, and leaves the port closed.
        QVERIFY_THROWS_EXCEPTION(EComPort, link->ApdPort.setPort(QStringLiteral("COM77")));
        QVERIFY(!link->ApdPort.Connected());
        // The name is recorded even though opening it failed.
        QCOMPARE(link->ApdPort.Port(), QStringLiteral("COM77"));
        // The port stays closed to the end, so the link holds nothing of COM6 when second is
        // destroyed, which happens before cleanup drops the link.
        link->ApdPort.setPort(QStringLiteral("COM5")); // closed: only recorded
        QVERIFY(!link->ApdPort.Connected());
    }

    void deviceGoneDuringAWait() {
        sim::Faults faults;
        faults.dropAfterFrames = 1;
        sim->pump.setFaults(faults);
        try {
            send(21, 2, 2000);
            // A time-out is fine too, as long as the port is closed afterwards.
        } catch (const EComPort& e) {
            QVERIFY(e.message().contains(QLatin1String("COM5")));
        }
        // However the wait ended, the port must close by itself, and the next command must then
        // throw instead of waiting for an answer.
        QVERIFY(waitUntil([&] { return !link->ApdPort.Connected(); }, 1000));
        QVERIFY_THROWS_EXCEPTION(EComPort, send(21, 2));
        QTest::qWait(200); // no storm of errors follows
        // The loss may already have been reported by the exception above, so no error or one is
        // right. Taking the errors also empties the recorder for cleanup.
        QVERIFY(recorder.takeErrors().size() <= 1);
    }

    void deviceGoneWhileIdleIsShownOnce() {
        sim->pump.disconnectLine();
        QVERIFY(waitUntil([&] { return !link->ApdPort.Connected(); }, 1000));
        QTest::qWait(200);
        // With no command running there is no caller to throw to, so the loss must be shown, and
        // the extra 200 ms gives a repeat the time to appear.
        QCOMPARE(recorder.takeErrors().size(), 1);
    }

    void garbageOfAnyLengthStaysInBounds() {
        // Hold the receive handler back until far more than its chunk buffer is waiting.
        QObject::disconnect(&link->ApdPort, &TComPort::RxChar, link.get(), nullptr);
        QByteArray garbage(40000, '\0');
        for (char& c : garbage)
            c = char(QRandomGenerator::global()->bounded(256));
        // The closing 0xFF bytes make the end of the random data an accepted answer, which the
        // check of replyOK relies on.
        garbage.append(QByteArray(5, char(0xFF)));
        sim->pump.sendRaw(garbage);
        QVERIFY(waitUntil([&] { return link->ApdPort.InputCount() >= garbage.size(); }));
        // RunMC is not used here, so the test sets up a status wait by hand, with five bytes
        // already counted as received. The handler then starts from a non-zero offset with 40005
        // bytes waiting.
        cmdCode = 23;
        expectedLen = 17;
        rxFill = 5;
        link->ApdPortRxChar(link->ApdPort.InputCount());
        QVERIFY(replyOK);
        // One call must drain the whole input, not just one buffer's worth.
        QCOMPARE(link->ApdPort.InputCount(), 0);
    }

    void delayHandlesNoEvents() {
        bool fired = false;
        // A timer of 0 ms fires as soon as events are handled, so it must still be pending after
        // DelayMs.
        QTimer::singleShot(0, [&] { fired = true; });
        QElapsedTimer clock;
        clock.start();
        DelayMs(100);
        QVERIFY(clock.elapsed() >= 100);
        QVERIFY(!fired);
        QVERIFY(waitUntil([&] { return fired; }));
    }

    void actionsRunOneAtATime() {
        sim::Faults faults;
        // The late answer keeps the first command waiting for about 100 ms, so the 20 ms timer
        // fires in the middle of it.
        faults.lateMs = 100;
        sim->pump.setFaults(faults);
        QStringList order;
        link->runAction([&] {
            // Comes in during the wait below; runs only after this action.
            QTimer::singleShot(20, [&] {
                link->runAction([&] {
                    order << "second";
                    send(20, 2, 200);
                });
            });
            send(21, 2, 200);
            order << "first done";
        });
        QVERIFY(waitUntil([&] { return order.size() == 2; }));
        QCOMPARE(order, (QStringList{"first done", "second"}));
        // The second action notes its name before it sends, so the list is full while its command
        // is still running. The frames can be compared only once that has ended.
        QVERIFY(waitUntil([&] { return !link->actionRunning(); }));
        QCOMPARE(hexFrames(sim->pump.frames()), (QStringList{"75 15", "75 14"}));
    }

    void actionErrorsAreShownAndTheNextRuns() {
        bool ran = false;
        link->runAction([] { throw EComPort(QStringLiteral("boom")); });
        link->runAction([&] { ran = true; });
        // Nothing waits between the calls and these checks, so an idle link must run an action
        // within runAction itself, and an exception must not leave it marked as busy.
        QCOMPARE(recorder.takeErrors(), QStringList{"boom"});
        QVERIFY(ran);
    }

private:
    // Members are destroyed in reverse order, so the recorder outlives the link and the port.
    DialogRecorder recorder;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<TPumpLink> link;
};

// The moc include after this is needed because a class with Q_OBJECT is defined in a .cpp file.
DOSIX_TEST_MAIN(ChannelTest)
#include "tst_channel.moc"
