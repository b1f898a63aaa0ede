/*
 * Forwards boxes and file dialogs to the installed backend, or to one that prints to stderr.
 * Messages, errors and questions hold an OpenBox for the length of the call. MessageBoxOpen()
 * reads that count, so it turns false once the last such call has returned.
 */
#include "app/Dialogs.h"

#include <cstdio>

namespace {

class StderrBackend : public DialogBackend {
public:
    void message(const QString& text) override { print(text); }
    void error(const QString& text) override { print(text); }
    std::optional<QString> openFileName(const QString&, const QString&, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> saveFileName(const QString&, const QString&, const QString&) override {
        return std::nullopt;
    }

private:
    static void print(QString text) {
        // Changes its own copy: "a\rb" prints as two lines, where a bare return could let b
        // overwrite a on a terminal.
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        std::fprintf(stderr, "%s\n", qPrintable(text));
    }
};

StderrBackend fallback;
DialogBackend* current = &fallback;
// A count, not a flag: when boxes nest, closing the inner one leaves 1.
int openBoxes = 0;

// Counts the box as open for as long as the backend shows it.
struct OpenBox {
    OpenBox() { ++openBoxes; }
    ~OpenBox() { --openBoxes; }
};

} // namespace

void setDialogBackend(DialogBackend* backend) {
    current = backend ? backend : &fallback;
}
void ShowMessage(const QString& text) {
    OpenBox box;
    current->message(text);
}

void ShowError(const QString& text) {
    OpenBox box;
    current->error(text);
}

// A file dialog is no box: the volume goes on counting while the operator chooses a file.
std::optional<QString> AskOpenFileName(const QString& preset, const QString& filter,
                                       const QString& defaultSuffix) {
    return current->openFileName(preset, filter, defaultSuffix);
}

std::optional<QString> AskSaveFileName(const QString& preset, const QString& filter,
                                       const QString& defaultSuffix) {
    return current->saveFileName(preset, filter, defaultSuffix);
}

void ShowNotice(const QString& text, bool isError, std::function<void()> closed) {
    // Not counted: the default notice() calls the backend's own message() or error(), not
    // ShowMessage() or ShowError().
    current->notice(text, isError, std::move(closed));
}

bool AskQuestion(const QString& text) {
    OpenBox box;
    return current->ask(text);
}

bool MessageBoxOpen() {
    return openBoxes > 0;
}
