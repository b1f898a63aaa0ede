// The link and the port class, over a pseudo-terminal to the simulated pump.
#include "app/Settings.h"
#include "device/PortList.h"
#include "device/PortLock.h"
#include "device/PumpLink.h"
#include "model/Errors.h"
#include "support/WindowTest.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTimer>
#include <algorithm>
#include <cerrno>

using namespace dosixtest;

namespace {

QByteArray bytes(const char* hexText) {
    return QByteArray::fromHex(hexText);
}

// The parameter bytes of each code the pump knows.
int parameterCount(uint8_t code) {
    switch (code) {
    case 18:
        return 4;
    case 19:
        return 1;
    case 22:
    case 24:
        return 3;
    case 25:
        return 2;
    default:
        return 0;
    }
}

PumpCommand command(uint8_t code, int length, uint32_t tim) {
    PumpCommand c;
    c.code = code;
    c.paramCount = parameterCount(code);
    c.answerLength = length;
    c.waitMs = tim;
    return c;
}

// What the last send(*link, ) met.
LinkReply lastReply;
QString lastError;

// Sends one command on its own job and tells whether it was answered in time.
bool send(PumpLink& link, uint8_t code, int length, uint32_t tim = 100) {
    lastReply = LinkReply{};
    lastError.clear();
    bool ended = false;
    link.submit([&](LinkJob& job) {
        job.onError([&](const QString& message) {
            lastError = message;
            ended = true;
        });
        job.send(command(code, length, tim), [&](const LinkReply& reply) {
            lastReply = reply;
            ended = true;
        });
    });
    if (!waitUntil([&] { return ended; }, 10000))
        qFatal("a command never ended");
    return lastReply.answered;
}

const QByteArray statusAnswer = bytes("3317010100341278560000000000000000");

} // namespace

class LinkTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        clearConfig();
        sim = std::make_unique<SimPort>(5);
        link = std::make_unique<PumpLink>();
        link->setPortName(QStringLiteral("COM5"));
        link->openPort();
        // An answer's chunks come one per event of the port: the pump holds each chunk after
        // the first until the link has taken the one before, however late the link runs.
        sim::Faults faults;
        faults.holdChunks = true;
        sim->pump.setFaults(faults);
        receptions = 0;
        connect(&link->serialPort(), &SerialPort::bytesArrived, link.get(), [this] {
            ++receptions;
            sim->pump.release();
        });
    }

    void cleanup() {
        link.reset(); // the port goes before its far end
        sim.reset();
        recorder.verifyNothingLeft();
    }

    void recognisesAnswers_data() {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("pair alone") << QList<QByteArray>{bytes("3312")} << true;
        QTest::newRow("pair at the end after noise")
            << QList<QByteArray>{bytes("00417F3312")} << true;
        QTest::newRow("pair at the start, a byte after")
            << QList<QByteArray>{bytes("331200")} << true;
        QTest::newRow("pair in the middle") << QList<QByteArray>{bytes("00331200")} << false;
        QTest::newRow("pair split in two events")
            << QList<QByteArray>{bytes("33"), bytes("12")} << false;
        QTest::newRow("another command's code") << QList<QByteArray>{bytes("3315")} << false;
        QTest::newRow("chunk ending in five 0xFF")
            << QList<QByteArray>{bytes("01FFFFFFFFFF")} << true;
    }

    void recognisesAnswers() {
        QFETCH(QList<QByteArray>, chunks);
        sim->pump.scriptNextAnswer(chunks);
        QTEST(send(*link, 18, 2), "accepted");
        QTRY_COMPARE(receptions, chunks.size());
    }

    void allFFAnswersOnlyTheCommandItCameTo() {
        sim->pump.scriptNextAnswer({bytes("01FFFFFFFFFF")});
        QVERIFY(send(*link, 18, 2));
        sim->pump.scriptNextAnswer({bytes("3315")});
        QVERIFY(!send(*link, 18, 2));
    }

    void assemblesStatusAnswers_data() {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::newRow("one chunk") << QList<QByteArray>{statusAnswer};
        QTest::newRow("4 + 13") << QList<QByteArray>{statusAnswer.left(4), statusAnswer.mid(4)};
        QTest::newRow("3 + 14") << QList<QByteArray>{statusAnswer.left(3), statusAnswer.mid(3)};
    }

    void assemblesStatusAnswers() {
        QFETCH(QList<QByteArray>, chunks);
        sim->pump.scriptNextAnswer(chunks);
        QVERIFY(send(*link, 23, 17));
        QCOMPARE(lastReply.answer, statusAnswer);
        QCOMPARE(receptions, chunks.size());
    }

    void longChunkLandsAfterAnEarlierShortOne() {
        sim->pump.scriptNextAnswer({statusAnswer.left(3), statusAnswer.mid(3)});
        QVERIFY(send(*link, 23, 17));
        const QByteArray twelve = bytes("3317AABBCCDDEEFF00112233");
        sim->pump.scriptNextAnswer({twelve});
        QVERIFY(send(*link, 23, 17)); // a chunk of 6 or more ends a status wait
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(link->reader().buffer()), 15),
                 QByteArray(3, '\0') + twelve);
    }

    // Each wait starts from a clear buffer, whatever the answers before it wrote into it.
    void aWaitStartsFromAClearBuffer() {
        AnswerReader reader;
        reader.expect(23, 17);
        QVERIFY(!reader.take(reinterpret_cast<const uint8_t*>("\x33\x17\x01"), 3));
        const QByteArray garbage(8192, char(0xAB));
        reader.take(reinterpret_cast<const uint8_t*>(garbage.constData()), int(garbage.size()));
        QCOMPARE(uint8_t(reader.buffer()[3 + 8191]), uint8_t(0xAB));
        reader.expect(21, 2);
        const uint8_t* buffer = reader.buffer();
        QVERIFY(std::all_of(buffer, buffer + AnswerReader::bufferSize,
                            [](uint8_t b) { return b == 0; }));
    }

    void quickAnswersAreNotLost() {
        // The pump may answer before the program has finished writing.
        for (int i = 0; i < 200; ++i)
            QVERIFY2(send(*link, 21, 2), qPrintable(QString::number(i)));
    }

    void lampIsRedWhileWaiting() {
        QList<bool> lamp;
        connect(link.get(), &PumpLink::lampChanged, this, [&](bool red) {
            lamp << red;
            QCOMPARE(link->commandInFlight(), red);
        });
        QVERIFY(send(*link, 21, 2));
        QCOMPARE(lamp, (QList<bool>{true, false}));
    }

    void silentPumpTimesOut() {
        sim::Faults faults;
        faults.silent = true;
        sim->pump.setFaults(faults);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!send(*link, 21, 2, 150));
        QVERIFY(clock.elapsed() >= 300);
        QCOMPARE(link->state(), PumpLink::State::Silent);
    }

    void portNotOpenEndsTheJob() {
        link->closePort();
        QVERIFY(!send(*link, 21, 2));
        QCOMPARE(lastError, QStringLiteral("PurgeComm function failed (Error: %1)").arg(EBADF));
        QVERIFY(sim->pump.frames().isEmpty());
    }

    void portIsExclusive() {
        SerialPort other;
        other.setName(QStringLiteral("COM5"));
        try {
            other.open();
            QFAIL("opened a port that is held");
        } catch (const EComPort& e) {
            QCOMPARE(e.message(), QStringLiteral("Unable to open com port (Error: %1)\r"
                                                 "COM5 is in use by process %2 (%3): lock file %4")
                                      .arg(QString::number(EBUSY),
                                           QString::number(QCoreApplication::applicationPid()),
                                           QCoreApplication::applicationName(),
                                           portLockFile(portDevice(QStringLiteral("COM5")))));
        }
        QVERIFY(!other.isOpen());
    }

    void portNames() {
        // The same name, or a second open, changes nothing.
        link->setPortName(QStringLiteral("COM5"));
        link->openPort();
        QVERIFY(link->portOpen());

        // Another name reopens at once on the new port.
        SimPort second(6);
        link->setPortName(QStringLiteral("COM6"));
        QVERIFY(link->portOpen());
        QVERIFY(send(*link, 21, 2));
        QCOMPARE(second.pump.frames().size(), 1);
        QCOMPARE(sim->pump.frames().size(), 0);

        // A name with no port behind it fails in the setting, and leaves the port closed.
        QVERIFY_THROWS_EXCEPTION(EComPort, link->setPortName(QStringLiteral("COM77")));
        QVERIFY(!link->portOpen());
        QCOMPARE(link->portName(), QStringLiteral("COM77"));
        link->setPortName(QStringLiteral("COM5")); // closed: only recorded
        QVERIFY(!link->portOpen());
    }

    // The device goes away while a command waits for its answer, or while the link is idle:
    // the loss is told once, to the waiting job (not as a time-out) or else as the link's
    // error, and a later command fails at once without a storm of errors.
    void deviceGone_data() {
        QTest::addColumn<bool>("duringAWait");
        QTest::newRow("during a wait") << true;
        QTest::newRow("while idle") << false;
    }

    void deviceGone() {
        QFETCH(bool, duringAWait);
        const QString lostText =
            QStringLiteral("Serial port COM5 lost: the device was disconnected");
        QSignalSpy errors(link.get(), &PumpLink::errorOccurred);
        QSignalSpy lost(link.get(), &PumpLink::portLost);
        if (duringAWait) {
            sim::Faults faults;
            faults.dropAfterFrames = 1;
            sim->pump.setFaults(faults);
            QVERIFY(!send(*link, 21, 2, 2000));
            QCOMPARE(lastError, lostText);
        } else {
            sim->pump.disconnectLine();
            QVERIFY(waitUntil([&] { return lost.count() == 1; }, 1000));
            QCOMPARE(errors.size(), 1);
            QCOMPARE(errors.first().at(0).toString(), lostText);
        }
        QCOMPARE(lost.size(), 1);
        QCOMPARE(link->state(), PumpLink::State::Lost);
        QVERIFY(!link->portOpen());
        QVERIFY(!send(*link, 21, 2));
        QVERIFY(lastError.startsWith(QLatin1String("PurgeComm function failed")));
        QTest::qWait(200); // no storm of errors follows
        QCOMPARE(lost.size(), 1);
        QCOMPARE(errors.size(), duringAWait ? 0 : 1);
    }

    void garbageOfAnyLengthStaysInBounds() {
        // Hold the receive handler back until far more than its chunk buffer is waiting.
        QObject::disconnect(&link->serialPort(), &SerialPort::bytesArrived, link.get(), nullptr);
        QByteArray garbage(40000, '\0');
        for (char& c : garbage)
            c = char(QRandomGenerator::global()->bounded(256));
        garbage.append(QByteArray(5, char(0xFF)));
        sim->pump.sendRaw(garbage);
        QVERIFY(waitUntil([&] { return link->bytesWaiting() >= garbage.size(); }));
        link->reader().expect(23, 17);
        link->onBytesArrived(link->bytesWaiting());
        QVERIFY(link->reader().answered());
        QCOMPARE(link->bytesWaiting(), 0);
    }

    void pausesLetEventsThrough() {
        // The pause after a switch holds the link's next step, never the program.
        bool fired = false;
        QElapsedTimer clock;
        qint64 firedAt = -1;
        qint64 secondSentAt = -1;
        connect(link.get(), &PumpLink::frameSent, this, [&](const QByteArray& frame) {
            if (frame.size() > 1 && uint8_t(frame[1]) == 21)
                secondSentAt = clock.elapsed();
        });
        clock.start();
        QVERIFY(runJob(*link, [&](LinkJob& job) {
            job.send(protocol::onOffCommand(0, true), [&](const LinkReply&) {
                QTimer::singleShot(0, [&] {
                    fired = true;
                    firedAt = clock.elapsed();
                });
            });
            job.delay(150);
            job.send(protocol::stopCommand());
        }));
        QVERIFY(fired);
        QVERIFY(secondSentAt >= 0);
        // The pause after the switch and the one asked for both passed before the stop.
        QVERIFY2(secondSentAt >= 250, qPrintable(QString::number(secondSentAt)));
        QVERIFY2(firedAt < secondSentAt, qPrintable(QString::number(firedAt)));
    }

    void stepsAddedByAStepComeBeforeTheRest() {
        QStringList order;
        QVERIFY(runJob(*link, [&](LinkJob& job) {
            job.then([&] {
                order << "a";
                job.then([&] { order << "a1"; });
                job.send(protocol::stopCommand(), [&](const LinkReply&) {
                    order << "a2";
                    job.then([&] { order << "a2x"; });
                });
            });
            job.then([&] { order << "b"; });
        }));
        QCOMPARE(order, (QStringList{"a", "a1", "a2", "a2x", "b"}));
    }

    void jobsRunOneAtATimeTheOperatorsFirst() {
        QStringList order;
        bool cameDuringTheWait = false;
        // All come in while the first command waits for its answer, as soon as its frame is
        // out; each runs only after the first job: the operator's first although it came last,
        // then the network's, then the poll.
        const auto submitOthers = [&] {
            cameDuringTheWait = link->commandInFlight();
            link->submit(
                [&](LinkJob& next) {
                    order << "poll";
                    next.send(command(20, 2, 200));
                },
                PumpLink::Priority::Automatic);
            link->submit(
                [&](LinkJob& next) {
                    order << "network";
                    next.send(command(18, 2, 200));
                },
                PumpLink::Priority::Remote);
            link->submit([&](LinkJob& next) {
                order << "operator";
                next.send(command(19, 2, 200));
            });
        };
        QMetaObject::Connection once = connect(link.get(), &PumpLink::frameSent, this, [&] {
            disconnect(once);
            submitOthers();
        });
        link->submit([&](LinkJob& job) {
            job.send(command(21, 2, 200), [&](const LinkReply&) { order << "first done"; });
        });
        QVERIFY(waitUntil([&] { return order.size() == 4 && link->idle(); }));
        QVERIFY(cameDuringTheWait);
        QCOMPARE(order, (QStringList{"first done", "operator", "network", "poll"}));
        QCOMPARE(hexFrames(sim->pump.frames()),
                 (QStringList{"75 15", "75 13 00", "75 12 00 00 00 00", "75 14"}));
    }

    void jobErrorsAreToldAndTheNextRuns() {
        QSignalSpy errors(link.get(), &PumpLink::errorOccurred);
        bool ran = false;
        link->submit([](LinkJob&) { throw EComPort(QStringLiteral("boom")); });
        link->submit([&](LinkJob&) { ran = true; });
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("boom"));
        QVERIFY(ran);
    }

private:
    DialogRecorder recorder;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<PumpLink> link;
    qsizetype receptions = 0; // the port's reception events
};

DOSIX_TEST_MAIN(LinkTest)
#include "tst_link.moc"
