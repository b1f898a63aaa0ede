#include "ui/Widgets.h"

#include "model/IntegerText.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStaticText>
#include <QStyleOptionGroupBox>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>

IntSpinBox::IntSpinBox(QWidget* parent) : QAbstractSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    lineEdit()->setText(QStringLiteral("0"));
    connect(lineEdit(), &QLineEdit::textChanged, this, &IntSpinBox::changed);
    connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
        // The value was taken clamped all along: the text is put right without a change.
        if (clamping) {
            const QSignalBlocker quiet(this);
            setValue(value());
        }
    });
}

int IntSpinBox::value() const {
    int32_t result = minimum;
    if (!parseIntText(text().trimmed(), result))
        return minimum;
    return clamping ? std::clamp(result, minimum, std::max(minimum, maximum)) : result;
}

void IntSpinBox::setValue(int value) {
    const QString shown = QString::number(std::clamp(value, minimum, std::max(minimum, maximum)));
    if (shown != lineEdit()->text())
        lineEdit()->setText(shown);
}

void IntSpinBox::setText(const QString& text) {
    lineEdit()->setText(text);
}

void IntSpinBox::stepBy(int steps) {
    const qint64 next = qint64(value()) + qint64(steps) * step;
    setValue(int(std::clamp<qint64>(next, INT_MIN, INT_MAX)));
}

QValidator::State IntSpinBox::validate(QString& input, int&) const {
    // Only what a whole number can be typed with; the value rule deals with the rest.
    for (const QChar c : input)
        if (!c.isDigit() && c != QLatin1Char('-') && c != QLatin1Char('+') && c != QLatin1Char(' '))
            return QValidator::Invalid;
    return QValidator::Acceptable;
}

Lamp::Lamp(QWidget* parent) : QWidget(parent) {}

void Lamp::setColor(const QColor& color) {
    if (color == fill)
        return;
    fill = color;
    recolor();
}

void Lamp::setRimColor(const QColor& color) {
    if (color == rim)
        return;
    rim = color;
    recolor();
}

void Lamp::recolor() {
    // The backdrop is taken outside a paint event, where the window may be rendered; once
    // taken, a paint covers the whole lamp and nothing under it is painted again.
    const QPoint at = mapTo(window(), QPoint());
    if (isVisible() && (backdrop.isNull() || at != backdropAt)) {
        dropBackdrop(); // an opaque lamp would be left out of what is painted under it
        taking = true;
        backdrop = window()->grab(QRect(at, size()));
        taking = false;
        backdropAt = at;
        setAttribute(Qt::WA_OpaquePaintEvent, !backdrop.isNull());
    }
    update(); // the wait for an answer handles events: painted with the next paint
}

void Lamp::dropBackdrop() {
    backdrop = QPixmap();
    faces.clear();
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

bool Lamp::event(QEvent* event) {
    switch (event->type()) {
    // What lies behind the lamp may look different after these.
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::ParentChange:
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::EnabledChange:
    case QEvent::ScreenChangeInternal:
        dropBackdrop();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

namespace {

void drawLamp(QPainter& painter, QSize size, const QColor& fill, const QColor& rim) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(rim, 2));
    painter.setBrush(fill);
    const double d = std::min(size.width(), size.height()) - 2;
    painter.drawEllipse(QRectF((size.width() - d) / 2.0, (size.height() - d) / 2.0, d, d));
}

} // namespace

void Lamp::paintEvent(QPaintEvent*) {
    if (taking)
        return;
    QPainter painter(this);
    if (backdrop.isNull()) {
        drawLamp(painter, size(), fill, rim);
        return;
    }
    QPixmap& face = faces[{fill.rgba(), rim.rgba()}];
    if (face.isNull()) {
        face = backdrop.copy();
        QPainter onFace(&face);
        drawLamp(onFace, size(), fill, rim);
    }
    painter.drawPixmap(rect(), face);
}

void CachedGroupBox::paintEvent(QPaintEvent* event) {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    const qreal ratio = devicePixelRatioF();
    if (picture.isNull() || picture.size() != size() * ratio || pictureTitle != option.text ||
        pictureState != option.state) {
        picture = QPixmap(size() * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QPainter onPicture(&picture);
        // As a painter on the widget itself starts.
        onPicture.setFont(font());
        onPicture.setPen(palette().color(foregroundRole()));
        onPicture.setBrush(palette().brush(foregroundRole()));
        style()->drawComplexControl(QStyle::CC_GroupBox, &option, &onPicture, this);
        pictureTitle = option.text;
        pictureState = option.state;
    }
    QPainter painter(this);
    painter.setClipRegion(event->region());
    painter.drawPixmap(0, 0, picture);
}

void CachedGroupBox::changeEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::EnabledChange:
    case QEvent::ActivationChange:
    case QEvent::LanguageChange:
        picture = QPixmap();
        break;
    default:
        break;
    }
    QGroupBox::changeEvent(event);
}

void CachedGroupBox::resizeEvent(QResizeEvent* event) {
    picture = QPixmap();
    QGroupBox::resizeEvent(event);
}

