#include "ui/QtDialogs.h"

#include "app/DefaultFolders.h"
#include "ui/Widgets.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <memory>

namespace {

// Boxes are titled as the program, by the main window's caption.
const QString boxTitle = QStringLiteral("Pump Control");
// Marks what cancel() takes away: the dialogs and questions the seam opened.
const char* const askingProperty = "dosixAsking";

// The main window, whose Stop buttons nothing may cover.
QWidget* mainWindow() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QLatin1String("PumpPeristForm") && window->isVisible())
            return window;
    return nullptr;
}

// The window a box or dialog belongs to: a child of it, so that it goes with it. An owner that
// is no widget takes it away when it goes.
QWidget* parentFor(QObject* owner) {
    if (auto* widget = qobject_cast<QWidget*>(owner))
        return widget;
    return nullptr;
}

void belongTo(QWidget* dialog, const DialogOwner& owner) {
    dialog->setWindowModality(owner.modality == Modality::Owner ? Qt::WindowModal : Qt::NonModal);
    if (owner.owner && !qobject_cast<QWidget*>(owner.owner))
        QObject::connect(owner.owner, &QObject::destroyed, dialog, &QObject::deleteLater);
}

// Sized as it will be shown, placed clear of the Stop buttons, shown, brought to the front.
void showPlaced(QWidget* dialog, QObject* owner) {
    dialog->ensurePolished();
    dialog->adjustSize();
    QWidget* near = parentFor(owner) ? parentFor(owner)->window() : nullptr;
    placeClear(dialog, near, mainWindow());
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

QMessageBox* newBox(QMessageBox::Icon icon, const QString& text, const DialogOwner& owner,
                    QMessageBox::StandardButtons buttons, QWidget* parent) {
    QString shown = text;
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    auto* box = new QMessageBox(icon, boxTitle, shown, buttons, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    belongTo(box, owner);
    return box;
}

// A box asking Yes or No, its answer once: Yes, or No however else it ends (closed, Esc,
// taken away).
void askBox(const QString& text, const DialogOwner& owner, QWidget* parent,
            std::function<void(bool)> answered) {
    QMessageBox* box =
        newBox(QMessageBox::Question, text, owner, QMessageBox::Yes | QMessageBox::No, parent);
    // No is the default: Enter pressed in haste keeps what there is.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setProperty(askingProperty, true);
    auto once = std::make_shared<std::function<void(bool)>>(std::move(answered));
    const auto answer = [once](bool yes) {
        if (*once)
            std::exchange(*once, {})(yes);
    };
    QObject::connect(box, &QDialog::finished, box, [box, answer](int) {
        answer(box->clickedButton() == box->button(QMessageBox::Yes));
    });
    QObject::connect(box, &QObject::destroyed, [answer] { answer(false); });
    showPlaced(box, parent);
}

// "Script file (*.ssc)|*.ssc|All files|*.*" becomes Qt's "Script file (*.ssc);;All files (*.*)".
QString qtFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    // Steps through label and pattern pairs; a last label without a pattern is dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const QString& label = parts[i];
        const QString& pattern = parts[i + 1];
        // Qt takes the pattern from the parentheses, so a label without them gets them: "Script
        // files|*.ssc" becomes "Script files (*.ssc)".
        result.append(label.contains(QLatin1Char('('))
                          ? label
                          : QStringLiteral("%1 (%2)").arg(label, pattern));
    }
    return result.join(QStringLiteral(";;"));
}

// Qt's own file dialog, whose question before a file is replaced is a box of the seam's kind:
// modal to the file dialog alone, and no loop of its own waits for it.
class FileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const QStringList files = selectedFiles();
        const QFileInfo target(files.value(0));
        if (replaceAsked || acceptMode() != AcceptSave || files.size() != 1 || !target.exists() ||
            target.isDir()) {
            QFileDialog::accept();
            return;
        }
        askBox(
            QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(target.fileName()),
            {this, Modality::Owner}, this, [self = QPointer<FileDialog>(this)](bool replace) {
                if (!self || !replace)
                    return;
                self->replaceAsked = true;
                self->accept();
                if (self)
                    self->replaceAsked = false;
            });
    }

private:
    bool replaceAsked = false;
};

} // namespace

void QtDialogs::message(const DialogOwner& owner, const QString& text, bool isError,
                        std::function<void()> closed) {
    QMessageBox* box = newBox(isError ? QMessageBox::Critical : QMessageBox::NoIcon, text, owner,
                              QMessageBox::Ok, parentFor(owner.owner));
    box->setDefaultButton(QMessageBox::Ok);
    // However it goes: closed by the operator, or with its owner.
    if (closed)
        QObject::connect(box, &QObject::destroyed, [closed] { closed(); });
    showPlaced(box, owner.owner);
}

void QtDialogs::ask(const DialogOwner& owner, const QString& text,
                    std::function<void(bool)> answered) {
    askBox(text, owner, parentFor(owner.owner), std::move(answered));
}

void QtDialogs::askFile(const DialogOwner& owner, const FileQuestion& question,
                        std::function<void(std::optional<QString>)> answered) {
    auto* dialog = new FileDialog(parentFor(owner.owner));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setProperty(askingProperty, true);
    belongTo(dialog, owner);
    // Qt's own dialog on every platform: a native one is modal to the window that asked, and
    // the one that asks for Run's script holds every pump's Stop.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setOption(QFileDialog::DontConfirmOverwrite); // asked above, without a loop
    if (!question.title.isEmpty())
        dialog->setWindowTitle(question.title);
    const bool opening = question.mode == FileQuestion::Open;
    dialog->setAcceptMode(opening ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog->setFileMode(opening ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog->setNameFilter(qtFilter(question.filter));
    dialog->setDefaultSuffix(question.defaultSuffix);
    // A preset without a folder (no script chosen yet: "*.ssc") is taken in the scripts folder,
    // where there is one.
    const QString& preset = question.preset;
    const QString scripts = QFileInfo(preset).isRelative() ? scriptsFolder() : QString();
    const QFileInfo presetInfo(scripts.isEmpty() ? preset : QDir(scripts).filePath(preset));
    if (!scripts.isEmpty())
        dialog->setDirectory(scripts);
    if (!preset.isEmpty() && !preset.contains(QLatin1Char('*'))) {
        dialog->setDirectory(presetInfo.absolutePath());
        dialog->selectFile(presetInfo.fileName());
    }
    auto once = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(answered));
    const auto answer = [once](std::optional<QString> name) {
        if (*once)
            std::exchange(*once, {})(std::move(name));
    };
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answer](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty())
            answer(files.constFirst());
        else
            answer(std::nullopt);
    });
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer(std::nullopt); });
    showPlaced(dialog, owner.owner);
}

void QtDialogs::cancel(QObject* owner) {
    QWidget* parent = parentFor(owner);
    if (!parent)
        return;
    // The innermost first: a file dialog's question before the dialog.
    QList<QDialog*> open = parent->findChildren<QDialog*>();
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        if ((*it)->property(askingProperty).toBool() && (*it)->isVisible())
            (*it)->reject();
}
