// The program's modal boxes and file dialogs, behind one seam so that the core can show
// messages without knowing about widgets, and tests can answer them at once.
#pragma once

#include <QString>
#include <functional>
#include <optional>

class DialogBackend {
public:
    virtual ~DialogBackend() = default;
    // A modal message box with one OK button; "\r" starts a new line.
    virtual void message(const QString& text) = 0;
    // The application's error display for an error that ended a handler.
    virtual void error(const QString& text) = 0;
    // File dialogs: the chosen name, or nothing when the operator cancelled.
    virtual std::optional<QString> openFileName(const QString& preset, const QString& filter,
                                                const QString& defaultSuffix) = 0;
    virtual std::optional<QString> saveFileName(const QString& preset, const QString& filter,
                                                const QString& defaultSuffix) = 0;
    // A box about one pump that keeps no window from the operator (every pump's Stop stays
    // within reach): it returns at once; closed runs once the operator has closed it. A
    // backend without such boxes shows it as a message or an error box.
    virtual void notice(const QString& text, bool isError, std::function<void()> closed) {
        if (isError)
            error(text);
        else
            message(text);
        if (closed)
            closed();
    }
    // A question with Yes and No: true for Yes. A backend that cannot ask answers No, which
    // keeps what there is.
    virtual bool ask(const QString& text) {
        (void)text;
        return false;
    }
};

// Installs the backend (not owned); nullptr restores the fallback, which prints to stderr.
void setDialogBackend(DialogBackend* backend);

void ShowMessage(const QString& text);
void ShowError(const QString& text);
std::optional<QString> AskOpenFileName(const QString& preset, const QString& filter,
                                       const QString& defaultSuffix);
std::optional<QString> AskSaveFileName(const QString& preset, const QString& filter,
                                       const QString& defaultSuffix);
bool AskQuestion(const QString& text);
// A box that blocks no window; closed runs when it is closed.
void ShowNotice(const QString& text, bool isError, std::function<void()> closed = {});

// True while a message or error box is open.
bool MessageBoxOpen();
