#include "X11Support.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QSet>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <optional>

namespace {

// Counts the key releases that reach a window of this process. Before the X headers, whose
// macros (KeyRelease, None, Bool ...) clash with Qt's names.
class KeyReleaseCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Each key event reaches its window first, then the focused control: count it once.
        if (event->type() == QEvent::KeyRelease && watched->isWindowType())
            ++count;
        return false;
    }
};

} // namespace

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace dosixtest::x11 {

namespace {

// A connection of the tests' own, beside Qt's: what goes through it is what any other X
// client (a keyboard, the window manager) would do. Open for the whole process.
Display* display() {
    static Display* const connection = [] {
        // A window of another process may go away between two requests: its errors are not
        // this process's end.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        return XOpenDisplay(nullptr);
    }();
    return connection;
}

Atom atom(const char* name) {
    return XInternAtom(display(), name, False);
}

// The items of a property, as raw bytes; empty when the window does not have it.
QByteArray property(Window window, const char* name, Atom type) {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display(), window, atom(name), 0, 1 << 16, False, type, &actualType,
                           &format, &count, &left, &data) != Success ||
        !data)
        return {};
    // Xlib hands 32-bit items as longs.
    const int itemSize = format == 32 ? int(sizeof(long)) : format / 8;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(count) * itemSize);
    XFree(data);
    return bytes;
}

QList<long> longs(Window window, const char* name, Atom type) {
    const QByteArray bytes = property(window, name, type);
    QList<long> values(bytes.size() / qsizetype(sizeof(long)));
    if (!values.isEmpty())
        memcpy(values.data(), bytes.constData(), size_t(values.size()) * sizeof(long));
    return values;
}

struct Key {
    KeyCode code = 0;
    bool shifted = false; // the key name is on the shifted level of its key
};

std::optional<Key> keyNamed(const QString& name) {
    const KeySym symbol = XStringToKeysym(name.toLatin1().constData());
    if (symbol == NoSymbol)
        return std::nullopt;
    const KeyCode code = XKeysymToKeycode(display(), symbol);
    if (code == 0)
        return std::nullopt;
    return Key{code, XkbKeycodeToKeysym(display(), code, 0, 0) != symbol};
}

void fakeKey(KeyCode code, bool down) {
    XTestFakeKeyEvent(display(), code, down ? True : False, CurrentTime);
}

} // namespace

bool onX11() {
    return QGuiApplication::platformName() == QLatin1String("xcb") && display() &&
           !property(DefaultRootWindow(display()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).isEmpty();
}

namespace {

// A key with the modifiers held while it is pressed.
struct Chord {
    QList<KeyCode> modifiers;
    Key key;
};

// Every key is known before any is pressed, so that none stays down.
std::optional<QList<Chord>> chordsOf(const QString& keys) {
    QList<Chord> chords;
    for (const QString& item : keys.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        QStringList names = item.split(QLatin1Char('+'));
        const std::optional<Key> key = keyNamed(names.takeLast());
        if (!key)
            return std::nullopt;
        Chord chord{{}, *key};
        if (key->shifted)
            names.append(QStringLiteral("shift"));
        for (const QString& modifier : names) {
            const char* symbol = modifier == QLatin1String("shift")  ? "Shift_L"
                                 : modifier == QLatin1String("ctrl") ? "Control_L"
                                 : modifier == QLatin1String("alt")  ? "Alt_L"
                                                                     : nullptr;
            const std::optional<Key> modifierKey =
                symbol ? keyNamed(QLatin1String(symbol)) : std::nullopt;
            if (!modifierKey)
                return std::nullopt;
            chord.modifiers.append(modifierKey->code);
        }
        chords.append(chord);
    }
    return chords;
}

// The number of key releases the chords make.
int releasesOf(const QList<Chord>& chords) {
    int releases = 0;
    for (const Chord& chord : chords)
        releases += int(chord.modifiers.size()) + 1;
    return releases;
}

void press(const QList<Chord>& chords) {
    for (const Chord& chord : chords) {
        for (KeyCode modifier : chord.modifiers)
            fakeKey(modifier, true);
        fakeKey(chord.key.code, true);
        fakeKey(chord.key.code, false);
        for (auto it = chord.modifiers.crbegin(); it != chord.modifiers.crend(); ++it)
            fakeKey(*it, false);
    }
    XSync(display(), False);
}

} // namespace

bool pressKeys(const QString& keys) {
    const std::optional<QList<Chord>> chords = chordsOf(keys);
    const std::optional<QList<Chord>> shift = chordsOf(QStringLiteral("Shift_L"));
    if (!chords || !shift)
        return false;
    KeyReleaseCounter counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    // A window that was just shown may not have the keyboard yet, and until Qt has seen the
    // focus arrive it drops keys. A lone Shift, harmless wherever it goes, is pressed until
    // one reaches this process; the keys after it then reach it too, in order.
    bool ready = false;
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
        press(*shift);
        ready = QTest::qWaitFor([&] { return counter.count > 0; }, 500);
    }
    counter.count = 0;
    if (ready)
        press(*chords);
    const bool taken =
        ready && QTest::qWaitFor([&] { return counter.count >= releasesOf(*chords); }, 10000);
    QCoreApplication::instance()->removeEventFilter(&counter);
    return taken;
}

