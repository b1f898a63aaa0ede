// The script line format: both readers, the writer's number formats, and the files.

#include "model/Errors.h"
#include "scripts/ScriptFormat.h"
#include "scripts/ScriptSummary.h"
#include "support/WindowTest.h"
#ifdef Q_OS_LINUX
#include "support/FullDisk.h"
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <limits>
#include <memory>
#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using dosixtest::DialogRecorder;

namespace {

// The warning the runner gives when the number written in line n is another.
QStringList lineWarning(const ScriptStep& job, int n) {
    // The number comes from job.lineNo, which parseScriptLine fills from the line's own first
    // field, so a call only makes sense after the line was parsed. A line that starts with 7 but
    // stands at position 1 gives the warning for line # 1.
    if (job.lineNo == n)
        return {};
    return {QStringLiteral("Script error in line # ") + QString::number(n)};
}

// Times, speeds and volumes are 32-bit values. These limits are the results expected where a
// number is clamped or wraps.
constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32Min = std::numeric_limits<int32_t>::min();

// "de" has a decimal comma (and a point as group separator), "en" a decimal point (and a
// comma as group separator), "C" a decimal point and no group separator.
void useLocale(const QString& name) {
    // A name other than "C" or "de" falls through to US English. The default locale belongs to the
    // whole process, so a test that calls this relies on cleanup() to put it back.
    if (name == QLatin1String("C"))
        QLocale::setDefault(QLocale::c());
    else
        QLocale::setDefault(name == QLatin1String("de")
                                ? QLocale(QLocale::German, QLocale::Germany)
                                : QLocale(QLocale::English, QLocale::UnitedStates));
}

// The field is quoted as it was cut from the line, including the space that ended it: the field
// "1.000,0 " appears in the message with that space before the closing quote.
QString conversionError(const QString& field) {
    return QStringLiteral("'%1' is not a valid floating point value").arg(field);
}

// The encoder is built without a flag for a byte order mark, so the result is bare text. Callers
// that need a mark put its two bytes in front themselves.
QByteArray utf16(const QString& text, QStringConverter::Encoding encoding) {
    QStringEncoder encoder(encoding);
    return encoder.encode(text);
}

// A file that cannot be opened gives an empty array, so a comparison with bytes that are not empty
// fails at that point.
QByteArray readBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// WriteOnly empties a file that is already there, so rows of one test can reuse a file name. A
// short write counts as failure, because the count must equal the size of the array.
bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Test tables keep their cells as QVariant, so an enum used as a column type has to be known to
// the meta-type system. The macro must stand at global scope and ahead of the first use of the
// type in a table.
Q_DECLARE_METATYPE(ScriptEncoding)

class TestScriptFormat : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function, and for a test with a table after each row.
    // Without it a decimal comma set by one row would still be in force for a later test that sets
    // no locale.
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    // Qt Test runs the private slots in the order of their declaration. A slot ending in _data is
    // not a test: it is called first to fill the table for the slot of the same name, which then
    // runs once per row.
    void actionCodes_data();
    void actionCodes();
    // With no _data slot beside it, this test runs once and walks through its cases itself.
    void actionNamesReadBackAsTheirCodes();

    void takingFields_data();
    void takingFields();

    void integerValue_data();
    void integerValue();

    void timeConversion_data();
    void timeConversion();
    void floatConversion_data();
    void floatConversion();

    void runnerLine_data();
    void runnerLine();
    void lineNumberGaps();
    void lineBeyondTheEnd();

    void editorLine_data();
    void editorLine();

    void timeFormat_data();
    void timeFormat();
    void everyEditorTimeReadsBack_data();
    void everyEditorTimeReadsBack();
    void savedLineReadsBack_data();
    void savedLineReadsBack();

    void volumeRounding_data();
    void volumeRounding();
    void timeRounding_data();
    void timeRounding();

    void fileRoundTrip_data();
    void fileRoundTrip();
    void lineEnds_data();
    void lineEnds();
    void hostileFiles_data();
    void hostileFiles();
    void longLineParses();
    void fileErrors();
    void refusedFiles_data();
    void refusedFiles();
    void saveReplacesTheWholeFile();
    void summary_data();
    void summary();
    void checkUnderEveryLocale_data();
    void checkUnderEveryLocale();
    void checkSpeedsOfThePumpType_data();
    void checkSpeedsOfThePumpType();
    void clockOfARun_data();
    void clockOfARun();
#ifdef Q_OS_LINUX
    // Declared under the same condition as the definitions and the include of the helper header,
    // so the slots exist on Linux builds alone.
    void saveToAFullDisk_data();
    void saveToAFullDisk();
#endif

private:
    // One folder serves the file tests for as long as the test object lives, and is removed with
    // it. Files from earlier tests stay in it, so each test uses file names of its own and looks
    // for leftovers by name instead of listing the whole folder.
    QTemporaryDir dir;
};

// A name counts wherever it appears in the field, with upper and lower case told apart. The fields
// end in a space because the runner cuts an action from its line with the space still attached.
void TestScriptFormat::actionCodes_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("code");
    QTest::newRow("Fast_Drain") << "Fast_Drain " << 0;
    QTest::newRow("Drain") << "Drain " << 1;
    // The text after the name does not matter: "Drain2 " contains "Drain" and so has its code.
    QTest::newRow("Drain2") << "Drain2 " << 1;
    QTest::newRow("drain") << "drain " << -1;
    QTest::newRow("Fast_Pump") << "Fast_Pump " << 2;
    QTest::newRow("Pump") << "Pump " << 3;
    QTest::newRow("Stop") << "Stop " << 4;
    QTest::newRow("Pause") << "Pause " << 5;
    QTest::newRow("Flush") << "Flush " << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("inside other text") << "xxPumpxx" << 3;
    // Position in the text does not decide. Pump has code 3 and Pause code 5, so Pump is found
    // although Pause is written first.
    QTest::newRow("first name in list order wins") << "PausePump" << 3;
    // Both Drain (1) and Fast_Drain (0) occur in this text. The lower code wins, which also keeps
    // a plain "Fast_Drain " from being taken for Drain.
    QTest::newRow("Fast_Drain before Drain") << "DrainFast_Drain" << 0;
}

void TestScriptFormat::actionCodes() {
    QFETCH(QString, field);
    QFETCH(int, code);
    QCOMPARE(actionCode(field), code);
}

void TestScriptFormat::actionNamesReadBackAsTheirCodes() {
    // The six script actions, and this program's two doses after them.
    QCOMPARE(actionNames().size(), 8);
    // Names that contain another name are the hard part: "Dose_Pump" contains "Pump", yet has to
    // give its own index and not 3. A name added to the list must pass this loop too.
    for (int code = 0; code < actionNames().size(); ++code)
        QCOMPARE(actionCode(actionNames()[code]), code);
    // The enum constants and the positions in the name list are two separate statements of the
    // same codes. These checks tie them together, so inserting a name in the middle of the list
    // shows up here.
    QCOMPARE(actionNames().indexOf("Pump"), int(actPump));
    QCOMPARE(actionNames().indexOf("Pause"), int(actPause));
    QCOMPARE(actionNames().indexOf("Dose_Pump"), int(actDosePump));
}

// The rest column is what remains in the line after the call, since takeField shortens the string
// it is given.
void TestScriptFormat::takingFields_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("keepSpace");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("rest");
    QTest::newRow("field and space") << "ab cd" << false << "ab"
                                     << "cd";
    QTest::newRow("keeping the space") << "ab cd" << true << "ab "
                                       << "cd";
    // The field ends at the first space and that one space goes with it. The other two stay in
    // front of the rest, which is why skipSpaces is needed before the next field.
    QTest::newRow("only the first space goes") << "ab   cd" << false << "ab"
                                               << "  cd";
    // A field exists only if a space ends it. Without one the result is empty and the line stays
    // whole, and this explains where the text of a short line ends up in both readers.
    QTest::newRow("no space: nothing taken") << "abcd" << false << ""
                                             << "abcd";
    QTest::newRow("tab is no separator") << "ab\tcd" << true << ""
                                         << "ab\tcd";
    QTest::newRow("space first") << " ab" << true << " "
                                 << "ab";
    QTest::newRow("empty") << "" << false << ""
                           << "";
}

void TestScriptFormat::takingFields() {
    QFETCH(QString, line);
    QFETCH(bool, keepSpace);
    QFETCH(QString, field);
    QFETCH(QString, rest);
    // The order matters: the call cuts the line, and the next check looks at what is left of it.
    QCOMPARE(takeField(line, keepSpace), field);
    QCOMPARE(line, rest);

    // Skipping removes leading spaces alone and leaves those after the text.
    QString spaced = QStringLiteral("   x  ");
    skipSpaces(spaced);
    QCOMPARE(spaced, QStringLiteral("x  "));
    // A tab stops the skipping at once, so the space behind it stays as well.
    QString tabbed = QStringLiteral("\t x");
    skipSpaces(tabbed);
    QCOMPARE(tabbed, QStringLiteral("\t x"));
}

