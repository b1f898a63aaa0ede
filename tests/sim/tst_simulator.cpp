// The simulated pump, seen from a plain serial port as the program sees the device.
#include "sim/PumpSimulator.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>

using sim::PumpSimulator;

namespace {

// Bytes from hexadecimal text; spaces only group them.
QByteArray bytes(const char* hex) {
    return QByteArray::fromHex(hex);
}

// A port that fails to open is still returned, after a warning, so a test learns of it through
// isOpen().
std::unique_ptr<QSerialPort> openPort(const PumpSimulator& pump) {
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(pump.devicePath());
    port->setBaudRate(115200);
    if (!port->open(QIODevice::ReadWrite))
        qWarning("cannot open %s: %s", qPrintable(pump.devicePath()),
                 qPrintable(port->errorString()));
    return port;
}

void send(QSerialPort& port, const QByteArray& data) {
    port.write(data);
    // QSerialPort buffers what is written, and no event loop runs between a test's steps, so the
    // wait is what pushes the bytes out.
    port.waitForBytesWritten(1000);
}

// Reads until count bytes came in or nothing more comes within the time-out.
QByteArray receive(QSerialPort& port, int count, int timeoutMs = 2000) {
    // Bytes already buffered are taken first, as waitForReadyRead() only reports new ones. The
    // time-out starts again with each wait, and the last read may bring more than count bytes.
    QByteArray got = port.readAll();
    while (got.size() < count && port.waitForReadyRead(timeoutMs))
        got += port.readAll();
    return got;
}

// The counter of a status answer, bytes 5 and 6.
int statusCounter(QSerialPort& port) {
    send(port, bytes("7517"));
    const QByteArray answer = receive(port, 17);
    if (answer.size() != 17 || answer.left(2) != bytes("3317"))
        return -1;
    // The low byte comes first: 64 00 is 100. Without the casts a byte above 0x7f could count as
    // negative. The result stays within 0 to 65535, so -1 is free to mean a bad answer.
    return quint8(answer[5]) + 256 * quint8(answer[6]);
}

} // namespace

// Each test function makes its own pump, and a data-driven one does so for each row, so faults,
// counter and recorded frames never carry over from one to the next.
class TestSimulator : public QObject {
    Q_OBJECT

private slots:
    void answersFrames_data();
    void answersFrames();
    void counterFollowsSpeed();
    void faultyAnswers_data();
    void faultyAnswers();
    void chunksArriveSeparately();
    void silentPumpStillListens();
    void lineGoesAway_data();
    void lineGoesAway();
    void survivesReopen();
    void registersAsComPort();
};

void TestSimulator::answersFrames_data() {
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<QByteArray>("answer");

    // The plain answer is 0x33 followed by the code of the frame. Here the code is 0x12, with
    // direction 1 and a count of 0x0190, low byte first, which is 400.
    QTest::newRow("move") << bytes("751200019001") << QList{bytes("751200019001")} << bytes("3312");
    QTest::newRow("stop") << bytes("7515") << QList{bytes("7515")} << bytes("3315");
    QTest::newRow("write k") << bytes("7516000000") << QList{bytes("7516000000")} << bytes("3316");
    QTest::newRow("speed") << bytes("7518002c01") << QList{bytes("7518002c01")} << bytes("3318");
    QTest::newRow("switch off") << bytes("75190001") << QList{bytes("75190001")} << bytes("3319");
    QTest::newRow("code 19") << bytes("751300") << QList{bytes("751300")} << bytes("3313");
    // A code the pump does not know counts as a frame without parameters and is acknowledged like
    // the others.
    QTest::newRow("unknown code") << bytes("751a") << QList{bytes("751a")} << bytes("331a");
    // Bytes ahead of the 0x75 that opens a frame are dropped: they get no answer and do not show
    // up in frames().
    QTest::newRow("noise before the frame")
        << bytes("00417f7515") << QList{bytes("7515")} << bytes("3315");
    // Code 0x18 takes three parameter bytes, so a 0x75 among them belongs to the frame and does
    // not open a new one.
    QTest::newRow("0x75 as a parameter")
        << bytes("751875ff75") << QList{bytes("751875ff75")} << bytes("3318");
    QTest::newRow("two frames in one write")
        << bytes("751875000175190000") << QList{bytes("7518750001"), bytes("75190000")}
        << bytes("33183319");
    // Switched on, not moving, direction 1 from the start, counter 0; the rest is zero.
    QTest::newRow("status") << bytes("751900007517") << QList{bytes("75190000"), bytes("7517")}
                            << bytes("3319 3317 010100 0000 0000 0000000000000000");
}