bool sendKeys(const QString& keys) {
    const std::optional<QList<Chord>> chords = chordsOf(keys);
    if (chords)
        press(*chords);
    return bool(chords);
}

bool typeText(const QString& text) {
    QStringList keys;
    for (const QChar c : text) {
        if (c == QLatin1Char('-'))
            keys.append(QStringLiteral("minus"));
        else if (c == QLatin1Char('+'))
            keys.append(QStringLiteral("plus"));
        else if (c.isLetterOrNumber() && c.unicode() < 128)
            keys.append(QString(c));
        else
            return false;
    }
    return pressKeys(keys.join(QLatin1Char(' ')));
}

bool activate(Window window) {
    // Asked of the window manager as a pager asks, for the user: an application's own request
    // may be refused as focus stealing. A request for a window that the window manager does
    // not manage yet (it was just shown) is lost, so it is made again until it is granted.
    // Granted means kept for a moment: the window manager may still be giving the focus to a
    // window mapped just before, and keys typed then would go there.
    const auto keeps = [&] {
        if (focusedWindow() != window)
            return false;
        QTest::qWait(150);
        return focusedWindow() == window;
    };
    return QTest::qWaitFor(
        [&] {
            if (keeps())
                return true;
            if (managed(window)) {
                XEvent request{};
                request.xclient.type = ClientMessage;
                request.xclient.window = window;
                request.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
                request.xclient.format = 32;
                request.xclient.data.l[0] = 2; // from a pager
                request.xclient.data.l[1] = CurrentTime;
                XSendEvent(display(), DefaultRootWindow(display()), False,
                           SubstructureRedirectMask | SubstructureNotifyMask, &request);
                XSync(display(), False);
            }
            QTest::qWait(100);
            return keeps();
        },
        10000);
}

void closeWindow(Window window) {
    // Asked of the window manager as its close box asks it: it sends the window WM_DELETE_WINDOW.
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = atom("_NET_CLOSE_WINDOW");
    request.xclient.format = 32;
    request.xclient.data.l[0] = CurrentTime;
    request.xclient.data.l[1] = 2; // from a pager
    XSendEvent(display(), DefaultRootWindow(display()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XSync(display(), False);
}

bool activate(QWidget* window) {
    window->show();
    window->raise();
    return activate(window->winId()) && QTest::qWaitForWindowActive(window);
}

Window focusedWindow() {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display(), &focus, &revert);
    return focus;
}

namespace {

// The pointer moved there, the button pressed and let go, through the X server.
void fakeClick(QPoint screenPoint, int button) {
    XTestFakeMotionEvent(display(), -1, screenPoint.x(), screenPoint.y(), CurrentTime);
    XTestFakeButtonEvent(display(), unsigned(button), True, CurrentTime);
    XTestFakeButtonEvent(display(), unsigned(button), False, CurrentTime);
    XSync(display(), False);
}

} // namespace

bool clickAt(QPoint screenPoint, int button) {
    fakeClick(screenPoint, button);
    // The window manager takes the press first (to focus and raise the window) and holds the
    // pointer until it has handed the click on; keys pressed meanwhile would overtake it. A
    // grab of our own succeeds once nobody holds the pointer any more.
    return QTest::qWaitFor(
        [] {
            const bool free =
                XGrabPointer(display(), DefaultRootWindow(display()), False, ButtonPressMask,
                             GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime) == GrabSuccess;
            if (free)
                XUngrabPointer(display(), CurrentTime);
            XSync(display(), False);
            return free;
        },
        10000);
}

QPoint toScreen(Window window, QPoint clientPoint) {
    int x = 0;
    int y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display(), window, DefaultRootWindow(display()), clientPoint.x(),
                          clientPoint.y(), &x, &y, &child);
    return {x, y};
}

