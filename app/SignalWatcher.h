// Turns the signals that end a program (SIGINT, SIGTERM, SIGHUP) into a Qt signal on the
// event loop, so that the program ends as its own close does: the pump stopped, the settings
// stored, the port released. On Windows the console's events stand in for them: Ctrl+C
// (SIGINT), Ctrl+Break (SIGBREAK), and the console closed, a logoff or a shutdown (SIGTERM);
// for the last three the system ends the process once the handler returns, so the handler waits
// until the program's main thread has ended (at most 10 s).
#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;
class QWinEventNotifier;

class SignalWatcher : public QObject {
    Q_OBJECT
public:
    // Catches the signals from now on; one watcher at a time.
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

    // What the signal of that number is, for the operator: "Terminated".
    static QString describe(int signal);

signals:
    // The number of the signal that came (a second one of any kind comes again).
    void received(int signal);

private:
    QSocketNotifier* notifier = nullptr;
    QWinEventNotifier* eventNotifier = nullptr;
};
