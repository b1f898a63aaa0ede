// Small controls the windows share.
#pragma once

#include <QAbstractSpinBox>
#include <QColor>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QStaticText>
#include <QStyle>
#include <QWidget>

class QMenu;
#include <map>
#include <utility>

// A spin box whose text is the truth: its value is the text read as a whole number (the
// minimum when the text is not one), setting a value clamps it to the range, and changed()
// comes on every change of the text, from the arrows, the keyboard or code alike. With
// clamping, a typed number outside the range is taken as the nearer limit, and the text shows
// that limit once the editing ends.
class IntSpinBox : public QAbstractSpinBox {
    Q_OBJECT
    // What a screen reader reads as the box's value.
    Q_PROPERTY(int value READ value WRITE setValue)
public:
    explicit IntSpinBox(QWidget* parent = nullptr);

    int value() const;
    void setValue(int value);
    // Replaces the text, as typing or pasting does.
    void setText(const QString& text);
    int minValue() const { return minimum; }
    int maxValue() const { return maximum; }
    // A new limit does not touch the value already shown.
    void setMinValue(int value) { minimum = value; }
    void setMaxValue(int value) { maximum = value; }
    int increment() const { return step; }
    void setIncrement(int value) { step = value; }
    // Off at first: a box with a rule of its own for typed values (the main window's speed
    // box) reads the text as it stands.
    void setClamping(bool on) { clamping = on; }

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;

signals:
    void changed();

protected:
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }

private:
    int minimum = 0;
    int maximum = 100;
    int step = 1;
    bool clamping = false;
};

// The circle that is red while a command waits for the pump's answer; its rim tells the state
// of the connection. It turns red and white again with every command, a poll's included: it
// keeps a picture of what lies behind it, so that a new colour repaints the lamp alone and not
// the group boxes under it.
class Lamp : public QWidget {
    Q_OBJECT
public:
    explicit Lamp(QWidget* parent = nullptr);
    QColor color() const { return fill; }
    void setColor(const QColor& color);
    QColor rimColor() const { return rim; }
    void setRimColor(const QColor& color);
    // Whether the next new colour repaints the lamp alone.
    bool paintsAlone() const { return !backdrop.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void recolor();
    void dropBackdrop();

    QColor fill = Qt::white;
    QColor rim = Qt::gray;
    QPixmap backdrop;    // the window's picture where the lamp is, the lamp left out
    QPoint backdropAt;   // where in the window it was taken
    bool taking = false; // the lamp paints nothing while its backdrop is taken
    // The lamp drawn on its backdrop, by fill and rim: it goes back and forth between two.
    std::map<std::pair<QRgb, QRgb>, QPixmap> faces;
};

// A group box that draws its frame and title once and keeps the picture: a control inside it
// that draws no background of its own (a flat button, a spin box) has the group box painted
// under it whenever it changes, which the style's frame and laid-out title made dearer than the
// control itself. Drawn anew when its size, title, state, palette, font or style change.
class CachedGroupBox : public QGroupBox {
    Q_OBJECT
public:
    using QGroupBox::QGroupBox;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPixmap picture;
    QString pictureTitle;
    QStyle::State pictureState;
};

// A progress bar drawn plainly: a sunken groove, a flat fill and the text over both, readable
// on each (Highlight and HighlightedText over the fill, Base and Text over the rest). It paints
// every pixel of itself, so nothing under it is painted again with it, and its text is laid
// out once for both colours: the style's own bar, all gradients, cost a running station more
// than the rest of its window together.
class PlainProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit PlainProgressBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A display of one line of plain text (the status line, the volume): drawn as a label of its
// frame draws it, the text laid out once for each text it shows rather than on every paint.
class DisplayLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStaticText laidOut;
    QString laidOutText;
    QFont laidOutFont;
};

// A display that reports clicks, and Space or Enter when it has the keyboard focus.
class ClickLabel : public DisplayLabel {
    Q_OBJECT
public:
    using DisplayLabel::DisplayLabel;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// Moves a window, and shrinks it where it must, so that its frame lies within the available
// area of its screen (a screen of 1024 x 768 included).
void keepOnScreen(QWidget* window);

// Marks a control that no other window of the program may cover where the screen allows (a
// pump's Stop).
void keepClear(QWidget* control);
// Places a window that is about to be shown beside near (the window that opened it) or beside
// main (the main window), on the screen and clear of main: where the screen has no such room,
// clear of main's title bar and of the controls it keeps clear, or covering the least of them.
// With keepWanted, the place the window has already is kept when it is clear of both.
void placeClear(QWidget* window, const QWidget* near, const QWidget* main, bool keepWanted = false);
// A popup menu lets the controls kept clear through: on X11 a popup takes the first click
// outside it only to close, so a press on a pump's Stop closes the menu and clicks the Stop,
// and Esc closes it and does what Esc does in the window the menu belongs to (the main
// window's: every pump stops).
void letStopsThrough(QMenu* menu);

// The program's type face at a size in points.
QFont uiFont(int points, bool bold = false);

// A control with its name and place, as the windows' layouts give them.
template <typename W> W* makeControl(QWidget* parent, const char* name, QRect geometry) {
    auto* widget = new W(parent);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    return widget;
}

// The caption bar and borders around a window's client area, in the sizes the layouts give
// for whole windows: an outer size is the client size plus these. A window with a fixed
// border (the main window):
constexpr int windowFrameWidth = 448 - 437;
constexpr int windowFrameHeight = 163 - 136;
// A window with a sizeable border (the port window), whose thicker border takes more height.
constexpr int sizeableFrameHeight = 142 - 103;