PlainProgressBar::PlainProgressBar(QWidget* parent) : QProgressBar(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PlainProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& colours = palette();
    // A sunken line around it: dark above and left, light below and right.
    const QRect all = rect();
    painter.fillRect(QRect(all.left(), all.top(), all.width(), 1), colours.dark());
    painter.fillRect(QRect(all.left(), all.top(), 1, all.height()), colours.dark());
    painter.fillRect(QRect(all.left(), all.bottom(), all.width(), 1), colours.light());
    painter.fillRect(QRect(all.right(), all.top() + 1, 1, all.height() - 1), colours.light());
    const QRect groove = all.adjusted(1, 1, -1, -1);
    const qint64 span = qint64(maximum()) - minimum();
    const qint64 done =
        std::clamp<qint64>(qint64(value()) - minimum(), 0, std::max<qint64>(span, 0));
    const int fill = span > 0 ? int(groove.width() * done / span) : 0;
    const QRect filled(groove.topLeft(), QSize(fill, groove.height()));
    const QRect rest(groove.left() + fill, groove.top(), groove.width() - fill, groove.height());
    painter.fillRect(filled, colours.brush(QPalette::Highlight));
    painter.fillRect(rest, colours.brush(QPalette::Base));
    if (!isTextVisible())
        return;
    // One layout of the text, drawn in the colour of each part it lies over.
    QStaticText text(this->text());
    text.setTextFormat(Qt::PlainText);
    text.prepare(QTransform(), font());
    const QSizeF size = text.size();
    const QPointF at(groove.left() + (groove.width() - size.width()) / 2,
                     groove.top() + (groove.height() - size.height()) / 2);
    for (const auto& [part, role] :
         {std::pair{filled, QPalette::HighlightedText}, std::pair{rest, QPalette::Text}}) {
        if (part.isEmpty())
            continue;
        painter.setClipRect(part);
        painter.setPen(colours.color(role));
        painter.drawStaticText(at, text);
    }
}

void DisplayLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    const QString shown = text();
    if (shown.isEmpty())
        return;
    if (shown != laidOutText || font() != laidOutFont) {
        laidOut = QStaticText(shown);
        laidOut.setTextFormat(Qt::PlainText);
        laidOut.prepare(QTransform(), font());
        laidOutText = shown;
        laidOutFont = font();
    }
    // Where a label puts its text: inside the frame and the margin, half an "x" in from the
    // frame on the side it is aligned to.
    const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const int in = indent() >= 0      ? indent()
                   : frameWidth() > 0 ? fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2
                                      : 0;
    const QSizeF size = laidOut.size();
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    const qreal x = align & Qt::AlignRight     ? room.right() + 1 - in - size.width()
                    : align & Qt::AlignHCenter ? room.left() + (room.width() - size.width()) / 2
                                               : room.left() + in;
    const qreal y = align & Qt::AlignTop      ? room.top()
                    : align & Qt::AlignBottom ? room.bottom() + 1 - size.height()
                                              : room.top() + (room.height() - size.height()) / 2;
    painter.setClipRect(room);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawStaticText(QPointF(x, std::round(y)), laidOut);
}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void ClickLabel::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
            emit clicked();
            return;
        }
        break;
    default:
        break;
    }
    QLabel::keyPressEvent(event);
}

void keepOnScreen(QWidget* window) {
    const QScreen* screen = window->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // Before it is shown a window has no frame yet: a title bar and borders of common window
    // managers are assumed.
    const bool framed = window->frameGeometry() != window->geometry();
    const QMargins frame =
        framed ? QMargins(window->geometry().x() - window->frameGeometry().x(),
                          window->geometry().y() - window->frameGeometry().y(),
                          window->frameGeometry().right() - window->geometry().right(),
                          window->frameGeometry().bottom() - window->geometry().bottom())
               : QMargins(8, 32, 8, 8);
    const QSize room = area.size().shrunkBy(frame);
    if (window->width() > room.width() || window->height() > room.height())
        window->resize(std::min(window->width(), room.width()),
                       std::min(window->height(), room.height()));
    QRect outer = window->geometry().marginsAdded(frame);
    outer.moveLeft(std::clamp(outer.left(), area.left(), area.right() + 1 - outer.width()));
    outer.moveTop(std::clamp(outer.top(), area.top(), area.bottom() + 1 - outer.height()));
    // A window's place is its frame's.
    window->move(outer.topLeft());
}

