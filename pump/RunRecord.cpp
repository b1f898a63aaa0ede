/*
 * Turns the signals of a ScriptRunner into two files per run: a CSV table that grows by one
 * flushed row at a time, and a JSON description that is replaced whole at the start and at the
 * end. The start of a run opens the table and sets `writing`; rows and descriptions are written
 * only while that flag is set. A failure clears it, so the run's later signals write nothing while
 * the pump goes on. The functions that build rows are static and keep no state, so a row can be
 * made without a run.
 */
#include "pump/RunRecord.h"

#include "app/DefaultFolders.h"
#include "model/Errors.h"

#include "model/PumpType.h"

#include "app/Settings.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>

namespace {

// ISO 8601 local time with its offset from UTC ("+01:00", and "+00:00" rather than "Z"), so
// that a reader elsewhere knows the operator's clock.
QString isoTime(const QDateTime& time) {
    // The sign is taken apart from the size, so that neither part of the offset comes out
    // negative: -12600 s gives 210 minutes, then 3 and 30, written "-03:30".
    const int offset = time.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QStringLiteral("%1%2:%3")
               .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// A number with a point for its decimals, whatever the operator's locale.
QString number(double value) {
    // Twelve significant digits hide the tail of a binary fraction: a third of a minute reads
    // 0.333333333333, and 0.1 stays "0.1".
    return QString::number(value, 'g', 12);
}

// The same ending reads differently for a step and for the run: a time that ran out is "time" in a
// step's row and "end of script" in the end row. `interrupted` matters for Closed alone, and
// `detail` for errors, a lost port and a limit.
QString endText(RunEnd how, const QString& detail, bool wholeRun, bool interrupted) {
    // The texts of the boxes break lines with "\r"; a record's field keeps to one line.
    const QString line = oneLine(detail);
    switch (how) {
    case RunEnd::Time:
        return wholeRun ? QStringLiteral("end of script") : QStringLiteral("time");
    case RunEnd::StopScript:
        return QStringLiteral("stop script");
    case RunEnd::Stop:
        return QStringLiteral("stop");
    case RunEnd::Error:
        return QStringLiteral("error: ") + line;
    case RunEnd::PortLost:
        return QStringLiteral("port lost: ") + line;
    case RunEnd::Closed:
        return interrupted ? QStringLiteral("interrupted") : QStringLiteral("program closed");
    case RunEnd::Paused:
        return QStringLiteral("pause");
    case RunEnd::Resumed:
        return QStringLiteral("resume");
    case RunEnd::PortChanged:
        return QStringLiteral("port changed");
    case RunEnd::Limit:
        return line;
    }
    return QString();
}

// Joins the fields as they stand, so whatever may hold a comma or a quote must have gone through
// csvField before. The closing CR LF is what lets the reader tell a whole row from a cut one.
QByteArray rowOf(const QStringList& fields) {
    return (fields.join(QLatin1Char(',')) + QStringLiteral("\r\n")).toUtf8();
}

} // namespace

// Keeps a reference to the runner's session, not a copy, so the session must outlive this object.
RunRecord::RunRecord(ScriptRunner& runner, QObject* parent)
    : QObject(parent), session(runner.session) {
    connect(&runner, &ScriptRunner::runStarted, this, &RunRecord::onRunStarted);
    connect(&runner, &ScriptRunner::stepEnded, this, &RunRecord::onStepEnded);
    connect(&runner, &ScriptRunner::runEnded, this, &RunRecord::onRunEnded);
}

RunRecord::~RunRecord() = default;

QString RunRecord::folder() {
    return recordsFolder();
}

// The order is a contract: stepFields and endRow fill their rows by it, and readRunRecord picks
// fields by index. The reader also knows an older record by this list without its last entry.
QStringList RunRecord::headerFields() {
    return {QStringLiteral("started at"),
            QStringLiteral("line"),
            QStringLiteral("action"),
            QStringLiteral("time (min)"),
            QStringLiteral("speed (ul/min)"),
            QStringLiteral("volume commanded (ul)"),
            QStringLiteral("volume counted (ul)"),
            QStringLiteral("ended by"),
            QStringLiteral("calibration")};
}

// "a.csv" gives "a.json"; a name without that ending keeps all of itself and gets ".json" added.
QString RunRecord::descriptionPath(const QString& record) {
    QString path = record;
    if (path.endsWith(QLatin1String(".csv")))
        path.chop(4);
    return path + QStringLiteral(".json");
}

QString RunRecord::headerLine() {
    return headerFields().join(QLatin1Char(','));
}

QString RunRecord::calibrationLine(double factor, const QDate& date) {
    return QStringLiteral("# calibration %1%2 (true volume per nominal volume)")
        .arg(calibrationText(factor),
             date.isValid() ? QStringLiteral(" of ") + date.toString(Qt::ISODate) : QString());
}

// Quotes only when needed, and doubles the quotes inside: the text 5" tube, long becomes "5""
// tube, long". parseCsv undoes exactly this.
QString RunRecord::csvField(const QString& text) {
    static const QString special = QStringLiteral(",\"\r\n");
    if (std::none_of(text.begin(), text.end(), [](QChar c) { return special.contains(c); }))
        return text;
    return QLatin1Char('"') + QString(text).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
           QLatin1Char('"');
}

void RunRecord::onRunStarted(const QString& script, int) {
    // The file must be closed before it gets a new name below. With `writing` off until the new
    // file is open, an early return leaves this run without a record instead of adding to the last
    // one.
    file.close();
    writing = false;
    interrupted = false;
    const QDateTime now = QDateTime::currentDateTime();
    const QString pump = namesPump ? QStringLiteral("_pump%1").arg(session.number()) : QString();
    const QString base = QDir(folder()).filePath(QFileInfo(script).completeBaseName() + pump +
                                                 now.toString(QStringLiteral("_yyyyMMdd-HHmmss")));
    QString name = base + QStringLiteral(".csv");
    // A second run of the script within the same second finds the name taken and gets "-2", the
    // next "-3".
    for (int n = 2; QFileInfo::exists(name); ++n)
        name = base + QStringLiteral("-%1.csv").arg(n);
    // Named before anything can fail, since the message of fail tells this name.
    file.setFileName(name);
    if (!QDir().mkpath(folder())) {
        fail(QStringLiteral("The folder cannot be created"));
        return;
    }
    // NewOnly makes the open fail if the file has appeared since the check above, so an existing
    // record is never overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        fail(file.errorString());
        return;
    }
    // Must come before the header and the description, which are both skipped while it is off.
    writing = true;
    scriptPath = script;
    startedAt = now;
    steps = 0;
    drainedUl = 0;
    pumpedUl = 0;
    // The header goes in as one field, already joined, so rowOf only adds the line end.
    writeRow({headerLine()});
    describe();
}