namespace {

// The mapped windows at a point of the screen, from the root's child there down to the deepest
// one, which a click there reaches.
QList<Window> windowsAt(QPoint screenPoint) {
    QList<Window> chain;
    const ::Window root = DefaultRootWindow(display());
    ::Window at = root;
    for (;;) {
        int x = 0;
        int y = 0;
        ::Window child = 0;
        if (!XTranslateCoordinates(display(), root, at, screenPoint.x(), screenPoint.y(), &x, &y,
                                   &child) ||
            child == 0)
            return chain;
        chain.append(child);
        at = child;
    }
}

} // namespace

namespace {

// The middle of a control on the screen, once its window is shown there; nothing when it is
// not.
std::optional<QPoint> shownMiddle(QWidget* control) {
    QWidget* window = control->window();
    const QPoint point = control->mapTo(window, control->rect().center());
    // The window's X window now: a window made anew has another, which the widget's own
    // winId() does not tell.
    const Window id = window->windowHandle() ? window->windowHandle()->winId() : window->winId();
    if (!waitUntilShownAt(id, point))
        return std::nullopt;
    return toScreen(id, point);
}

} // namespace

bool clickOn(QWidget* control) {
    const std::optional<QPoint> at = shownMiddle(control);
    return at && clickAt(*at);
}

bool clickOpeningPopup(QWidget* control, int button) {
    const std::optional<QPoint> at = shownMiddle(control);
    if (!at)
        return false;
    fakeClick(*at, button);
    return QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 10000);
}

bool waitUntilShownAt(Window window, QPoint clientPoint) {
    QRect before;
    return QTest::qWaitFor(
        [&] {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display(), window, &attributes) ||
                attributes.map_state != IsViewable)
                return false;
            // Still: where it was at the last look, a tenth of a second ago.
            const QRect now = clientRect(window);
            const bool still = now == before;
            before = now;
            if (!still) {
                QTest::qWait(100);
                return false;
            }
            return windowsAt(toScreen(window, clientPoint)).contains(window);
        },
        20000);
}

QList<ClientWindow> clientWindows() {
    QList<ClientWindow> windows;
    for (long id : longs(DefaultRootWindow(display()), "_NET_CLIENT_LIST", XA_WINDOW)) {
        ClientWindow window;
        window.id = Window(id);
        const QList<long> pid = longs(window.id, "_NET_WM_PID", XA_CARDINAL);
        window.pid = pid.isEmpty() ? 0 : pid.first();
        window.title = title(window.id);
        window.legacyName = QString::fromUtf8(property(window.id, "WM_NAME", AnyPropertyType));
        windows.append(window);
    }
    return windows;
}

bool managed(Window window) {
    return longs(DefaultRootWindow(display()), "_NET_CLIENT_LIST", XA_WINDOW)
        .contains(long(window));
}

QString title(Window window) {
    return QString::fromUtf8(property(window, "_NET_WM_NAME", atom("UTF8_STRING")));
}

QStringList windowClass(Window window) {
    // Two strings, each ending in a zero byte.
    const QByteArray names = property(window, "WM_CLASS", XA_STRING);
    QStringList result;
    for (const QByteArray& name : names.split('\0').mid(0, 2))
        result.append(QString::fromLocal8Bit(name));
    return names.isEmpty() ? QStringList() : result;
}

QStringList windowStates(Window window) {
    QStringList names;
    for (const long state : longs(window, "_NET_WM_STATE", XA_ATOM)) {
        char* name = XGetAtomName(display(), Atom(state));
        if (name) {
            names.append(QString::fromLatin1(name));
            XFree(name);
        }
    }
    return names;
}

QList<QImage> icons(Window window) {
    // Width, height, then width x height ARGB pixels, for each size in turn.
    const QList<long> items = longs(window, "_NET_WM_ICON", XA_CARDINAL);
    QList<QImage> images;
    for (qsizetype at = 0; at + 2 <= items.size();) {
        const long width = items[at];
        const long height = items[at + 1];
        at += 2;
        if (width <= 0 || height <= 0 || items.size() - at < width * height)
            break;
        QImage image(int(width), int(height), QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, uint(items[at++]));
        images.append(image);
    }
    return images;
}

QRect clientRect(Window window) {
    ::Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    if (!XGetGeometry(display(), window, &root, &x, &y, &width, &height, &border, &depth))
        return {};
    return QRect(toScreen(window, QPoint(0, 0)), QSize(int(width), int(height)));
}

QMargins frameExtents(Window window) {
    const QList<long> extents = longs(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (extents.size() != 4)
        return {};
    // Left, right, top, bottom.
    return QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3]));
}

int coloursIn(const QImage& image, const QRectF& area) {
    QSet<QRgb> colours;
    for (int y = int(area.top()); y < int(area.bottom()); y += 2)
        for (int x = int(area.left()); x < int(area.right()); x += 2)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

} // namespace dosixtest::x11
