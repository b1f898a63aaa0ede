/*
 * Gives tests a private settings store, a recorder that answers dialogs, readers that turn files
 * into JSON and CSV values, and waits that keep events flowing. The settings helpers all address
 * one store, so a test clears or writes it before the code under test reads it. DialogRecorder
 * installs itself as the dialog backend while it lives and replies inside the call that asked.
 * File readers report trouble through the running test and still return a value, and runJob is
 * built on waitUntil.
 */
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QTimer>

#include "device/PortList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>

#ifdef Q_OS_WIN
#include <QUrl>

#include <windows.h>
#endif

namespace dosixtest {

// The static folder is made on the first call, so a second call sets the same two paths again.
// Neither subfolder is created here; whoever writes there must make it.
void useTemporaryConfig() {
    static QTemporaryDir folder; // removed when the process ends
    qputenv("XDG_CONFIG_HOME", folder.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", folder.filePath(QStringLiteral("data")).toLocal8Bit());
}

Settings storedSettings() {
    return SettingsStore().read().settings;
}

QString settingsFilePath() {
    // The object is built only to learn where Qt keeps these settings. The scope and both names
    // must match those in clearConfig, or tests would clear one store and read another.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vantisk"),
                     QStringLiteral("Morrel-Dosix"))
        .fileName();
}

QString settingsText() {
    QFile file(settingsFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool blockFolder(const QString& folder) {
    // Whatever stood at this path goes first, contents included, since a file cannot take the name
    // of an existing folder. The parent is then made so that the file can be created.
    QDir(folder).removeRecursively();
    QDir().mkpath(QFileInfo(folder).path());
    QFile blocker(folder);
    return blocker.open(QIODevice::WriteOnly);
}

#ifdef Q_OS_WIN

// The settings are the registry key: the tests run in a Wine prefix of their own.
void clearConfig() {
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vantisk"),
              QStringLiteral("Morrel-Dosix"))
        .clear();
}

void writeSettingsFile(const QStringList& lines) {
    // Starting from an empty key leaves just the given lines, as truncating the file does
    // elsewhere.
    clearConfig();
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Vantisk\\Morrel-Dosix", 0, nullptr, 0,
                             KEY_SET_VALUE, nullptr, &key, nullptr),
             ERROR_SUCCESS);
    for (const QString& line : lines) {
        // "COM%20port=3" gives the value name "COM port" and the text "3". Only the first equals
        // sign separates; later ones stay in the text.
        const std::wstring name =
            QUrl::fromPercentEncoding(line.section(QLatin1Char('='), 0, 0).toUtf8()).toStdWString();
        const QString text = line.section(QLatin1Char('='), 1);
        LSTATUS written;
        if (text.startsWith(QLatin1String("@Variant("))) {
            // The text in the parentheses is not parsed: each such line is stored as the DWORD 3.
            const DWORD number = 3;
            written = RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&number), sizeof number);
        } else {
            // The size of a REG_SZ is given in bytes and includes the closing null: "3" takes (1 +
            // 1) * 2 = 4 bytes.
            const std::wstring value = text.toStdWString();
            written = RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(value.c_str()),
                                     DWORD((value.size() + 1) * sizeof(wchar_t)));
        }
        QCOMPARE(written, ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

#else

void clearConfig() {
    QFile::remove(settingsFilePath());
    // Port entries go with the folder, so call this before making the simulators a test needs.
    QDir(portFolder()).removeRecursively();
}

void writeSettingsFile(const QStringList& lines) {
    const QString path = settingsFilePath();
    // QFile creates no folders, and the private settings folder starts out without any. A failed
    // QVERIFY below leaves this function only; the caller goes on.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QTextStream out(&file);
    out << "[General]\n";
    for (const QString& line : lines)
        out << line << '\n';
}

#endif

DialogRecorder::DialogRecorder() {
    setDialogBackend(this);
}

DialogRecorder::~DialogRecorder() {
    // Sets no backend rather than the one before, so recorders must not be nested.
    setDialogBackend(nullptr);
}

void DialogRecorder::message(const DialogOwner& owner, const QString& text, bool isError,
                             std::function<void()> closed) {
    (isError ? errors : messages).append(text);
    modalities.append(owner.modality);
    // The text is already recorded here, so the hook may take it. The closed callback comes last,
    // as it would after a real box.
    if (whileOpen)
        whileOpen(text);
    if (closed)
        closed();
}

void DialogRecorder::askFile(const DialogOwner& owner, const FileQuestion& question,
                             std::function<void(std::optional<QString>)> answered) {
    filePresets.append(question.preset);
    fileTitles.append(question.title);
    modalities.append(owner.modality);
    if (question.mode == FileQuestion::Open && whileFileDialogOpen)
        whileFileDialogOpen();
    // The answer leaves the list before the callback runs, so a file dialog opened from within the
    // callback gets the next one. A queued nullopt cancels just as an empty list does.
    answered(fileAnswers.isEmpty() ? std::nullopt : fileAnswers.takeFirst());
}

void DialogRecorder::ask(const DialogOwner& owner, const QString& text,
                         std::function<void(bool)> answered) {
    questions.append(text);
    modalities.append(owner.modality);
    // The emptiness test must come first, as takeFirst needs an element. With answers holding one
    // true, the first question gets Yes and the second No.
    answered(!answers.isEmpty() && answers.takeFirst());
}

QStringList DialogRecorder::takeMessages() {
    return std::exchange(messages, {});
}

QStringList DialogRecorder::takeErrors() {
    return std::exchange(errors, {});
}

QStringList DialogRecorder::takeQuestions() {
    return std::exchange(questions, {});
}

void DialogRecorder::verifyNothingLeft() {
    // The lists are emptied before the check because QVERIFY2 returns on failure; otherwise the
    // next test would be blamed for the same boxes.
    const QStringList left = messages + errors + questions;
    messages.clear();
    errors.clear();
    questions.clear();
    QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("unexpected boxes: ") + left.join(" | ")));
}

