// dosix-sim: a simulated pump on a pseudo-terminal, registered as a COM port of the pump
// control program, for working without the device.
#include "app/SignalWatcher.h"
#include "sim/PumpSimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <optional>

namespace {

// Both the search for a free number and the registration must use this folder, or a number could
// look free here and be taken there.
QString portFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Vantisk/Morrel-Dosix/serialcomm");
}

// True for whatever occupies the name. QFileInfo::exists() follows a link to its target, so a link
// whose pseudo-terminal is gone is found only by isSymLink().
bool hasEntry(const QString& path) {
    // A dangling link is an entry too.
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Takes the first gap: with COM1 and COM3 present the result is 2. In a folder that does not exist
// yet nothing is found, so it gives 1, and registerAs() creates the folder later.
int lowestFreeNumber(const QString& folder) {
    const QDir dir(folder);
    int number = 1;
    while (hasEntry(dir.filePath(QStringLiteral("COM%1").arg(number))))
        ++number;
    return number;
}

// The minimum itself is allowed. Empty text, text with other characters such as "12ms" and numbers
// too large for an int give no value, so callers need just one check.
std::optional<int> toNumber(const QString& text, int minimum) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < minimum)
        return std::nullopt;
    return value;
}

// Spaces may separate the bytes: "00 41 7F" and "00417F" both give three bytes. Empty text gives
// an empty array, which is a value and not an error.
std::optional<QByteArray> toBytes(QString text) {
    text.remove(QLatin1Char(' '));
    // An odd digit would leave half a byte. This and the check below come before fromHex() because
    // it skips characters it does not know instead of reporting them.
    if (text.size() % 2 != 0)
        return std::nullopt;
    for (QChar c : text) {
        if (!c.isDigit() && !QStringLiteral("abcdefABCDEF").contains(c))
            return std::nullopt;
    }
    return QByteArray::fromHex(text.toLatin1());
}

// "4, 13" gives 4 and 13. One bad part spoils the whole list, so "4,,13" and "4,0" are refused
// rather than sent in other chunks than asked for.
std::optional<QList<int>> toSizes(const QString& text) {
    QList<int> sizes;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const auto size = toNumber(part.trimmed(), 1);
        if (!size)
            return std::nullopt;
        sizes.append(*size);
    }
    return sizes;
}

QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ')).toUpper();
}

// Ends the program with status 2, for a command line that cannot be used. std::exit() does not
// destroy local objects, so this may be called only before the simulator exists; after that its
// port entry would stay behind.
[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "dosix-sim: %s\n", qPrintable(message));
    std::exit(2);
}

} // namespace

