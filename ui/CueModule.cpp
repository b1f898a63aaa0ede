#include "ui/CuePlayer.h"

#include <QCoreApplication>
#include <QLibrary>

PlayCue loadCuePlayer(QString* error) {
    // Beside the program (the build, a Windows installation), else where the package installs
    // its modules.
    const QString name = QStringLiteral("dosix-cues");
    QString why;
    for (const QString& folder :
         {QCoreApplication::applicationDirPath(), QStringLiteral(DOSIX_MODULE_DIR)}) {
        QLibrary module(folder + QLatin1Char('/') + name);
        if (auto play = reinterpret_cast<PlayCue>(module.resolve("dosixPlayCue")))
            return play; // the module stays loaded: nothing unloads it
        why = module.errorString();
    }
    if (error)
        *error = why;
    return nullptr;
}
