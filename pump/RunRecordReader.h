// Reads back a run record (pump/RunRecord.h writes it): the steps as they ran, with the
// volumes commanded and counted, and the reason the run ended; today's records (a plain table
// and its JSON description) and older ones (the pump and the calibration in lines above the
// header) alike.
#pragma once

#include "model/PumpType.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct RecordedStep {
    QDateTime startedAt;
    int line = 0;
    QString action;                    // as the record names it, "unknown" included
    std::optional<double> minutes;     // empty: the time did not convert
    std::optional<double> commandedUl; // speed x time, unsigned as the record keeps it
    std::optional<double> countedUl;   // empty: no poll was answered during the step
    QString endedBy;
    std::optional<double> factor; // the calibration's factor it was counted with; older: none
    // The volume display's sign of the step's motion: +1 for a drain, -1 for a pump, 0 else.
    int sign() const;
};

struct RecordedRun {
    // The pump's calibration the record names above its header; 1 and no date when it names
    // none (an uncalibrated pump's, or an older record).
    double calibration = 1;
    QDate calibrated;
    // Measured at several speeds (its description says so): the points.
    CalibrationCurve calibrationPoints;
    // The pump and port a record of a station of several pumps names; 0 and empty otherwise.
    int pump = 0;
    QString port;
    QList<RecordedStep> steps;
    QDateTime endedAt; // invalid when the record has no end row (the program died)
    QString endReason;
    // The last step's row was cut short (the program died while writing it): it is left out,
    // and the steps before it stand.
    bool cut = false;
    // The script's name and the run's start, from the record's file name
    // ("drain-test_20261214-093000.csv"); the first step's start when the name has none.
    QString script;
    QDateTime startedAt;
};

// The fields of RFC 4180 CSV text, a list per row; quoted fields may hold commas, quotes and
// line breaks. Rows end with CR LF or LF.
QList<QStringList> parseCsv(const QString& text);

// The record in the file; nothing, and the reason in *error, when the file cannot be read or
// is not a run record. A last step row with fewer fields than the header, or a last row without
// its line end, was cut short by a crash: the run reads without it, marked cut.
std::optional<RecordedRun> readRunRecord(const QString& path, QString* error);
