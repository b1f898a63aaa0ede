#include "ui/Widgets.h"

#include "app/UnitDosixVarXE.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <algorithm>
#include <climits>

TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    lineEdit()->setText(QStringLiteral("0"));
    connect(lineEdit(), &QLineEdit::textChanged, this, &TSpinEdit::changed);
    connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
        // The value was taken clamped all along: the text is put right without a change.
        if (clamping) {
            const QSignalBlocker quiet(this);
            setValue(value());
        }
    });
}

int TSpinEdit::value() const {
    int32_t result = minimum;
    if (!parseIntText(text().trimmed(), result))
        return minimum;
    return clamping ? std::clamp(result, minimum, std::max(minimum, maximum)) : result;
}

void TSpinEdit::setValue(int value) {
    const QString shown = QString::number(std::clamp(value, minimum, std::max(minimum, maximum)));
    if (shown != lineEdit()->text())
        lineEdit()->setText(shown);
}

void TSpinEdit::setText(const QString& text) {
    lineEdit()->setText(text);
}

void TSpinEdit::stepBy(int steps) {
    const qint64 next = qint64(value()) + qint64(steps) * step;
    setValue(int(std::clamp<qint64>(next, INT_MIN, INT_MAX)));
}

QValidator::State TSpinEdit::validate(QString& input, int&) const {
    // Only what a whole number can be typed with; the value rule deals with the rest.
    for (const QChar c : input)
        if (!c.isDigit() && c != QLatin1Char('-') && c != QLatin1Char('+') && c != QLatin1Char(' '))
            return QValidator::Invalid;
    return QValidator::Acceptable;
}

TLamp::TLamp(QWidget* parent) : QWidget(parent) {}

void TLamp::setColor(const QColor& color) {
    if (color == fill)
        return;
    fill = color;
    update(); // the wait for an answer handles events: painted with the next paint
}

void TLamp::setRimColor(const QColor& color) {
    if (color == rim)
        return;
    rim = color;
    update();
}

void TLamp::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(rim, 2));
    painter.setBrush(fill);
    const double d = std::min(width(), height()) - 2;
    painter.drawEllipse(QRectF((width() - d) / 2.0, (height() - d) / 2.0, d, d));
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void TClickLabel::keyPressEvent(QKeyEvent* event) {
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

QFont uiFont(int points, bool bold) {
    QFont font;
    // The face the windows were drawn for, then faces of about its width.
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}