// The value column is what the lenient integer reading gives. It reports no error: a field without
// digits is 0, and reading ends at the first character that does not fit.
void TestScriptFormat::integerValue_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("value");
    QTest::newRow("digits") << "500" << 500;
    QTest::newRow("leading spaces") << "   42" << 42;
    QTest::newRow("minus to the end") << "-5" << -5;
    QTest::newRow("plus") << "+7" << 7;
    // A minus sign counts only when the digits run to the end of the field. A field cut with its
    // space therefore loses its sign, and "-5 " reads as 5 while "-5" reads as -5.
    QTest::newRow("minus, trailing space") << "-5 " << 5;
    QTest::newRow("minus, stopped by x") << "-5x" << 5;
    QTest::newRow("stops at a letter") << "12ab" << 12;
    QTest::newRow("trailing space") << "50 " << 50;
    QTest::newRow("second number ignored") << "1 2" << 1;
    QTest::newRow("no digit") << "abc" << 0;
    QTest::newRow("sign only") << "-" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("tab is not skipped") << "\t5" << 0;
    // Hex digits may follow "$", "x" or "0x", in either case: $1F is 1 x 16 + 15 = 31.
    QTest::newRow("dollar hex") << "$1F" << 31;
    QTest::newRow("x hex") << "x10" << 16;
    QTest::newRow("0x hex") << "0x10" << 16;
    QTest::newRow("0X hex, small digits") << "0X1f" << 31;
    QTest::newRow("negative hex") << "-$10" << -16;
    QTest::newRow("hex stops at g") << "$1g" << 1;
    QTest::newRow("prefix without digits") << "$" << 0;
    QTest::newRow("int32 max") << "2147483647" << int32Max;
    // A number too large is not clamped here but keeps its low 32 bits, so 2147483648, one above
    // the maximum, becomes the minimum. Times behave differently, as they are clamped.
    QTest::newRow("wraps to int32 min") << "2147483648" << int32Min;
    QTest::newRow("low 32 bits of 2^32-1") << "4294967295" << -1;
    // The 20 nines do not fit in 64 bits either, so the wrapping has to hold while the digits are
    // read. 10^20 leaves 1661992960 after whole multiples of 2^32, and one less is the expected
    // value.
    QTest::newRow("low 32 bits of 10^20-1") << "99999999999999999999" << 1661992959;
    // The digits alone already wrap to the minimum, and negating the minimum in 32 bits gives the
    // minimum again.
    QTest::newRow("negated int32 min") << "-2147483648" << int32Min;
    QTest::newRow("eight hex digits") << "$FFFFFFFF" << -1;
}

void TestScriptFormat::integerValue() {
    QFETCH(QString, field);
    QFETCH(int, value);
    QCOMPARE(fieldIntValue(field), value);
}

// Times are minutes with decimals, converted to milliseconds by a factor of 60000. The fields
// carry the space that ended them in the line, as the runner passes them on.
void TestScriptFormat::timeConversion_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("ms");
    QTest::addColumn<bool>("fails");
    // Rows that convert and rows that fail have separate helpers, so the ms cell of a failing row
    // is a filler that the test does not compare.
    auto row = [](const char* name, const char* locale, const char* field, int ms) {
        QTest::newRow(name) << locale << field << ms << false;
    };
    auto failing = [](const char* name, const char* locale, const char* field) {
        QTest::newRow(name) << locale << field << 0 << true;
    };
    // A time that comes out as 0 ms is raised to 10 ms, so a step with time zero still has a
    // duration.
    row("de 0", "de", "0 ", 10);
    row("de 0,0", "de", "0,0 ", 10);
    // 0.00001 min is 0.6 ms. It is cut to 0 first and raised to 10 afterwards, so the minimum
    // applies to the truncated value.
    row("de 0,00001 truncates to 0", "de", "0,00001 ", 10);
    row("de 0,5", "de", "0,5 ", 30000);
    row("de 2,5", "de", "2,5 ", 150000);
    row("de 10,0", "de", "10,0 ", 600000);
    // The nearest double lies just below 0.7. Cutting its unrounded product with 60000 would give
    // 41999, so the conversion must not lose the last millisecond this way.
    row("de 0,7 exactly", "de", "0,7 ", 42000);
    row("de 0,1 exactly", "de", "0,1 ", 6000);
    row("de no digit before the comma", "de", ",5 ", 30000);
    row("de no digit after the comma", "de", "5, ", 300000);
    row("de spaces, sign, exponent", "de", "  +1,5E1  ", 900000);
    row("de small exponent", "de", "1e-3 ", 60);
    // A number too small for a double counts as zero and then becomes 10 ms. A number too large is
    // an error instead, as the row with 1e400 shows.
    row("de exponent below double range", "de", "1e-400 ", 10);
    // A negative time converts without an error here. It is checkScript that reports a time below
    // zero as a problem.
    row("de negative", "de", "-1 ", -60000);
    row("de truncated toward zero", "de", "-0,00001 ", 10);
    // 35791.3941167 x 60000 is 2147483647.002, which truncates to the largest 32-bit value without
    // clamping.
    row("de largest", "de", "35791,3941167 ", int32Max);
    // 35791.394116 x 60000 is 2147483646.96, cut to one below the maximum. Rounding to the nearest
    // would wrongly reach the maximum.
    row("de just below largest", "de", "35791,394116 ", int32Max - 1);
    // The product is 2147483648.004, one above the maximum, so this is the first row in which the
    // clamp acts.
    row("de clamped above", "de", "35791,3941334 ", int32Max);
    row("de clamped far above", "de", "1e300 ", int32Max);
    row("de clamped below", "de", "-1e300 ", int32Min);
    row("de 10000 minutes", "de", "10000,0 ", 600000000);
    failing("de empty", "de", "");
    failing("de space only", "de", " ");
    // A time reads the same under every regional setting: a point or a comma separates the
    // decimals, and no time is written with a group separator.
    row("de point", "de", "1.5 ", 90000);
    row("de point, no digit before", "de", ".5 ", 30000);
    row("de point and exponent", "de", "2.5e1 ", 1500000);
    // One decimal separator is allowed, whichever of the two it is. A second one, of the same or
    // the other kind, makes the field invalid instead of being read as a group separator.
    failing("de point and comma", "de", "1.2,3 ");
    failing("de separator alone", "de", ", ");
    failing("de two separators", "de", "1,2,3 ");
    failing("de exponent without digits", "de", "1e ");
    failing("de exponent sign only", "de", "1e+ ");
    failing("de two numbers", "de", "1 2 ");
    failing("de tab", "de", "\t1 ");
    failing("de text", "de", "abc ");
    // Hex is understood in integer fields but not in a time.
    failing("de hex", "de", "0x10 ");
    failing("de infinity", "de", "inf ");
    failing("de beyond double range", "de", "1e400 ");
    failing("de group separator", "de", "1.000,0 ");
    row("en 10.0", "en", "10.0 ", 600000);
    row("en 0.5", "en", "0.5 ", 30000);
    row("en 0", "en", "0 ", 10);
    row("en 10,0", "en", "10,0 ", 600000);
    failing("en group separator", "en", "1,000.0 ");
    failing("en two points", "en", "1.000.0 ");
    row("C 2,5", "C", "2,5 ", 150000);
    row("C 2.5", "C", "2.5 ", 150000);
    failing("C group separator", "C", "1,000.0 ");
}

void TestScriptFormat::timeConversion() {
    QFETCH(QString, locale);
    QFETCH(QString, field);
    QFETCH(int, ms);
    QFETCH(bool, fails);
    useLocale(locale);
    // Both outcomes go through one block. A result in a row that should fail stops at the first
    // check and shows the number, and an exception in a row that should convert stops in the
    // handler and shows its message.
    try {
        const int32_t result = scriptTimeMs(field);
        QVERIFY2(!fails, qPrintable(QString::number(result)));
        QCOMPARE(result, ms);
    } catch (const EConvertError& error) {
        QVERIFY2(fails, qPrintable(error.message()));
        QCOMPARE(error.message(), conversionError(field));
        // The variant that does not throw must refuse the same fields, otherwise two callers could
        // disagree about whether a time is valid.
        QVERIFY(!tryStrToFloat(field));
    }
}

