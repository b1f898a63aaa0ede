// The script runner: a script file's steps, one after the other, on the pump.
#include "app/Dialogs.h"
#include "app/Errors.h"
#include "app/UnitDosixVarXE.h"
#include "scripts/PumpScriptXE.h"
#include "scripts/ScriptFormat.h"
#include "ui/PumpPeristXE.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QMediaPlayer>
#include <QProgressBar>
#include <QToolButton>
#include <QUrl>
#include <cmath>

// Plays a pump script as a chain of one-shot waits on Timer1. Run sets countScript to 0, so the
// first tick asks for a file and loads it into Memo1. Each later tick parses one line into job[0]
// and hands it to RunScriptStep, which drives the pump and arms the timer with the step's own
// length, so the next tick means that step is over. Once the lines are used up, endOfScript stops
// the pump and resets the controls. A Pause step also sounds a cue in a loop that lbRain keeps
// going.
uint16_t pauseCueDelayMs = 1700;

namespace {

const QString scriptFilter = QStringLiteral("Script file (*.ssc)|*.ssc|All files|*.*");
// The runner counts lines in 16 bits.
constexpr int maxScriptLines = 65535;

} // namespace

void TPumpPeristForm::sbEditClick(QObject* Sender) {
    editPumpNum = uint8_t(tagOf(Sender));
    TEditScript editor(this);
    editor.exec();
}

void TPumpPeristForm::sbRunClick(QObject* Sender) {
    const int t = tagOf(Sender);
    tim[0] = &Timer1;
    seSpeed[0] = seSpeed1;
    // Zero tells the next Timer1 tick to ask for a file instead of running a line.
    countScript[t] = 0;
    if (t == 0)
        Timer1.start(100);
    ScriptRun[t] = true;
}

void TPumpPeristForm::Timer1Timer() {
    // Ends a running cue loop, unless the step started below is a Pause and sets the flag again.
    lbRain = false;
    if (countScript[0] == 0) {
        // Load the file.
        Timer1.stop();
        const std::optional<QString> name =
            AskOpenFileName(scriptFile[0], scriptFilter, QStringLiteral("ssc"));
        if (!name) {
            ScriptRun[0] = false; // cancelled: nothing starts
            return;
        }
        scriptFile[0] = *name;
        QStringList lines;
        try {
            lines = readScriptFile(*name).lines;
            if (lines.size() > maxScriptLines)
                throw EFileError(QStringLiteral("Cannot open file \"%1\". The script has more "
                                                "than %2 steps.")
                                     .arg(*name)
                                     .arg(maxScriptLines));
        } catch (const std::exception&) {
            // Timer1 is already stopped, so a failed load leaves no script marked as running.
            ScriptRun[0] = false;
            throw;
        }
        if (lines.isEmpty()) {
            endOfScript();
            return;
        }
        Memo1 = lines;
        // The last line's index, not the count. With 3 lines it is 2: countScript 1, 2 and 3 pass
        // the test countScript - 1 <= 2, and 4 ends the script. The empty case has returned by
        // now; there 0 - 1 would wrap to 65535.
        countScriptMax[0] = uint16_t(lines.size() - 1);
        if (countScriptMax[0] != 0) {
            sbStopScript1->setEnabled(true);
            sbRun1->setEnabled(false);
        }
        countScript[0] = 1;
        Timer1.start(10);
    } else if (countScript[0] - 1 <= countScriptMax[0]) {
        // The next line.
        Timer1.stop();
        QString status;
        try {
            ParseScriptLine(Memo1, 0, countScript[0], job[0], status);
        } catch (const std::exception&) {
            state[0]->setText(status); // halted on this step's time
            throw;
        }
        state[0]->setText(status);
        // Advanced after a successful parse and before the step runs, so the tick that the step
        // arms finds the next line.
        ++countScript[0];
        RunScriptStep(0);
    } else {
        endOfScript();
    }
}

void TPumpPeristForm::endOfScript() {
    ScriptRun[0] = false;
    Timer1.stop();
    sbRun1->setEnabled(true);
    sbStopScript1->setEnabled(false);
    state[0]->setText(QStringLiteral("End of Script. Choose action"));
    StopPump(0);
}

void TPumpPeristForm::pressStepButton(QToolButton* button) {
    button->setChecked(true); // shown pressed; its click handler does not run
    if (button != sbPause1)
        sbPause1->setChecked(false);
}