// Writes the state of the moment in full. An empty `end` means the run still goes on: "ended" and
// "end" are then null, which is how the description stays if the program dies.
void RunRecord::describe(const QString& end) {
    if (!writing)
        return;
    // Its volumes and speeds are true ones: the calibration says by what they differ from
    // nominal, at each speed where it was measured at several.
    const CalibrationCurve& curve = session.calibrationCurve();
    // A curve of a single point leaves the array empty; the factor alone then says it all.
    QJsonArray points;
    for (int i = 0; i < curve.size() && curve.size() > 1; ++i)
        points.append(QJsonObject{{QStringLiteral("speed_sent"), curve.point(i).speed},
                                  {QStringLiteral("factor"), curve.point(i).factor}});
    QJsonObject calibration{{QStringLiteral("factor"), session.calibration()},
                            {QStringLiteral("points"), points}};
    calibration.insert(QStringLiteral("date"),
                       session.calibrationDate().isValid()
                           ? QJsonValue(session.calibrationDate().toString(Qt::ISODate))
                           : QJsonValue());
    const QJsonObject description{
        {QStringLiteral("script"), QFileInfo(scriptPath).fileName()},
        {QStringLiteral("pump"), session.number()},
        {QStringLiteral("port"), session.portName()},
        {QStringLiteral("calibration"), calibration},
        {QStringLiteral("started"), isoTime(startedAt)},
        {QStringLiteral("ended"),
         end.isEmpty() ? QJsonValue() : QJsonValue(isoTime(QDateTime::currentDateTime()))},
        {QStringLiteral("end"), end.isEmpty() ? QJsonValue() : QJsonValue(end)},
        {QStringLiteral("steps"), steps},
        {QStringLiteral("drained_ul"), drainedUl},
        {QStringLiteral("pumped_ul"), pumpedUl}};
    // QSaveFile writes beside the target and replaces it at commit, so a failure on the way leaves
    // the former description whole. It also ends the table, as fail closes that file.
    QSaveFile out(descriptionPath(file.fileName()));
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(description).toJson()) < 0 ||
        !out.commit())
        fail(QStringLiteral("Its description cannot be written: %1").arg(out.errorString()));
}

