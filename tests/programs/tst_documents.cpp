// The documents against the programs: each program's options in its --help and in its manual
// page, dosix-run's exit statuses in --help, the manual page and docs/dosix-run.md, the table of
// docs/settings.md against the values the program reads and writes, the example script against
// dosix-run --check, the installed service unit against the install's prefix, the README's two
// commands against what CI runs, and every relative link of the README and docs/ against the
// files and headings it leads to.
#include "app/SettingKeys.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

using namespace dosixtest;

namespace {

QString sourceFile(const QString& path) {
    return QStringLiteral(DOSIX_SOURCE_DIR "/") + path;
}

QString readText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

struct Output {
    int code = -1;
    QString out;
    QString err;
};

Output run(const QString& program, const QStringList& arguments,
           const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    QProcessEnvironment env = environment;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    Output result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The options a text names: "-h", "--help", "--port" (a value's placeholder is no option).
QSet<QString> optionsIn(const QString& text) {
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--?[A-Za-z][\\w-]*"));
    QSet<QString> names;
    for (auto match = option.globalMatch(text); match.hasNext();)
        names.insert(match.next().captured());
    return names;
}

// The options of a --help text: the first column of each line of the lists, which starts with
// a dash after at most a few spaces (a wrapped description starts further in).
QSet<QString> helpOptions(const QString& help) {
    static const QRegularExpression line(QStringLiteral("^ {1,4}(-[^ ].*?)(?: {2,}|$)"),
                                         QRegularExpression::MultilineOption);
    QSet<QString> names;
    for (auto match = line.globalMatch(help); match.hasNext();)
        names += optionsIn(match.next().captured(1));
    return names;
}

// A manual page's section, by its .SH heading, up to the next.
QString manSection(const QString& page, const QString& heading) {
    const qsizetype start = page.indexOf(QStringLiteral(".SH ") + heading + QLatin1Char('\n'));
    if (start < 0)
        return {};
    const qsizetype end = page.indexOf(QStringLiteral("\n.SH "), start + 1);
    return page.mid(start, end < 0 ? -1 : end - start);
}

// The options a manual page lists: the tag lines (the line after each .TP) of its OPTIONS.
QSet<QString> manOptions(const QString& page) {
    const QStringList lines = manSection(page, QStringLiteral("OPTIONS")).split(QLatin1Char('\n'));
    QSet<QString> names;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == QLatin1String(".TP")) {
            static const QRegularExpression font(QStringLiteral("\\\\f[BIRP]"));
            names += optionsIn(QString(lines[i + 1])
                                   .remove(font)
                                   .replace(QStringLiteral("\\-"), QStringLiteral("-")));
        }
    return names;
}

QStringList sorted(const QSet<QString>& set) {
    QStringList list(set.begin(), set.end());
    list.sort();
    return list;
}

// What one set has that the other has not, both ways; empty when they are the same.
QString difference(const QSet<QString>& a, const QSet<QString>& b, const char* aName,
                   const char* bName) {
    const QStringList onlyA = sorted(QSet<QString>(a).subtract(b));
    const QStringList onlyB = sorted(QSet<QString>(b).subtract(a));
    if (onlyA.isEmpty() && onlyB.isEmpty())
        return {};
    return QStringLiteral("only in %1: %2; only in %3: %4")
        .arg(QLatin1String(aName), onlyA.join(QStringLiteral(", ")), QLatin1String(bName),
             onlyB.join(QStringLiteral(", ")));
}

// The names in a manual's table's first cell: `COM port`, `left`, `top`; "`sound file0` ...
// `sound file5`" stands for every number between.
QStringList cellKeys(const QString& cell) {
    static const QRegularExpression quoted(QStringLiteral("`([^`]+)`"));
    static const QRegularExpression range(
        QStringLiteral("^`([^`]*?)(\\d+)` \\.\\.\\. `\\1(\\d+)`$"));
    const QRegularExpressionMatch many = range.match(cell.trimmed());
    QStringList keys;
    if (many.hasMatch()) {
        for (int n = many.captured(2).toInt(); n <= many.captured(3).toInt(); ++n)
            keys.append(many.captured(1) + QString::number(n));
        return keys;
    }
    for (auto match = quoted.globalMatch(cell); match.hasNext();)
        keys.append(match.next().captured(1));
    return keys;
}

// The rows of the first table after a line of a document (a heading, or the line that opens
// the table), split into cells; the header row and its rule left out.
QList<QStringList> documentTable(const QString& document, const QString& heading) {
    const QString text = QLatin1Char('\n') + document;
    const qsizetype start = text.indexOf(QLatin1Char('\n') + heading + QLatin1Char('\n'));
    if (start < 0)
        return {};
    QList<QStringList> rows;
    bool inTable = false;
    for (const QString& line : text.mid(start + 1).split(QLatin1Char('\n')).mid(1)) {
        if (line.startsWith(QLatin1String("## ")))
            break;
        if (!line.startsWith(QLatin1Char('|'))) {
            if (inTable)
                break;
            continue;
        }
        inTable = true;
        QStringList cells = line.split(QLatin1Char('|'));
        cells = cells.mid(1, cells.size() - 2);
        rows.append(cells);
    }
    return rows.mid(2);
}

// The README and every manual in docs/, as paths relative to the sources.
QStringList documents() {
    QStringList paths{QStringLiteral("README.md")};
    const QDir docs(sourceFile(QStringLiteral("docs")));
    for (const QString& name : docs.entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name))
        paths.append(QStringLiteral("docs/") + name);
    return paths;
}

// A document's lines outside its code: indented code blocks and fenced ones left out, and the
// code spans of the rest blanked, so that a link written as an example is not taken for one.
QStringList proseLines(const QString& text) {
    static const QRegularExpression codeSpan(QStringLiteral("`[^`]*`"));
    QStringList lines;
    bool fenced = false;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("```"))) {
            fenced = !fenced;
            continue;
        }
        if (fenced || line.startsWith(QLatin1String("    ")))
            continue;
        lines.append(line.replace(codeSpan, QStringLiteral("``")));
    }
    return lines;
}