void TPumpPeristForm::RunScriptStep(int p) {
    TJob& step = job[p];
    const auto press = [&](QToolButton* button) {
        if (p == 0)
            pressStepButton(button);
    };
    // Called after the pump command, so the step's time counts from when that call has returned.
    const auto arm = [&] { tim[p]->start(step.timeMs); };
    switch (step.actCode) {
    case actFastDrain:
        press(sbFastDrain1);
        seSpeed[p]->setValue(fastSpeed);
        StartDrain(p, 0, fastSpeed);
        StartStepProgress(p);
        arm();
        break;
    case actDrain:
        press(sbDrain1);
        seSpeed[p]->setValue(step.speed);
        StartDrain(p, step.timeMs, step.speed);
        StartStepProgress(p);
        arm();
        break;
    case actFastPump:
        press(sbReset1);
        seSpeed[p]->setValue(fastSpeed);
        // The time goes to StartPump negated, while the timer gets it positive: a 90000 ms step
        // passes -90000 and still lasts 90 s.
        StartPump(p, -step.timeMs, fastSpeed);
        arm();
        break;
    case actPump:
        press(sbPump1);
        seSpeed[p]->setValue(step.speed);
        StartPump(p, -step.timeMs, step.speed);
        StartStepProgress(p);
        arm();
        break;
    case actStop:
        press(sbStop1);
        StopPump(p);
        StartStepProgress(p);
        arm();
        Wav('i');
        break;
    case actPause:
        press(sbPause1);
        StopPump(p);
        StartStepProgress(p);
        arm();
        // The cue loop runs once this step's action is over, so that the controls, the
        // next tick and Stop script are handled between its passes.
        lbRain = true;
        // A Pause that follows a Pause starts from inside the running loop. The flag keeps it from
        // queuing a second loop, as the first carries on.
        if (!pauseLoopQueued) {
            pauseLoopQueued = true;
            link.runAfterActions([this] {
                pauseLoop();
                pauseLoopQueued = false;
            });
        }
        break;
    // Nothing is armed here, so an unknown action brings no further tick for the next line.
    default:
        ShowMessage(QStringLiteral("Script error.\rCommand %1 for pump # %2 not found")
                        .arg(step.actCode)
                        .arg(p + 1));
        break;
    }
}

void TPumpPeristForm::pauseLoop() {
    // Ends with the step timer's tick (whose step then runs from inside the loop and, for
    // another Pause step, keeps the loop going) or with Stop script.
    while (lbRain) {
        Wav('a');
        // lbRain is tested once per pass, so after it is cleared the loop still finishes the pass
        // it is in.
        DelayMs(pauseCueDelayMs);
        QCoreApplication::processEvents();
    }
}

void TPumpPeristForm::StartStepProgress(int p) {
    jobBegin = QDateTime::currentDateTimeUtc();
    // Whole seconds, with halves going to the even number by default: 1500 ms gives 2, 2500 ms
    // also 2, and 400 ms gives 0.
    const int maximum = int(std::nearbyint(job[p].timeMs / 1000.0));
    // A maximum of 0 would turn the bar into a busy indicator.
    prb1->setRange(0, std::max(maximum, 1));
    prb1->show();
    prb1->setValue(0);
    if (!TimerProgresPuls.isActive())
        TimerProgresPuls.start();
}

void TPumpPeristForm::TimerProgresPulsTimer() {
    // Kept as a fraction of a day: 45 s is 45000 / 86400000, and the next line turns it back into
    // 45.
    jobTime = jobBegin.msecsTo(QDateTime::currentDateTimeUtc()) / 86400000.0;
    const int seconds = int(std::nearbyint(jobTime * 24 * 3600));
    // QProgressBar ignores a value above its maximum, so the cap is what lets a late tick show a
    // full bar.
    prb1->setValue(std::min(seconds, prb1->maximum()));
    prb1->repaint();
}

void TPumpPeristForm::sbStopScriptClick(QObject* Sender) {
    lbRain = false; // ends a Pause step's cue loop even when the pump cannot be stopped
    if (tagOf(Sender) == 0) {
        // Stopped before the pump, so the pending tick cannot start another step.
        Timer1.stop();
        TimerProgresPuls.stop();
        sbRun1->setEnabled(true);
        Memo1.clear();
        ScriptRun[0] = false;
        StopPump(0);
    }
}

void TPumpPeristForm::Wav(char ch) {
    if (!soundEnabled)
        return;
    // Slot 3 has no letter here, and an unknown letter plays nothing. A cue needs both
    // soundEnabled and its own soundOn entry.
    int slot = -1;
    switch (ch) {
    case 's':
        slot = 0;
        break;
    case 'e':
        slot = 1;
        break;
    case 'r':
        slot = 2;
        break;
    case 'i':
        slot = 4;
        break;
    case 'a':
        slot = 5;
        break;
    default:
        return;
    }
    if (soundOn[slot])
        playCue(soundFile[slot]);
}
