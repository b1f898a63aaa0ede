/*
 * Rebuilds a run from its CSV table, its JSON description and its file name. readRunRecord splits
 * the whole text into rows, takes off the lines older records have above the header, checks the
 * header, reads the description of a newer record and then walks the rows. What a writer leaves
 * when it dies in the middle of a row is tolerated and marked `cut`; other departures from the
 * format refuse the file with a reason. The reason is written through `error` unchecked, so
 * callers must pass a valid pointer.
 */
#include "pump/RunRecordReader.h"

#include "pump/RunRecord.h"

#include "app/Settings.h"

#include "scripts/ScriptLine.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

// The name is turned back into a code by its place in actionNames, the list stepFields took it
// from. Renaming an entry there would change how existing records read. A name not in the list
// gives -1.
int RecordedStep::sign() const {
    const int32_t code = int32_t(actionNames().indexOf(action));
    if (!actionMoves(code))
        return 0;
    return actionDrains(code) ? 1 : -1;
}

// Walks the text once, with `quoted` as its state: inside quotes, commas and line breaks are plain
// text. The row a,"b,""c""" gives the two fields a and b,"c". An empty line gives a row of one
// empty field.
QList<QStringList> parseCsv(const QString& text) {
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    // Tells a row that has begun from the end of the text right after a line end, which must not
    // add an empty row.
    bool rowOpen = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // In quotes, two quote marks stand for one and are taken together; a single one ends
            // the quoted part.
            if (c != QLatin1Char('"'))
                field += c;
            else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"'))
                field += text[++i];
            else
                quoted = false;
            continue;
        }
        rowOpen = true;
        if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            row.append(field);
            field.clear();
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            // CR LF is one line end, not two, or an empty row would follow each row.
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
                ++i;
            row.append(field);
            rows.append(row);
            row.clear();
            field.clear();
            rowOpen = false;
        } else {
            field += c;
        }
    }
    // A last row without its line end is kept here. readRunRecord decides about it by looking at
    // the end of the text itself.
    if (rowOpen || quoted) {
        row.append(field);
        rows.append(row);
    }
    return rows;
}

namespace {

// What a record's description says of its run: pump, port, calibration. A record without
// one (the program died before it was written) reads without; one that is not JSON is no
// record's.
bool describe(const QString& path, RecordedRun& run, QString* error, const QString& notRecord) {
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot open file \"%1\". %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
        *error = notRecord.arg(QStringLiteral("its description is not JSON"));
        return false;
    }
    const QJsonObject description = document.object();
    // Missing keys read as 0 and an empty string, the same as the defaults of RecordedRun.
    run.pump = description.value(QStringLiteral("pump")).toInt();
    run.port = description.value(QStringLiteral("port")).toString();
    const QJsonObject calibration = description.value(QStringLiteral("calibration")).toObject();
    // A missing factor reads as 1, which is accepted whatever the allowed range is, since it
    // stands for a pump without calibration.
    const double factor = calibration.value(QStringLiteral("factor")).toDouble(1);
    if (!PumpType::calibrationAllowed(factor) && factor != 1) {
        *error = notRecord.arg(QStringLiteral("its calibration is not a factor from %1 to %2")
                                   .arg(PumpType::minCalibration)
                                   .arg(PumpType::maxCalibration));
        return false;
    }
    run.calibration = factor;
    // The writer puts null for an unknown date; that reads as an empty string and so as an invalid
    // date.
    run.calibrated =
        QDate::fromString(calibration.value(QStringLiteral("date")).toString(), Qt::ISODate);
    for (const QJsonValue point : calibration.value(QStringLiteral("points")).toArray())
        run.calibrationPoints.add({point.toObject().value(QStringLiteral("speed_sent")).toInt(),
                                   point.toObject().value(QStringLiteral("factor")).toDouble(1)});
    return true;
}

// Clears *ok on a bad number but never sets it, so one flag can gather the result of several
// fields. An empty field is no error: it means the value was not known.
std::optional<double> numberField(const QString& field, bool* ok) {
    if (field.isEmpty())
        return std::nullopt;
    bool converted = false;
    const double value = field.toDouble(&converted); // the record writes a decimal point
    if (!converted)
        *ok = false;
    return value;
}

} // namespace

