// The stored settings and the command line, against real settings files.
#include "app/Settings.h"
#include "model/Errors.h"
#include "pump/PumpStation.h"
#include "pump/StationSetup.h"
#include "support/WindowTest.h"
#ifdef Q_OS_LINUX
#include "support/FullDisk.h"
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>

using namespace dosixtest;

// Checks reading and writing of the stored settings, and the choice of service mode by the first
// argument. Most tests put raw lines into the settings file, go through SettingsStore or
// PumpStation, and compare fields or the text of the file, so that both directions are tied to the
// file format. Messages the program would show go to one shared recorder; a test has to fetch them
// with takeMessages() before it ends, because cleanup() checks for what is left. The slots ending
// in _data supply the rows for the slot of the same name.
class SettingsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after each data row, not just each test function,
    // so a row does not start with the file of the row before it.
    void init() { clearConfig(); }
    void cleanup() { recorder.verifyNothingLeft(); }

    void readsValues_data() {
        // The rows hold lines as they stand in the file, where QSettings writes the space in a key
        // as %20. An empty list means that there is no file at all.
        QTest::addColumn<QStringList>("file");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("pumps");
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("top");
        QTest::addColumn<int>("speed");
        QTest::addColumn<QString>("script");
        QTest::addColumn<float>("factor");
        QTest::addColumn<bool>("error");

        // Volume per count: about 0.0189 for 1/52.8 and half of that, about 0.0095, for 1/105.6.
        // The rows expect the smaller factor for a complete read with type 4 and the larger one
        // for types 3 and 5.
        const float per528 = float(1.0 / 52.8);
        const float per1056 = float(1.0 / 105.6);
        // These are the defaults that the later rows expect for keys missing from their files:
        // port 0, type 4, one pump, position 1/1, speed 100 and "*.ssc".
        QTest::newRow("first run, no file")
            << QStringList() << 0 << 4 << 1 << 1 << 1 << 100 << "*.ssc" << per1056 << false;
        QTest::newRow("all values")
            << QStringList{"COM%20port=7",
                           "type%20pump=4",
                           "num%20pump=2",
                           "left=-20",
                           "top=300",
                           "speed0=250",
                           "script%20file0=/data/run 1.ssc"}
            << 7 << 4 << 2 << -20 << 300 << 250 << "/data/run 1.ssc" << per1056 << false;
        QTest::newRow("type 3") << QStringList{"type%20pump=3"} << 0 << 3 << 1 << 1 << 1 << 100
                                << "*.ssc" << per528 << false;
        QTest::newRow("type 5") << QStringList{"type%20pump=5"} << 0 << 5 << 1 << 1 << 1 << 100
                                << "*.ssc" << per528 << false;
        // 260 is 256 + 4, so 4 is left in 8 bits. In the next row 513 is 2 * 256 + 1, which leaves
        // 1.
        QTest::newRow("type 260 keeps its low 8 bits")
            << QStringList{"type%20pump=260"} << 0 << 4 << 1 << 1 << 1 << 100 << "*.ssc" << per1056
            << false;
        QTest::newRow("num pump 513 keeps its low 8 bits")
            << QStringList{"num%20pump=513"} << 0 << 4 << 1 << 1 << 1 << 100 << "*.ssc" << per1056
            << false;
        // Text that is not a number is no read error: the value falls back to its default and no
        // message is shown. This is unlike the rows further down, where the value is not a plain
        // string.
        QTest::newRow("left abc and empty top give defaults")
            << QStringList{"left=abc", "top=", "speed0=12x"} << 0 << 4 << 1 << 1 << 1 << 100
            << "*.ssc" << per1056 << false;
        // A leading $ marks hexadecimal digits, so $10 is 16.
        QTest::newRow("hexadecimal integer text") << QStringList{"COM%20port=$10"} << 16 << 4 << 1
                                                  << 1 << 1 << 100 << "*.ssc" << per1056 << false;
        // A key that is present without text differs from a missing key, which gives "*.ssc".
        QTest::newRow("empty script file stays empty")
            << QStringList{"script%20file0="} << 0 << 4 << 1 << 1 << 1 << 100 << "" << per1056
            << false;
        // QSettings turns an unquoted comma into a string list, which is not accepted as a value.
        // The port is read first, so nothing after it is taken: type 4 and left=50 are in the
        // file, yet the fields stay 0 and the script name empty.
        QTest::newRow("COM port as a list stops at once")
            << QStringList{"COM%20port=3, 4", "type%20pump=4", "left=50"} << 0 << 0 << 0 << 0 << 0
            << 0 << "" << per528 << true;
        QTest::newRow("COM port as a typed value stops at once")
            << QStringList{"COM%20port=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x3)", "left=50"} << 0 << 0
            << 0 << 0 << 0 << 0 << "" << per528 << true;
        // Shows the order of reading: port, type and pump count come before left and keep 5, 4 and
        // 1, while top=9 comes after it and is not reached. The factor expected is per528 although
        // type 4 was read, unlike in a complete read.
        QTest::newRow("a later typed value keeps what came before")
            << QStringList{"COM%20port=5", "type%20pump=4", "num%20pump=1",
                           "left=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x3)", "top=9"}
            << 5 << 4 << 1 << 0 << 0 << 0 << "" << per528 << true;
    }

    void readsValues() {
        QFETCH(QStringList, file);
        if (!file.isEmpty())
            writeSettingsFile(file);
        const Settings settings = readSettings();
        // QTEST needs the exact type of the column, hence the conversions to int here and below.
        QTEST(int(settings.pumps[0].port), "port");
        QTEST(int(settings.pumpType.code()), "type");
        QTEST(int(settings.pumpCountValue), "pumps");
        QTEST(int(settings.position.x()), "left");
        QTEST(int(settings.position.y()), "top");
        QTEST(int(settings.pumps[0].speed), "speed");
        QTEST(settings.pumps[0].scriptFile, "script");
        // The factor is not a field of the settings; a station built from them, also from an
        // incomplete read, has to supply it.
        PumpStation station(settings);
        QTEST(station.session(0).volumePerCount(), "factor");
        QFETCH(bool, error);
        QCOMPARE(recorder.takeMessages(),
                 error ? QStringList{"Error of Registry reading"} : QStringList());
    }

    void writesStringsAndLeavesReadOnlyValues() {
        writeSettingsFile({"type%20pump=3", "num%20pump=2"});
        Settings settings;
        settings.pumps[0].port = 12;
        settings.position = QPoint(-5, 40);
        settings.pumps[0].speed = 350;
        // The comma and the space are there on purpose: written without quotes, the path would
        // come back as a list and the read would stop at it.
        settings.pumps[0].scriptFile = QStringLiteral("/tmp/a, b.ssc");
        settings.pumpType = PumpType::of(9); // never written
        settings.pumpCountValue = 9;
        SettingsStore().write(settings);

        QFile file(settingsFilePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Looks at the raw text first, because reading back alone would also pass if both
        // directions shared a wrong key or format. The script path is left to the read below, as
        // its quoting is up to QSettings.
        const QString text = QString::fromUtf8(file.readAll());
        for (const char* line :
             {"COM%20port=12", "left=-5", "top=40", "speed0=350", "type%20pump=3", "num%20pump=2"})
            QVERIFY2(text.contains(QLatin1String(line)), line);

        const Settings read = SettingsStore().read().settings;
        QCOMPARE(read.pumps[0].port, 12);
        // The type and the pump count still come from the file, 3 and 2, and not from the 9 set in
        // memory.
        QCOMPARE(read.pumpType.code(), uint8_t(3));
        QCOMPARE(read.pumpCountValue, uint8_t(2));
        QCOMPARE(read.pumps[0].scriptFile, QStringLiteral("/tmp/a, b.ssc"));
    }

    // What close writes after a start-up that read the file: values read and values changed
    // in the session; a value that was not read, and not changed, stays as the file has it.
    void closeWritesOnlyWhatItKnows_data() {
        QTest::addColumn<QStringList>("file");
        QTest::addColumn<bool>("damaged");
        QTest::addColumn<bool>("baseline");
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QStringList>("expected");

        // The lines stand in the order in which the values are read, so the index of a damaged
        // line decides how much is read before the stop: nothing for index 0, and port, type and
        // pump count for index 3.
        const QStringList stored{"COM%20port=7",
                                 "type%20pump=3",
                                 "num%20pump=1",
                                 "left=40",
                                 "top=50",
                                 "speed0=250",
                                 "script%20file0=/data/a.ssc"};
        QStringList firstDamaged = stored;
        firstDamaged[0] = "COM%20port=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x3)";
        QStringList middleDamaged = stored;
        middleDamaged[3] = "left=40, 41";

        // Nothing was changed in the session, so the file must come out as it went in, the damaged
        // line included. The same holds for the next row.
        QTest::newRow("damaged first value")
            << firstDamaged << true << true << QStringList() << firstDamaged;
        QTest::newRow("damaged middle value")
            << middleDamaged << true << true << QStringList() << middleDamaged;
        QTest::newRow("all read, window moved")
            << stored << false << true << QStringList{"left=60", "top=70"}
            << QStringList{"COM%20port=7",
                           "type%20pump=3",
                           "num%20pump=1",
                           "left=60",
                           "top=70",
                           "speed0=250",
                           "script%20file0=/data/a.ssc"};
        // The three changed values are written, and the new port replaces the damaged line. Left
        // and top were never read and did not change, so 40 and 50 stay instead of being
        // overwritten by 0.
        QTest::newRow("changed after a damaged read")
            << firstDamaged << true << true
            << QStringList{"COM port=4", "speed0=300", "script file0=/data/b.ssc"}
            << QStringList{"COM%20port=4",
                           "type%20pump=3",
                           "num%20pump=1",
                           "left=40",
                           "top=50",
                           "speed0=300",
                           "script%20file0=/data/b.ssc"};
        // Type and pump count are missing from the expected lines because they are not written,
        // even when the file has none.
        QTest::newRow("first run: defaults are written")
            << QStringList() << false << true << QStringList()
            << QStringList{"COM%20port=0", "left=1", "top=1", "speed0=100", "script%20file0=*.ssc"};
        // Without a baseline the store cannot tell unread values from known ones, so the zeros of
        // the stopped read replace the stored values. The speed becomes 1, since the test limits 0
        // to the range 1 to 800 first. Type and pump count stay, as they are not written.
        QTest::newRow("no baseline: everything is written")
            << firstDamaged << true << false << QStringList()
            << QStringList{"COM%20port=0", "type%20pump=3", "num%20pump=1",   "left=0",
                           "top=0",        "speed0=1",      "script%20file0="};
    }

    void closeWritesOnlyWhatItKnows() {
        QFETCH(QStringList, file);
        QFETCH(bool, damaged);
        QFETCH(bool, baseline);
        QFETCH(QStringList, changes);
        QFETCH(QStringList, expected);
        // A first run has no folder either, so the whole folder goes and the write has to manage
        // without it.
        if (file.isEmpty())
            QVERIFY(QDir(QFileInfo(settingsFilePath()).path()).removeRecursively());
        else
            writeSettingsFile(file);

        // One store has to do the reading, the baseline and the writing, because write() depends
        // on what the earlier calls left in it.
        SettingsStore store;
        const SettingsStore::Reading reading = store.read();
        if (!reading.complete)
            recorder.message(SettingsStore::readError());
        QCOMPARE(recorder.takeMessages(),
                 damaged ? QStringList{"Error of Registry reading"} : QStringList());
        Settings settings = reading.settings;
        // The speed box takes the stored speed within its limits (1 to 800) at start-up.
        settings.pumps[0].speed = qBound(1, settings.pumps[0].speed, 800);
        // Comes after the limit on the speed, so that the limit does not count as a change. With a
        // damaged first value the speed goes from 0 to 1; a baseline taken earlier would make that
        // look like a change and speed0=250 would be lost.
        if (baseline)
            store.rememberBaseline(settings);
        // Names are written with a plain space here, not %20. The value is all that follows the
        // first '=', and any name not tested for below falls through to the script file.
        for (const QString& change : changes) {
            const QString name = change.section('=', 0, 0);
            const QString value = change.section('=', 1);
            if (name == "COM port")
                settings.pumps[0].port = value.toInt();
            else if (name == "left")
                settings.position.setX(value.toInt());
            else if (name == "top")
                settings.position.setY(value.toInt());
            else if (name == "speed0")
                settings.pumps[0].speed = value.toInt();
            else
                settings.pumps[0].scriptFile = value;
        }
        store.write(settings);

        QStringList lines =
            QString::fromUtf8(fileBytes(settingsFilePath())).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.takeFirst(), QStringLiteral("[General]"));
        // The order in which QSettings writes keys does not matter, so both sides are sorted.
        // Comparing whole lists also catches a line too many or missing, which a search for single
        // lines would not.
        lines.sort();
        expected.sort();
        QCOMPARE(lines, expected);
    }

    void writeFailureIsReported() {
        // A folder where the settings file should be cannot be written.
        QDir().mkpath(settingsFilePath());
        QVERIFY_THROWS_EXCEPTION(ESettings, SettingsStore().write(Settings()));
        QDir(settingsFilePath()).removeRecursively();
    }