// These are the plain number conversions, without the factor, minimum and clamp of a time. Spaces
// on both sides are accepted, as in " 1,5e2 ".
void TestScriptFormat::floatConversion_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("value");
    QTest::newRow("de 2,5") << "de"
                            << "2,5" << 2.5;
    QTest::newRow("de ,5") << "de"
                           << ",5" << 0.5;
    QTest::newRow("de 1,5e2") << "de"
                              << " 1,5e2 " << 150.0;
    QTest::newRow("de -0,25") << "de"
                              << "-0,25" << -0.25;
    QTest::newRow("de below range") << "de"
                                    << "1e-400" << 0.0;
    QTest::newRow("de largest double") << "de"
                                       << "1,7976931348623157e308" << 1.7976931348623157e308;
    QTest::newRow("en 2.5") << "en"
                            << "2.5" << 2.5;
    QTest::newRow("en 2,5") << "en"
                            << "2,5" << 2.5;
    QTest::newRow("de 2.5") << "de"
                            << "2.5" << 2.5;
}

void TestScriptFormat::floatConversion() {
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(double, value);
    useLocale(locale);
    QCOMPARE(strToFloat(text), value);
    // QCOMPARE of two doubles tolerates rounding noise, while the optionals are compared with
    // their own equality, so this line is the stricter of the two.
    QCOMPARE(tryStrToFloat(text), std::optional<double>(value));
}

// The columns follow the order in which the fields are set. Status, line number and action are
// expected in failing rows too, while time, speed and volume apply only where the error cell is
// empty.
void TestScriptFormat::runnerLine_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("lineNo");
    QTest::addColumn<int>("actCode");
    QTest::addColumn<QString>("error"); // empty: the line converts
    QTest::addColumn<int>("timeMs");
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("volume");

    // The two spaces after Pump come from the cut fields, which keep their space: "Script - " +
    // "Pump " + " - " + "10,0 " + "min". With both fields empty the same pieces give "Script -  -
    // min".
    const QString pumpStatus = QStringLiteral("Script - Pump  - 10,0 min");
    QTest::newRow("three spaces") << "de"
                                  << "1   Pump   10,0   50   500" << QStringList() << pumpStatus
                                  << 1 << 3 << "" << 600000 << 50 << 500;
    QTest::newRow("one space") << "de"
                               << "1 Pump 10,0 50 500" << QStringList() << pumpStatus << 1 << 3
                               << "" << 600000 << 50 << 500;
    QTest::newRow("ten spaces") << "de"
                                << "1          Pump          10,0          50          500"
                                << QStringList() << pumpStatus << 1 << 3 << "" << 600000 << 50
                                << 500;
    QTest::newRow("trailing spaces") << "de"
                                     << "1   Pump   10,0   50   500   " << QStringList()
                                     << pumpStatus << 1 << 3 << "" << 600000 << 50 << 500;
    QTest::newRow("fast drain") << "de"
                                << "1   Fast_Drain   2,5   500   1250" << QStringList()
                                << "Script - Fast_Drain  - 2,5 min" << 1 << 0 << "" << 150000 << 500
                                << 1250;
    // An unknown action is not an error for the reader. The code is -1 and the remaining fields
    // are converted as usual, so a caller has to look at the code before acting on the step.
    QTest::newRow("unknown action")
        << "de"
        << "1   Flush   1,0   0   0" << QStringList() << "Script - Flush  - 1,0 min" << 1 << -1
        << "" << 60000 << 0 << 0;
    // A taken field keeps its space, so a sign before it is dropped; the volume is the rest.
    QTest::newRow("signs") << "de"
                           << "-1   Pump   1,0   -50   -500" << QStringList()
                           << "Script - Pump  - 1,0 min" << 1 << 3 << "" << 60000 << 50 << -500;
    // The tab joins number and action into one field, which reads as 1, and the other fields move
    // up by one. "10,0 " is taken as the action (-1), "50 " as 50 minutes or 3000000 ms, no field
    // is left for the speed, and 500 is the volume.
    QTest::newRow("tab is no separator")
        << "de"
        << "1\tPump   10,0   50   500" << QStringList() << "Script - 10,0  - 50 min" << 1 << -1
        << "" << 3000000 << 0 << 500;
    QTest::newRow("point under a point locale")
        << "en"
        << "1   Pump   10.0   50   500" << QStringList() << "Script - Pump  - 10.0 min" << 1 << 3
        << "" << 600000 << 50 << 500;
    QTest::newRow("comma under a point locale")
        << "en"
        << "1   Pump   10,0   50   500" << QStringList() << pumpStatus << 1 << 3 << "" << 600000
        << 50 << 500;
    QTest::newRow("point under a comma locale")
        << "de"
        << "1   Pump   10.0   50   500" << QStringList() << "Script - Pump  - 10.0 min" << 1 << 3
        << "" << 600000 << 50 << 500;
    QTest::newRow("comma under the C locale")
        << "C"
        << "1   Drain   2,5   100   250" << QStringList() << "Script - Drain  - 2,5 min" << 1 << 1
        << "" << 150000 << 100 << 250;
    // "5,0" has no space behind it, so it is not taken as a field and the time is empty. This is
    // why the message quotes an empty text and the status shows no time.
    QTest::newRow("three fields") << "de"
                                  << "1   Stop   5,0" << QStringList() << "Script - Stop  - min"
                                  << 1 << 4 << conversionError("") << 0 << 0 << 0;
    // An empty line reads as number 0, which differs from its position 1, so the warning is due as
    // well as the conversion error.
    QTest::newRow("empty line") << "de"
                                << "" << QStringList{"Script error in line # 1"}
                                << "Script -  - min" << 0 << -1 << conversionError("") << 0 << 0
                                << 0;
    // A wrong number does not stop the reading: the record keeps the 7 and the step is complete.
    QTest::newRow("wrong number") << "de"
                                  << "7   Stop   1,0   0   0"
                                  << QStringList{"Script error in line # 1"}
                                  << "Script - Stop  - 1,0 min" << 7 << 4 << "" << 60000 << 0 << 0;
}

// Parses one line on its own at position 1 and compares both what the reader returns and what it
// leaves behind when the time does not convert.
void TestScriptFormat::runnerLine() {
    QFETCH(QString, locale);
    QFETCH(QString, line);
    QFETCH(QStringList, messages);
    QFETCH(QString, status);
    QFETCH(int, lineNo);
    QFETCH(int, actCode);
    QFETCH(QString, error);
    QFETCH(int, timeMs);
    QFETCH(int, speed);
    QFETCH(int, volume);
    useLocale(locale);
    DialogRecorder boxes;

    // The previous step's record: a failed conversion leaves its later fields.
    ScriptStep job{99, 99, 99, 99, 99};
    QString statusText = QStringLiteral("previous");
    try {
        // Positions count from 1. The record and the status text are filled in place, so what was
        // set before an exception can still be seen afterwards.
        parseScriptLine(QStringList{line}, 0, 1, job, statusText);
        // Reached only if nothing was thrown, so a row that names an error fails here when its
        // time converts after all.
        QVERIFY2(error.isEmpty(), "the time converted");
        QCOMPARE(job.timeMs, timeMs);
        QCOMPARE(job.speed, speed);
        QCOMPARE(job.volume, volume);
    } catch (const EConvertError& thrown) {
        QCOMPARE(thrown.message(), error);
        // Time, speed and volume still hold the 99 of the previous record, because the failed time
        // conversion ends the reading before any of the three is set.
        QCOMPARE(job.timeMs, 99);
        QCOMPARE(job.speed, 99);
        QCOMPARE(job.volume, 99);
    }
    // These checks stand after the block because status, line number and action are set before the
    // time is converted, and so must be right with or without an exception.
    QCOMPARE(statusText, status);
    QCOMPARE(job.lineNo, lineNo);
    QCOMPARE(job.actCode, actCode);
    QCOMPARE(lineWarning(job, 1), messages);
    boxes.verifyNothingLeft();
}

// The second line is numbered 3 and the third 4. Reading goes by position, so the gap costs
// warnings but no step.
void TestScriptFormat::lineNumberGaps() {
    useLocale("de");
    DialogRecorder boxes;
    const QStringList lines{"1   Pump   1,0   50   50", "3   Stop   0,5   0   0",
                            "4   Pause   0,5   0   0"};
    // The record is shared by all rounds of the loop, as in a run, so the checks after it see the
    // values of the last line.
    ScriptStep job;
    QString statusText;
    QList<int> codes;
    QStringList warnings;
    for (int n = 1; n <= lines.size(); ++n) {
        parseScriptLine(lines, 0, n, job, statusText);
        codes.append(job.actCode);
        warnings += lineWarning(job, n);
    }
    QCOMPARE(codes, (QList<int>{actPump, actStop, actPause}));
    QCOMPARE(job.lineNo, 4);
    QCOMPARE(job.timeMs, 30000);
    // The warnings name the positions 2 and 3, not the numbers 3 and 4 written in the lines.
    QCOMPARE(warnings, (QStringList{"Script error in line # 2", "Script error in line # 3"}));
    boxes.verifyNothingLeft();
}

