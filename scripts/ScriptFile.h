// The script file: its lines as text, in the system's 8-bit encoding or a Unicode one marked by
// its byte-order mark, read and written whole.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// How a script file's text was encoded: the system's 8-bit encoding, or a Unicode encoding
// marked by its byte-order mark.
enum class ScriptEncoding { Ansi, Utf8Bom, Utf16LE, Utf16BE };

struct ScriptText {
    QStringList lines;
    ScriptEncoding encoding = ScriptEncoding::Ansi;
};

// The largest script file that is read: far beyond any real script (65535 steps of a few dozen
// bytes), small enough that reading a hostile file cannot exhaust memory.
constexpr qint64 maxScriptFileSize = qint64(64) << 20;
// The most lines a script file may have: beyond what the runner can count (65535 steps), and
// few enough that the editor's grid of them stays within reason.
constexpr qsizetype maxScriptFileLines = 100'000;

// The text of a script file's bytes. A UTF-8, UTF-16 LE or UTF-16 BE byte-order mark selects
// that encoding, anything else is read in the system's 8-bit encoding; invalid sequences become
// U+FFFD. Lines end at CR LF, LF or a lone CR; a line break at the very end makes no extra line.
// Nothing when the text has more than maxLines lines.
std::optional<ScriptText> decodeScriptBytes(const QByteArray& bytes,
                                            qsizetype maxLines = maxScriptFileLines);

// Reads a script file and decodes it as decodeScriptBytes does. Throws EFileError
// "Cannot open file "<path>". <reason>", also for a path that is not a regular file (a folder,
// a FIFO or a device, which could block or never end), for a file larger than maxScriptFileSize
// and for one of more than maxScriptFileLines lines.
ScriptText readScriptFile(const QString& path);

// Writes the lines, each ending in CR LF, in the encoding (mark included for the Unicode
// ones); the file is replaced whole or left as it was. Throws EFileError
// "Cannot create file "<path>". <reason>".
void writeScriptFile(const QString& path, const QStringList& lines,
                     ScriptEncoding encoding = ScriptEncoding::Ansi);
