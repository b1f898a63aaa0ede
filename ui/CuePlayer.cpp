// The sound cues' player, a module of its own: Qt Multimedia and the sound system's libraries
// (some thirty) are loaded with the first cue that plays, not with every start of the program,
// whose cues are off unless the settings switch them on.
#include "ui/CuePlayer.h"

#include <QSoundEffect>
#include <QUrl>

extern "C" Q_DECL_EXPORT QObject* dosixPlayCue(QObject* owner, QObject* player,
                                               const QString& file) {
    auto* effect = qobject_cast<QSoundEffect*>(player);
    if (!effect)
        effect = new QSoundEffect(owner);
    effect->setSource(QUrl::fromLocalFile(file));
    effect->play();
    return effect;
}