// A position outside the list is read like an empty line: number 0, action -1, and a conversion
// error for the empty time.
void TestScriptFormat::lineBeyondTheEnd() {
    useLocale("de");
    DialogRecorder boxes;
    ScriptStep job;
    QString statusText;
    QStringList warnings;
    // Zero and 2 lie just outside a list of one line. The two limits of int are where index
    // arithmetic such as n - 1 could overflow.
    for (int n : {0, 2, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
        QVERIFY_THROWS_EXCEPTION(
            EConvertError,
            parseScriptLine(QStringList{"1   Stop   1,0   0   0"}, 0, n, job, statusText));
        QCOMPARE(statusText, QStringLiteral("Script -  - min"));
        QCOMPARE(job.lineNo, 0);
        QCOMPARE(job.actCode, -1);
        warnings += lineWarning(job, n);
    }
    // Four positions give three warnings. At position 0 the number read is also 0, so the two
    // agree and no warning is due.
    QCOMPARE(warnings, (QStringList{"Script error in line # 2", "Script error in line # 2147483647",
                                    "Script error in line # -2147483648"}));
    boxes.verifyNothingLeft();
}

// The cells are action, time, speed and volume as text. The editor's reader cuts fields by the
// same rule as the runner but converts nothing, so it cannot fail on a bad number.
void TestScriptFormat::editorLine_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("cells");
    const QStringList pump{"Pump", "10,0", "50", "500"};
    QTest::newRow("three spaces") << "1   Pump   10,0   50   500" << pump;
    QTest::newRow("one space") << "1 Pump 10,0 50 500" << pump;
    QTest::newRow("ten spaces") << "1          Pump          10,0          50          500" << pump;
    // The first field is removed without being looked at, so a line with "x" for its number still
    // fills the table.
    QTest::newRow("number dropped unread") << "x   Pump   10,0   50   500" << pump;
    QTest::newRow("separator kept as written")
        << "12   Drain   2.5   50   125" << QStringList{"Drain", "2.5", "50", "125"};
    // After the number and "Stop ", the rest "5,0" has no space, so nothing can be taken for time
    // and speed. What is left over always goes into the last cell, here the volume.
    QTest::newRow("three fields") << "1   Stop   5,0" << QStringList{"Stop", "", "", "5,0"};
    QTest::newRow("two fields") << "1   Stop" << QStringList{"", "", "", "Stop"};
    QTest::newRow("number only") << "7" << QStringList{"", "", "", "7"};
    QTest::newRow("empty") << "" << QStringList{"", "", "", ""};
    // "1<tab>Pump " goes as the number, so 10,0 lands in the action cell and 50 in the time cell.
    QTest::newRow("tab is no separator")
        << "1\tPump   10,0   50   500" << QStringList{"10,0", "50", "", "500"};
    // The volume is whatever remains after three taken fields, inner spaces included.
    QTest::newRow("rest of the line is the volume")
        << "1   Pump   10,0   50   500   9" << QStringList{"Pump", "10,0", "50", "500   9"};
}

void TestScriptFormat::editorLine() {
    QFETCH(QString, line);
    QFETCH(QStringList, cells);
    QCOMPARE(splitEditorLine(line), cells);
}

// The rows give the text with a decimal comma. The number is limited to six significant digits and
// to hundredths, and at least one decimal is written even for whole minutes.
void TestScriptFormat::timeFormat_data() {
    QTest::addColumn<double>("minutes");
    QTest::addColumn<QString>("comma");
    auto row = [](const char* text, double minutes) {
        // The row is named after its number with 17 digits, enough to tell any two doubles apart
        // even when they are written as the same text, such as 10000 and 9999.995.
        QTest::addRow("%.17g", minutes) << minutes << QString::fromLatin1(text);
    };
    row("0,0", 0);
    row("20,0", 20);
    row("2,5", 2.5);
    row("1,25", 1.25);
    row("1234,5", 1234.5);
    row("1234,51", 1234.51);
    // Six significant digits leave two decimals here: 1234.567 becomes 1234.57.
    row("1234,57", 1234.567);
    row("999,94", 999.94);
    row("99,95", 99.95);
    row("0,12", 0.125);       // tie to the even hundredth
    row("0,38", 0.375);       // tie to the even hundredth
    row("0,35", 0.35);        // as written, though the double lies just below 0.35
    row("0,2", double(0.2f)); // a float's noise vanishes in the six digits
    // Half a hundredth is a tie between 0.00 and 0.01 and goes to the even 0.00. The next row,
    // just above the tie, rounds up.
    row("0,0", 0.005);
    row("0,01", 0.0051);
    row("10000,0", 10000);
    // In six digits this is a tie between 9999.99 and 10000.0. It goes to the even one, which
    // carries through all the digits.
    row("10000,0", 9999.995);
    row("123456,0", 123456.5); // six digits: the tie goes to the even 123456
    // The seventh digit before the separator is lost to the limit of six and a zero is written in
    // its place.
    row("1234570,0", 1234567);
    row("1000000,0", 1e6);
    row("-2,5", -2.5);
    // A negative number that rounds to zero is written without its sign.
    row("0,0", -0.001);
    // Rounded up, these would leave the double range and not read back: they round toward zero.
    const QString largest = QStringLiteral("179769") + QString(303, u'0') + QStringLiteral(",0");
    QTest::newRow("largest double") << std::numeric_limits<double>::max() << largest;
    QTest::newRow("lowest double")
        << std::numeric_limits<double>::lowest() << QLatin1Char('-') + largest;
}

void TestScriptFormat::timeFormat() {
    QFETCH(double, minutes);
    QFETCH(QString, comma);
    useLocale("de");
    QCOMPARE(formatScriptTime(minutes), comma);
    useLocale("en");
    // Only the separator may differ between the locales. A group separator in either text would
    // make the comparison fail, and the reader would refuse such a time.
    QString point = comma;
    point.replace(QLatin1Char(','), QLatin1Char('.'));
    QCOMPARE(formatScriptTime(minutes), point);
}

void TestScriptFormat::everyEditorTimeReadsBack_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("decimal comma") << "de";
    QTest::newRow("decimal point") << "en";
}

// Writer and reader are tested against each other over whole ranges, because a hundredth lost in
// either direction would change a step's time each time a script is saved and loaded.
void TestScriptFormat::everyEditorTimeReadsBack() {
    QFETCH(QString, locale);
    useLocale(locale);
    // Whole minutes from the time box, and hundredths from the box or volume / speed.
    for (int minutes = 1; minutes <= 10000; ++minutes) {
        // The space stands in for the one that ends the time field in a line.
        const QString text = formatScriptTime(minutes) + QLatin1Char(' ');
        QCOMPARE(scriptTimeMs(text), minutes * 60000);
    }
    for (int hundredths = 1; hundredths <= 99999; ++hundredths) {
        // Dividing by 100 turns the counter into minutes, and the optional has a value because the
        // divisor is not zero. One hundredth of a minute is 600 ms, so 125 is written as 1,25 and
        // must read back as 75000.
        const QString text = formatScriptTime(*roundedTime(hundredths, 100)) + QLatin1Char(' ');
        QCOMPARE(scriptTimeMs(text), hundredths * 600);
    }
    // Texts of several hundred digits must still convert, and end at the 32-bit limits instead of
    // failing.
    QCOMPARE(scriptTimeMs(formatScriptTime(1e300) + QLatin1Char(' ')), int32Max);
    const double largest = std::numeric_limits<double>::max();
    QCOMPARE(scriptTimeMs(formatScriptTime(largest) + QLatin1Char(' ')), int32Max);
    QCOMPARE(scriptTimeMs(formatScriptTime(-largest) + QLatin1Char(' ')), int32Min);
}

// Qt Test fills the table of the test about to run, so calling the other slot gives this test the
// same two locale rows.
void TestScriptFormat::savedLineReadsBack_data() {
    everyEditorTimeReadsBack_data();
}

