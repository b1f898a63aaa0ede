// What a pump tells the operator, on the desktop as well as in the window: the freedesktop
// notification service over D-Bus on Linux, the tray's balloon on Windows. Where neither exists
// nothing is shown and nothing waits: a notice never holds the window up.
#pragma once

#include <QObject>
#include <QString>

class QSystemTrayIcon;
class QThread;

class DesktopNotices : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotices(QObject* parent = nullptr);
    ~DesktopNotices() override;

    // urgent: an alarm raised (it stays until the operator has seen it, where the desktop
    // allows); else a cleared alarm or a run's end.
    void show(const QString& summary, const QString& body, bool urgent);

private:
#ifdef DOSIX_DBUS
    // The bus is reached from a thread of its own: a session bus that is slow to answer its
    // first call (a hung daemon) holds up that thread, never the window.
    QThread* busThread = nullptr;
    QObject* busSender = nullptr; // lives in busThread
#endif
#ifdef Q_OS_WIN
    QSystemTrayIcon* tray = nullptr;
#endif
};