#ifdef Q_OS_LINUX
    void fullDiskKeepsTheFile_data() {
        QTest::addColumn<QString>("disk");
        QTest::newRow("tmpfs filled up") << "tmpfs";
        QTest::newRow("file-size limit") << "limit";
    }

    // Settings that do not fit are reported, and the file stays as it was, values the
    // program never writes included.
    void fullDiskKeepsTheFile() {
        QFETCH(QString, disk);
        const QString folder = QFileInfo(settingsFilePath()).path();
        QVERIFY(QDir().mkpath(folder));
        // The last key is one the program does not know, to show that a failed write loses no
        // foreign values either.
        const QStringList stored{"COM%20port=3", "type%20pump=3", "num%20pump=1",  "left=40",
                                 "top=50",       "speed0=250",    "sound%20cues=1"};
        Settings settings;
        settings.pumps[0].port = 4;
        settings.position = QPoint(10, 20);
        settings.pumps[0].speed = 300;
        // The 2000 characters make the new text longer than the 1024 bytes allowed in the limit
        // row, while the stored lines fit well within them.
        settings.pumps[0].scriptFile = QStringLiteral("/data/") + QString(2000, QLatin1Char('s'));
        const QString failure =
            QStringLiteral("Failed to write the settings to %1").arg(settingsFilePath());

        // Declared outside the branch so that the mount lasts until the file and the folder have
        // been compared; it goes away at the end of the test.
        std::unique_ptr<SmallTmpfs> tmpfs;
        QByteArray old;
        QString error;
        if (disk == "tmpfs") {
            tmpfs = std::make_unique<SmallTmpfs>(folder);
            // QSKIP leaves this row only; the other one needs no mount.
            if (!tmpfs->mounted())
                QSKIP(qPrintable("cannot mount a tmpfs here (" + tmpfs->whyNot() +
                                 "); the file-size limit row stands in for it"));
            // Must come after the mount, which hides whatever the folder held before.
            writeSettingsFile(stored);
            old = fileBytes(settingsFilePath());
            // One block left: QSettings' lock file takes it, and nothing remains for the
            // settings themselves.
            QVERIFY(tmpfs->fill(1));
            // If the write throws nothing, error stays empty and the comparison with failure below
            // reports it.
            try {
                SettingsStore().write(settings);
            } catch (const ESettings& e) {
                error = e.message();
            }
        } else {
            writeSettingsFile(stored);
            old = fileBytes(settingsFilePath());
            // Room for the old file, not for the new one.
            error = inChildWithFileSizeLimit(1024, [settings] {
                // This runs in a child process, so that the limit does not bind the test itself.
                // An exception cannot cross over to the parent, so the outcome travels as text,
                // and "written" stands for a write that went through.
                try {
                    SettingsStore().write(settings);
                } catch (const ESettings& e) {
                    return e.message();
                }
                return QStringLiteral("written");
            });
        }
        QCOMPARE(error, failure);
        // fileBytes() returns nothing for a file it cannot open, so without this check two failed
        // reads would pass as an unchanged file.
        QVERIFY(!old.isEmpty());
        QCOMPARE(fileBytes(settingsFilePath()), old);
        // No lock or temporary file may be left beside the settings, hidden ones included.
        // entryList() sorts by name, which is why the tmpfs filler goes in front.
        QStringList expected{QFileInfo(settingsFilePath()).fileName()};
        if (tmpfs)
            expected.prepend("filler");
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), expected);
    }
