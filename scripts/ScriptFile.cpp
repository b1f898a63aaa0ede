#include "scripts/ScriptFile.h"

#include "model/Errors.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

namespace {

// The lines of the text; nothing when there are more than maxLines.
std::optional<QStringList> splitLines(QStringView text, qsizetype maxLines) {
    QStringList lines;
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != u'\r' && c != u'\n')
            continue;
        if (lines.size() == maxLines)
            return std::nullopt;
        lines.append(text.sliced(start, i - start).toString());
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n) {
        if (lines.size() == maxLines)
            return std::nullopt;
        lines.append(text.sliced(start).toString());
    }
    return lines;
}

// The UTF-16 decoder passes unpaired surrogates through; they become U+FFFD like every
// other invalid sequence.
void replaceLoneSurrogates(QString& text) {
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (!c.isSurrogate())
            continue;
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate())
            ++i;
        else
            text[i] = QChar::ReplacementCharacter;
    }
}

QStringConverter::Encoding converterOf(ScriptEncoding encoding) {
    switch (encoding) {
    case ScriptEncoding::Utf8Bom:
        return QStringConverter::Utf8;
    case ScriptEncoding::Utf16LE:
        return QStringConverter::Utf16LE;
    case ScriptEncoding::Utf16BE:
        return QStringConverter::Utf16BE;
    case ScriptEncoding::Ansi:
        break;
    }
    return QStringConverter::System;
}

QByteArray markOf(ScriptEncoding encoding) {
    switch (encoding) {
    case ScriptEncoding::Utf8Bom:
        return QByteArray("\xEF\xBB\xBF", 3);
    case ScriptEncoding::Utf16LE:
        return QByteArray("\xFF\xFE", 2);
    case ScriptEncoding::Utf16BE:
        return QByteArray("\xFE\xFF", 2);
    case ScriptEncoding::Ansi:
        break;
    }
    return {};
}

QString openError(const QString& path, const QString& reason) {
    return QStringLiteral("Cannot open file \"%1\". %2").arg(path, reason);
}

QString createError(const QString& path, const QString& reason) {
    return QStringLiteral("Cannot create file \"%1\". %2").arg(path, reason);
}

} // namespace

std::optional<ScriptText> decodeScriptBytes(const QByteArray& bytes, qsizetype maxLines) {
    ScriptText result;
    qsizetype markSize = 0;
    for (ScriptEncoding encoding :
         {ScriptEncoding::Utf8Bom, ScriptEncoding::Utf16LE, ScriptEncoding::Utf16BE}) {
        const QByteArray mark = markOf(encoding);
        if (bytes.startsWith(mark)) {
            result.encoding = encoding;
            markSize = mark.size();
            break;
        }
    }
    // Stateless: a sequence cut off at the end of the file (an odd byte of UTF-16) becomes a
    // replacement character instead of vanishing. A second mark after the first is text and
    // stays, so that the file writes back as it was.
    QStringDecoder decoder(converterOf(result.encoding),
                           QStringConverter::Flag::Stateless |
                               QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(QByteArrayView(bytes).sliced(markSize));
    replaceLoneSurrogates(text);
    // A file of nothing but line breaks would otherwise make a list many times its size.
    std::optional<QStringList> lines = splitLines(text, maxLines);
    if (!lines)
        return std::nullopt;
    result.lines = std::move(*lines);
    return result;
}

ScriptText readScriptFile(const QString& path) {
    // Checked before opening: opening a FIFO blocks until a writer comes, and a device such as
    // /dev/zero never ends.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        throw EFileError(openError(path, QStringLiteral("Not a regular file")));
    const QString tooLarge =
        QStringLiteral("The file is larger than %1 MiB").arg(maxScriptFileSize >> 20);
    if (info.size() > maxScriptFileSize)
        throw EFileError(openError(path, tooLarge));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EFileError(openError(path, file.errorString()));
    // Read in pieces up to the limit: the file may have grown since it was looked at, and some
    // files (those of /proc) report no size at all.
    QByteArray bytes;
    bytes.reserve(std::min(info.size(), maxScriptFileSize) + 1);
    char piece[65536];
    for (;;) {
        const qint64 count = file.read(piece, sizeof piece);
        if (count < 0)
            throw EFileError(openError(path, file.errorString()));
        if (count == 0)
            break;
        if (bytes.size() + count > maxScriptFileSize)
            throw EFileError(openError(path, tooLarge));
        bytes.append(piece, count);
    }

    std::optional<ScriptText> text = decodeScriptBytes(bytes);
    if (!text)
        throw EFileError(openError(
            path, QStringLiteral("The file has more than %1 lines").arg(maxScriptFileLines)));
    return std::move(*text);
}

void writeScriptFile(const QString& path, const QStringList& lines, ScriptEncoding encoding) {
    QString text;
    qsizetype size = 0;
    for (const QString& line : lines)
        size += line.size() + 2;
    text.reserve(size);
    for (const QString& line : lines) {
        text += line;
        text += QStringLiteral("\r\n");
    }
    QStringEncoder encoder(converterOf(encoding), QStringConverter::Flag::Stateless);
    QByteArray bytes = markOf(encoding);
    bytes += encoder.encode(text);

    // Unbuffered: a buffered write only fills QSaveFile's buffer, and commit() ignores a flush
    // of it that fails (a full disk) and puts the short file in place. A short write is
    // repeated so that the next attempt gives the system's reason.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw EFileError(createError(path, file.errorString()));
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0)
            break;
        done += written;
    }
    if (done != bytes.size() || !file.commit()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw EFileError(createError(path, reason));
    }
}