void TestSimulator::answersFrames() {
    QFETCH(QByteArray, sent);
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QByteArray, answer);

    PumpSimulator pump;
    auto port = openPort(pump);
    QVERIFY(port->isOpen());
    send(*port, sent);
    QCOMPARE(receive(*port, answer.size()).toHex(' '), answer.toHex(' '));
    QVERIFY(pump.waitForFrames(frames.size(), 1000));
    // The whole list is compared, so a frame split in two or noise recorded as a frame fails here
    // even when the answer was right.
    QCOMPARE(pump.frames(), frames);
}

void TestSimulator::counterFollowsSpeed() {
    PumpSimulator pump;
    auto port = openPort(pump);
    QVERIFY(port->isOpen());

    // Speed 1000 ul/min gives 880 counts a second.
    send(*port, bytes("7518 00e803 7519 0000 7512 0001 0000"));
    // Three frames went out in one write: speed 0x03e8, which is 1000, then switch on, then a move
    // in direction 1. Its count of 0 sets no end, so the pump is still moving after the sleep.
    QCOMPARE(receive(*port, 6), bytes("331833193312"));
    QThread::msleep(300);
    const int counter = statusCounter(*port);
    // At least the 300 ms slept, and not absurdly more even on a loaded machine.
    QVERIFY2(counter >= 255 && counter <= 3 * 880, qPrintable(QString::number(counter)));
    sim::PumpState state = pump.state();
    QVERIFY(state.on);
    QVERIFY(state.moving);
    QCOMPARE(state.speed, 1000);
    QCOMPARE(state.direction, 1);

    // Switching off halts the counter.
    send(*port, bytes("75190001"));
    QCOMPARE(receive(*port, 2), bytes("3319"));
    const uint32_t halted = pump.state().counter;
    QVERIFY(!pump.state().moving);
    // At 880 counts a second a counter still running would gain about 17 in this time.
    QThread::msleep(20);
    QCOMPARE(pump.state().counter, halted);

    // A move of 100 counts, direction 0: it stops there, by itself.
    send(*port, bytes("75190000 7512 0000 6400"));
    QCOMPARE(receive(*port, 4), bytes("33193312"));
    // 100 counts at 880 a second take about 114 ms, so the state is polled instead of checked
    // once.
    QTRY_VERIFY(!pump.state().moving);
    send(*port, bytes("7517"));
    const QByteArray answer = receive(*port, 17);
    // On, direction 0, not moving, and a counter of 0x0064, which is 100. The first run had passed
    // 255, so the count began again from 0.
    QCOMPARE(answer.left(9).toHex(' '), bytes("3317 010000 6400 0000").toHex(' '));
    QCOMPARE(pump.state().remaining, 0u);
}

void TestSimulator::faultyAnswers_data() {
    QTest::addColumn<sim::Faults>("faults");
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<QByteArray>("answer");

    sim::Faults faults;
    faults.wrongCode = true;
    // The test sends a stop, whose right answer is 3315; this fault answers with the next code up.
    QTest::newRow("wrong code") << faults << QList<QByteArray>() << bytes("3316");
    // Starting again from the defaults keeps the fault of one row out of the next.
    faults = {};
    faults.noiseBefore = bytes("00417f");
    faults.noiseAfter = bytes("00");
    QTest::newRow("noise") << faults << QList<QByteArray>() << bytes("00417f331500");
    faults = {};
    faults.endWithFF = true;
    QTest::newRow("ff") << faults << QList<QByteArray>() << bytes("3315ffffffffff");
    faults = {};
    faults.wireTime = true;
    faults.lateMs = 20;
    QTest::newRow("late, at wire speed") << faults << QList<QByteArray>() << bytes("3315");
    faults = {};
    faults.silent = true;
    faults.wrongCode = true;
    // A scripted answer passes by both faults: its two chunks arrive unchanged, one after the
    // other, and are compared joined.
    QTest::newRow("scripted, even when silent")
        << faults << QList{bytes("0033"), bytes("12")} << bytes("003312");
}

void TestSimulator::faultyAnswers() {
    QFETCH(sim::Faults, faults);
    QFETCH(QList<QByteArray>, script);
    QFETCH(QByteArray, answer);

    PumpSimulator pump;
    pump.setFaults(faults);
    if (!script.isEmpty())
        pump.scriptNextAnswer(script);
    auto port = openPort(pump);
    QVERIFY(port->isOpen());
    send(*port, bytes("7515"));
    QCOMPARE(receive(*port, answer.size()).toHex(' '), answer.toHex(' '));
}

