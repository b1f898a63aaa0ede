// What the tests share: a private settings folder, a recorder behind the dialog seam, and
// simulated pumps registered as ports.
#pragma once

#include "app/Dialogs.h"
#include "app/Settings.h"
#include "device/PumpLink.h"
#ifndef Q_OS_WIN
#include "sim/PumpSimulator.h"
#endif

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>

namespace dosixtest {

// Points XDG_CONFIG_HOME and XDG_DATA_HOME at fresh temporary folders for this process; call
// before anything reads settings or writes data.
void useTemporaryConfig();
// Removes the settings file (on Windows the registry key) and every port entry.
void clearConfig();
// Writes the settings file with these raw lines under the [General] group, e.g.
// "COM%20port=3" (keys as the settings file spells them). On Windows each line becomes a value
// of the registry key: a string, or for "@Variant(...)" (a typed value) a DWORD.
void writeSettingsFile(const QStringList& lines);
QString settingsFilePath();
// The settings as the programs read them from that file.
Settings storedSettings();
// The settings file's text; empty when there is none.
QString settingsText();
// Puts an empty file where the folder should be, so that nothing can be written into it;
// false when that failed. The caller removes the file.
bool blockFolder(const QString& folder);

// Answers every box at once and keeps what it said. File dialogs take their answers from
// fileAnswers, in order; with none left they are cancelled.
class DialogRecorder : public DialogBackend {
public:
    DialogRecorder();
    ~DialogRecorder() override;

    void message(const DialogOwner& owner, const QString& text, bool isError,
                 std::function<void()> closed) override;
    void askFile(const DialogOwner& owner, const FileQuestion& question,
                 std::function<void(std::optional<QString>)> answered) override;
    // Answers from answers, in order; with none left, No.
    void ask(const DialogOwner& owner, const QString& text,
             std::function<void(bool)> answered) override;
    // A box a test shows for the core's signals, as a view would.
    void message(const QString& text) { message({}, text, false, {}); }
    void error(const QString& text) { message({}, text, true, {}); }

    QStringList takeMessages();
    QStringList takeErrors();
    QStringList takeQuestions();
    // Fails the running test when a box was shown (a question asked) that the test did not take.
    void verifyNothingLeft();

    QStringList messages;
    QStringList errors;
    QStringList filePresets;
    QStringList fileTitles; // each file dialog's title, empty for the dialog's own
    QList<std::optional<QString>> fileAnswers;
    QStringList questions;
    QList<bool> answers;
    // What each box, file dialog and question was modal to.
    QList<Modality> modalities;
    // Runs while a message or error box is "open", to act during it.
    std::function<void(const QString&)> whileOpen;
    // Runs while an open-file dialog is "open".
    std::function<void()> whileFileDialogOpen;
};

#ifndef Q_OS_WIN
// A simulated pump registered as COM<number> in the port folder. (On Windows the simulators run
// on Linux, beside Wine: tests/windows.)
struct SimPort {
    explicit SimPort(int number);
    sim::PumpSimulator pump;
    int number;
    QString name() const { return QStringLiteral("COM%1").arg(number); }
};

// The frames as hexadecimal text, "75 19 00 00", for readable comparisons.
QStringList hexFrames(const QList<QByteArray>& frames);
QString hex(const QByteArray& bytes);
// The frames the pump got other than the volume poll's status requests.
QStringList motionFrames(const sim::PumpSimulator& pump);
#endif

// The records of a CSV file (RFC 4180: quoted fields may hold commas, quotes doubled and line
// breaks; records end in CR LF). A malformed file fails the running test.
QList<QStringList> readCsv(const QString& path);
// The header of a run record from before its calibration's column, which records still read
// as they did: for fixtures whose rows have the eight fields of that form.
QByteArray olderRecordHeader();
// The JSON object of a file; one that is not fails the running test.
QJsonObject readJson(const QString& path);

// Processes events until the predicate holds or the time is up.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Runs a job on the link and processes events until every job has ended; false when that did
// not happen in time.
bool runJob(PumpLink& link, const std::function<void(LinkJob&)>& work, int timeoutMs = 10000);

} // namespace dosixtest

// A test main for the core alone: no widget module, a private settings folder.
#define DOSIX_CORE_TEST_MAIN(TestClass)                                                            \
    int main(int argc, char** argv) {                                                              \
        dosixtest::useTemporaryConfig();                                                           \
        QCoreApplication app(argc, argv);                                                          \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