#endif

    // The word counts only as the first argument after the program name and only in lower case;
    // arguments after it do not matter.
    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("service");
        QTest::newRow("none") << QStringList{"prog"} << false;
        QTest::newRow("debug") << QStringList{"prog", "debug"} << true;
        QTest::newRow("adjust") << QStringList{"prog", "adjust", "x"} << true;
        QTest::newRow("Debug with a capital") << QStringList{"prog", "Debug"} << false;
        QTest::newRow("adjust second only") << QStringList{"prog", "x", "adjust"} << false;
    }

    void commandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, service);
        const bool asked = serviceModeAsked(arguments);
        if (asked)
            recorder.message(serviceModeWarning()); // as the program shows it
        QCOMPARE(asked, service);
        // The start-up code must come to the same answer as the function called directly above.
        QCOMPARE(StationSetup(arguments).settings().serviceMode, service);
        const QString warning =
            QString(23, QLatin1Char(' ')) + "Warning!\rProgramm running in \"Debugging\" mode !!!";
        QCOMPARE(recorder.takeMessages(), service ? QStringList{warning} : QStringList());
    }

private:
    // Reads the settings and shows what the program shows when a value could not be read.
    Settings readSettings() {
        const SettingsStore::Reading reading = SettingsStore().read();
        if (!reading.complete)
            recorder.message(SettingsStore::readError());
        // What was read before the stop is returned as well, since the rows check these partial
        // values too.
        return reading.settings;
    }

    static QByteArray fileBytes(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    DialogRecorder recorder;
};

DOSIX_TEST_MAIN(SettingsTest)
#include "tst_settings.moc"
