// The seam to the sound cues' module (CuePlayer.cpp, loaded when the first cue plays).
#pragma once

#include <QString>

class QObject;

// Plays a wave file with player, made as a child of owner when it is null (the first cue);
// returns the player, a QSoundEffect, for the next cue.
using PlayCue = QObject* (*)(QObject* owner, QObject* player, const QString& file);

// The module's player; null, with the reason in *error, when the module cannot be loaded.
PlayCue loadCuePlayer(QString* error);
