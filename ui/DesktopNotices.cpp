/*
 * Shows a short notice on the desktop by the means of the platform: a D-Bus call, a Windows tray
 * message, or nothing where neither is built in. The D-Bus work runs on a thread of its own,
 * started with the first notice, so a slow bus does not hold up the caller.
 */
#include "ui/DesktopNotices.h"

#ifdef DOSIX_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QThread>
#include <QVariantMap>
#endif
#ifdef Q_OS_WIN
#include <QApplication>
#include <QSystemTrayIcon>
#endif

#ifdef DOSIX_DBUS
namespace {

// Runs on the bus thread, where sessionBus may block while it connects. Without a bus the notice
// is dropped.
void notifyOnBus(const QString& summary, const QString& body, bool urgent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    // The notification standard wants this hint as a byte, hence uchar: 2 is critical, 1 normal.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(urgent ? 2 : 1)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("calderdosixxe"));
    // Sent without waiting for the answer: a bus without the service answers with an error
    // nobody needs to hear.
    call << QStringLiteral("Pump Control") << uint(0) << QStringLiteral("calderdosixxe") << summary
         << body << QStringList() << hints << int(-1);
    bus.asyncCall(call);
}

} // namespace
#endif

DesktopNotices::DesktopNotices(QObject* parent) : QObject(parent) {}

DesktopNotices::~DesktopNotices() {
#ifdef DOSIX_DBUS
    if (!busThread)
        return;
    // The sender lives on the bus thread, so it is deleted there and not directly from here.
    busSender->deleteLater();
    busThread->quit();
    // A thread still held by the bus is left to the program's end rather than waited for.
    if (busThread->wait(1000))
        delete busThread;
#endif
}

void DesktopNotices::show(const QString& summary, const QString& body, bool urgent) {
#if defined(DOSIX_DBUS)
    if (!busThread) {
        busThread = new QThread;
        busThread->setObjectName(QStringLiteral("desktop notices"));
        busSender = new QObject;
        // Only an object without a parent can change threads, so busSender is made without one.
        busSender->moveToThread(busThread);
        busThread->start();
    }
    // Returns at once; the lambda holds its own copies of the texts and runs on busSender's
    // thread.
    QMetaObject::invokeMethod(
        busSender, [summary, body, urgent] { notifyOnBus(summary, body, urgent); },
        Qt::QueuedConnection);
#elif defined(Q_OS_WIN)
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    if (!tray) {
        tray = new QSystemTrayIcon(QApplication::windowIcon(), this);
        tray->setToolTip(QStringLiteral("Pump Control"));
        // The icon must be visible before it can show a message; it then stays for later notices.
        tray->show();
    }
    tray->showMessage(summary, body,
                      urgent ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
#else
    (void)summary;
    (void)body;
    (void)urgent;
#endif
}