#ifndef Q_OS_WIN
SimPort::SimPort(int number_) : number(number_) {
    pump.registerAs(portFolder(), number);
}
#endif

QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ')).toUpper();
}

QStringList hexFrames(const QList<QByteArray>& frames) {
    QStringList result;
    for (const QByteArray& frame : frames)
        result.append(hex(frame));
    return result;
}

QByteArray olderRecordHeader() {
    // There is no line end in this text; a fixture adds the CR LF before its first row.
    return "started at,line,action,time (min),speed (ul/min),volume commanded (ul),volume "
           "counted (ul),ended by";
}

QJsonObject readJson(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // qFail marks the test as failed but does not leave the function, hence the return of an
        // empty object.
        QTest::qFail(qPrintable(QStringLiteral("cannot read ") + path), __FILE__, __LINE__);
        return {};
    }
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parsed);
    // A file holding [1] is valid JSON, so the parser's verdict alone is not enough.
    if (parsed.error != QJsonParseError::NoError || !document.isObject())
        QTest::qFail(qPrintable(path + QStringLiteral(": ") + parsed.errorString()), __FILE__,
                     __LINE__);
    return document.object();
}

QList<QStringList> readCsv(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        QTest::qFail(qPrintable(QStringLiteral("cannot read ") + path), __FILE__, __LINE__);
        return {};
    }
    const QString text = QString::fromUtf8(file.readAll());
    // Characters collect in field, fields in record, and a record is stored only at a CR LF
    // outside quotes. The line a,"b ""c""" gives the two fields a and b "c". An empty file gives
    // no records and no failure.
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // A doubled quote has to be looked for before a closing one, or the first of the pair
            // would end the field. The extra step skips the second.
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
                field += c;
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"' && field.isEmpty()) {
            quoted = true;
        } else if (c == u',') {
            record.append(std::exchange(field, {}));
        } else if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            record.append(std::exchange(field, {}));
            records.append(std::exchange(record, {}));
            ++i;
        } else if (c == u'"' || c == u'\r' || c == u'\n') {
            // A quote inside an unquoted field, or a CR or LF on its own, ends up here, so a file
            // with bare LF line ends is refused.
            QTest::qFail(qPrintable(QStringLiteral("malformed CSV in ") + path), __FILE__,
                         __LINE__);
            return {};
        } else {
            field += c;
        }
    }
    // Anything still held means that the last CR LF is missing: "a,b" without it leaves a in
    // record and b in field.
    if (quoted || !field.isEmpty() || !record.isEmpty())
        QTest::qFail(qPrintable(QStringLiteral("unterminated CSV record in ") + path), __FILE__,
                     __LINE__);
    return records;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    // Events are handled as they come, not in rounds with a sleep between them: a run of
    // commands is not slowed by the waiting test. The timer wakes the loop to look again.
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    wake.start(5);
    // The predicate is asked before any event is handled, so one that already holds returns at
    // once with pending events untouched.
    while (!done()) {
        if (clock.elapsed() >= timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // processEvents leaves objects given to deleteLater alone when no outer event loop runs,
        // so they are deleted here explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

#ifndef Q_OS_WIN
QStringList motionFrames(const sim::PumpSimulator& pump) {
    QStringList frames = hexFrames(pump.frames());
    // Only a frame that is exactly these two bytes is dropped; a longer one starting with them
    // stays, and the order is kept. The text must match the upper-case, space-separated form that
    // hex makes.
    frames.removeAll(QStringLiteral("75 17"));
    return frames;
}
#endif

bool runJob(PumpLink& link, const std::function<void(LinkJob&)>& work, int timeoutMs) {
    // A job ends by its last step or by an error; either way the link is idle after it.
    bool started = false;
    // The link may be idle before the job has begun, so idle alone would end the wait too early;
    // started rules that out. A true result does not tell success from an error.
    link.submit([&started, work](LinkJob& job) {
        started = true;
        work(job);
    });
    return waitUntil([&] { return started && link.idle(); }, timeoutMs);
}

} // namespace dosixtest
