// What the tests share: a private settings folder, a recorder behind the dialog seam, and
// simulated pumps registered as ports.
#pragma once

#include "app/Dialogs.h"
#include "sim/PumpSimulator.h"
#include "ui/Application.h"

#include <QList>
#include <QStringList>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>

namespace dosixtest {

// Points XDG_CONFIG_HOME at a fresh temporary folder for this process; call before anything
// reads settings.
void useTemporaryConfig();
// Removes the settings file and every port entry.
void clearConfig();
// Writes the settings file with these raw lines under the [General] group, e.g.
// "COM%20port=3" (keys as the settings file spells them).
void writeSettingsFile(const QStringList& lines);
QString settingsFilePath();

// Answers every box at once and keeps what it said. File dialogs take their answers from
// fileAnswers, in order; with none left they are cancelled.
class DialogRecorder : public DialogBackend {
public:
    DialogRecorder();
    ~DialogRecorder() override;

    void message(const QString& text) override;
    void error(const QString& text) override;
    std::optional<QString> openFileName(const QString& preset, const QString& filter,
                                        const QString& defaultSuffix) override;
    std::optional<QString> saveFileName(const QString& preset, const QString& filter,
                                        const QString& defaultSuffix) override;

    QStringList takeMessages();
    QStringList takeErrors();
    // Fails the running test when a box was shown that the test did not take.
    void verifyNothingLeft();

    QStringList messages;
    QStringList errors;
    QStringList filePresets;
    QList<std::optional<QString>> fileAnswers;
    // Runs while a message or error box is "open", to act during it.
    std::function<void(const QString&)> whileOpen;
};

// A simulated pump registered as COM<number> in the port folder.
struct SimPort {
    explicit SimPort(int number);
    sim::PumpSimulator pump;
    int number;
    QString name() const { return QStringLiteral("COM%1").arg(number); }
};

// The frames as hexadecimal text, "75 19 00 00", for readable comparisons.
QStringList hexFrames(const QList<QByteArray>& frames);
QString hex(const QByteArray& bytes);

// What is wrong with the accessible names of a window's visible controls, as a screen reader
// gets them: a control without a name, or two controls of one name. A control is any widget
// the window's code gave an object name, but for plain frames (panels, bevels), which only
// draw. Empty when every control has a name of its own.
QStringList accessibleNameFaults(QWidget* window);

// Processes events until the predicate holds or the time is up.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

} // namespace dosixtest

// A test main with the program's application object and a private settings folder.
#define DOSIX_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char** argv) {                                                              \
        dosixtest::useTemporaryConfig();                                                           \
        TApplication app(argc, argv);                                                              \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
