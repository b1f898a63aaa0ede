#include "ui/WaveCue.h"

#include <QDir>

#include <windows.h>

#include <mmsystem.h>

void playWaveFile(const QString& file) {
    // Asynchronous, and no system sound in place of a file that cannot be played: a cue is a
    // hint, never a reason to hold the window.
    const std::wstring path = QDir::toNativeSeparators(file).toStdWString();
    PlaySoundW(path.c_str(), nullptr, SND_FILENAME | SND_ASYNC | SND_NODEFAULT);
}
