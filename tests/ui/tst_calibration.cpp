// A pump's calibration against the simulated pump: the factor as the settings keep it, the
// speeds sent and the volumes shown, recorded and published with it, the speed box's limits,
// the calibration window driven as the operator drives it, and dosix-run's --calibration.
#include "app/Settings.h"
#include "net/MqttFrontEnd.h"
#include "pump/RunRecordReader.h"
#include "scripts/ScriptFormat.h"
#include "support/MqttSupport.h"
#include "support/WindowTest.h"
#include "ui/CalibrationWizard.h"
#include "ui/MainWindow.h"
#include "ui/PumpPanel.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>
#include <cmath>
#include <memory>

using namespace dosixtest;

namespace {

const QString drainFrame = QStringLiteral("75 12 00 01 00 00");
const QString stopFrame = QStringLiteral("75 15");
const QString statusFrame = QStringLiteral("75 17");

// When the frame (or the first that starts with it) came in, in the simulator's ms; the last
// one when last, else the first; -1 when none did.
qint64 timeOf(const sim::PumpSimulator& pump, const QString& frame, bool last = false) {
    const QStringList frames = hexFrames(pump.frames());
    const QList<qint64> times = pump.frameTimes();
    qint64 found = -1;
    for (qsizetype i = 0; i < frames.size() && i < times.size(); ++i)
        if (frames[i].startsWith(frame)) {
            found = times[i];
            if (!last)
                break;
        }
    return found;
}

// The last status request that came in before the time.
qint64 firstPollAfter(const sim::PumpSimulator& pump, qint64 time) {
    const QStringList frames = hexFrames(pump.frames());
    const QList<qint64> times = pump.frameTimes();
    for (qsizetype i = 0; i < frames.size() && i < times.size(); ++i)
        if (frames[i] == statusFrame && times[i] > time)
            return times[i];
    return -1;
}

struct ProgramEnd {
    int code = -1;
    QString err;
};

ProgramEnd runTool(const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(DOSIX_RUN), arguments);
    ProgramEnd end;
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return end;
    }
    end.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    end.err = QString::fromUtf8(process.readAllStandardError());
    return end;
}

} // namespace

class CalibrationTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QLocale::setDefault(QLocale::c());
        QVERIFY(scripts.isValid());
        QVERIFY(broker.start());
    }

    void init() { clearConfig(); }

    void cleanup() {
        net.reset();
        remote.reset();
        watcher.reset();
        if (form)
            closeForm();
        form.reset();
        sim.reset();
        QLocale::setDefault(QLocale::c());
        recorder.verifyNothingLeft();
    }

    // The factor as the settings hold it: text with a point (or a comma), 1 when absent or
    // when it is no factor a balance could give; its date only with it.
    void storedFactor_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<double>("factor");
        QTest::addColumn<QDate>("date");
        const QDate day(2025, 1, 10);
        QTest::newRow("absent") << QStringList() << 1.0 << QDate();
        QTest::newRow("with its date")
            << QStringList{"calibration0=0.8", "calibrated0=2025-01-10"} << 0.8 << day;
        QTest::newRow("a comma") << QStringList{"calibration0=\"0,8\""} << 0.8 << QDate();
        QTest::newRow("the limits") << QStringList{"calibration0=2"} << 2.0 << QDate();
        QTest::newRow("no number")
            << QStringList{"calibration0=abc", "calibrated0=2025-01-10"} << 1.0 << QDate();
        QTest::newRow("above 2") << QStringList{"calibration0=2.5"} << 1.0 << QDate();
        QTest::newRow("below 0.5") << QStringList{"calibration0=0.4"} << 1.0 << QDate();
        QTest::newRow("a bad date")
            << QStringList{"calibration0=1.1", "calibrated0=yesterday"} << 1.1 << QDate();
    }
    void storedFactor() {
        QFETCH(QStringList, lines);
        writeSettingsFile(QStringList{"COM%20port=3", "num%20pump=2"} + lines);
        const Settings settings = storedSettings();
        QTEST(settings.pumps[0].calibration, "factor");
        QTEST(settings.pumps[0].calibrated, "date");
        QCOMPARE(settings.pumps[1].calibration, 1.0);
        PumpStation station(settings);
        QTEST(station.session(0).calibration(), "factor");
        QCOMPARE(station.settingsNow().pumps[0].calibration, settings.pumps[0].calibration);
    }

    // Close stores a pump's calibration with a point whatever the locale, and removes it once
    // the pump has none; a pump without one leaves the file as it was.
    void storedAtClose() {
        QLocale::setDefault(QLocale(QLocale::German));
        writeSettingsFile({"COM%20port=3", "num%20pump=2", "speed0=100", "speed1=100"});
        SettingsStore store;
        SettingsStore::Reading reading = store.read();
        QVERIFY(reading.complete);
        store.rememberBaseline(reading.settings);
        store.write(reading.settings);
        QVERIFY2(settingsText().contains("speed1=100\n") && !settingsText().contains("calibrat"),
                 qPrintable(settingsText()));

        Settings calibrated = reading.settings;
        calibrated.pumps[1].calibration = 0.9524;
        calibrated.pumps[1].calibrated = QDate(2025, 1, 10);
        store.write(calibrated);
        QVERIFY2(settingsText().contains("calibration1=0.9524\n"), qPrintable(settingsText()));
        QVERIFY2(settingsText().contains("calibrated1=2025-01-10\n"), qPrintable(settingsText()));
        QVERIFY(!settingsText().contains("calibration0"));
        QCOMPARE(storedSettings().pumps[1].calibration, 0.9524);

        // Forgotten: both values go.
        SettingsStore again;
        Settings reset = again.read().settings;
        reset.pumps[1].calibration = 1;
        reset.pumps[1].calibrated = QDate();
        again.write(reset);
        QVERIFY2(!settingsText().contains("calibrat"), qPrintable(settingsText()));
    }

    // Every true speed the speed box takes is sent inside the pump's own range, as speed /
    // factor to the nearest whole ul/min.
    void sentSpeedStaysInRange_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<double>("factor");
        QTest::addColumn<int>("lowest");
        QTest::addColumn<int>("highest");
        QTest::newRow("type 4, none") << 4 << 1.0 << 1 << 500;
        QTest::newRow("type 4, 0.8") << 4 << 0.8 << 1 << 400;
        QTest::newRow("type 4, 1.25") << 4 << 1.25 << 2 << 625;
        QTest::newRow("type 4, 0.5") << 4 << 0.5 << 1 << 250;
        QTest::newRow("type 0, 2") << 0 << 2.0 << 2 << 1600;
        QTest::newRow("type 0, 0.9524") << 0 << 0.9524 << 1 << 761;
    }
    void sentSpeedStaysInRange() {
        QFETCH(int, type);
        QFETCH(double, factor);
        const PumpType rules = PumpType::of(uint8_t(type)).withCalibration(factor);
        QTEST(rules.lowestSpeed(), "lowest");
        QTEST(rules.highestSpeed(), "highest");
        for (int speed = rules.lowestSpeed(); speed <= rules.highestSpeed(); ++speed) {
            const int sent = rules.speedSent(speed);
            QVERIFY2(sent >= PumpType::minSpeed && sent <= rules.maxSpeed(),
                     qPrintable(QStringLiteral("%1 sent as %2").arg(speed).arg(sent)));
            QVERIFY2(std::abs(sent * factor - speed) <= factor / 2 + 1e-9,
                     qPrintable(QStringLiteral("%1 sent as %2").arg(speed).arg(sent)));
        }
    }

    // A factor of 0.8 on a pump of type 4: a Drain at 100 ul/min sends 125 (250 on the wire),
    // and the display, the network's state and the record show true ul, 10 ul after 6 s; the
    // record and the state name the factor. A speed typed above the box's limit is sent as the
    // pump's top speed.
    void trueVolumesEverywhere() {
        startWindow({"COM%20port=3", "type%20pump=4", "speed0=100", "calibration0=0.8",
                     "calibrated0=2025-01-10"});
        if (QTest::currentTestFailed())
            return;
        startNet();
        const QString state = base + "/pump1/state";
        QVERIFY(watcher->heardOn(state, [](const QJsonObject& s) {
            return s["calibration"].toDouble() == 0.8 && s["speed"] == 100;
        }));
        PumpSession& session = form->session;
        QSignalSpy polls(&session, &PumpSession::pollAnswered);
        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return motionFrames(sim->pump).contains(drainFrame); }));
        QCOMPARE(motionFrames(sim->pump),
                 (QStringList{"75 18 00 FA 00", "75 19 00 00", drainFrame}));
        QCOMPARE(sim->pump.state().speed, 250);
        // The first poll once 6 s have passed: the display shows what 100 ul/min gave by then.
        const qint64 began = timeOf(sim->pump, drainFrame);
        QVERIFY(waitUntil(
            [&] {
                const qint64 poll = timeOf(sim->pump, statusFrame, true);
                return poll - began >= 6000 && !polls.isEmpty() && session.idle();
            },
            10000));
        const qint64 at = timeOf(sim->pump, statusFrame, true) - began;
        const double expected = 100 * at / 60000.0;
        const int shown = named<QLabel>(form, "stVol0")->text().toInt();
        QVERIFY2(std::abs(shown - expected) <= 1,
                 qPrintable(QStringLiteral("%1 ul shown after %2 ms").arg(shown).arg(at)));
        QVERIFY(watcher->heardOn(
            state, [shown](const QJsonObject& s) { return s["volume"].toInt() == shown; }));
        named<QToolButton>(form, "sbStop1")->click();
        QVERIFY(waitUntil([&] { return !sim->pump.state().moving && session.idle(); }));

        // A script's step: the same speed sent, the record's counted volume true.
        sim->pump.clearFrames();
        QSignalSpy ended(&form->runner, &ScriptRunner::runEnded);
        form->runner.run(script({"1   Drain   0.1   100   0"}));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 15000));
        QVERIFY(motionFrames(sim->pump).contains(QStringLiteral("75 18 00 FA 00")));
        // The calibration in the record's description, the factor of each step in its row.
        const QList<QStringList> rows = readCsv(form->record.path());
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0].join(','), RunRecord::headerLine());
        const QJsonObject calibration =
            readJson(RunRecord::descriptionPath(form->record.path()))["calibration"].toObject();
        QCOMPARE(calibration["factor"].toDouble(), 0.8);
        QCOMPARE(calibration["date"].toString(), QStringLiteral("2025-01-10"));
        QCOMPARE(rows[1][8], QStringLiteral("0.8"));
        QCOMPARE(rows[1][5], QStringLiteral("10"));
        // The counter is read once more after the end's stop: the row counts up to the stop.
        const qint64 stepBegan = timeOf(sim->pump, QStringLiteral("75 12 00 01"));
        const qint64 stopped = timeOf(sim->pump, stopFrame);
        QVERIFY(firstPollAfter(sim->pump, stopped) > stopped);
        const double counted = 100 * (stopped - stepBegan) / 60000.0;
        QVERIFY2(std::abs(rows[1][6].toInt() - counted) <= 1,
                 qPrintable(QStringLiteral("%1 ul counted, the stop after %2 ms")
                                .arg(rows[1][6])
                                .arg(stopped - stepBegan)));
        QString error;
        const std::optional<RecordedRun> read = readRunRecord(form->record.path(), &error);
        QVERIFY2(read, qPrintable(error));
        QCOMPARE(read->calibration, 0.8);
        QCOMPARE(read->calibrated, QDate(2025, 1, 10));
        QCOMPARE(read->steps.size(), 1);
        QCOMPARE(read->steps[0].countedUl, rows[1][6].toDouble());

        // A speed above the box's 400 (as one stored before the calibration): the pump gets its
        // own top speed.
        sim->pump.clearFrames();
        session.setSpeed(450);
        named<QToolButton>(form, "sbDrain1")->click();
        QVERIFY(waitUntil([&] { return motionFrames(sim->pump).contains(drainFrame); }));
        QCOMPARE(motionFrames(sim->pump).first(), QStringLiteral("75 18 00 E8 03"));
        named<QToolButton>(form, "sbStop1")->click();
        QVERIFY(waitUntil([&] { return session.idle(); }));

        // The network's speeds are true ones too, within the same limits.
        QVERIFY(watcher->publish(base + "/pump1/cmd", R"({"id":1,"cmd":"speed","speed":401})"));
        QVERIFY(watcher->heardOn(base + "/pump1/reply", [](const QJsonObject& r) {
            return r["id"] == 1 && r["error"].toString().contains("from 1 to 400");
        }));
    }

    // With no factor the frames are as they always were, the record has no calibration line
    // and the state says 1; a record without the line reads as one of an uncalibrated pump.
    void noFactorAsAlways() {
        startWindow({"COM%20port=3", "type%20pump=4", "speed0=100"});
        if (QTest::currentTestFailed())
            return;
        startNet();
        QVERIFY(watcher->heardOn(base + "/pump1/state", [](const QJsonObject& s) {
            return s["calibration"].toDouble() == 1;
        }));
        QSignalSpy ended(&form->runner, &ScriptRunner::runEnded);
        form->runner.run(script({"1   Drain   0.005   100   0"}));
        QVERIFY(waitUntil([&] { return ended.count() == 1; }));
        QCOMPARE(motionFrames(sim->pump).mid(0, 3),
                 (QStringList{"75 18 00 C8 00", "75 19 00 00", "75 12 00 01 2C 01"}));
        const QList<QStringList> rows = readCsv(form->record.path());
        QCOMPARE(rows.first().join(','), RunRecord::headerLine());
        QString error;
        std::optional<RecordedRun> read = readRunRecord(form->record.path(), &error);
        QVERIFY2(read, qPrintable(error));
        QCOMPARE(read->calibration, 1.0);
        QVERIFY(!read->calibrated.isValid());

        // A calibration line that names no factor a balance could give is not a record's.
        const QString path = scripts.filePath(QStringLiteral("bad.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("# calibration 5 (true volume per nominal volume)\r\n" +
                           olderRecordHeader() + "\r\n") > 0);
        file.close();
        read = readRunRecord(path, &error);
        QVERIFY(!read);
        QVERIFY2(error.contains("calibration"), qPrintable(error));
    }

    // The speed box takes the pump's range times the factor, and follows a new factor.
    void speedBoxLimits_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("lowest");
        QTest::addColumn<int>("highest");
        QTest::newRow("type 4, none") << QStringList{"type%20pump=4"} << 1 << 500;
        QTest::newRow("type 4, 0.8")
            << QStringList{"type%20pump=4", "calibration0=0.8"} << 1 << 400;
        QTest::newRow("type 4, 1.25")
            << QStringList{"type%20pump=4", "calibration0=1.25"} << 2 << 625;
        QTest::newRow("type 0, 0.8")
            << QStringList{"type%20pump=0", "calibration0=0.8"} << 1 << 640;
        // A speed stored above 800 ul/min stays where the factor puts the box's top.
        QTest::newRow("type 0, 1.5, 1100 stored")
            << QStringList{"type%20pump=0", "calibration0=1.5", "speed0=1100"} << 2 << 1200;
    }
    void speedBoxLimits() {
        QFETCH(QStringList, lines);
        startWindow(QStringList{"COM%20port=3"} + lines);
        if (QTest::currentTestFailed())
            return;
        auto* speed = named<IntSpinBox>(form, "seSpeed1");
        QTEST(speed->minValue(), "lowest");
        QTEST(speed->maxValue(), "highest");
        const int stored = storedSettings().pumps[0].speed;
        QCOMPARE(form->session.speed(), stored);
        QCOMPARE(speed->value(), stored);
        form->session.setCalibration(0.5);
        const int top = form->session.pumpType().maxSpeed();
        QCOMPARE(speed->minValue(), 1);
        QCOMPARE(speed->maxValue(), top / 2);
    }

    // The window, from the volume display's menu: a run of exactly its time on the wire at
    // the speed chosen, the main window's speed given back after it, the mass giving the
    // factor, and Accept storing it, with its date, at close.
    void wizardRunAndAccept() {
        startWindow({"COM%20port=3", "type%20pump=4", "speed0=300"});
        if (QTest::currentTestFailed())
            return;
        QAction* calibrate = named<QLabel>(form, "stVol0")->actions().value(0);
        QVERIFY(calibrate);
        QCOMPARE(named<QLabel>(form, "stVol0")->contextMenuPolicy(), Qt::CustomContextMenu);
        QCOMPARE(calibrate->shortcut(), QKeySequence(QStringLiteral("Ctrl+K")));
        calibrate->trigger();
        CalibrationWizard* wizard = form->panel(0).calibrationWizard();
        QVERIFY(wizard && wizard->isVisible());
        QVERIFY(!wizard->isModal());
        QCOMPARE(wizard->windowTitle(), QStringLiteral("Calibrate pump 1"));
        QVERIFY(accessibleNameFaults(wizard).isEmpty());
        calibrate->trigger();
        QCOMPARE(form->panel(0).calibrationWizard(), wizard);

        // The default run, then 200 ul/min for 30 s: 100 ul nominal.
        QCOMPARE(named<QSpinBox>(wizard, "calibrationSpeed")->value(), 100);
        QCOMPARE(named<QSpinBox>(wizard, "calibrationTime")->value(), 300);
        QCOMPARE(named<QSpinBox>(wizard, "calibrationVolume")->value(), 500);
        // A volume typed digit by digit stays as typed while the time follows it.
        auto* volume = named<QSpinBox>(wizard, "calibrationVolume");
        named<QSpinBox>(wizard, "calibrationSpeed")->setValue(500);
        volume->setFocus();
        volume->selectAll();
        QTest::keyClicks(volume, QStringLiteral("10"));
        QCOMPARE(volume->value(), 10);
        QCOMPARE(named<QSpinBox>(wizard, "calibrationTime")->value(), 1);
        named<QSpinBox>(wizard, "calibrationSpeed")->setValue(200);
        named<QSpinBox>(wizard, "calibrationVolume")->setValue(100);
        QCOMPARE(named<QSpinBox>(wizard, "calibrationTime")->value(), 30);
        QVERIFY(wizard->button(QWizard::NextButton)->isEnabled());
        wizard->next();
        QCOMPARE(wizard->currentId(), int(CalibrationWizard::RunPage));
        QVERIFY(!wizard->button(QWizard::NextButton)->isEnabled());
        QVERIFY(!named<QLineEdit>(wizard, "calibrationMass")->isEnabled());

        QSignalSpy ended(wizard, &CalibrationWizard::runEnded);
        named<QPushButton>(wizard, "calibrationStart")->click();
        QVERIFY(wizard->running());
        QCOMPARE(form->session.speed(), 200);
        QVERIFY(named<QToolButton>(form, "sbStop1")->isEnabled());
        QVERIFY(!wizard->button(QWizard::CustomButton1)->isEnabled());
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 40000));
        QVERIFY2(ended.first().at(0).toBool(), qPrintable(ended.first().at(1).toString()));
        QVERIFY(wizard->runDone());
        QCOMPARE(form->session.speed(), 300);
        QCOMPARE(form->session.calibration(), 1.0);

        // On the wire: the speed, the drain, the stop after exactly the run's time and the
        // last count after it.
        const QStringList frames = motionFrames(sim->pump);
        QCOMPARE(frames.mid(0, 3), (QStringList{"75 18 00 90 01", "75 19 00 00", drainFrame}));
        QCOMPARE(frames.mid(3), (QStringList{stopFrame, "75 19 00 01"}));
        const qint64 began = timeOf(sim->pump, drainFrame);
        const qint64 stopped = timeOf(sim->pump, stopFrame);
        const qint64 counted = firstPollAfter(sim->pump, stopped);
        QVERIFY2(counted > stopped && counted - stopped < 1000,
                 qPrintable(QString::number(counted - stopped)));
        QVERIFY2(stopped - began >= 30000 && stopped - began < 30600,
                 qPrintable(QString::number(stopped - began)));
        QVERIFY2(std::abs(wizard->countedNominalUl() - 100) < 1,
                 qPrintable(QString::number(wizard->countedNominalUl())));
        QVERIFY2(named<QLabel>(wizard, "calibrationRunText")->text().startsWith("Done"),
                 qPrintable(named<QLabel>(wizard, "calibrationRunText")->text()));

        // What the balance shows: 95 % of the nominal volume, as mg of a liquid of 0.998 g/ml.
        const double mass = wizard->countedNominalUl() * 0.95 * 0.998;
        named<QLineEdit>(wizard, "calibrationDensity")->setText(QStringLiteral("0.998"));
        named<QLineEdit>(wizard, "calibrationMass")->setText(QString::number(mass, 'f', 6));
        QVERIFY(wizard->weighedFactor());
        QVERIFY(std::abs(*wizard->weighedFactor() - 0.95) < 1e-6);
        const QString shown = named<QLabel>(wizard, "calibrationFactor")->text();
        QVERIFY2(shown.startsWith("Factor 0.9500, deviation -5.0 %"), qPrintable(shown));
        QVERIFY(wizard->button(QWizard::NextButton)->isEnabled());
        wizard->next();
        QCOMPARE(wizard->currentId(), int(CalibrationWizard::ResultPage));
        const QString runs = named<QLabel>(wizard, "calibrationRuns")->text();
        QVERIFY2(runs.contains("Mean: factor 0.9500 (-5.0 %); spread 0.0000 (0.0 %) over 1 run."),
                 qPrintable(runs));
        QCOMPARE(wizard->button(QWizard::FinishButton)->text(), QStringLiteral("&Accept"));
        wizard->button(QWizard::FinishButton)->click();
        QCOMPARE(form->session.calibration(), 0.95);
        QCOMPARE(form->session.calibrationDate(), QDate::currentDate());
        QVERIFY(waitUntil([&] { return !form->panel(0).calibrationWizard(); }));
        QCOMPARE(named<IntSpinBox>(form, "seSpeed1")->maxValue(), 475);
        closeForm();
        QVERIFY2(settingsText().contains("calibration0=0.95\n") &&
                     settingsText().contains(QStringLiteral("calibrated0=%1\n")
                                                 .arg(QDate::currentDate().toString(Qt::ISODate))),
                 qPrintable(settingsText()));
    }

    // The run the first page plans is refused, with its reason and no Next, when it is too
    // little to weigh; one past the counter's 16 bits runs, as the counter is followed round.
    void planRefusals_data() {
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("refusal"); // empty: may run
        QTest::newRow("5 min at 100 ul/min") << 100 << 300 << QString();
        QTest::newRow("under 30 s") << 400 << 29 << "A run under 30 s is too little to weigh.";
        QTest::newRow("under 50 ul")
            << 5 << 500 << "A run under 50 ul nominal is too little to weigh.";
        QTest::newRow("past the counter's 16 bits") << 500 << 120 << QString();
    }
    void planRefusals() {
        QFETCH(int, speed);
        QFETCH(int, seconds);
        QFETCH(QString, refusal);
        CalibrationWizard* wizard = openWizard({"COM%20port=3", "type%20pump=4"});
        QVERIFY(wizard);
        named<QSpinBox>(wizard, "calibrationSpeed")->setValue(speed);
        named<QSpinBox>(wizard, "calibrationTime")->setValue(seconds);
        QCOMPARE(wizard->planRefusal().isEmpty(), refusal.isEmpty());
        QVERIFY2(wizard->planRefusal().startsWith(refusal), qPrintable(wizard->planRefusal()));
        QCOMPARE(wizard->button(QWizard::NextButton)->isEnabled(), refusal.isEmpty());
        const QString plan = named<QLabel>(wizard, "calibrationPlan")->text();
        QVERIFY2(plan.contains(refusal.isEmpty() ? QStringLiteral("The run drains")
                                                 : QStringLiteral("Refused: ") + refusal),
                 qPrintable(plan));
        QCOMPARE(wizard->runs().size(), 0);
    }

    // A run that does not end as planned is refused and keeps nothing: stopped in the window
    // or in the main window, the pump given another motion, the pump silent, the port gone.
    // Start is refused where the pump may not drain.
    void runRefusals_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<bool>("stopped"); // the pump is stopped after it
        QTest::newRow("the window's Stop")
            << "calibrationStop"
            << "the run was stopped before its time was over" << true;
        QTest::newRow("the main window's Stop")
            << "sbStop1"
            << "the run was stopped before its time was over" << true;
        QTest::newRow("Fast drain") << "sbFastDrain1"
                                    << "the pump was given another command" << false;
        QTest::newRow("Drain again") << "sbDrain1"
                                     << "the pump was given another command" << false;
        QTest::newRow("the display zeroed") << "stVol0"
                                            << "the pump was given another command" << false;
        QTest::newRow("the window closed")
            << "close"
            << "the run was stopped before its time was over" << true;
        QTest::newRow("the pump silent") << "silent"
                                         << "the pump stopped answering" << true;
        QTest::newRow("the port gone") << "lost"
                                       << "the pump stopped answering: " << false;
    }
    void runRefusals() {
        QFETCH(QString, action);
        QFETCH(QString, refusal);
        QFETCH(bool, stopped);
        CalibrationWizard* wizard = openWizard({"COM%20port=3", "type%20pump=4", "speed0=300"});
        QVERIFY(wizard);
        QPointer<CalibrationWizard> alive(wizard);
        wizard->next();
        QSignalSpy ended(wizard, &CalibrationWizard::runEnded);
        named<QPushButton>(wizard, "calibrationStart")->click();
        // Draining: the pump answered the drain and the run's time counts.
        QVERIFY(waitUntil([&] { return form->session.motion() == PumpSession::Motion::Drain; }));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        if (action == "silent") {
            sim::Faults silent;
            silent.silent = true;
            sim->pump.setFaults(silent);
        } else if (action == "lost") {
            sim->pump.disconnectLine();
        } else if (action == "close") {
            wizard->close();
        } else if (action.startsWith("calibration")) {
            named<QPushButton>(wizard, action)->click();
        } else if (action == "stVol0") {
            QTest::mouseClick(named<QLabel>(form, action), Qt::LeftButton);
        } else {
            named<QToolButton>(form, action)->click();
        }
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 8000));
        QCOMPARE(ended.first().at(0).toBool(), false);
        QVERIFY2(ended.first().at(1).toString().startsWith(refusal),
                 qPrintable(ended.first().at(1).toString()));
        if (alive) {
            const QString text = named<QLabel>(wizard, "calibrationRunText")->text();
            QVERIFY2(text.startsWith("Refused: " + refusal), qPrintable(text));
            QVERIFY(!wizard->runDone());
            QVERIFY(!named<QLineEdit>(wizard, "calibrationMass")->isEnabled());
            QVERIFY(!wizard->button(QWizard::NextButton)->isEnabled());
        }
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        if (action == "silent")
            sim->pump.setFaults({});
        if (stopped)
            QVERIFY(waitUntil([&] { return !sim->pump.state().moving; }));
        QCOMPARE(form->session.calibration(), 1.0);
        // The run's speed is given back.
        QCOMPARE(form->session.speed(), 300);
        if (action == "lost") {
            QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));
            QCOMPARE(recorder.takeErrors(),
                     QStringList{"Serial port COM3 lost: the device was disconnected"});
        }
    }

    void startRefusals_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("interlocked") << QStringList{"COM%20port=3", "type%20pump=0"}
                                     << "Refused: interlocked: the first move must be a fast "
                                        "pump";
        QTest::newRow("no port") << QStringList{"type%20pump=4"}
                                 << "Refused: The pump's port is not open";
    }
    void startRefusals() {
        QFETCH(QStringList, lines);
        QFETCH(QString, refusal);
        CalibrationWizard* wizard = openWizard(lines, false);
        QVERIFY(wizard);
        wizard->next();
        named<QPushButton>(wizard, "calibrationStart")->click();
        QVERIFY(!wizard->running());
        const QString text = named<QLabel>(wizard, "calibrationRunText")->text();
        QVERIFY2(text.startsWith(refusal), qPrintable(text));
        if (sim)
            QVERIFY(!motionFrames(sim->pump).contains(drainFrame));
    }

    // What the balance shows, and the density: refused when it is no number above 0, or when
    // the factor it gives is outside 0.5 to 2.0; the factor and its deviation otherwise.
    void weighing() {
        CalibrationWizard* wizard = openWizard({"COM%20port=3", "type%20pump=4"});
        QVERIFY(wizard);
        oneShortRun(wizard);
        if (QTest::currentTestFailed())
            return;
        const double nominal = wizard->countedNominalUl();
        struct Case {
            const char* name;
            QString mass;
            QString unit;
            QString density;
            QString shown;
        };
        const QString halfMore = QString::number(nominal * 1.5, 'f', 6);
        const QList<Case> cases{
            {"nothing yet", "", "mg", "1.000", "Enter what the balance shows."},
            {"0 mg", "0", "mg", "1.000", "Refused: what the balance shows must be a number"},
            {"below 0", "-3", "mg", "1.000", "Refused: what the balance shows must be a number"},
            {"no number", "abc", "mg", "1.000", "Refused: what the balance shows must be a number"},
            {"density 0", halfMore, "mg", "0", "Refused: the density must be a number above 0"},
            {"density no number", halfMore, "mg", "x",
             "Refused: the density must be a number above 0"},
            {"a wrong unit", QString::number(nominal * 1000, 'f', 6), "mg", "1",
             "Refused: the factor would be 1000.0000, outside 0.5 to 2.0: a misread balance or a "
             "wrong unit?"},
            {"too little", QString::number(nominal * 0.4, 'f', 6), "ul", "1",
             "Refused: the factor would be 0.4000"},
            {"mg at 1.5", halfMore, "mg", "1.000", "Factor 1.5000, deviation +50.0 %"},
            {"a comma", QString::number(nominal * 1.5 * 0.998, 'f', 6).replace('.', ','), "mg",
             "0,998", "Factor 1.5000, deviation +50.0 %"},
            {"ul, density aside", QString::number(nominal * 0.9, 'f', 6), "ul", "0",
             "Factor 0.9000, deviation -10.0 %"},
        };
        for (const Case& c : cases) {
            named<QComboBox>(wizard, "calibrationUnit")->setCurrentText(c.unit);
            named<QLineEdit>(wizard, "calibrationDensity")->setText(c.density);
            named<QLineEdit>(wizard, "calibrationMass")->setText(c.mass);
            const QString shown = named<QLabel>(wizard, "calibrationFactor")->text();
            QVERIFY2(shown.startsWith(c.shown), qPrintable(c.name + QStringLiteral(": ") + shown));
            QVERIFY2(wizard->button(QWizard::NextButton)->isEnabled() ==
                         c.shown.startsWith("Factor"),
                     c.name);
            QCOMPARE(named<QLineEdit>(wizard, "calibrationDensity")->isEnabled(), c.unit == "mg");
        }
        QCOMPARE(form->session.calibration(), 1.0);
    }

    // Five runs at one speed, their mean and spread; no sixth; Cancel keeps the factor as it
    // was, at close too.
    void fiveRunsThenCancel() {
        CalibrationWizard* wizard = openWizard(
            {"COM%20port=3", "type%20pump=4", "calibration0=1.1", "calibrated0=2024-12-01"});
        QVERIFY(wizard);
        for (const double factor : {0.9, 0.94, 0.92, 0.91, 0.93}) {
            oneShortRun(wizard);
            if (QTest::currentTestFailed())
                return;
            named<QLineEdit>(wizard, "calibrationMass")
                ->setText(QString::number(wizard->countedNominalUl() * factor, 'f', 6));
            QVERIFY(wizard->button(QWizard::NextButton)->isEnabled());
            wizard->next();
            QCOMPARE(wizard->currentId(), int(CalibrationWizard::ResultPage));
            if (wizard->runs().size() < CalibrationWizard::maxRuns)
                named<QPushButton>(wizard, "calibrationAnother")->click();
        }
        QCOMPARE(wizard->runs().size(), 5);
        QVERIFY(!named<QPushButton>(wizard, "calibrationAnother")->isEnabled());
        QVERIFY(std::abs(wizard->meanFactor() - 0.92) < 1e-5);
        QVERIFY(std::abs(wizard->spread() - 0.04) < 1e-5);
        const QString runs = named<QLabel>(wizard, "calibrationRuns")->text();
        QVERIFY2(runs.contains("Run 5: ") &&
                     runs.contains("Mean: factor 0.9200 (-8.0 %); spread 0.0400 (4.3 %) over 5 "
                                   "runs."),
                 qPrintable(runs));
        // Back to the last run: Start weighs it anew, it is no sixth.
        wizard->back();
        named<QPushButton>(wizard, "calibrationStart")->click();
        QVERIFY(wizard->running());
        named<QPushButton>(wizard, "calibrationStop")->click();
        QVERIFY(waitUntil([&] { return !wizard->running() && form->session.idle(); }));
        QCOMPARE(wizard->runs().size(), 5);
        wizard->button(QWizard::CancelButton)->click();
        QVERIFY(waitUntil([&] { return !form->panel(0).calibrationWizard(); }));
        QCOMPARE(form->session.calibration(), 1.1);
        QCOMPARE(form->session.calibrationDate(), QDate(2024, 12, 1));
        closeForm();
        QVERIFY(settingsText().contains("calibration0=1.1\n"));
    }

    // "Reset to 1" forgets the factor: the speeds and volumes are nominal again, and close
    // removes it from the settings.
    void resetToOne() {
        CalibrationWizard* wizard = openWizard(
            {"COM%20port=3", "type%20pump=4", "calibration0=0.8", "calibrated0=2025-01-10"});
        QVERIFY(wizard);
        QVERIFY(named<QLabel>(wizard, "calibrationPlan")
                    ->text()
                    .startsWith("The pump's calibration now: factor 0.8000 of 2025-01-10."));
        QPushButton* reset = named<QPushButton>(wizard, "calibrationReset");
        QCOMPARE(reset->text(), QStringLiteral("Reset to &1"));
        QVERIFY(reset->isEnabled());
        reset->click();
        QCOMPARE(form->session.calibration(), 1.0);
        QVERIFY(!form->session.calibrationDate().isValid());
        QCOMPARE(named<IntSpinBox>(form, "seSpeed1")->maxValue(), 500);
        QVERIFY(waitUntil([&] { return !form->panel(0).calibrationWizard(); }));
        form->panel(0).calibrateClicked();
        QVERIFY(!named<QPushButton>(form->panel(0).calibrationWizard(), "calibrationReset")
                     ->isEnabled());
        closeForm();
        QVERIFY2(!settingsText().contains("calibrat"), qPrintable(settingsText()));
    }

    // dosix-run --calibration: a factor for one run, in place of the stored one; outside 0.5
    // to 2.0 a usage error. The run says which factor it runs with; the record names it.
    void commandLine_data() {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<QString>("speedFrame");
        QTest::newRow("given") << QStringList() << QStringList{"--calibration", "0.8"} << 0
                               << "calibration 0.8 (true volume per nominal volume)"
                               << "75 18 00 FA 00";
        QTest::newRow("given over the stored")
            << QStringList{"calibration0=0.9", "calibrated0=2025-01-10"}
            << QStringList{"--calibration", "0,8"} << 0
            << "calibration 0.8 (true volume per nominal volume)"
            << "75 18 00 FA 00";
        QTest::newRow("stored") << QStringList{"calibration0=0.9", "calibrated0=2025-01-10"}
                                << QStringList() << 0
                                << "calibration 0.9 of 2025-01-10 (true volume per nominal "
                                   "volume)"
                                << "75 18 00 DE 00";
        QTest::newRow("none") << QStringList() << QStringList() << 0 << QString()
                              << "75 18 00 C8 00";
        for (const char* factor : {"0.4", "2.1", "abc", "nan"})
            QTest::newRow(qPrintable(QStringLiteral("%1: usage").arg(factor)))
                << QStringList() << QStringList{"--calibration", factor} << 2
                << "dosix-run: --calibration needs a factor from 0.5 to 2.0" << QString();
        QTest::newRow("with --serve")
            << QStringList()
            << QStringList{"--serve", "--mqtt", "mqtt://127.0.0.1:1", "--calibration", "0.8"} << 2
            << "dosix-run: --calibration does not apply to --serve" << QString();
    }
    void commandLine() {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, options);
        QFETCH(int, code);
        QFETCH(QString, printed);
        QFETCH(QString, speedFrame);
        sim = std::make_unique<SimPort>(3);
        writeSettingsFile(QStringList{"COM%20port=3", "type%20pump=4"} + stored);
        const QStringList arguments =
            options.contains("--serve")
                ? options
                : options + QStringList{script({"1   Drain   0.005   100   0"})};
        const ProgramEnd run = runTool(arguments);
        QVERIFY2(run.code == code, qPrintable(run.err));
        if (printed.isEmpty())
            QVERIFY2(!run.err.contains("calibration"), qPrintable(run.err));
        else
            QVERIFY2(run.err.contains(printed + "\n"), qPrintable(run.err));
        if (speedFrame.isEmpty()) {
            QVERIFY(sim->pump.frames().isEmpty());
            return;
        }
        QVERIFY(motionFrames(sim->pump).contains(speedFrame));
        static const QRegularExpression recordLine(QStringLiteral("^record: (.+)$"),
                                                   QRegularExpression::MultilineOption);
        const QString record = recordLine.match(run.err).captured(1);
        const QList<QStringList> rows = readCsv(record);
        QVERIFY(rows.size() > 1);
        QCOMPARE(rows.first().join(','), RunRecord::headerLine());
        // The factor the run was counted with: the one printed, in its description and rows.
        const QString factor = printed.isEmpty() ? QStringLiteral("1") : printed.section(' ', 1, 1);
        QCOMPARE(readJson(RunRecord::descriptionPath(record))["calibration"]
                     .toObject()["factor"]
                     .toDouble(),
                 factor.toDouble());
        QCOMPARE(rows[1][8], factor);
        // The stored factor stays as it was.
        QCOMPARE(storedSettings().pumps[0].calibration, stored.isEmpty() ? 1.0 : 0.9);
    }

