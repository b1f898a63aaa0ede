// What the X11 tests share: real input through the X server (the XTEST extension), and what
// the window manager sees of the windows (their titles, the client list, the frames). The
// tests run through x11/run-under-x11.sh, on a display of their own with openbox.
#pragma once

#include "support/WindowTest.h"

#include <QImage>
#include <QList>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QStringList>

class QWidget;

namespace dosixtest::x11 {

// An X window id, as QWidget::winId() gives it on the xcb platform.
using Window = unsigned long;

// True when this process runs on an X display with a window manager.
bool onX11();

// Presses and releases keys through the X server, as a keyboard does, and waits until this
// process has taken every one of them. Keys are X key names separated by spaces, with
// modifiers joined by "+": "Tab Tab space", "shift+Tab", "ctrl+a", "minus 5 Return". False
// when a key is unknown or this process did not get every key (no window of it had the
// keyboard focus).
bool pressKeys(const QString& keys);
// Presses keys as pressKeys does, for a window of another process: nothing is waited for.
bool sendKeys(const QString& keys);
// Types text of digits, letters, "-" and "+" as pressKeys does.
bool typeText(const QString& text);

// Shows a window of this process, has the window manager give it the keyboard focus, and
// waits until the X server and Qt both have it there; false when it did not get there. Show
// the window's owner first, as the program does: a window of a hidden owner is not always
// mapped under openbox.
bool activate(QWidget* window);
// Gives any managed window the keyboard focus; false when it did not get it.
bool activate(Window window);
// Closes a window as its close box in the window manager's frame does, whichever window has
// the keyboard focus.
void closeWindow(Window window);
// The window that has the keyboard focus on the X server (None, 0, when no window has it).
Window focusedWindow();

// Moves the pointer to a point of the screen and clicks there with a mouse button (1 the
// left one, 3 the right one). The point may be in another process's window. Returns once the
// window manager has handed the click on, so that keys pressed next come after it; false
// when the pointer stayed held (as by a popup menu that the click opened).
bool clickAt(QPoint screenPoint, int button = 1);
// A point given in a window's client coordinates, in screen coordinates.
QPoint toScreen(Window window, QPoint clientPoint);
// Waits until a point of a window is where the operator sees it: the window mapped and still,
// and at that point of the screen nothing else on top (another window, or the window manager's
// frame not yet grown to the window's new size, would take a click there); false when it did
// not get there.
bool waitUntilShownAt(Window window, QPoint clientPoint);
// A click on the middle of a control as the operator makes it: once its window is shown there
// (waitUntilShownAt), through the X server.
bool clickOn(QWidget* control);
// A click on a control that opens a popup (a menu), which then holds the pointer: back once the
// popup is open.
bool clickOpeningPopup(QWidget* control, int button = 1);

// A top-level window that the window manager manages.
struct ClientWindow {
    Window id = 0;
    qint64 pid = 0;     // the process that owns it (_NET_WM_PID), 0 when not set
    QString title;      // _NET_WM_NAME, the title the window manager shows
    QString legacyName; // WM_NAME, the title for older window managers
};
// The window manager's list of managed windows (_NET_CLIENT_LIST), in mapping order.
QList<ClientWindow> clientWindows();
// True while the window manager manages the window (it is in _NET_CLIENT_LIST). A window
// hidden and shown again at once may stay unmapped, the window manager still busy letting it
// go: wait until it is no longer managed before showing it again.
bool managed(Window window);
// The title the window manager shows for a window (_NET_WM_NAME).
QString title(Window window);

// A window's WM_CLASS: its instance name and its class name; empty when it has none.
QStringList windowClass(Window window);
// The window's _NET_WM_STATE atoms by name ("_NET_WM_STATE_ABOVE" ...).
QStringList windowStates(Window window);
// The images of a window's icon (_NET_WM_ICON), as the window manager and docks read them.
QList<QImage> icons(Window window);

// A window's client area in screen coordinates.
QRect clientRect(Window window);
// The frame the window manager put around a window (_NET_FRAME_EXTENTS).
QMargins frameExtents(Window window);

// How many colours a picture has in an area, sampled every second pixel: a drawn plot has more
// than its background and grid.
int coloursIn(const QImage& image, const QRectF& area);

} // namespace dosixtest::x11

// A test main like DOSIX_TEST_MAIN that refuses to run anywhere but on X with a window
// manager: the tests would prove nothing elsewhere.
#define DOSIX_X11_TEST_MAIN(TestClass)                                                             \
    int main(int argc, char** argv) {                                                              \
        dosixtest::useTemporaryConfig();                                                           \
        Application app(argc, argv);                                                               \
        if (!dosixtest::x11::onX11()) {                                                            \
            qCritical("Needs X with a window manager: run it through tests/x11/run-under-x11.sh"); \
            return 1;                                                                              \
        }                                                                                          \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
