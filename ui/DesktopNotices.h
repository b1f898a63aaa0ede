// What a pump tells the operator, on the desktop as well as in the window: the freedesktop
// notification service over D-Bus on Linux, the tray's balloon on Windows. Where neither exists
// nothing is shown and nothing waits: a notice never holds the window up.
#pragma once

#include <QObject>
#include <QString>

class QSystemTrayIcon;

class DesktopNotices : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotices(QObject* parent = nullptr);

    // urgent: an alarm raised (it stays until the operator has seen it, where the desktop
    // allows); else a cleared alarm or a run's end.
    void show(const QString& summary, const QString& body, bool urgent);

private:
#ifdef Q_OS_WIN
    QSystemTrayIcon* tray = nullptr;
#endif
};
