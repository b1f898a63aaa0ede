// dosix-plot: the picture of a run record without a display, for reports:
// dosix-plot RECORD.csv -o FILE.svg|png|pdf
#include "pump/RunRecordReader.h"
#include "ui/RunChart.h"

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>

int main(int argc, char* argv[]) {
    // No display is needed: the picture is drawn offscreen unless a platform is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dosix-plot"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Draws a run record's commanded and counted volume as a picture."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("record"), QStringLiteral("the run record (CSV)"));
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")},
                                    QStringLiteral("the picture: .svg, .png or .pdf"),
                                    QStringLiteral("file"));
    parser.addOption(output);
    parser.process(app);
    const auto fail = [](const QString& message, int status) {
        std::fprintf(stderr, "dosix-plot: %s\n", qPrintable(message));
        return status;
    };
    if (parser.positionalArguments().size() != 1 || !parser.isSet(output))
        return fail(QStringLiteral("usage: dosix-plot RECORD.csv -o FILE.svg|png|pdf"), 2);
    QString error;
    const std::optional<RecordedRun> run =
        readRunRecord(parser.positionalArguments().first(), &error);
    if (!run)
        return fail(error, 1);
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