// Follows one step along the whole path: cells to line, line back to cells for the editor, and
// line to record for the runner.
void TestScriptFormat::savedLineReadsBack() {
    QFETCH(QString, locale);
    useLocale(locale);
    DialogRecorder boxes;
    // The cells start with the line number, followed by the four the editor shows. Time and volume
    // come from the same functions the other tests check: 50 x 2.5 gives 125.
    const QStringList cells{"3", "Drain", formatScriptTime(2.5), "50",
                            QString::number(roundedVolume(50, 2.5))};
    const QString line = scriptLine(cells);
    QCOMPARE(line, locale == "de" ? QStringLiteral("3   Drain   2,5   50   125")
                                  : QStringLiteral("3   Drain   2.5   50   125"));
    // The editor's reader drops the number, so the comparison leaves out the first cell.
    QCOMPARE(splitEditorLine(line), cells.mid(1));

    ScriptStep job;
    QString statusText;
    // Two empty lines stand in front so that the line is at position 3, in agreement with the
    // number written in it.
    parseScriptLine(QStringList{"", "", line}, 0, 3, job, statusText);
    QCOMPARE(job.lineNo, 3);
    QCOMPARE(job.actCode, int(actDrain));
    QCOMPARE(job.timeMs, 150000);
    QCOMPARE(job.speed, 50);
    QCOMPARE(job.volume, 125);
    boxes.verifyNothingLeft();
}

// The volume is speed times minutes, rounded to a whole number with ties going to the even one,
// and clamped to 32 bits.
void TestScriptFormat::volumeRounding_data() {
    QTest::addColumn<int>("speed");
    QTest::addColumn<double>("minutes");
    QTest::addColumn<int>("volume");
    QTest::newRow("50 x 20") << 50 << 20.0 << 1000;
    QTest::newRow("fast 500 x 2") << 500 << 2.0 << 1000;
    QTest::newRow("50 x 2,5") << 50 << 2.5 << 125;
    // 5 x 0.5 is 2.5 and goes down to 2, while 3 x 0.5 in the next row is 1.5 and goes up to 2.
    QTest::newRow("tie to even down") << 5 << 0.5 << 2;
    QTest::newRow("tie to even up") << 3 << 0.5 << 2;
    // As written the product is 3.5, a tie that goes to the even 4. The double for 0.7 lies
    // slightly below it, and rounding the raw product would give 3.
    QTest::newRow("tie as written: 5 x 0,7") << 5 << 0.7 << 4;
    QTest::newRow("tie as written: 5 x 0,3") << 5 << 0.3 << 2;
    QTest::newRow("below a half") << 4 << 0.1 << 0;
    QTest::newRow("negative tie") << -5 << 0.5 << -2;
    QTest::newRow("zero speed") << 0 << 5.0 << 0;
    QTest::newRow("clamped") << int32Max << 2.0 << int32Max;
    QTest::newRow("clamped below") << int32Min << 2.0 << int32Min;
    QTest::newRow("largest speed x 1") << int32Min << 1.0 << int32Min;
    // A time that is not a number gives 0, whereas an infinite one is clamped on the side of its
    // sign.
    QTest::newRow("not a number") << 50 << std::nan("") << 0;
    QTest::newRow("infinite") << -50 << HUGE_VAL << int32Min;
}

void TestScriptFormat::volumeRounding() {
    QFETCH(int, speed);
    QFETCH(double, minutes);
    QFETCH(int, volume);
    QCOMPARE(roundedVolume(speed, minutes), volume);
}

// The time is volume divided by speed, rounded to hundredths with ties going to the even
// hundredth.
void TestScriptFormat::timeRounding_data() {
    QTest::addColumn<int>("volume");
    QTest::addColumn<int>("speed");
    QTest::addColumn<double>("minutes");
    QTest::newRow("250 at 50") << 250 << 50 << 5.0;
    QTest::newRow("1 at 4") << 1 << 4 << 0.25;
    // 1 / 8 is 0.125, halfway between 0.12 and 0.13, and 2 is the even digit. In the next row
    // 0.375 goes up to 0.38 for the same reason.
    QTest::newRow("1 at 8: tie down to 0,12") << 1 << 8 << 0.12;
    QTest::newRow("3 at 8: tie up to 0,38") << 3 << 8 << 0.38;
    QTest::newRow("1 at 3") << 1 << 3 << 0.33;
    QTest::newRow("2 at 3") << 2 << 3 << 0.67;
    QTest::newRow("5 at 1000: tie to 0") << 5 << 1000 << 0.0;
    QTest::newRow("15 at 1000: tie to 0,02") << 15 << 1000 << 0.02;
    QTest::newRow("125 at 100") << 125 << 100 << 1.25;
    QTest::newRow("largest box values") << 10000 << 1 << 10000.0;
    QTest::newRow("negative tie") << -1 << 8 << -0.12;
    QTest::newRow("negative speed") << 3 << -8 << -0.38;
    // The quotient 2147483648 does not fit in 32 bits, so the division must be done in a wider
    // type. In int this pair of operands overflows.
    QTest::newRow("extremes") << int32Min << -1 << 2147483648.0;
}

void TestScriptFormat::timeRounding() {
    QFETCH(int, volume);
    QFETCH(int, speed);
    QFETCH(double, minutes);
    QCOMPARE(roundedTime(volume, speed), std::optional<double>(minutes));
    // A speed of 0 has no time. The result is an empty optional, not zero or infinity, and callers
    // have to test for it unless their speed cannot be 0.
    QCOMPARE(roundedTime(volume, 0), std::nullopt);
}

// Each row holds a file in the form the writer produces, with CR LF after the last line too, so
// that reading and writing must return the same bytes.
void TestScriptFormat::fileRoundTrip_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ScriptEncoding>("encoding");
    QTest::addColumn<QStringList>("lines");

    const QStringList script{"1   Pump   10,0   50   500", "2   Pause   0,5   0   0",
                             "3   Stop   1,0   0   0"};
    const QString text = script.join("\r\n") + "\r\n";
    // The accented letter, the euro sign and the emoji need two, three and four bytes in UTF-8,
    // and the emoji a surrogate pair in UTF-16.
    const QStringList unicode{"1   Pump   10,0   50   500 \u00e9\u20ac", "2   \U0001F600"};
    const QString unicodeText = unicode.join("\r\n") + "\r\n";

    QTest::newRow("8-bit") << text.toLatin1() << ScriptEncoding::Ansi << script;
    // Without a mark the bytes are decoded with the system's encoding, so the expected text is
    // built with the same decoder and does not assume what that encoding is.
    QTest::newRow("8-bit, bytes above 127")
        << QByteArray("1   Pump caf\xC3\xA9\r\n") << ScriptEncoding::Ansi
        << QStringList{QString(QStringDecoder(QStringConverter::System)
                                   .decode(QByteArray("1   Pump caf\xC3\xA9")))};
    QTest::newRow("UTF-8 mark") << QByteArray("\xEF\xBB\xBF") + unicodeText.toUtf8()
                                << ScriptEncoding::Utf8Bom << unicode;
    QTest::newRow("UTF-16 LE mark")
        << QByteArray("\xFF\xFE") + utf16(unicodeText, QStringConverter::Utf16LE)
        << ScriptEncoding::Utf16LE << unicode;
    QTest::newRow("UTF-16 BE mark")
        << QByteArray("\xFE\xFF") + utf16(unicodeText, QStringConverter::Utf16BE)
        << ScriptEncoding::Utf16BE << unicode;
    // One mark is removed as the sign of the encoding, and a second one stays in the first line as
    // U+FEFF. The literal is in two parts because a hex escape takes in every hex digit that
    // follows, and the 1 would become part of it.
    QTest::newRow("two UTF-8 marks: the second is text")
        << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF"
                      "1\r\n")
        << ScriptEncoding::Utf8Bom << QStringList{QChar(0xFEFF) + QStringLiteral("1")};
    QTest::newRow("empty") << QByteArray() << ScriptEncoding::Ansi << QStringList();
    // The encoding must survive without any text, so that a script saved from here starts with the
    // same mark.
    QTest::newRow("UTF-8 mark only")
        << QByteArray("\xEF\xBB\xBF") << ScriptEncoding::Utf8Bom << QStringList();
    QTest::newRow("UTF-16 LE mark only")
        << QByteArray("\xFF\xFE") << ScriptEncoding::Utf16LE << QStringList();
    // A single break is one empty line, while an empty file has no line. The two must stay apart
    // or saving would add or drop a break.
    QTest::newRow("one empty line")
        << QByteArray("\r\n") << ScriptEncoding::Ansi << QStringList{""};
    QTest::newRow("empty lines between") << QByteArray("1\r\n\r\n\r\n4\r\n") << ScriptEncoding::Ansi
                                         << QStringList{"1", "", "", "4"};
}

void TestScriptFormat::fileRoundTrip() {
    QFETCH(QByteArray, bytes);
    QFETCH(ScriptEncoding, encoding);
    QFETCH(QStringList, lines);
    const QString original = dir.filePath("original.ssc");
    const QString copy = dir.filePath("copy.ssc");
    QVERIFY(writeBytes(original, bytes));

    // Lines and encoding come back together, and the encoding has to be handed to the writer to
    // get the same file again.
    const ScriptText read = readScriptFile(original);
    QCOMPARE(read.encoding, encoding);
    QCOMPARE(read.lines, lines);

    writeScriptFile(copy, read.lines, read.encoding);
    QCOMPARE(readBytes(copy), bytes);
}

