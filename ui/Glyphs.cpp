/*
 * Draws the button pictures with QPainter instead of loading image files. glyphIcon prepares a
 * transparent pixmap for each of two pixel densities and lets paint draw the chosen symbol on it
 * from triangles, sheets and plain strokes. A faded copy of that pixmap then becomes the disabled
 * picture, so both states show the same shape. The drawing works in logical units, and the
 * pixmap's device pixel ratio does the scaling.
 */
#include "ui/Glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

const QColor pumpColor(0x1f, 0x5f, 0xbf);  // pumping: blue, pointing left
const QColor drainColor(0x1d, 0x8a, 0x3a); // draining: green, pointing right
const QColor stopColor(0xc8, 0x1e, 0x1e);
const QColor inkColor(0x30, 0x30, 0x30);

// A triangle pointing left (-1) or right (+1), its tip at x.
void arrow(QPainter& p, qreal x, qreal height, int direction, const QColor& color) {
    // Subtracting direction times the width puts the base behind the tip: for -1 it lies to the
    // right of x, for +1 to the left.
    const qreal w = height * 0.8;
    QPainterPath path;
    path.moveTo(x, height / 2);
    path.lineTo(x - direction * w, 0);
    path.lineTo(x - direction * w, height);
    path.closeSubpath();
    p.fillPath(path, color);
}

// Lines of text on a sheet, the sign of a script.
void sheet(QPainter& p, const QRectF& r) {
    // The pen and brush stay set on the painter after the return, so a caller that strokes or
    // fills shapes next sets its own.
    p.setPen(QPen(inkColor, 1.0));
    p.setBrush(Qt::white);
    p.drawRect(r);
    for (int i = 1; i <= 3; ++i) {
        const qreal y = r.top() + r.height() * i / 4.0;
        p.drawLine(QPointF(r.left() + 2, y), QPointF(r.right() - 2, y));
    }
}

void paint(QPainter& p, Glyph glyph, qreal w, qreal h) {
    const qreal cx = w / 2;
    const qreal s = h * 0.8; // symbol height
    // Centres the symbol vertically, so the cases below count y from 0 to s. With h = 15, s is 12
    // and the shift 1.5.
    p.translate(0, (h - s) / 2);
    switch (glyph) {
    case Glyph::Pump:
        arrow(p, cx - s * 0.4, s, -1, pumpColor);
        break;
    case Glyph::FastPump:
        // The first triangle's base and the second one's tip meet at cx, which centres the pair.
        arrow(p, cx - s * 0.8, s, -1, pumpColor);
        arrow(p, cx, s, -1, pumpColor);
        break;
    case Glyph::Drain:
        arrow(p, cx + s * 0.4, s, 1, drainColor);
        break;
    case Glyph::FastDrain:
        arrow(p, cx, s, 1, drainColor);
        arrow(p, cx + s * 0.8, s, 1, drainColor);
        break;
    case Glyph::Stop:
        p.fillRect(QRectF(cx - s * 0.4, s * 0.1, s * 0.8, s * 0.8), stopColor);
        break;
    case Glyph::Pause:
        p.fillRect(QRectF(cx - s * 0.4, 0, s * 0.28, s), inkColor);
        p.fillRect(QRectF(cx + s * 0.12, 0, s * 0.28, s), inkColor);
        break;
    case Glyph::Run:
        sheet(p, QRectF(cx - s * 0.75, 0, s * 0.7, s));
        arrow(p, cx + s * 0.7, s * 0.8, 1, drainColor);
        break;
    case Glyph::StopScript:
        sheet(p, QRectF(cx - s * 0.75, 0, s * 0.7, s));
        p.fillRect(QRectF(cx + s * 0.05, s * 0.2, s * 0.6, s * 0.6), stopColor);
        break;
    case Glyph::Edit: {
        sheet(p, QRectF(cx - s * 0.6, 0, s * 0.7, s));
        p.setPen(QPen(QColor(0xd9, 0x8c, 0x1a), s * 0.2, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(QPointF(cx - s * 0.1, s * 0.9), QPointF(cx + s * 0.6, s * 0.1));
        p.setPen(QPen(inkColor, s * 0.2, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(QPointF(cx - s * 0.2, s), QPointF(cx - s * 0.1, s * 0.9));
        break;
    }
    case Glyph::Pin: {
        p.setPen(QPen(inkColor, 1.2));
        p.drawLine(QPointF(cx, s * 0.55), QPointF(cx, s));
        // The head reaches down to 0.6 s and is drawn last, covering the top of the needle, which
        // starts at 0.55 s.
        p.setBrush(stopColor);
        p.drawEllipse(QPointF(cx, s * 0.3), s * 0.3, s * 0.3);
        break;
    }
    case Glyph::Script:
        sheet(p, QRectF(cx - s * 0.45, 0, s * 0.7, s));
        p.setPen(QPen(pumpColor, 1.5));
        p.drawLine(QPointF(cx + s * 0.4, s * 0.25), QPointF(cx + s * 0.6, s * 0.5));
        p.drawLine(QPointF(cx + s * 0.6, s * 0.5), QPointF(cx + s * 0.4, s * 0.75));
        break;
    }
}

} // namespace

QIcon glyphIcon(Glyph glyph, QSize size) {
    QIcon icon;
    for (const qreal scale : {1.0, 2.0}) {
        QPixmap pixmap(size * scale);
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the pixmap is handed on.
            QPainter p(&pixmap);
            p.setRenderHint(QPainter::Antialiasing);
            paint(p, glyph, size.width(), size.height());
        }
        icon.addPixmap(pixmap, QIcon::Normal);
        // A disabled button shows its picture greyed out.
        QPixmap faded(pixmap.size());
        // pixmap.size() is already in device pixels, so only the ratio is set here; with both
        // ratios equal, the copy below lands at full size.
        faded.setDevicePixelRatio(scale);
        faded.fill(Qt::transparent);
        {
            QPainter p(&faded);
            p.setOpacity(0.3);
            p.drawPixmap(0, 0, pixmap);
        }
        icon.addPixmap(faded, QIcon::Disabled);
    }
    return icon;
}
