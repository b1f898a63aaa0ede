#include "ui/CuePlayer.h"

#include <QCoreApplication>
#include <QLibrary>

PlayCue loadCuePlayer(QString* error) {
    // Beside the program (the build, a Windows installation), else where an install puts its
    // modules, found from the program's folder.
    const QString name = QStringLiteral("dosix-cues");
    const QString programDir = QCoreApplication::applicationDirPath();
    QString why;
    for (const QString& folder : {programDir, programDir + QStringLiteral("/" DOSIX_MODULE_DIR)}) {
        QLibrary module(folder + QLatin1Char('/') + name);
        if (auto play = reinterpret_cast<PlayCue>(module.resolve("dosixPlayCue")))
            return play; // the module stays loaded: nothing unloads it
        why = module.errorString();
    }
    if (error)
        *error = why;
    return nullptr;
}