// Checks the whole command line before it opens a line or registers a port, then runs the event
// loop until a signal ends it. The exit status is 2 for bad arguments, 1 when the port cannot be
// registered, and otherwise what the event loop returns.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dosix-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated pump on a pseudo-terminal, registered as a COM port of the "
                       "pump control program until interrupted."));
    parser.addHelpOption();
    const QCommandLineOption com(QStringLiteral("com"),
                                 QStringLiteral("Register as COM<N> (default: the lowest free "
                                                "number)."),
                                 QStringLiteral("N"));
    const QCommandLineOption silent(QStringLiteral("silent"), QStringLiteral("Answer nothing."));
    const QCommandLineOption late(QStringLiteral("late"),
                                  QStringLiteral("Answer MS milliseconds late."),
                                  QStringLiteral("MS"));
    const QCommandLineOption chunks(QStringLiteral("chunks"),
                                    QStringLiteral("Send answers in chunks of these sizes, "
                                                   "e.g. 4,13 (the rest last)."),
                                    QStringLiteral("SIZES"));
    const QCommandLineOption chunkGap(QStringLiteral("chunk-gap"),
                                      QStringLiteral("Pause between chunks (default 30)."),
                                      QStringLiteral("MS"));
    const QCommandLineOption noiseBefore(QStringLiteral("noise-before"),
                                         QStringLiteral("Send these bytes before each answer, "
                                                        "e.g. 00417F."),
                                         QStringLiteral("HEX"));
    const QCommandLineOption noiseAfter(QStringLiteral("noise-after"),
                                        QStringLiteral("Send these bytes after each answer."),
                                        QStringLiteral("HEX"));
    const QCommandLineOption ff(QStringLiteral("ff"),
                                QStringLiteral("End each answer with five 0xFF bytes."));
    const QCommandLineOption wrongCode(QStringLiteral("wrong-code"),
                                       QStringLiteral("Answer with the command code plus one."));
    const QCommandLineOption dropAfter(QStringLiteral("drop-after"),
                                       QStringLiteral("Close the line when N frames came in."),
                                       QStringLiteral("N"));
    const QCommandLineOption wireTime(QStringLiteral("wire-time"),
                                      QStringLiteral("Take the time of 115200 baud for every "
                                                     "byte."));
    const QCommandLineOption verbose(QStringLiteral("verbose"),
                                     QStringLiteral("Print every frame that comes in."));
    parser.addOptions({com, silent, late, chunks, chunkGap, noiseBefore, noiseAfter, ff, wrongCode,
                       dropAfter, wireTime, verbose});
    // Handles --help and unknown options itself by ending the program, so the code below sees only
    // known options.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        fail(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    // Options that are not given leave the defaults of Faults in place, such as 30 ms between
    // chunks and no drop.
    sim::Faults faults;
    faults.silent = parser.isSet(silent);
    faults.endWithFF = parser.isSet(ff);
    faults.wrongCode = parser.isSet(wrongCode);
    faults.wireTime = parser.isSet(wireTime);
    if (parser.isSet(late)) {
        // Zero is accepted here and for the chunk gap, and means no extra wait.
        const auto value = toNumber(parser.value(late), 0);
        if (!value)
            fail(QStringLiteral("--late needs a number of milliseconds"));
        faults.lateMs = *value;
    }
    if (parser.isSet(chunks)) {
        const auto value = toSizes(parser.value(chunks));
        if (!value)
            fail(QStringLiteral("--chunks needs sizes such as 4,13"));
        faults.chunks = *value;
    }
    if (parser.isSet(chunkGap)) {
        const auto value = toNumber(parser.value(chunkGap), 0);
        if (!value)
            fail(QStringLiteral("--chunk-gap needs a number of milliseconds"));
        faults.chunkGapMs = *value;
    }
    if (parser.isSet(noiseBefore)) {
        const auto value = toBytes(parser.value(noiseBefore));
        if (!value)
            fail(QStringLiteral("--noise-before needs hexadecimal bytes"));
        faults.noiseBefore = *value;
    }
    if (parser.isSet(noiseAfter)) {
        const auto value = toBytes(parser.value(noiseAfter));
        if (!value)
            fail(QStringLiteral("--noise-after needs hexadecimal bytes"));
        faults.noiseAfter = *value;
    }
    if (parser.isSet(dropAfter)) {
        // At least 1, because a limit of 0 would close the line before a frame came in.
        const auto value = toNumber(parser.value(dropAfter), 1);
        if (!value)
            fail(QStringLiteral("--drop-after needs a number of frames"));
        faults.dropAfterFrames = *value;
    }
    const QString folder = portFolder();
    int number = 0;
    // A number given by the user is taken even when it has an entry already, which registerAs()
    // then replaces; without one, existing entries are left alone.
    if (parser.isSet(com)) {
        const auto value = toNumber(parser.value(com), 1);
        if (!value)
            fail(QStringLiteral("--com needs a port number"));
        number = *value;
    } else {
        number = lowestFreeNumber(folder);
    }

    // Interrupted, terminated or hung up: the port entry is removed on the way out.
    SignalWatcher signalWatcher;
    // Quitting makes app.exec() return, so main() leaves the block below in the normal way and the
    // simulator's destructor removes the port entry.
    QObject::connect(&signalWatcher, &SignalWatcher::received, &app, &QCoreApplication::quit);

    int result = 0;
    {
        // Lives only in this block. Its destructor takes the entry out of the folder and stops the
        // thread before main() returns the result.
        sim::PumpSimulator pump;
        // Set before the port is registered, so a program that opens the entry meets the faults
        // from its first frame on.
        pump.setFaults(faults);
        if (parser.isSet(verbose)) {
            // Runs on the simulator's thread while main() sits in the event loop. The flush shows
            // each frame at once even when the output goes to a pipe or a file, where it would
            // otherwise be buffered.
            pump.setFrameObserver([](const QByteArray& frame) {
                std::printf("frame %s\n", qPrintable(hex(frame)));
                std::fflush(stdout);
            });
        }
        if (pump.registerAs(folder, number).isEmpty()) {
            std::fprintf(stderr, "dosix-sim: cannot register COM%d in %s\n", number,
                         qPrintable(folder));
            // No exit here, so the simulator is still taken down in order.
            result = 1;
        } else {
            std::printf("Simulated pump on COM%d (%s)\n", number, qPrintable(pump.devicePath()));
            // Lets a script that reads this output learn the port number while the simulator keeps
            // running.
            std::fflush(stdout);
            result = app.exec();
        }
    }
    return result;
}