void TestSimulator::chunksArriveSeparately() {
    PumpSimulator pump;
    sim::Faults faults;
    // A status answer has 17 bytes, so chunks of 4 and 6 leave a last one of 7.
    faults.chunks = {4, 6};
    faults.holdChunks = true;
    pump.setFaults(faults);
    auto port = openPort(pump);
    QVERIFY(port->isOpen());

    // The first chunk comes alone; each one after it only when released.
    send(*port, bytes("7517"));
    QCOMPARE(receive(*port, 4).size(), 4);
    QVERIFY(!port->waitForReadyRead(100));
    QVERIFY(pump.release());
    QCOMPARE(receive(*port, 6).size(), 6);
    QVERIFY(!port->waitForReadyRead(100));
    QVERIFY(pump.release());
    QCOMPARE(receive(*port, 7).size(), 7);
    // With no chunk left to send, release() returns false.
    QVERIFY(!pump.release());
    QVERIFY(!port->waitForReadyRead(100));
}

void TestSimulator::silentPumpStillListens() {
    PumpSimulator pump;
    sim::Faults faults;
    faults.silent = true;
    pump.setFaults(faults);
    auto port = openPort(pump);
    QVERIFY(port->isOpen());

    send(*port, bytes("7518 00e803"));
    // There is no answer to wait for, so the recorded frame shows that the command has arrived.
    QVERIFY(pump.waitForFrames(1, 1000));
    QVERIFY(!port->waitForReadyRead(100));
    QCOMPARE(pump.state().speed, 1000);
}

void TestSimulator::lineGoesAway_data() {
    QTest::addColumn<int>("dropAfter");
    QTest::addColumn<QByteArray>("answer");

    // With -1 no frame count ends the line, and the test cuts it itself; with 2 the second frame
    // ends it.
    QTest::newRow("disconnectLine") << -1 << bytes("3315");
    QTest::newRow("dropAfterFrames") << 2 << bytes("3315");
}

void TestSimulator::lineGoesAway() {
    QFETCH(int, dropAfter);
    QFETCH(QByteArray, answer);

    PumpSimulator pump;
    sim::Faults faults;
    faults.dropAfterFrames = dropAfter;
    pump.setFaults(faults);
    auto port = openPort(pump);
    QVERIFY(port->isOpen());
    // A port whose device is gone reports errors without end while it stays open, so take
    // the first and close.
    QSerialPort::SerialPortError error = QSerialPort::NoError;
    connect(port.get(), &QSerialPort::errorOccurred, port.get(),
            [&](QSerialPort::SerialPortError e) {
                if (e == QSerialPort::NoError || error != QSerialPort::NoError)
                    return;
                // The error is stored before close(), so that a further report raised by closing
                // finds it set and is passed over.
                error = e;
                port->close();
            });

    send(*port, bytes("7515"));
    QCOMPARE(receive(*port, answer.size()), answer);
    if (dropAfter < 0)
        pump.disconnectLine();
    else
        send(*port, bytes("75190001"));
    // The macro runs the event loop while it waits, which lets the port notice the loss and report
    // it.
    QTRY_VERIFY(error != QSerialPort::NoError);
    QVERIFY(error == QSerialPort::ResourceError || error == QSerialPort::ReadError);
    // The frame that ends the line is still recorded, hence 2 in the second case.
    QCOMPARE(pump.frames().size(), dropAfter < 0 ? 1 : 2);
    pump.sendRaw(bytes("3315")); // ignored, the line is gone
}

void TestSimulator::survivesReopen() {
    PumpSimulator pump;
    // The port closes at the end of each round while the pump lives on, so its frames add up over
    // both.
    for (int round = 0; round < 2; ++round) {
        auto port = openPort(pump);
        QVERIFY(port->isOpen());
        send(*port, bytes("7515"));
        QCOMPARE(receive(*port, 2), bytes("3315"));
    }
    QCOMPARE(pump.frames().size(), 2);
    // What is sent while nobody listens waits for the next one who does.
    pump.sendRaw(bytes("0102"));
    auto port = openPort(pump);
    QCOMPARE(receive(*port, 2), bytes("0102"));
}

void TestSimulator::registersAsComPort() {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("a/serialcomm"));
    QDir().mkpath(folder);
    const QString entry = folder + QStringLiteral("/COM3");
    // A link left over from an earlier run, with a target that does not exist, must be replaced
    // and not make registerAs() fail.
    QFile::link(QStringLiteral("/nonexistent/stale"), entry);
    {
        PumpSimulator pump;
        QCOMPARE(pump.registerAs(folder, 3), entry);
        QCOMPARE(QFileInfo(entry).symLinkTarget(), pump.devicePath());
        pump.unregister();
        // isSymLink() looks at the link itself; exists() would follow it and take a dangling link
        // for a removed one.
        QVERIFY(!QFileInfo(entry).isSymLink());
        // Registered once more, so that the pump's destructor has a link to remove.
        QCOMPARE(pump.registerAs(folder, 3), entry);
    }
    QVERIFY(!QFileInfo(entry).isSymLink());
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
