// The Qt dialogs behind the dialog seam. Each is a window of its own, a child of the window
// that asked for it (gone with it), modal to that window alone or to none, and placed where
// it covers none of the main window's Stop buttons where the screen allows. Nothing waits in
// a loop of its own for an answer: the answer comes with the dialog's finished signal.
#pragma once

#include "app/Dialogs.h"

class QWidget;

class QtDialogs : public DialogBackend {
public:
    void message(const DialogOwner& owner, const QString& text, bool isError,
                 std::function<void()> closed) override;
    void askFile(const DialogOwner& owner, const FileQuestion& question,
                 std::function<void(std::optional<QString>)> answered) override;
    void ask(const DialogOwner& owner, const QString& text,
             std::function<void(bool)> answered) override;
    void cancel(QObject* owner) override;
};