// CR LF, LF and CR each end a line, in any mixture. A break ends the line before it and does not
// start another, so a final break adds no empty line.
void TestScriptFormat::lineEnds_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");
    const QStringList abc{"a", "b", "c"};
    QTest::newRow("CR LF") << QByteArray("a\r\nb\r\nc\r\n") << abc;
    QTest::newRow("LF") << QByteArray("a\nb\nc\n") << abc;
    QTest::newRow("CR") << QByteArray("a\rb\rc\r") << abc;
    QTest::newRow("mixed") << QByteArray("a\rb\nc\r\n") << abc;
    QTest::newRow("no final break") << QByteArray("a\r\nb\r\nc") << abc;
    // The first CR is a break by itself and the CR LF after it counts as one more, which leaves
    // one empty line between a and b.
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QStringList{"a", "", "b"};
    // In this order the two characters are not a pair, so they make two breaks.
    QTest::newRow("LF CR") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
    QTest::newRow("two final breaks") << QByteArray("a\r\n\r\n") << QStringList{"a", ""};
    QTest::newRow("break only") << QByteArray("\n") << QStringList{""};
    // The length is given because the text contains zero bytes, at which a constructor without a
    // length would stop. Two bytes for the mark and two for each of three characters make 8.
    QTest::newRow("UTF-16 LF") << QByteArray("\xFF\xFE"
                                             "a\0\n\0b\0",
                                             8)
                               << QStringList{"a", "b"};
}

void TestScriptFormat::lineEnds() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);
    const QString original = dir.filePath("ends.ssc");
    QVERIFY(writeBytes(original, bytes));
    const ScriptText read = readScriptFile(original);
    QCOMPARE(read.lines, lines);

    // Written back, every line ends in CR LF.
    const QString copy = dir.filePath("ends-copy.ssc");
    writeScriptFile(copy, read.lines, read.encoding);
    QByteArray expected;
    // The row with a UTF-16 mark needs its mark and two-byte text. The text of the other rows is
    // plain ASCII, where Latin-1 gives the right bytes.
    if (read.encoding == ScriptEncoding::Utf16LE)
        expected =
            QByteArray("\xFF\xFE") + utf16(lines.join("\r\n") + "\r\n", QStringConverter::Utf16LE);
    else
        expected = (lines.join("\r\n") + "\r\n").toLatin1();
    QCOMPARE(readBytes(copy), expected);
}

// A line count of -1 means that the content cannot be predicted usefully, so count and last line
// are not checked and only the later steps apply.
void TestScriptFormat::hostileFiles_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("lineCount");
    QTest::addColumn<QString>("lastLine");

    // 37 is odd, so i * 37 runs through all 256 byte values in each block of 256. Adding i / 256
    // shifts each block, and the blocks differ.
    QByteArray binary;
    for (int i = 0; i < 4096; ++i)
        binary.append(char((i * 37 + i / 256) & 0xFF));
    QTest::newRow("binary") << binary << -1 << QString();
    QTest::newRow("binary after a UTF-8 mark")
        << QByteArray("\xEF\xBB\xBF") + binary << -1 << QString();
    QTest::newRow("binary after a UTF-16 mark")
        << QByteArray("\xFE\xFF") + binary << -1 << QString();
    // Bytes that do not decode are replaced and not dropped: 0xFF cannot occur in UTF-8, and 0xC3
    // lacks its second byte, so each becomes U+FFFD while the bracket after it survives.
    QTest::newRow("invalid UTF-8") << QByteArray("\xEF\xBB\xBF"
                                                 "a\xFF\xC3(b\r\n")
                                   << 1 << QStringLiteral("a\uFFFD\uFFFD(b");
    // Seven bytes are the mark, two characters and one byte over. The single byte at the end
    // becomes U+FFFD.
    QTest::newRow("odd UTF-16 LE") << QByteArray("\xFF\xFE"
                                                 "1\0 \0x",
                                                 7)
                                   << 1 << QStringLiteral("1 \uFFFD");
    QTest::newRow("odd UTF-16 BE") << QByteArray("\xFE\xFF\0"
                                                 "1\0 x",
                                                 7)
                                   << 1 << QStringLiteral("1 \uFFFD");
    // 0xD800 is the first half of a surrogate pair with no second half behind it. It is replaced,
    // and the letter that follows is still read.
    QTest::newRow("lone surrogate in UTF-16") << QByteArray("\xFF\xFE\x00\xD8"
                                                            "a\0",
                                                            6)
                                              << 1 << QStringLiteral("\uFFFDa");
    QTest::newRow("1 MB line") << QByteArray(1 << 20, '7') + "\r\n"
                               << 1 << QString(1 << 20, QLatin1Char('7'));
    QByteArray many;
    for (int i = 1; i <= 70000; ++i)
        many += QByteArray::number(i) + "   Pause   0,1   0   0\r\n";
    QTest::newRow("70,000 lines") << many << 70000 << QStringLiteral("70000   Pause   0,1   0   0");
    // One break fewer than the limit plus a last line without a break gives the number of lines
    // still accepted. One more is refused, as refusedFiles shows.
    QTest::newRow("as many lines as allowed") << QByteArray(maxScriptFileLines - 1, '\n') + "x"
                                              << int(maxScriptFileLines) << QStringLiteral("x");
    // Zero bytes are ordinary characters of a line and must not cut it short, so both texts are
    // built with their length of 5.
    QTest::newRow("NUL bytes") << QByteArray("1\0\0 2", 5) << 1
                               << QString::fromLatin1("1\0\0 2", 5);
}

void TestScriptFormat::hostileFiles() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, lineCount);
    QFETCH(QString, lastLine);
    const QString path = dir.filePath("hostile.ssc");
    QVERIFY(writeBytes(path, bytes));
    const ScriptText read = readScriptFile(path);
    if (lineCount >= 0) {
        QCOMPARE(read.lines.size(), lineCount);
        QCOMPARE(read.lines.last(), lastLine);
    }
    // Whatever came in can be taken apart by both readers and written out again.
    useLocale("de");
    DialogRecorder boxes;
    // A hundred lines are enough for the readers, and the row with 70,000 lines stays quick.
    const int steps = std::min<int>(read.lines.size(), 100);
    for (int n = 1; n <= steps; ++n) {
        ScriptStep job;
        QString statusText;
        // A time that does not convert is an accepted outcome here. Another type of exception is
        // not caught and makes the test fail.
        try {
            parseScriptLine(read.lines, 0, n, job, statusText);
        } catch (const EConvertError&) {
        }
        // Even a line without any field must give four cells, since the editor addresses them by
        // position.
        QCOMPARE(splitEditorLine(read.lines.at(n - 1)).size(), 4);
    }
    boxes.takeMessages();
    writeScriptFile(dir.filePath("hostile-copy.ssc"), read.lines, read.encoding);
    // The lines are compared and not the bytes: what could not be decoded has become U+FFFD and is
    // written as such.
    QCOMPARE(readScriptFile(dir.filePath("hostile-copy.ssc")).lines, read.lines);
}

// Fields of a million characters must come through in both integer and time conversion, with the
// same rules for limits as short ones.
void TestScriptFormat::longLineParses() {
    useLocale("de");
    DialogRecorder boxes;
    const QString digits(1 << 20, QLatin1Char('9'));
    const QString spaces(1 << 20, QLatin1Char(' '));
    ScriptStep job;
    QString statusText;

    // A number of 300 digits is still within the range of a double, so it converts and is clamped.
    // With a million digits it is an error, as checked further down.
    const QString bigTime = QString(300, QLatin1Char('9')) + ",5";
    parseScriptLine({"1" + spaces + "Pump   " + bigTime + "   " + digits + "   " + digits}, 0, 1,
                    job, statusText);
    QCOMPARE(job.actCode, int(actPump));
    QCOMPARE(job.timeMs, int32Max);
    // The expected value comes from the integer reader itself, so this checks that the whole field
    // arrives and not what the wrapped number is.
    QCOMPARE(job.speed, fieldIntValue(digits));
    QCOMPARE(job.volume, fieldIntValue(digits));

    // The digit that is not zero comes after a million zeros. The value is too small for a double
    // and ends at the minimum of 10 ms.
    parseScriptLine({"1   Pump   0," + QString(1 << 20, QLatin1Char('0')) + "1   50   50"}, 0, 1,
                    job, statusText);
    QCOMPARE(job.timeMs, 10);
    // The exponent has a million digits itself and would overflow an integer. It must still count
    // as a very small number.
    parseScriptLine({"1   Pump   1e-" + digits + "   50   50"}, 0, 1, job, statusText);
    QCOMPARE(job.timeMs, 10);
    // Beyond any double: the conversion error.
    QVERIFY_THROWS_EXCEPTION(
        EConvertError,
        parseScriptLine({"1   Pump   1e" + digits + "   50   50"}, 0, 1, job, statusText));
    QVERIFY_THROWS_EXCEPTION(EConvertError, scriptTimeMs(digits + "e" + digits));
    QVERIFY_THROWS_EXCEPTION(EConvertError, scriptTimeMs(digits + ",5 "));
    // A fraction of a million nines is below one minute as written, so truncation gives 59999. The
    // nearest double is 1.0 and would give 60000.
    QCOMPARE(scriptTimeMs("0," + digits + " "), 59999);
    // The number has 2^20 digits, but the exponent is a number of that many digits and outweighs
    // them by far, so the result is zero and then 10 ms.
    QCOMPARE(scriptTimeMs(digits + "e-" + digits + " "), 10);
    QCOMPARE(scriptTimeMs("0," + digits + "e-" + digits + " "), 10);
    boxes.verifyNothingLeft();
}