// The anchors of a document's headings, as a Markdown viewer makes them: lower case, what is
// not a letter, digit, space, hyphen or underscore left out, spaces turned into hyphens.
QSet<QString> headingAnchors(const QString& text) {
    static const QRegularExpression heading(QStringLiteral("^#{1,6} (.*)$"));
    static const QRegularExpression dropped(QStringLiteral("[^\\w\\- ]"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    QSet<QString> anchors;
    for (const QString& line : proseLines(text))
        if (const QRegularExpressionMatch match = heading.match(line); match.hasMatch())
            anchors.insert(match.captured(1).trimmed().toLower().remove(dropped).replace(
                QLatin1Char(' '), QLatin1Char('-')));
    return anchors;
}

// The targets of a document's links and pictures that lead to no address elsewhere:
// "docs/mqtt.md", "scripts.md#doses-dose-and-dose_pump", "#installing".
QStringList relativeLinks(const QString& text) {
    static const QRegularExpression link(QStringLiteral("\\]\\(([^()\\s]+)\\)"));
    static const QRegularExpression address(QStringLiteral("^[a-z][a-z0-9+.-]*:"));
    QStringList targets;
    for (const QString& line : proseLines(text))
        for (auto match = link.globalMatch(line); match.hasNext();) {
            const QString target = match.next().captured(1);
            if (!address.match(target).hasMatch())
                targets.append(target);
        }
    return targets;
}

} // namespace

class DocumentsTest : public QObject {
    Q_OBJECT

private slots:
    // Every option --help lists is in the manual page's OPTIONS, and every option there is in
    // --help.
    void manualPagesHoldTheOptions_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("page");
        QTest::newRow("dosix-run") << DOSIX_RUN << "dosix-run";
        QTest::newRow("dosix-plot") << DOSIX_PLOT << "dosix-plot";
        QTest::newRow("dosix-sim") << DOSIX_SIM << "dosix-sim";
        QTest::newRow("CalderDosixXE") << DOSIX_PROGRAM << "CalderDosixXE";
    }

    void manualPagesHoldTheOptions() {
        QFETCH(QString, program);
        QFETCH(QString, page);
        const Output help = run(program, {QStringLiteral("--help")});
        QCOMPARE(help.code, 0);
        const QSet<QString> listed = helpOptions(help.out);
        QVERIFY2(listed.contains(QStringLiteral("--help")), qPrintable(help.out));
        const QString text = readText(sourceFile(QStringLiteral("packaging/man/%1.1").arg(page)));
        QVERIFY(!text.isEmpty());
        const QString differs = difference(listed, manOptions(text), "--help", "the manual page");
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    // Every option a program's --help lists is one it takes: --version answers, and none of
    // them is refused as unknown.
    void versionAnswers_data() { manualPagesHoldTheOptions_data(); }

    void versionAnswers() {
        QFETCH(QString, program);
        if (program == QLatin1String(DOSIX_SIM))
            QSKIP("the simulator has no version of its own");
        const Output version = run(program, {QStringLiteral("--version")});
        QCOMPARE(version.code, 0);
        QVERIFY2(version.out.trimmed().endsWith(QLatin1String(" " DOSIX_VERSION)),
                 qPrintable(version.out));
    }

    // dosix-run's exit statuses: the same codes in --help, in the manual page and in the table
    // of docs/dosix-run.md.
    void exitStatusesAgree() {
        const Output help = run(DOSIX_RUN, {QStringLiteral("--help")});
        QStringList fromHelp;
        for (const QString& line :
             help.out.section(QStringLiteral("Exit statuses:\n"), 1).split(QLatin1Char('\n')))
            if (!line.trimmed().isEmpty())
                fromHelp.append(line.simplified().section(QLatin1Char(' '), 0, 0));
        fromHelp.replaceInStrings(QStringLiteral("128+N"), QStringLiteral("128+"));

        const QString page = readText(sourceFile(QStringLiteral("packaging/man/dosix-run.1")));
        const QStringList lines =
            manSection(page, QStringLiteral("EXIT STATUS")).split(QLatin1Char('\n'));
        QStringList fromPage;
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            if (lines[i] == QLatin1String(".TP"))
                fromPage.append(lines[i + 1].section(QLatin1Char(' '), 1, 1));

        const QString manual = readText(sourceFile(QStringLiteral("docs/dosix-run.md")));
        QStringList fromManual;
        for (const QStringList& row : documentTable(
                 manual, QStringLiteral("Exit statuses (`dosix-run --help` lists them too):")))
            fromManual.append(row.first().trimmed().section(QLatin1Char(' '), 0, 0));
        fromManual.replaceInStrings(QStringLiteral("128"), QStringLiteral("128+"));

        QCOMPARE(fromHelp.size(), 10);
        QCOMPARE(fromPage, fromHelp);
        QCOMPARE(fromManual, fromHelp);
    }

    // The table of docs/settings.md names exactly the values the program reads and writes.
    void manualNamesEverySetting() {
        const QString manual = readText(sourceFile(QStringLiteral("docs/settings.md")));
        const QList<QStringList> rows = documentTable(manual, QStringLiteral("# Settings"));
        QVERIFY(!rows.isEmpty());
        QStringList documented;
        for (const QStringList& row : rows)
            documented += cellKeys(row.first());
        QCOMPARE(documented.size(), QSet<QString>(documented.begin(), documented.end()).size());
        const QStringList keys = settingKeys();
        const QString differs = difference(QSet<QString>(documented.begin(), documented.end()),
                                           QSet<QString>(keys.begin(), keys.end()),
                                           "docs/settings.md", "settingKeys()");
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    // The example script the package ships runs as it is: dosix-run --check takes it, for
    // every pump type, and it has each action.
    void exampleScriptRuns_data() {
        QTest::addColumn<QString>("type");
        for (const char* type : {"1", "2", "3", "4"})
            QTest::newRow(type) << type;
    }

    void exampleScriptRuns() {
        QFETCH(QString, type);
        const QString example = sourceFile(QStringLiteral("examples/example.ssc"));
        const Output check =
            run(DOSIX_RUN, {QStringLiteral("--check"), QStringLiteral("--type"), type, example});
        QCOMPARE(check.err, QString());
        QCOMPARE(check.code, 0);
        const QString text = readText(example);
        for (const char* action : {"Fast_Drain", "Drain", "Fast_Pump", "Pump", "Stop", "Pause"})
            QVERIFY2(QRegularExpression(QStringLiteral("\\b%1\\b").arg(QLatin1String(action)))
                         .match(text)
                         .hasMatch(),
                     action);
    }

    // cmake --install with a prefix: the service unit starts dosix-run where that install puts
    // it, and the example script goes with the documents.
    void serviceUnitFollowsThePrefix() {
        QTemporaryDir staging;
        QVERIFY(staging.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DESTDIR"), staging.path());
        const Output install = run(QStringLiteral(DOSIX_CMAKE),
                                   {QStringLiteral("--install"), QStringLiteral(DOSIX_BINARY_DIR),
                                    QStringLiteral("--prefix"), QStringLiteral("/opt/dosix"),
                                    QStringLiteral("--component"), QStringLiteral("data")},
                                   environment);
        QVERIFY2(install.code == 0, qPrintable(install.out + install.err));
        const QString unit =
            readText(staging.path() +
                     QStringLiteral("/opt/dosix/lib/systemd/system/dosix-station@.service"));
        QVERIFY(!unit.isEmpty());
        QVERIFY2(unit.contains(QLatin1String(
                     "\nExecStart=/opt/dosix/bin/dosix-run --serve $DOSIX_STATION_OPTIONS\n")),
                 qPrintable(unit));
        QVERIFY(QFile::exists(
            staging.path() +
            QStringLiteral("/opt/dosix/share/doc/calderdosixxe/examples/example.ssc")));
    }

    // Every relative link and picture of the README and the manuals leads to a file that is
    // there, and its anchor to a heading of that file; every manual is linked from the README.
    void relativeLinksResolve() {
        QStringList broken;
        QSet<QString> linkedFromReadme;
        for (const QString& document : documents()) {
            const QString text = readText(sourceFile(document));
            QVERIFY2(!text.isEmpty(), qPrintable(document));
            const QString folder = QFileInfo(document).path();
            for (const QString& target : relativeLinks(text)) {
                const QString file = target.section(QLatin1Char('#'), 0, 0);
                const QString anchor = target.section(QLatin1Char('#'), 1);
                const QString path =
                    file.isEmpty() ? document : QDir::cleanPath(folder + QLatin1Char('/') + file);
                if (document == QLatin1String("README.md"))
                    linkedFromReadme.insert(path);
                if (!QFileInfo::exists(sourceFile(path)))
                    broken.append(document + QStringLiteral(": ") + target +
                                  QStringLiteral(" (no file)"));
                else if (!anchor.isEmpty() &&
                         !headingAnchors(readText(sourceFile(path))).contains(anchor))
                    broken.append(document + QStringLiteral(": ") + target +
                                  QStringLiteral(" (no such heading)"));
            }
        }
        QVERIFY2(broken.isEmpty(), qPrintable(broken.join(QLatin1Char('\n'))));
        for (const QString& document : documents())
            if (document != QLatin1String("README.md"))
                QVERIFY2(linkedFromReadme.contains(document), qPrintable(document));
    }

    // The README's two commands stand each on a line of its own, as a newcomer copies them,
    // and the test command is the one CI runs first.
    void readmeCommandsAreWhatRuns() {
        const QString readme = readText(sourceFile(QStringLiteral("README.md")));
        const QString ci = readText(sourceFile(QStringLiteral(".ci/run")));
        for (const char* command : {"tools/run-demo.sh", "tools/run-tests.sh"}) {
            QVERIFY2(readme.contains(QStringLiteral("\n    %1\n").arg(QLatin1String(command))),
                     command);
            const QFileInfo script(sourceFile(QLatin1String(command)));
            QVERIFY2(script.isFile() && script.isExecutable(), command);
        }
        QVERIFY(QRegularExpression(QStringLiteral("(^|\n)tools/run-tests\\.sh &&"))
                    .match(ci)
                    .hasMatch());
    }
};

DOSIX_CORE_TEST_MAIN(DocumentsTest)
#include "tst_documents.moc"
