// A sound cue's wave file played through the system's own player (Windows: winmm), for a build
// without Qt Multimedia. The call returns at once; a cue that cannot be played stays silent.
#pragma once

#include <QString>

void playWaveFile(const QString& file);
