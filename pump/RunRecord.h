// The record of every script run: one CSV file per run in the user's data folder, a plain
// table with its header first, a row per step written and flushed as each step ends, and a
// last row with the run's end, so that a crash or a lost port keeps every finished step. What
// describes the run (script, pump, port, calibration, start, end, totals) stands in a JSON
// file beside it, "<record>.json", written at the start and again at the end.
#pragma once

#include "pump/ScriptRunner.h"

#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QString>

class RunRecord : public QObject {
    Q_OBJECT
public:
    explicit RunRecord(ScriptRunner& runner, QObject* parent = nullptr);
    ~RunRecord() override;

    // The folder of the records: "runs" in the program's data folder
    // (~/.local/share/Vantisk/Morrel-Dosix/runs on Linux).
    static QString folder();
    // The file of the current or last run; empty before the first.
    QString path() const { return file.fileName(); }
    // The JSON file that describes a record's run.
    static QString descriptionPath(const QString& record);

    // The program is ending on a signal (Ctrl-C, a kill): the run about to end reads
    // "interrupted" rather than "program closed".
    void markInterrupted() { interrupted = true; }
    // On a station of more pumps than one, the record's file names its pump:
    // "<script>_pump2_<time>.csv" (its description names pump and port in any case).
    void setNamesItsPump(bool on) { namesPump = on; }

    // The CSV header and one field as it stands in a row (quoted where it must be).
    static QString headerLine();
    static QStringList headerFields();
    // The fields of a step's row, unquoted, in the header's order.
    static QStringList stepFields(const StepReport& step, bool interrupted = false);
    static QString csvField(const QString& text);
    // "# calibration 0.9524 of 2025-01-10 (true volume per nominal volume)", as dosix-run tells
    // it (and the line older records have above their header); the date is left out when it is
    // not known.
    static QString calibrationLine(double factor, const QDate& date);
    // The last row of a run that ended now for this reason, as the record holds it (UTF-8,
    // CR LF): what another process appends to the record of a run it saw end.
    static QByteArray endRow(const QString& reason);

signals:
    // The record could not be written; the run goes on without it. Shown once per run.
    void failed(const QString& message);

private:
    void onRunStarted(const QString& script, int steps);
    void onStepEnded(const StepReport& step);
    void onRunEnded(RunEnd how, const QString& detail);
    void writeRow(const QStringList& fields);
    void writeLine(const QByteArray& line);
    void fail(const QString& reason);
    // The run's description as it stands (whole, or not at all).
    void describe(const QString& end = {});

    PumpSession& session;
    QFile file;
    bool writing = false;
    bool interrupted = false;
    bool namesPump = false;
    QString scriptPath;
    QDateTime startedAt;
    int steps = 0;
    double drainedUl = 0;
    double pumpedUl = 0;
};