void TestScriptFormat::fileErrors() {
    const QString missing = dir.filePath("missing.ssc");
    // QFAIL ends the test when the call returns without throwing, so the handler holds the checks
    // of the expected case.
    try {
        readScriptFile(missing);
        QFAIL("a missing file was read");
    } catch (const EFileError& error) {
        const QString prefix = QStringLiteral("Cannot open file \"%1\". ").arg(missing);
        QVERIFY2(error.message().startsWith(prefix), qPrintable(error.message()));
        // The reason after the prefix is the system's own text and differs between platforms, so
        // only its presence is checked.
        QVERIFY(error.message().size() > prefix.size());
    }
    try {
        readScriptFile(dir.path());
        QFAIL("a folder was read");
    } catch (const EFileError& error) {
        QVERIFY2(
            error.message().startsWith(QStringLiteral("Cannot open file \"%1\". ").arg(dir.path())),
            qPrintable(error.message()));
    }
    // The parent folder does not exist. The writer must report this and not create the folder.
    const QString nowhere = dir.filePath("no-such-folder/script.ssc");
    try {
        writeScriptFile(nowhere, {"1   Stop   1,0   0   0"});
        QFAIL("a file was created in a missing folder");
    } catch (const EFileError& error) {
        const QString prefix = QStringLiteral("Cannot create file \"%1\". ").arg(nowhere);
        QVERIFY2(error.message().startsWith(prefix), qPrintable(error.message()));
        QVERIFY(error.message().size() > prefix.size());
    }
    QVERIFY(!QFile::exists(nowhere));
    // A folder stands where the file should go: nothing is written and the folder stays.
    QVERIFY(QDir(dir.path()).mkpath("taken.ssc"));
    QVERIFY_THROWS_EXCEPTION(
        EFileError, writeScriptFile(dir.filePath("taken.ssc"), {"1   Stop   1,0   0   0"}));
    QVERIFY(QFileInfo(dir.filePath("taken.ssc")).isDir());
    // Looks for files whose name is that of the target with something appended, which a save that
    // broke off could leave behind.
    QCOMPARE(QDir(dir.path()).entryList({"taken.ssc.*"}), QStringList());
}

// Files that would block the reader, never end or fill the memory are refused before a byte
// is read.
void TestScriptFormat::refusedFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    const QString notRegular = QStringLiteral("Not a regular file");
    QTest::newRow("folder") << "folder" << notRegular;
#ifdef Q_OS_UNIX
    // Opening a FIFO for reading normally waits until someone opens it for writing, so a reader
    // that opens first and checks later would hang here.
    QTest::newRow("FIFO without a writer") << "fifo" << notRegular;
    QTest::newRow("endless device") << "/dev/zero" << notRegular;
    // The link has to be judged by what it leads to, which here is a device.
    QTest::newRow("link to a device") << "link" << notRegular;
#endif
    QTest::newRow("one byte over the limit")
        << "large" << QStringLiteral("The file is larger than 64 MiB");
    // Each CR is a break, so one more than the limit gives one line too many.
    QTest::newRow("one line over the limit")
        << "lines" << QStringLiteral("The file has more than 100000 lines");
    // The breaks alone are exactly at the limit, and the text after the last one is the extra
    // line. A count of breaks alone would miss it.
    QTest::newRow("one line over, no break at the end")
        << "lines+" << QStringLiteral("The file has more than 100000 lines");
}

void TestScriptFormat::refusedFiles() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    // A kind that starts with a slash is a path of the system and is used as it stands, while the
    // others name a file in the test's folder.
    const QString path = kind.startsWith('/') ? kind : dir.filePath(kind + ".ssc");
    if (kind == "folder") {
        QVERIFY(QDir(dir.path()).mkpath(path));
    } else if (kind == "large") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(maxScriptFileSize + 1)); // sparse: costs no disk
    } else if (kind == "lines") {
        QVERIFY(writeBytes(path, QByteArray(maxScriptFileLines + 1, '\r')));
    } else if (kind == "lines+") {
        QVERIFY(writeBytes(path, QByteArray(maxScriptFileLines, '\n') + "x"));
#ifdef Q_OS_UNIX
    } else if (kind == "fifo") {
        // mkfifo is a system call, so the path goes through encodeName to get the bytes the file
        // system uses. It returns 0 on success.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "link") {
        QVERIFY(QFile::link("/dev/zero", path));
#endif
    }
    try {
        readScriptFile(path);
        QFAIL("the file was read");
    } catch (const EFileError& error) {
        // These reasons are the program's own texts, so unlike in fileErrors the whole message can
        // be compared.
        QCOMPARE(error.message(), QStringLiteral("Cannot open file \"%1\". %2").arg(path, reason));
    }
}

void TestScriptFormat::saveReplacesTheWholeFile() {
    const QString path = dir.filePath("replace.ssc");
    // The old file has 10000 bytes and the new one 50, so a rest of the old content would show in
    // the comparison.
    QVERIFY(writeBytes(path, QByteArray(10000, 'x')));
    writeScriptFile(path, {"1   Stop   1,0   0   0"}, ScriptEncoding::Utf16BE);
    QCOMPARE(readBytes(path), QByteArray("\xFE\xFF") +
                                  utf16("1   Stop   1,0   0   0\r\n", QStringConverter::Utf16BE));
    const QStringList entries = QDir(dir.path()).entryList(QDir::Files);
    // The dot at the end of the search text keeps the saved file itself from matching, and only
    // longer names such as a temporary file's would.
    QVERIFY2(!entries.join(' ').contains("replace.ssc."), qPrintable(entries.join(' ')));
}

#ifdef Q_OS_LINUX
void TestScriptFormat::saveToAFullDisk_data() {
    QTest::addColumn<QString>("disk");
    QTest::newRow("tmpfs filled up") << "tmpfs";
    QTest::newRow("file-size limit") << "limit";
}

// A save that runs out of room fails with the system's reason and leaves the old script
// exactly as it was, with no temporary file beside it.
void TestScriptFormat::saveToAFullDisk() {
    QFETCH(QString, disk);
    // This test uses a folder of its own, because a file system may be mounted on it and its
    // complete listing is compared at the end.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath("script.ssc");
    const QByteArray old = "1   Pump   10,0   50   500\r\n2   Pause   0,5   0   0\r\n"
                           "3   Stop   1,0   0   0\r\n";
    QStringList lines;
    // The 200 lines come to 5492 bytes at one byte per character, against 77 bytes for the old
    // script.
    for (int n = 1; n <= 200; ++n)
        lines.append(QStringLiteral("%1   Pump   1,0   50   50").arg(n));
    const QString failure = QStringLiteral("Cannot create file \"%1\". ").arg(path);

    // Declared after the folder, so it is destroyed before the folder is removed. In the other row
    // it stays null, which the listing at the end uses to tell the two apart.
    std::unique_ptr<dosixtest::SmallTmpfs> tmpfs;
    QString error;
    if (disk == "tmpfs") {
        tmpfs = std::make_unique<dosixtest::SmallTmpfs>(folder.path());
        // Mounting needs rights that a test machine may not give, so this row is skipped there and
        // not failed.
        if (!tmpfs->mounted())
            QSKIP(qPrintable("cannot mount a tmpfs here (" + tmpfs->whyNot() +
                             "); the file-size limit row stands in for it"));
        // The old script is written after the mount, because a mount hides what the folder held
        // before. The disk is filled after that, so the old script has its place and the new one
        // has none.
        QVERIFY(writeBytes(path, old));
        QVERIFY(tmpfs->fill());
        try {
            writeScriptFile(path, lines);
        } catch (const EFileError& e) {
            error = e.message();
        }
        // The error text stays empty if the save does not throw, and then this comparison fails.
        QCOMPARE(error, failure + QString::fromLocal8Bit(strerror(ENOSPC)));
    } else {
        QVERIFY(writeBytes(path, old));
        // Room for the old script, not for the new one.
        error = dosixtest::inChildWithFileSizeLimit(1024, [&] {
            // The text returned here is what the parent compares. A save that succeeds returns
            // "saved", which cannot equal the failure text.
            try {
                writeScriptFile(path, lines);
            } catch (const EFileError& e) {
                return e.message();
            }
            return QStringLiteral("saved");
        });
        QCOMPARE(error, failure + QString::fromLocal8Bit(strerror(EFBIG)));
    }
    QCOMPARE(readBytes(path), old);
    QStringList expected{"script.ssc"};
    if (tmpfs)
        expected.prepend("filler");
    // Hidden files are listed too, so a temporary file with a leading dot would be noticed.
    // Entries come sorted by name, which puts the filler ahead of the script.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), expected);
}
#endif

