// The program's boxes and file dialogs, behind one seam so that the core can show messages
// without knowing about widgets, and tests can answer them at once.
//
// Nothing waits for them: every call returns at once, and what the operator answers comes to
// a callback (at once, from a backend that answers at once, such as the tests'). A box or
// dialog is asked for by a window, its owner, and is modal to that window alone or to
// nothing: no window stands between the operator and any pump's Stop. An answer that comes
// after the call has returned reaches the owner through its event queue, so a callback never
// runs for an owner that is gone or being destroyed (a box closed by its owner's destructor).
#pragma once

#include <QString>
#include <functional>
#include <optional>

class QObject;

// What an open box or dialog keeps from the operator.
enum class Modality {
    // Nothing: its owner holds Stop buttons, or it is about one pump among several.
    None,
    // Its owner's window, and no other (the editor, the run chart).
    Owner,
};

// Who asks, and what the box blocks. owner may be null: a box of the whole program.
struct DialogOwner {
    QObject* owner = nullptr;
    Modality modality = Modality::None;
};

// A file dialog's question.
struct FileQuestion {
    enum Mode { Open, Save };
    Mode mode = Open;
    QString preset;        // the file it starts on (a name with '*' starts on nothing)
    QString filter;        // "Script file (*.ssc)|*.ssc|All files|*.*"
    QString defaultSuffix; // "ssc"
    QString title;         // empty: the dialog's own
};

class DialogBackend {
public:
    virtual ~DialogBackend() = default;
    // A box with one OK button ("\r" starts a new line): an error box when isError. closed
    // runs once it is closed, or once its owner has taken it away; exactly once.
    virtual void message(const DialogOwner& owner, const QString& text, bool isError,
                         std::function<void()> closed) = 0;
    // A file dialog: answered gets the chosen name, or nothing when the operator cancelled.
    // A backend without file dialogs cancels.
    virtual void askFile(const DialogOwner& owner, const FileQuestion& question,
                         std::function<void(std::optional<QString>)> answered) {
        (void)owner;
        (void)question;
        answered(std::nullopt);
    }
    // A question with Yes and No, modal to its owner: answered gets true for Yes. A backend
    // that cannot ask answers No, which keeps what there is.
    virtual void ask(const DialogOwner& owner, const QString& text,
                     std::function<void(bool)> answered) {
        (void)owner;
        (void)text;
        answered(false);
    }
    // Takes away every file dialog and question open for owner, as cancelled (No).
    virtual void cancel(QObject* owner) { (void)owner; }
};

// Installs the backend (not owned); nullptr restores the fallback, which prints to stderr.
void setDialogBackend(DialogBackend* backend);

// A box with one OK button that keeps no window from the operator; while it is open the
// pumps' polls wait (MessageBoxOpen), so that a failing poll shows one box, not one a second.
void ShowMessage(const QString& text, QObject* owner = nullptr, std::function<void()> closed = {});
void ShowError(const QString& text, QObject* owner = nullptr, std::function<void()> closed = {});
// A box modal to its owner's window alone: the editor's, the run chart's.
void ShowMessageIn(QObject* owner, const QString& text, bool isError);
// A box about one pump that keeps no window from the operator; the caller holds that pump's
// polls while it is open (closed runs when it is closed).
void ShowNotice(const QString& text, bool isError, QObject* owner = nullptr,
                std::function<void()> closed = {});
// A file dialog for owner, modal as owner says.
void AskFileName(const DialogOwner& owner, const FileQuestion& question,
                 std::function<void(std::optional<QString>)> answered);
// A question with Yes and No (No the default), modal to its owner's window.
void AskQuestion(QObject* owner, const QString& text, std::function<void(bool)> answered);
// Takes away the file dialogs and questions open for owner (a window that ends).
void CancelDialogsOf(QObject* owner);

// True while a box of ShowMessage or ShowError is open.
bool MessageBoxOpen();
