// A script file as the program reads it: the bytes are the file's content, decoded as the file
// reader does (byte-order marks, line ends, the line limit); then every line goes through the
// runner's and the editor's line readers, under both decimal separators.
#include "FuzzSupport.h"
#include "app/Dialogs.h"
#include "model/Errors.h"
#include "scripts/ScriptFormat.h"

#include <QByteArray>

namespace {

// The runner reports a line with a wrong number in a box and goes on; nobody reads it here.
class SilentDialogs : public DialogBackend {
public:
    void message(const DialogOwner&, const QString&, bool, std::function<void()> closed) override {
        if (closed)
            closed();
    }
};

// Small enough that inputs of a few KB reach it.
constexpr qsizetype lineLimit = 64;

bool hasLoneSurrogate(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return true;
    }
    return false;
}

// A field as the runner takes it: with its space, when it had one.
QString withSpace(const QString& cell) {
    return cell.isEmpty() ? cell : cell + QLatin1Char(' ');
}

void readLines(const QStringList& lines) {
    for (int n = 1; n <= lines.size() + 1; ++n) { // one past the end reads as an empty line
        const QString line = n <= lines.size() ? lines.at(n - 1) : QString();
        const QStringList cells = splitEditorLine(line);
        FUZZ_CHECK(cells.size() == 4);
        for (int i = 0; i < 3; ++i)
            FUZZ_CHECK(!cells[i].contains(QLatin1Char(' ')));
        FUZZ_CHECK(!cells[3].startsWith(QLatin1Char(' ')));

        ScriptStep job;
        QString statusText;
        bool converted = true;
        try {
            parseScriptLine(lines, 0, n, job, statusText);
        } catch (const EConvertError&) {
            converted = false;
        }
        // The editor shows the action and the time the runner runs.
        FUZZ_CHECK(statusText == QStringLiteral("Script - ") + withSpace(cells[0]) +
                                     QStringLiteral(" - ") + withSpace(cells[1]) +
                                     QStringLiteral("min"));
        FUZZ_CHECK(job.actCode >= actUnknown && job.actCode <= actDosePump);
        FUZZ_CHECK(!converted || job.timeMs != 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static SilentDialogs dialogs;
    setDialogBackend(&dialogs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<ScriptText> text = decodeScriptBytes(bytes);
    FUZZ_CHECK(text || size > size_t(maxScriptFileLines)); // each line takes a byte at least
    if (!text)
        return 0;

    const std::optional<ScriptText> limited = decodeScriptBytes(bytes, lineLimit);
    FUZZ_CHECK(limited.has_value() == (text->lines.size() <= lineLimit));
    FUZZ_CHECK(!limited || (limited->lines == text->lines && limited->encoding == text->encoding));

    for (const QString& line : text->lines) {
        FUZZ_CHECK(!line.contains(QLatin1Char('\r')) && !line.contains(QLatin1Char('\n')));
        FUZZ_CHECK(!hasLoneSurrogate(line));
    }
    // The line readers only on the shorter texts: many lines cost time and find nothing more.
    if (!limited)
        return 0;
    useDecimalComma(true);
    readLines(limited->lines);
    useDecimalComma(false);
    readLines(limited->lines);
    return 0;
}
