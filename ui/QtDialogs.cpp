#include "ui/QtDialogs.h"

#include "app/DefaultFolders.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {

// Boxes are titled as the program, by the main window's caption.
const QString boxTitle = QStringLiteral("Pump Control");

// Default: the button Enter presses.
int showBox(QMessageBox::Icon icon, const QString& text,
            QMessageBox::StandardButtons buttons = QMessageBox::Ok,
            QMessageBox::StandardButton byDefault = QMessageBox::Ok) {
    QString shown = text;
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QMessageBox box(icon, boxTitle, shown, buttons, QApplication::activeWindow());
    box.setDefaultButton(byDefault);
    return box.exec();
}

// "Script file (*.ssc)|*.ssc|All files|*.*" becomes Qt's "Script file (*.ssc);;All files (*.*)".
QString qtFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const QString& label = parts[i];
        const QString& pattern = parts[i + 1];
        result.append(label.contains(QLatin1Char('('))
                          ? label
                          : QStringLiteral("%1 (%2)").arg(label, pattern));
    }
    return result.join(QStringLiteral(";;"));
}

std::optional<QString> runFileDialog(QFileDialog::AcceptMode mode, const QString& preset,
                                     const QString& filter, const QString& defaultSuffix) {
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setAcceptMode(mode);
    dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                       : QFileDialog::AnyFile);
    dialog.setNameFilter(qtFilter(filter));
    dialog.setDefaultSuffix(defaultSuffix);
    // A preset without a folder (no script chosen yet: "*.ssc") is taken in the scripts folder,
    // where there is one.
    const QString scripts = QFileInfo(preset).isRelative() ? scriptsFolder() : QString();
    const QFileInfo presetInfo(scripts.isEmpty() ? preset : QDir(scripts).filePath(preset));
    if (!scripts.isEmpty())
        dialog.setDirectory(scripts);
    if (!preset.isEmpty() && !preset.contains(QLatin1Char('*'))) {
        dialog.setDirectory(presetInfo.absolutePath());
        dialog.selectFile(presetInfo.fileName());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace

void QtDialogs::message(const QString& text) {
    showBox(QMessageBox::NoIcon, text);
}

void QtDialogs::error(const QString& text) {
    showBox(QMessageBox::Critical, text);
}

bool QtDialogs::ask(const QString& text) {
    // No is the default: Enter pressed in haste keeps what there is.
    return showBox(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
                   QMessageBox::No) == QMessageBox::Yes;
}

void QtDialogs::notice(const QString& text, bool isError, std::function<void()> closed) {
    QString shown = text;
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    auto* box = new QMessageBox(isError ? QMessageBox::Critical : QMessageBox::NoIcon, boxTitle,
                                shown, QMessageBox::Ok, QApplication::activeWindow());
    // No window waits for it: the other pumps' Stop, and this one's, stay within reach.
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (closed)
        QObject::connect(box, &QObject::destroyed, box, [closed] { closed(); });
    box->show();
}

std::optional<QString> QtDialogs::openFileName(const QString& preset, const QString& filter,
                                               const QString& defaultSuffix) {
    return runFileDialog(QFileDialog::AcceptOpen, preset, filter, defaultSuffix);
}

std::optional<QString> QtDialogs::saveFileName(const QString& preset, const QString& filter,
                                               const QString& defaultSuffix) {
    return runFileDialog(QFileDialog::AcceptSave, preset, filter, defaultSuffix);
}