// A script's summary before it runs: steps, total time, volumes pumped and drained, in the
// locale's number format; times read with the locale's decimal separator as the runner reads
// them.
void TestScriptFormat::summary_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "de" << QStringList()
                           << "0 steps · 0 min · pumped 0 ul · drained 0 ul";
    // 2.5 + 0.5 is 3 minutes. Whole minutes are shown without seconds, and a pause adds time but
    // no volume.
    QTest::newRow("only Pause") << "de"
                                << QStringList{"1   Pause   2,5   0   0", "2   Pause   0,5   0   0"}
                                << "2 steps · 3 min · pumped 0 ul · drained 0 ul";
    // The times add up to 1 + 60 + 0.5 + 3.5 + 4 + 0.25 = 69.25 minutes, shown as 1 h 09 min with
    // the 15 seconds left out. Pumped is 350 + 2000 = 2350 and drained 500 + 2100 = 2600, so the
    // fast steps count with the normal ones.
    const QStringList mixed{"1   Fast_Drain   1,0   500   500", "2   Drain   60,0   35   2100",
                            "3   Stop   0,5   0   0",           "4   Pump   3,5   100   350",
                            "5   Fast_Pump   4,0   500   2000", "6   Pause   0,25   0   0"};
    QTest::newRow("mixed, decimal comma")
        << "de" << mixed << "6 steps · 1 h 09 min · pumped 2.350 ul · drained 2.600 ul";
    // Commas occur in the times alone, so replacing them changes nothing else in the lines.
    QStringList withPoints = mixed;
    for (QString& line : withPoints)
        line.replace(QLatin1Char(','), QLatin1Char('.'));
    QTest::newRow("mixed, decimal point")
        << "en" << withPoints << "6 steps · 1 h 09 min · pumped 2,350 ul · drained 2,600 ul";
    QTest::newRow("decimal points under a comma locale")
        << "de" << withPoints << "6 steps · 1 h 09 min · pumped 2.350 ul · drained 2.600 ul";
    // The C locale has no group separator, so the volumes appear as plain digits.
    QTest::newRow("decimal commas under the C locale")
        << "C" << mixed << "6 steps · 1 h 09 min · pumped 2350 ul · drained 2600 ul";
    // Below one hour a part of a minute is shown in seconds: 0.75 min is 45 s.
    QTest::newRow("one step of seconds") << "de" << QStringList{"1   Drain   0,75   100   75"}
                                         << "1 step · 0 min 45 s · pumped 0 ul · drained 75 ul";
    QTest::newRow("both separators")
        << "en" << QStringList{"1   Drain   2,5   100   250", "2   Pump   1.0   50   50"}
        << "2 steps · 3 min 30 s · pumped 50 ul · drained 250 ul";
    // A time that does not convert adds nothing, as the run would halt.
    QTest::newRow("a group separator")
        << "en" << QStringList{"1   Drain   1,000.0   100   250", "2   Pump   1.0   50   50"}
        << "2 steps · 1 min · pumped 50 ul · drained 0 ul";
}

void TestScriptFormat::summary() {
    QFETCH(QString, locale);
    QFETCH(QStringList, lines);
    useLocale(locale);
    // QTEST compares the result with the cell of the current row in the named column.
    QTEST(summaryText(summarizeScript(lines)), "text");
}

void TestScriptFormat::checkUnderEveryLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("decimal comma") << "de";
    QTest::newRow("decimal point") << "en";
    QTest::newRow("C") << "C";
}

// What dosix-run --check reports: a time with either separator runs, one with a group
// separator or below zero does not, whatever the regional settings.
void TestScriptFormat::checkUnderEveryLocale() {
    QFETCH(QString, locale);
    useLocale(locale);
    // The first two lines use one separator each and must bring no problem. The other two have a
    // group separator and a negative time. All speeds lie within the pump's range, so a speed
    // cannot add a problem.
    const QList<ScriptProblem> problems =
        checkScript({"1   Pump   1,5   50   75", "2   Drain   1.5   50   75",
                     "3   Stop   1.000,0   0   0", "4   Pause   -0.5   0   0"},
                    PumpType::of(4));
    QStringList found;
    // The second number in the text is the halts flag, written as 1 for true.
    for (const ScriptProblem& problem : problems)
        found.append(
            QStringLiteral("%1 %2 %3").arg(problem.line).arg(problem.halts).arg(problem.reason));
    // The expected text is the same in all three rows, so a message that depended on the locale
    // would fail. The first reason quotes the field with its space, the second without it.
    QCOMPARE(found, (QStringList{"3 1 '1.000,0 ' is not a valid floating point value",
                                 "4 1 the time -0.5 min is below zero"}));
}

// A Drain or Pump step's speed must be one the pump type takes; the fast steps' speed field
// is not read.
void TestScriptFormat::checkSpeedsOfThePumpType_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("found");
    // The speed 800 is too high for type 4 and is the upper limit of type 1, and 500 is the limit
    // of type 4, so both limits are shown to belong to the range. Zero is below it for both types.
    QTest::newRow("type 4, to 500")
        << 4
        << QStringList{"1 the speed 800 ul/min is outside the pump's range, 1 to 500 ul/min",
                       "2 the speed 0 ul/min is outside the pump's range, 1 to 500 ul/min"};
    QTest::newRow("type 1, to 800")
        << 1 << QStringList{"2 the speed 0 ul/min is outside the pump's range, 1 to 800 ul/min"};
}

void TestScriptFormat::checkSpeedsOfThePumpType() {
    QFETCH(int, type);
    QStringList found;
    // The third line has the speed 99999 on a fast step and must bring no problem, since that
    // field is not read there.
    for (const ScriptProblem& problem :
         checkScript({"1   Drain   0,1   800   80", "2   Pump   0,1   0   0",
                      "3   Fast_Drain   0,1   99999   0", "4   Pump   0,1   500   50"},
                     PumpType::of(uint8_t(type)))) {
        QVERIFY(problem.halts);
        found.append(QStringLiteral("%1 %2").arg(problem.line).arg(problem.reason));
    }
    QTEST(found, "found");
}

// A run's clock: a time left is rounded up (00:00 only once it is over), a time gone down.
void TestScriptFormat::clockOfARun_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("gone");
    // The values are cast because a cell must have the exact type of its column, and a plain
    // number would be an int.
    QTest::newRow("none") << qint64(0) << "00:00"
                          << "00:00";
    QTest::newRow("a millisecond") << qint64(1) << "00:01"
                                   << "00:00";
    QTest::newRow("a second less one ms") << qint64(999) << "00:01"
                                          << "00:00";
    // 3599999 ms is 3600 s rounded up and 3599 s rounded down. The hours appear from one full hour
    // on, so the two texts also differ in form.
    QTest::newRow("an hour less one ms") << qint64(3599999) << "1:00:00"
                                         << "59:59";
    // 86401 seconds are 24 hours and 1 second. The hours go on counting past a day, and a whole
    // second is the same in both directions.
    QTest::newRow("a day and a second") << qint64(86401000) << "24:00:01"
                                        << "24:00:01";
}

void TestScriptFormat::clockOfARun() {
    QFETCH(qint64, ms);
    QTEST(clockText(ms, ClockRounding::TimeLeft), "left");
    QTEST(clockText(ms, ClockRounding::TimeGone), "gone");
}

// Starts the tests with a core application and without a GUI. The moc file included below is
// needed because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestScriptFormat)

#include "tst_scriptformat.moc"
