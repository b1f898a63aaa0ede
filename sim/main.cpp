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
#include <functional>
#include <optional>

namespace {

// Turns the command line into a Faults value and a port number, then runs one simulated pump under
// that port name until a signal ends the process. Options that take a value sit in a table with
// their own parser and target field, and switches map straight to bool fields, so main() just
// loops over both tables. The parsers return nothing for text they cannot use, and main() then
// leaves through fail(). serve() sets the faults and the observer before it registers the port, so
// that a program opening the entry meets the pump as configured.
QString portFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Vantisk/Morrel-Dosix/serialcomm");
}

bool hasEntry(const QString& path) {
    // A dangling link is an entry too.
    const QFileInfo info(path);
    // exists() follows a link and is false when its target is gone; isSymLink() looks at the entry
    // itself. Without the second test, the number of a link left behind by a killed simulator
    // would count as free.
    return info.exists() || info.isSymLink();
}

// Counts up from 1 to the first name without an entry: with COM1 and COM3 present the result is 2,
// and with no folder yet it is 1. Nothing is reserved here; the name is taken when serve()
// registers it.
int lowestFreeNumber(const QString& folder) {
    const QDir dir(folder);
    int number = 1;
    while (hasEntry(dir.filePath(QStringLiteral("COM%1").arg(number))))
        ++number;
    return number;
}

// The whole text must be a decimal int: empty text, "12x" and a number too large for int give
// nothing. The minimum itself is allowed.
std::optional<int> toNumber(const QString& text, int minimum) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < minimum)
        return std::nullopt;
    return value;
}

// Spaces may stand anywhere, so "00 41 7F" and "00417F" both give three bytes. Empty text is valid
// and gives an empty array, which is not the same as nullopt.
std::optional<QByteArray> toBytes(QString text) {
    text.remove(QLatin1Char(' '));
    if (text.size() % 2 != 0)
        return std::nullopt;
    // fromHex() skips characters it does not know instead of failing, so a slip such as "0G" has
    // to be caught before the conversion.
    for (QChar c : text) {
        if (!c.isDigit() && !QStringLiteral("abcdefABCDEF").contains(c))
            return std::nullopt;
    }
    return QByteArray::fromHex(text.toLatin1());
}

// One bad part rejects the whole list. "4, 13" gives 4 and 13, while "4,,13", "4,0" and empty text
// give nothing, because an empty part is no number and a chunk has at least one byte.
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

// Status 2 means a bad command line; serve() returns 1 when the port cannot be registered.
// std::exit() does not destroy main()'s locals, which does no harm as long as this is called
// before a PumpSimulator exists.
[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "dosix-sim: %s\n", qPrintable(message));
    std::exit(2);
}

// An option that takes a value: what it needs, said when the value will not do, and where a
// value that does goes.
struct ValueOption {
    QCommandLineOption option;
    QString needs;
    // Returns false when the text will not do; main() then shows needs. The functions stored here
    // change faults on success only.
    std::function<bool(const QString& value, sim::Faults& faults)> take;
};

// Reads a number of at least minimum into target.
std::function<bool(const QString&, sim::Faults&)> number(int sim::Faults::*target, int minimum) {
    // Both captures are copies, so the function stays valid after number() has returned. The
    // member pointer names the field, and the object comes with the call.
    return [target, minimum](const QString& text, sim::Faults& faults) {
        const auto value = toNumber(text, minimum);
        if (value)
            faults.*target = *value;
        return value.has_value();
    };
}

std::function<bool(const QString&, sim::Faults&)> bytes(QByteArray sim::Faults::*target) {
    return [target](const QString& text, sim::Faults& faults) {
        const auto value = toBytes(text);
        if (value)
            faults.*target = *value;
        return value.has_value();
    };
}

