// dosix-plot: the picture of a run record without a display, for reports:
// dosix-plot RECORD.csv -o FILE.svg|png|pdf
#include "chart/RunChart.h"
#include "pump/RunRecordReader.h"

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>

int main(int argc, char* argv[]) {
    // No display is needed: the picture is drawn offscreen unless a platform is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dosix-plot"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DOSIX_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Draws a run record's commanded and counted volume as a picture."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("record"), QStringLiteral("The run record (CSV)."),
                                 QStringLiteral("RECORD.csv"));
#ifdef Q_OS_WIN
    const QString kinds = QStringLiteral("The picture: .png or .pdf (SVG is not offered on "
                                         "Windows).");
#else
    const QString kinds = QStringLiteral("The picture: .svg, .png or .pdf.");
#endif
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")}, kinds,
                                    QStringLiteral("file"));
    parser.addOption(output);
    const auto fail = [](const QString& message, int status) {
        std::fprintf(stderr, "dosix-plot: %s\n", qPrintable(message));
        return status;
    };
    // A wrong command line is status 2, as for dosix-run; process() would end with 1.
    if (!parser.parse(app.arguments()))
        return fail(parser.errorText() + QStringLiteral("\nTry 'dosix-plot --help'."), 2);
    parser.process(app); // --help, --help-all and --version, which end the program here
    if (parser.positionalArguments().size() != 1 || !parser.isSet(output))
        return fail(QStringLiteral("usage: dosix-plot RECORD.csv -o FILE.svg|png|pdf"), 2);
    QString error;
    const std::optional<RecordedRun> run =
        readRunRecord(parser.positionalArguments().first(), &error);
    if (!run)
        return fail(error, 1);
    if (run->cut)
        std::fprintf(stderr,
                     "dosix-plot: \"%s\": its last row was cut short (the program ended while "
                     "writing it); the rows before it are drawn\n",
                     qPrintable(parser.positionalArguments().first()));
    RunChart chart;
    // Shown, so that the chart is laid out at its size; on no screen, whatever the platform.
    chart.setAttribute(Qt::WA_DontShowOnScreen);
    chart.resize(1000, 600);
    chart.show();
    chart.setRecord(*run);
    if (!chart.save(parser.value(output), &error))
        return fail(error, 1);
    return 0;
}
