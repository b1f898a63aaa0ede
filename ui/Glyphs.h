// The pictures of the picture buttons, drawn as vectors so that they stay sharp at any scale.
#pragma once

#include <QIcon>
#include <QSize>

enum class Glyph {
    FastPump,
    Pump,
    Stop,
    Drain,
    FastDrain,
    Pause,
    Run,
    StopScript,
    Edit,
    Pin,
    Script
};

QIcon glyphIcon(Glyph glyph, QSize size);