QFont uiFont(int points, bool bold) {
    QFont font;
    // The face the windows were drawn for, then faces of about its width.
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(points);
    font.setBold(bold);
    // Latin text needs no shaping (kerning, ligatures): a display that changes every second
    // then lays out its text at a fraction of the cost.
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

namespace {

const char* const keepClearProperty = "dosixKeepClear";

// The frame around a window's client area: its own once the window manager framed it, else
// the one the other window has, else that of common window managers.
QMargins frameOf(const QWidget* window, const QWidget* framedAlike) {
    for (const QWidget* w : {window, framedAlike})
        if (w && w->isVisible() && w->frameGeometry() != w->geometry())
            return QMargins(w->geometry().x() - w->frameGeometry().x(),
                            w->geometry().y() - w->frameGeometry().y(),
                            w->frameGeometry().right() - w->geometry().right(),
                            w->frameGeometry().bottom() - w->geometry().bottom());
    return QMargins(8, 32, 8, 8);
}

qint64 areaOf(const QRect& rect) {
    return rect.isEmpty() ? 0 : qint64(rect.width()) * rect.height();
}

} // namespace

void keepClear(QWidget* control) {
    control->setProperty(keepClearProperty, true);
}

namespace {

class StopsThrough : public QObject {
public:
    explicit StopsThrough(QMenu* menu) : QObject(menu), menu(menu) {
        menu->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            QWidget* owner = menu->parentWidget() ? menu->parentWidget()->window() : nullptr;
            menu->close();
            if (owner)
                for (QShortcut* shortcut : owner->findChildren<QShortcut*>())
                    if (shortcut->key() == QKeySequence(Qt::Key_Escape) && shortcut->isEnabled())
                        emit shortcut->activated();
            return true;
        }
        if (event->type() != QEvent::MouseButtonPress)
            return false;
        const auto* press = static_cast<QMouseEvent*>(event);
        if (menu->rect().contains(press->position().toPoint()))
            return false;
        QPointer<QAbstractButton> stop = qobject_cast<QAbstractButton*>(
            QApplication::widgetAt(press->globalPosition().toPoint()));
        if (!stop || !stop->property(keepClearProperty).toBool() || !stop->isEnabled())
            return false; // the menu closes, as a popup does
        menu->close();
        // Once the menu has let the pointer go.
        QTimer::singleShot(0, stop, [stop] {
            if (stop)
                stop->click();
        });
        return true;
    }

private:
    QMenu* menu;
};

} // namespace

void letStopsThrough(QMenu* menu) {
    new StopsThrough(menu);
}

void placeClear(QWidget* window, const QWidget* near, const QWidget* main, bool keepWanted) {
    if (near && !near->isVisible())
        near = nullptr;
    if (main && !main->isVisible())
        main = nullptr;
    const QWidget* anchor = near ? near : main;
    const QScreen* screen = anchor ? anchor->screen() : window->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QMargins frame = frameOf(window, anchor);
    const QSize outer = window->size().grownBy(frame);

    // What the operator must reach on the main window: its title bar (the close box) and the
    // controls it keeps clear (each pump's Stop).
    QList<QRect> kept;
    QRect mainFrame;
    if (main) {
        // A window made anew (stay on top) has no frame until the window manager gives it one:
        // the frame it will have is assumed.
        mainFrame = main->geometry().marginsAdded(frameOf(main, nullptr));
        kept.append(
            QRect(mainFrame.topLeft(), QPoint(mainFrame.right(), main->geometry().top() - 1)));
        for (const QWidget* control : main->findChildren<QWidget*>())
            if (control->property(keepClearProperty).toBool() && control->isVisible())
                kept.append(
                    QRect(control->mapToGlobal(QPoint()), control->size()).adjusted(-4, -4, 4, 4));
    }
    const QRect nearFrame =
        near && near != main ? near->geometry().marginsAdded(frameOf(near, nullptr)) : QRect();
    const auto clearOfWindows = [&](const QRect& place) {
        return area.contains(place) && !place.intersects(mainFrame) && !place.intersects(nearFrame);
    };
    const auto covered = [&](const QRect& place) {
        qint64 sum = 0;
        for (const QRect& control : kept)
            sum += areaOf(place.intersected(control));
        return sum;
    };
    const auto onScreen = [&](QPoint at) {
        return QPoint(std::clamp(at.x(), area.left(),
                                 std::max(area.left(), area.right() + 1 - outer.width())),
                      std::clamp(at.y(), area.top(),
                                 std::max(area.top(), area.bottom() + 1 - outer.height())));
    };

    const QRect wanted(window->pos(), outer);
    if (keepWanted && clearOfWindows(wanted))
        return;
    QList<QPoint> places;
    for (const QRect& beside : {nearFrame, mainFrame}) {
        if (beside.isNull())
            continue;
        places.append({beside.left(), beside.bottom() + 1});           // below
        places.append({beside.right() + 1, beside.top()});             // to the right
        places.append({beside.left(), beside.top() - outer.height()}); // above
        places.append({beside.left() - outer.width(), beside.top()});  // to the left
    }
    if (places.isEmpty())
        places.append(window->pos());
    for (const QPoint& place : places)
        if (clearOfWindows(QRect(place, outer))) {
            window->move(place);
            return;
        }
    // No room beside them: on the screen, over as little of what must be reached as may be.
    places.append({area.topLeft(),
                   {area.right() + 1 - outer.width(), area.top()},
                   {area.left(), area.bottom() + 1 - outer.height()},
                   {area.right() + 1 - outer.width(), area.bottom() + 1 - outer.height()}});
    QPoint best = onScreen(places.first());
    qint64 least = covered(QRect(best, outer));
    for (const QPoint& place : places) {
        const QPoint shifted = onScreen(place);
        const qint64 sum = covered(QRect(shifted, outer));
        if (sum < least) {
            best = shifted;
            least = sum;
        }
    }
    window->move(best);
}
