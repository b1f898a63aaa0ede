// The Qt dialogs behind the dialog seam.
#pragma once

#include "app/Dialogs.h"

// Carries out the program's dialog requests with Qt. Messages, questions and file choices return
// once the user has answered, while notice returns at once and reports the end of its box through
// the callback.
class QtDialogs : public DialogBackend {
public:
    void message(const QString& text) override;
    void error(const QString& text) override;
    std::optional<QString> openFileName(const QString& preset, const QString& filter,
                                        const QString& defaultSuffix) override;
    std::optional<QString> saveFileName(const QString& preset, const QString& filter,
                                        const QString& defaultSuffix) override;
    bool ask(const QString& text) override;
    void notice(const QString& text, bool isError, std::function<void()> closed) override;
};
