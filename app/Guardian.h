// The guardian of a program that opens a pump's port: a small process of its own (dosix-guard)
// that stops and switches off the pumps on the ports the program holds should the program end
// without stopping them itself (killed, crashed, cut off from its display). The program keeps
// it told of its ports and of the run's record, and tells it of an orderly end.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class QProcess;

class Guardian : public QObject {
    Q_OBJECT
public:
    explicit Guardian(QObject* parent = nullptr);
    // Without endInOrder() first, the guardian is left running: it stops the pumps once this
    // process has ended.
    ~Guardian() override;

    // Starts the guardian, before the first port opens: dosix-guard beside the running
    // executable, or the program that the environment variable DOSIX_GUARD names.
    void start();
    // The devices of the ports the program holds open now.
    void setPorts(const QStringList& devicePaths);
    // The records of the runs going on; none when empty.
    void setRecords(const QStringList& paths);
    // The program ends in order, its pumps stopped: the guardian ends and sends nothing.
    void endInOrder();

signals:
    // The guardian ended and a new one was started (said once), or none could be started.
    void guardianLost(const QString& message);

private:
    void send(const QByteArray& line);
    void onFinished();

    std::unique_ptr<QProcess> process;
    int channel = -1; // this end of the guardian's standard input
    QStringList ports;
    QStringList records;
    bool ended = false;
    bool told = false;     // that a guardian ended
    QElapsedTimer running; // since the guardian started
};