// main() goes through the table in this order, so with several bad values the first one in the
// table is reported. --drop-after starts at 1, since the field's default of -1 already stands for
// never.
QList<ValueOption> faultOptions() {
    return {
        {{QStringLiteral("late"), QStringLiteral("Answer MS milliseconds late."),
          QStringLiteral("MS")},
         QStringLiteral("--late needs a number of milliseconds"),
         number(&sim::Faults::lateMs, 0)},
        {{QStringLiteral("chunks"),
          QStringLiteral("Send answers in chunks of these sizes, e.g. 4,13 (the rest last)."),
          QStringLiteral("SIZES")},
         QStringLiteral("--chunks needs sizes such as 4,13"),
         [](const QString& text, sim::Faults& faults) {
             const auto value = toSizes(text);
             if (value)
                 faults.chunks = *value;
             return value.has_value();
         }},
        {{QStringLiteral("chunk-gap"), QStringLiteral("Pause between chunks (default 30)."),
          QStringLiteral("MS")},
         QStringLiteral("--chunk-gap needs a number of milliseconds"),
         number(&sim::Faults::chunkGapMs, 0)},
        {{QStringLiteral("noise-before"),
          QStringLiteral("Send these bytes before each answer, e.g. 00417F."),
          QStringLiteral("HEX")},
         QStringLiteral("--noise-before needs hexadecimal bytes"),
         bytes(&sim::Faults::noiseBefore)},
        {{QStringLiteral("noise-after"), QStringLiteral("Send these bytes after each answer."),
          QStringLiteral("HEX")},
         QStringLiteral("--noise-after needs hexadecimal bytes"),
         bytes(&sim::Faults::noiseAfter)},
        {{QStringLiteral("drop-after"), QStringLiteral("Close the line when N frames came in."),
          QStringLiteral("N")},
         QStringLiteral("--drop-after needs a number of frames"),
         number(&sim::Faults::dropAfterFrames, 1)},
    };
}

// The switches, and what each sets.
QList<std::pair<QCommandLineOption, bool sim::Faults::*>> faultSwitches() {
    // The fields silentCodes, holdChunks, holdLine and counterScale have no option here or in
    // faultOptions(); they can be set from code only.
    return {
        {{QStringLiteral("silent"), QStringLiteral("Answer nothing.")}, &sim::Faults::silent},
        {{QStringLiteral("ff"), QStringLiteral("End each answer with five 0xFF bytes.")},
         &sim::Faults::endWithFF},
        {{QStringLiteral("wrong-code"), QStringLiteral("Answer with the command code plus one.")},
         &sim::Faults::wrongCode},
        {{QStringLiteral("wire-time"),
          QStringLiteral("Take the time of 115200 baud for every byte.")},
         &sim::Faults::wireTime},
    };
}

// Runs the pump on COM<number> in folder until a signal ends the program.
int serve(QCoreApplication& app, const sim::Faults& faults, const QString& folder, int number,
          bool verbose) {
    // Interrupted, terminated or hung up: the port entry is removed on the way out.
    SignalWatcher signalWatcher;
    // quit() makes exec() return, and leaving serve() destroys pump, whose destructor removes the
    // entry. Without this the default action of the signal would end the process with the entry
    // still in place.
    QObject::connect(&signalWatcher, &SignalWatcher::received, &app, &QCoreApplication::quit);
    sim::PumpSimulator pump;
    pump.setFaults(faults);
    if (verbose) {
        // Runs on the simulator's thread, so it captures nothing and does not touch pump.
        pump.setFrameObserver([](const QByteArray& frame) {
            std::printf("frame %s\n", qPrintable(hex(frame)));
            std::fflush(stdout);
        });
    }
    if (pump.registerAs(folder, number).isEmpty()) {
        std::fprintf(stderr, "dosix-sim: cannot register COM%d in %s\n", number,
                     qPrintable(folder));
        return 1;
    }
    std::printf("Simulated pump on COM%d (%s)\n", number, qPrintable(pump.devicePath()));
    // Output to a pipe or file is buffered in blocks; the flush lets a waiting script see the line
    // at once. By then the port is registered and can be opened.
    std::fflush(stdout);
    return app.exec();
}

} // namespace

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
    const QCommandLineOption verbose(QStringLiteral("verbose"),
                                     QStringLiteral("Print every frame that comes in."));
    const QList<ValueOption> values = faultOptions();
    const auto switches = faultSwitches();
    parser.addOption(com);
    for (const auto& [option, target] : switches)
        parser.addOption(option);
    for (const ValueOption& value : values)
        parser.addOption(value.option);
    parser.addOption(verbose);
    // Handles --help, unknown options and missing values by itself and ends the process for them,
    // so the code below sees known options only.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        fail(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    sim::Faults faults;
    for (const auto& [option, target] : switches)
        faults.*target = parser.isSet(option);
    // take runs for options that were given, so the others keep the defaults of Faults, such as 30
    // ms for chunkGapMs.
    for (const ValueOption& value : values)
        if (parser.isSet(value.option) && !value.take(parser.value(value.option), faults))
            fail(value.needs);
    const QString folder = portFolder();
    int number = lowestFreeNumber(folder);
    if (parser.isSet(com)) {
        const auto value = toNumber(parser.value(com), 1);
        if (!value)
            fail(QStringLiteral("--com needs a port number"));
        number = *value;
    }
    return serve(app, faults, folder, number, parser.isSet(verbose));
}