QStringList RunRecord::stepFields(const StepReport& step, bool interrupted) {
    const ScriptStep& job = step.job;
    // Guards the lookup of the name below: a code outside the list reads "unknown" instead of
    // indexing past it.
    const bool known = job.actCode >= 0 && job.actCode < actionNames().size();
    // A part of a step around the operator's hold, or the hold, has a time of its own.
    const double minutes = double(step.partMs.value_or(job.timeMs)) / 60000.0;
    // Without its time the line was not read to its speed; the speed is the one that ran.
    const bool moves = step.timeRead && known && actionMoves(job.actCode);
    // Zero for a step without motion, so that its commanded volume comes out as 0.
    const double speed = moves ? step.speed : 0;
    // A step whose time was not read leaves its fields empty, not 0. A dose brings its own
    // commanded volume; otherwise it is speed times minutes, rounded to tenths: 100 ul/min for 10
    // s is 16.666..., written 16.7.
    return {isoTime(step.startedAt),
            QString::number(step.line),
            known ? actionNames().at(job.actCode) : QStringLiteral("unknown"),
            step.timeRead ? number(minutes) : QString(),
            moves ? number(speed) : QString(),
            step.timeRead ? number(std::round(step.commandedUl.value_or(speed * minutes) * 10) / 10)
                          : QString(),
            step.countedVolume ? QString::number(*step.countedVolume) : QString(),
            endText(step.end, step.detail, false, interrupted),
            moves ? calibrationText(step.factor) : QString()};
}

void RunRecord::onStepEnded(const StepReport& step) {
    // A step the operator held arrives as several reports, the part before, the hold and the rest,
    // so rows cannot simply be counted.
    if (step.stepOver())
        ++steps;
    // The condition picks which total the count is added to. Steps without a count add nothing.
    if (step.countedVolume && actionMoves(step.job.actCode))
        (actionDrains(step.job.actCode) ? drainedUl : pumpedUl) += *step.countedVolume;
    QStringList fields = stepFields(step, interrupted);
    for (QString& field : fields)
        field = csvField(field);
    writeRow(fields);
}

// Nine fields as in the header, with "end" in the action's column and the reason under "ended by",
// where readRunRecord looks for them.
QByteArray RunRecord::endRow(const QString& reason) {
    return rowOf({csvField(isoTime(QDateTime::currentDateTime())), QString(), QStringLiteral("end"),
                  QString(), QString(), QString(), QString(), csvField(reason), QString()});
}

// The row and the description must come before `writing` is cleared, or both would be skipped. A
// script that failed to load ends without having started: the flag is still off then, and no file
// is touched.
void RunRecord::onRunEnded(RunEnd how, const QString& detail) {
    const QString reason = endText(how, detail, true, interrupted);
    writeLine(endRow(reason));
    describe(reason);
    file.close();
    writing = false;
    interrupted = false;
}

void RunRecord::writeRow(const QStringList& fields) {
    writeLine(rowOf(fields));
}

void RunRecord::writeLine(const QByteArray& line) {
    if (!writing)
        return;
    // A short write counts as a failure too. The flush hands the row to the system at once, so
    // that it outlives a crash of the program.
    if (file.write(line) != line.size() || !file.flush())
        fail(file.errorString());
}

// Clearing the flag first keeps the message to one per run, as each later write returns early.
// Callers read the file's error text before this closes the file, which may reset it.
void RunRecord::fail(const QString& reason) {
    writing = false;
    file.close();
    emit failed(QStringLiteral("Cannot create file \"%1\". %2\rThe run goes on without its "
                               "record.")
                    .arg(file.fileName(), reason));
}
