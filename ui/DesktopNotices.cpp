#include "ui/DesktopNotices.h"

#ifdef DOSIX_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>
#endif
#ifdef Q_OS_WIN
#include <QApplication>
#include <QSystemTrayIcon>
#endif

DesktopNotices::DesktopNotices(QObject* parent) : QObject(parent) {}

void DesktopNotices::show(const QString& summary, const QString& body, bool urgent) {
#if defined(DOSIX_DBUS)
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(urgent ? 2 : 1)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("calderdosixxe"));
    // Sent without waiting for the answer: a bus without the service answers with an error
    // nobody needs to hear.
    call << QStringLiteral("Pump Control") << uint(0) << QStringLiteral("calderdosixxe") << summary
         << body << QStringList() << hints << int(-1);
    bus.asyncCall(call);
#elif defined(Q_OS_WIN)
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    if (!tray) {
        tray = new QSystemTrayIcon(QApplication::windowIcon(), this);
        tray->setToolTip(QStringLiteral("Pump Control"));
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
