// The pump's command set: every frame as the simulated pump receives it, and the results.
#include "app/Settings.h"
#include "device/PumpCommands.h"
#include "support/WindowTest.h"

#include <functional>

using namespace dosixtest;

using Command = std::function<void(LinkJob&)>;
// A test data column can only hold types known to Qt's meta-type system, so this lets addColumn
// and QFETCH carry a whole command as a std::function.
Q_DECLARE_METATYPE(Command)

namespace {
// Two hex digits make one byte, so "3315" becomes 0x33 0x15. fromHex skips characters that are not
// hex digits, so a typing slip gives a shorter array, not an error.
QByteArray bytes(const char* hexText) {
    return QByteArray::fromHex(hexText);
}
// 17 bytes. Counting from 0, bytes 5 and 6 (34 12) and bytes 7 and 8 (78 56) hold two words, low
// byte first: 0x1234 = 4660 and 0x5678 = 22136, the numbers statusDecoding expects.
const QByteArray statusAnswer = bytes("3317000000341278560000000000000000");
} // namespace

// Qt Test runs init and cleanup around each data row, so a row starts with a new pump and link,
// and the recorded frames and scripted answers of one row can't reach the next.
class CommandsTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        clearConfig();
        // The simulated port must exist before the link opens it, and its number must match the
        // COM name below.
        sim = std::make_unique<SimPort>(2);
        link = std::make_unique<PumpLink>();
        link->setPortName(QStringLiteral("COM2"));
        link->openPort();
    }

    void cleanup() {
        // The link goes first, so that it closes its port while the simulated end is still there.
        link.reset();
        sim.reset();
        recorder.verifyNothingLeft();
    }

    void frames_data() {
        QTest::addColumn<Command>("command");
        QTest::addColumn<int>("type"); // the pump type the command is given
        QTest::addColumn<QStringList>("frames");

        // The count is captured by value because the command runs later, in frames(), when this
        // function has long returned.
        const auto move = [](int32_t count) {
            return Command([=](LinkJob& job) { sendMove(job, 0, count); });
        };
        QTest::newRow("move -400")
            << move(-400) << 4 << QStringList{"75 19 00 00", "75 12 00 00 90 01"};
        QTest::newRow("move 0") << move(0) << 4 << QStringList{"75 19 00 00", "75 12 00 01 00 00"};
        // A count of 4095 goes out as zero steps in either direction; only the direction byte
        // differs, 01 here and 00 for -4095.
        QTest::newRow("move 4095")
            << move(4095) << 4 << QStringList{"75 19 00 00", "75 12 00 01 00 00"};
        QTest::newRow("move -4095")
            << move(-4095) << 4 << QStringList{"75 19 00 00", "75 12 00 00 00 00"};
        // 70000 is 0x11170. The low 16 bits, 0x1170, go out low byte first as 70 11.
        QTest::newRow("move 70000 keeps 16 bits")
            << move(70000) << 4 << QStringList{"75 19 00 00", "75 12 00 01 70 11"};
        QTest::newRow("move on pump 1") << Command([](LinkJob& job) { sendMove(job, 1, 5); }) << 4
                                        << QStringList{"75 19 01 00", "75 12 01 01 05 00"};
        QTest::newRow("stop") << Command([](LinkJob& job) { sendStop(job, 0); }) << 4
                              << QStringList{"75 15", "75 19 00 01"};
        // Type 4 doubles the speed on the wire: 300 becomes 600 = 0x0258, sent as 58 02. Type 3
        // sends 300 = 0x012C unchanged, as 2C 01.
        QTest::newRow("speed 300, type 4")
            << Command([](LinkJob& job) { sendSpeed(job, 0, PumpType::of(4).speedOnWire(300)); })
            << 4 << QStringList{"75 18 00 58 02"};
        QTest::newRow("speed 300, type 3")
            << Command([](LinkJob& job) { sendSpeed(job, 0, PumpType::of(3).speedOnWire(300)); })
            << 3 << QStringList{"75 18 00 2C 01"};
        QTest::newRow("switch on") << Command([](LinkJob& job) { sendSwitch(job, 0, "on"); }) << 4
                                   << QStringList{"75 19 00 00"};
        // The text is matched with its case: "on" gives 00, while "ON" gives 01, the byte that
        // also ends the stop sequence.
        QTest::newRow("ON in capitals switches off")
            << Command([](LinkJob& job) { sendSwitch(job, 0, "ON"); }) << 4
            << QStringList{"75 19 00 01"};
        QTest::newRow("write k 1") << Command([](LinkJob& job) { sendCoefficient(job, 0, 1.0f); })
                                   << 4 << QStringList{"75 16 00 00 00"};
        // Only the fraction of k is sent, in 65536ths: 0.5 is 0x8000, low byte first 00 80, and
        // 1.0 leaves 00 00.
        QTest::newRow("write k 0.5") << Command([](LinkJob& job) { sendCoefficient(job, 0, 0.5f); })
                                     << 4 << QStringList{"75 16 00 00 80"};
        QTest::newRow("status") << Command([](LinkJob& job) { readStatus(job, {}); }) << 4
                                << QStringList{"75 17"};
    }

    void frames() {
        QFETCH(Command, command);
        QVERIFY(runJob(*link, command));
        QTEST(hexFrames(sim->pump.frames()), "frames");
    }

    void stopNeedsBothAnswers_data() {
        QTest::addColumn<QList<QByteArray>>("stopAnswer");
        QTest::addColumn<QList<QByteArray>>("offAnswer");
        QTest::addColumn<bool>("result");
        const QList<QByteArray> none;
        QTest::newRow("both") << QList<QByteArray>{bytes("3315")}
                              << QList<QByteArray>{bytes("3319")} << true;
        QTest::newRow("stop only") << QList<QByteArray>{bytes("3315")} << none << false;
        QTest::newRow("switch-off only") << none << QList<QByteArray>{bytes("3319")} << false;
    }

    void stopNeedsBothAnswers() {
        QFETCH(QList<QByteArray>, stopAnswer);
        QFETCH(QList<QByteArray>, offAnswer);
        // Scripted answers are used up in order, one for each frame: the first meets 75 15, the
        // second the switch-off 75 19. An empty list leaves that frame unanswered.
        sim->pump.scriptNextAnswer(stopAnswer);
        sim->pump.scriptNextAnswer(offAnswer);
        // Stays empty if the step never runs, which tells that case apart from a false result.
        std::optional<bool> result;
        QVERIFY(runJob(*link, [&](LinkJob& job) {
            sendStop(job, 0);
            // Queued behind the steps of sendStop, so it reads answered() once both commands have
            // ended.
            job.then([&] { result = job.answered(); });
        }));
        QVERIFY(result);
        QTEST(*result, "result");
    }

    void moveAnsweredInTime() {
        QList<bool> results;
        // What the job's commands so far gave.
        const auto record = [&](LinkJob& job) {
            job.then([&] { results.append(job.answered()); });
        };
        QVERIFY(runJob(*link, [&](LinkJob& job) {
            sendMove(job, 0, 100);
            record(job);
        }));
        sim::Faults faults;
        faults.silent = true;
        sim->pump.setFaults(faults);
        QVERIFY(runJob(*link, [&](LinkJob& job) {
            sendMove(job, 0, 100);
            record(job);
            sendCoefficient(job, 0, 1.0f);
            record(job);
        }));
        // The third entry also shows that a job goes on after a time-out: the steps behind the
        // unanswered move still ran.
        QCOMPARE(results, (QList<bool>{true, false, false}));
    }

    void statusDecoding_data() {
        QTest::addColumn<QList<QByteArray>>("answer");
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::newRow("one chunk") << QList<QByteArray>{statusAnswer} << true << 4660 << 22136;
        QTest::newRow("3 + 14") << QList<QByteArray>{statusAnswer.left(3), statusAnswer.mid(3)}
                                << true << 4660 << 22136;
        // The length alone makes it an answer, so the result is true, but no words are decoded and
        // 7 and 8 stay.
        QTest::newRow("17 bytes of something else")
            << QList<QByteArray>{QByteArray(17, 'x')} << true << 7 << 8;
        QTest::newRow("no answer") << QList<QByteArray>{} << false << 7 << 8;
    }

    void statusDecoding() {
        QFETCH(QList<QByteArray>, answer);
        // What the words were before: an answer that is not a status leaves them.
        StatusWords words{7, 8};
        std::optional<bool> result;
        sim->pump.scriptNextAnswer(answer);
        QVERIFY(runJob(*link, [&](LinkJob& job) {
            readStatus(job, [&](bool answered, std::optional<StatusWords> read) {
                result = answered;
                if (read)
                    words = *read;
            });
        }));
        QVERIFY(result);
        QTEST(*result, "result");
        QTEST(int(words.counter), "first");
        QTEST(int(words.second), "second");
    }

    void kEncoding_data() {
        QTest::addColumn<float>("k");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::newRow("whole numbers give zero bytes") << 500.0f << 0 << 0;
        QTest::newRow("a quarter") << 0.25f << 0x00 << 0x40;
        // 1.5 lies halfway between 1 and 2 and rounds to the even 2.
        QTest::newRow("tie to even") << float(1.5 / 65536.0) << 2 << 0;
    }

    void kEncoding() {
        QFETCH(float, k);
        // No row expects 0xAA, so a byte that encodeK left unwritten would fail the comparison.
        uint8_t first = 0xAA;
        uint8_t second = 0xAA;
        encodeK(k, first, second);
        QTEST(int(first), "first");
        QTEST(int(second), "second");
    }

private:
    // Members are destroyed in reverse order, so link must stay declared after sim to go before
    // it, as in cleanup.
    DialogRecorder recorder;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<PumpLink> link;
};

DOSIX_TEST_MAIN(CommandsTest)
#include "tst_commands.moc"
