#include "app/Dialogs.h"

#include <QObject>
#include <QPointer>
#include <cstdio>
#include <memory>

namespace {

class StderrBackend : public DialogBackend {
public:
    void message(const DialogOwner&, const QString& text, bool,
                 std::function<void()> closed) override {
        QString shown = text;
        shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        std::fprintf(stderr, "%s\n", qPrintable(shown));
        if (closed)
            closed();
    }
};

StderrBackend fallback;
DialogBackend* current = &fallback;
// A count, not a flag: when boxes nest, closing the inner one leaves 1.
int openBoxes = 0;

// The callback as the backend gets it. What the backend answers while the call that asked is
// still under way runs at once (the owner asked just now). What it answers later goes through
// the owner's event queue: an owner destroyed before then, or being destroyed (a box closed by
// its owner's destructor), drops it with its queue, so the callback never runs for it.
template <typename... Args>
std::function<void(Args...)> delivered(QObject* owner, std::function<void(Args...)> callback,
                                       std::shared_ptr<bool> asking) {
    const bool owned = owner != nullptr;
    return [owned, alive = QPointer<QObject>(owner), callback = std::move(callback),
            asking = std::move(asking)](Args... args) {
        if (!callback)
            return;
        if (*asking || !owned) {
            callback(args...);
            return;
        }
        if (alive)
            QMetaObject::invokeMethod(
                alive.data(), [callback, args...] { callback(args...); }, Qt::QueuedConnection);
    };
}

// Runs the backend's call, with the flag that tells an answer given during it.
template <typename Call> void asking(const std::shared_ptr<bool>& flag, Call&& call) {
    *flag = true;
    call();
    *flag = false;
}

void showBox(const QString& text, bool isError, DialogOwner owner, bool counted,
             std::function<void()> closed) {
    const auto flag = std::make_shared<bool>(false);
    std::function<void()> whenClosed = delivered(owner.owner, std::move(closed), flag);
    if (counted) {
        ++openBoxes;
        // The count goes down however the box ends, the owner gone or not.
        whenClosed = [whenClosed] {
            --openBoxes;
            whenClosed();
        };
    }
    asking(flag, [&] { current->message(owner, text, isError, whenClosed); });
}

} // namespace

void setDialogBackend(DialogBackend* backend) {
    current = backend ? backend : &fallback;
}

void ShowMessage(const QString& text, QObject* owner, std::function<void()> closed) {
    showBox(text, false, {owner, Modality::None}, true, std::move(closed));
}

void ShowError(const QString& text, QObject* owner, std::function<void()> closed) {
    showBox(text, true, {owner, Modality::None}, true, std::move(closed));
}

void ShowMessageIn(QObject* owner, const QString& text, bool isError) {
    showBox(text, isError, {owner, Modality::Owner}, false, {});
}

void ShowNotice(const QString& text, bool isError, QObject* owner, std::function<void()> closed) {
    showBox(text, isError, {owner, Modality::None}, false, std::move(closed));
}

// A file dialog is no box: the volume goes on counting while the operator chooses a file.
void AskFileName(const DialogOwner& owner, const FileQuestion& question,
                 std::function<void(std::optional<QString>)> answered) {
    const auto flag = std::make_shared<bool>(false);
    auto whenAnswered = delivered(owner.owner, std::move(answered), flag);
    asking(flag, [&] { current->askFile(owner, question, whenAnswered); });
}

void AskQuestion(QObject* owner, const QString& text, std::function<void(bool)> answered) {
    const auto flag = std::make_shared<bool>(false);
    auto whenAnswered = delivered(owner, std::move(answered), flag);
    asking(flag, [&] { current->ask({owner, Modality::Owner}, text, whenAnswered); });
}

void CancelDialogsOf(QObject* owner) {
    current->cancel(owner);
}

bool MessageBoxOpen() {
    return openBoxes > 0;
}