std::optional<RecordedRun> readRunRecord(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot open file \"%1\". %2").arg(path, file.errorString());
        return std::nullopt;
    }
    const QString text = QString::fromUtf8(file.readAll());
    QList<QStringList> rows = parseCsv(text);
    // Only the path is filled in here; %2 stays open for the reason of each refusal.
    const QString notRecord = QStringLiteral("\"%1\" is not a run record: %2").arg(path);
    RecordedRun run;
    // The lines above the header, when there are any: the pump's, the calibration's.
    static const QRegularExpression calibration(
        QStringLiteral("^# calibration ([0-9.]+)(?: of (\\d{4}-\\d{2}-\\d{2}))?(?: |$)"));
    static const QRegularExpression pump(QStringLiteral("^# pump ([1-9][0-9]*) on (\\S*)$"));
    int lineNumber = 1; // of the row at the top of rows
    while (!rows.isEmpty() && rows.first().size() == 1 &&
           rows.first().first().startsWith(QLatin1String("# "))) {
        const QString line = rows.first().first();
        if (const QRegularExpressionMatch match = calibration.match(line); match.hasMatch()) {
            const std::optional<double> factor = calibrationFromText(match.captured(1));
            if (!factor) {
                *error = notRecord.arg(QStringLiteral("its calibration is not a factor from %1 "
                                                      "to %2")
                                           .arg(PumpType::minCalibration)
                                           .arg(PumpType::maxCalibration));
                return std::nullopt;
            }
            run.calibration = *factor;
            // Without a date in the line the capture is empty, and the date stays invalid.
            run.calibrated = QDate::fromString(match.captured(2), Qt::ISODate);
        } else if (const QRegularExpressionMatch named = pump.match(line); named.hasMatch()) {
            run.pump = named.captured(1).toInt();
            run.port = named.captured(2);
        } else {
            // An unknown line stays at the top of the rows, so the header check below refuses the
            // file.
            break;
        }
        rows.removeFirst();
        ++lineNumber;
    }
    // Today's header, or that of a record from before the calibration's column.
    const QStringList header = RunRecord::headerFields();
    // An older header is today's without its last column, so index 8 does not exist in its rows.
    const bool older = !rows.isEmpty() && rows.first() == header.mid(0, header.size() - 1);
    if (rows.isEmpty() || (rows.first() != header && !older)) {
        *error = notRecord.arg(QStringLiteral("its first line is not the header of one"));
        return std::nullopt;
    }
    const int columns = int(rows.first().size());
    // Older records have told their calibration above the header, so their description is not
    // looked for.
    if (!older && !describe(RunRecord::descriptionPath(path), run, error, notRecord))
        return std::nullopt;
    // Every row is written whole with its line end and flushed: a last row without one was
    // being written when the program died.
    if (rows.size() > 1 && !text.endsWith(QLatin1Char('\n'))) {
        // Dropped even if it has all its fields, because the last one may be cut: 0.9524 broken
        // off as 0.95 would still read as a number. A header standing alone is kept.
        rows.removeLast();
        run.cut = true;
    }
    for (qsizetype r = 1; r < rows.size(); ++r) {
        const QStringList& row = rows[r];
        const QString where = QStringLiteral("line %1").arg(r + lineNumber);
        if (row.size() != columns) {
            // The last step's row cut short, then perhaps the end row the guardian added.
            const bool lastStep =
                r + 1 == rows.size() || (r + 2 == rows.size() && rows.last().size() == columns &&
                                         rows.last()[2] == QLatin1String("end"));
            // Only a row that is too short can be a cut one; one with too many fields is refused.
            // In a table of header, step, cut step and end row, the cut one is r = 2, and 2 + 2
            // equals the 4 rows.
            if (row.size() < columns && lastStep && !run.endedAt.isValid()) {
                run.cut = true;
                continue;
            }
            *error = notRecord.arg(where + QStringLiteral(" does not have %1 fields").arg(columns));
            return std::nullopt;
        }
        const QDateTime at = QDateTime::fromString(row[0], Qt::ISODate);
        // The end row must be the last, so any whole row after it, even a second end row, refuses
        // the file.
        if (run.endedAt.isValid() || !at.isValid()) {
            *error = notRecord.arg(where + (at.isValid() ? QStringLiteral(" follows the end row")
                                                         : QStringLiteral(" has no start time")));
            return std::nullopt;
        }
        // Leaves before the number checks, as the fields between are empty in this row.
        if (row[2] == QLatin1String("end")) {
            run.endedAt = at;
            run.endReason = row[7];
            continue;
        }
        RecordedStep step;
        bool ok = true;
        step.startedAt = at;
        // Must come first of the number fields: toInt sets `ok` either way and would wipe out an
        // earlier failure, while numberField only clears it.
        step.line = row[1].toInt(&ok);
        step.action = row[2];
        // The speed, at index 4, is not read back; the commanded volume has a column of its own.
        step.minutes = numberField(row[3], &ok);
        step.commandedUl = numberField(row[5], &ok);
        step.countedUl = numberField(row[6], &ok);
        step.endedBy = row[7];
        if (!older)
            step.factor = numberField(row[8], &ok);
        if (!ok) {
            *error = notRecord.arg(where + QStringLiteral(" has a field that is not a number"));
            return std::nullopt;
        }
        run.steps.append(step);
    }
    // RunRecord names the file <script>_<yyyyMMdd-HHmmss>.csv (<script>_pump2_<...> on a
    // station of more pumps), -2 and on for a second run started within the same second.
    static const QRegularExpression named(
        QStringLiteral("^(.+?)(?:_pump[1-9][0-9]*)?_(\\d{8}-\\d{6})(?:-\\d+)?\\.csv$"));
    // The script's part matches as little as it can, which leaves "_pump2" to the optional group:
    // "drain-test_pump2_20261214-093000-2.csv" gives "drain-test".
    const QRegularExpressionMatch match = named.match(QFileInfo(path).fileName());
    run.script = match.hasMatch() ? match.captured(1) : QFileInfo(path).completeBaseName();
    if (match.hasMatch())
        run.startedAt = QDateTime::fromString(match.captured(2), QStringLiteral("yyyyMMdd-HHmmss"));
    // Also covers a name whose digits are no real date. Without any step the start stays invalid.
    if (!run.startedAt.isValid() && !run.steps.isEmpty())
        run.startedAt = run.steps.first().startedAt;
    return run;
}