private:
    // The close box: the pumps stopped, the settings stored, the window gone.
    void closeForm() {
        QSignalSpy closed(form.get(), &MainWindow::closed);
        QVERIFY(form->close() || waitUntil([&] { return closed.count() == 1; }));
        form.reset();
    }

    void startWindow(const QStringList& lines, bool answers = true) {
        if (lines.contains("COM%20port=3"))
            sim = std::make_unique<SimPort>(3);
        writeSettingsFile(lines);
        form = startWindowProgram({noPorts});
        form->show();
        if (!answers)
            return;
        QVERIFY(waitUntil([&] { return form->session.pollOn(); }));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
        sim->pump.clearFrames();
    }

    // The window program on these settings, its first pump's calibration window open; null
    // when that failed.
    CalibrationWizard* openWizard(const QStringList& lines, bool answers = true) {
        startWindow(lines, answers);
        if (QTest::currentTestFailed() || !waitUntil([&] { return form->session.idle(); }))
            return nullptr;
        form->panel(0).calibrateClicked();
        return form->panel(0).calibrationWizard();
    }

    // A run of 2 s at 100 ul/min (the least to weigh shortened), done and ready to be weighed.
    void oneShortRun(CalibrationWizard* wizard) {
        wizard->setLeastToWeigh(1, 1);
        if (wizard->currentId() == CalibrationWizard::PreparePage) {
            named<QSpinBox>(wizard, "calibrationTime")->setValue(2);
            wizard->next();
        }
        QSignalSpy ended(wizard, &CalibrationWizard::runEnded);
        named<QPushButton>(wizard, "calibrationStart")->click();
        QVERIFY(waitUntil([&] { return ended.count() == 1; }, 8000));
        QVERIFY2(ended.first().at(0).toBool(), qPrintable(ended.first().at(1).toString()));
        QVERIFY(waitUntil([&] { return form->session.idle(); }));
    }

    void startNet() {
        base = QStringLiteral("cal%1").arg(++netCount);
        watcher = std::make_unique<Watcher>(broker.port);
        net =
            std::make_unique<MqttFrontEnd>(form->station, stationConfig(broker, base), &commands());
        net->setMinimumGapMs(20);
        QString error;
        QVERIFY2(net->start(error), qPrintable(error));
    }

    RemoteCommands& commands() {
        remote = std::make_unique<RemoteCommands>(form->station, RemoteCommands::Options{});
        return *remote;
    }

    QString script(const QStringList& lines) {
        const QString path = scripts.filePath(QStringLiteral("script%1.ssc").arg(++scriptCount));
        writeScriptFile(path, lines);
        return path;
    }

    DialogRecorder recorder;
    QTemporaryDir scripts;
    int scriptCount = 0;
    Broker broker;
    QString base;
    int netCount = 0;
    std::unique_ptr<SimPort> sim;
    std::unique_ptr<MainWindow> form;
    std::unique_ptr<RemoteCommands> remote;
    std::unique_ptr<Watcher> watcher;
    std::unique_ptr<MqttFrontEnd> net;
};

DOSIX_TEST_MAIN(CalibrationTest)
#include "tst_calibration.moc"
