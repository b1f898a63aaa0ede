// Turns the signals that end a program (SIGINT, SIGTERM, SIGHUP) into a Qt signal on the
// event loop, so that the program ends as its own close does: the pump stopped, the settings
// stored, the port released.
#pragma once

#include <QObject>

class QSocketNotifier;

class SignalWatcher : public QObject {
    Q_OBJECT
public:
    // Catches the signals from now on; one watcher at a time.
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

signals:
    // The number of the signal that came (a second one of any kind comes again).
    void received(int signal);

private:
    QSocketNotifier* notifier = nullptr;
};
