// The station on the lab's network: each pump's state published to an MQTT broker, each
// finished step as it ends, the station's presence kept by the broker, and, when accepted,
// commands for the pumps. One more view of the station, as the window and dosix-run are.
//
// Topics, under the base topic B (dosix/<host name> unless set):
//   B/online        true while connected; false, retained, at the end or from the broker's
//                   last will should the program die
//   B/pumpN/state   retained JSON: connection, status, motion, speed, volume, run, dose,
//                   totals, tubing, reservoir, limits, alarms; at an orderly end the
//                   connection reads "offline"
//   B/pumpN/step    JSON: the record row of each finished step
//   B/pumpN/alarm   JSON: each alarm raised or cleared, and each run's end (kind, pump, text,
//                   cleared, blocks, alarm)
//   B/pumpN/cmd     JSON commands {"id": ..., "cmd": ...}, answered on B/pumpN/reply
#pragma once

#include "net/MqttClient.h"
#include "net/MqttSettings.h"
#include "pump/PumpStation.h"
#include "pump/RemoteCommands.h"
#include "pump/StationJson.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QTimer>
#include <deque>
#include <memory>
#include <vector>

class MqttFrontEnd : public QObject {
    Q_OBJECT
public:
    // commands: who carries out the commands taken from the broker (when the configuration
    // accepts commands); it must outlive the front end.
    MqttFrontEnd(PumpStation& station, const MqttConfig& config, RemoteCommands* commands,
                 QObject* parent = nullptr);
    ~MqttFrontEnd() override;

    // Starts connecting; false with the reason when the client cannot start.
    bool start(QString& error);
    // The end, after the station's: the last state of each pump (its connection "offline"),
    // then "online" false. Blocks for at most a second.
    void finish();

    // "Network: connected to mqtt://host:1883" and the like, for the window.
    QString stateText() const { return brokerText; }
    const MqttConfig& config() const { return net; }
    // A state message waits at least this long after the one before (tests shorten it). While
    // the broker is behind (the client takes no more), the latest state of each pump is held
    // back and tried again every 100 ms; step rows and replies wait in their order, at most
    // maxWaiting of them, and go out as the broker takes what came before.
    void setMinimumGapMs(int ms) { minimumGapMs = ms; }
    static constexpr int maxWaiting = 2048;

signals:
    void stateTextChanged(const QString& text);
    // A refused login, told once.
    void problem(const QString& message);

private:
    struct PumpOut {
        PumpStateValues values;     // what the last state sent was made of
        bool known = false;         // values is that
        QByteArray published;       // the last state sent
        QElapsedTimer since;        // since it was sent
        QTimer pending;             // the next state, held back to keep the pace
        bool mustRepublish = false; // held back on connecting: sent even if unchanged
    };

    QString topic(int index, const char* leaf) const;
    QJsonObject stateOf(const PumpStateValues& values) const;
    void stateChanged(int index);
    void publishState(int index, bool always);
    void publishStep(int index, const StepReport& step);
    void onConnected();
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    void replyTo(const QString& topic, const RemoteReply& reply);
    // A step row or a reply: sent after those still waiting, or waits itself.
    void publishInTurn(const QString& topic, const QByteArray& payload);
    void sendWaiting();
    void setBrokerText(const QString& text);

    PumpStation& station;
    RemoteCommands* commands;
    const MqttConfig net;
    std::unique_ptr<MqttClient> client;
    std::vector<std::unique_ptr<PumpOut>> out;
    std::deque<std::pair<QString, QByteArray>> waiting; // step rows and replies, in order
    QTimer waitingTimer;
    int minimumGapMs = 200;
    QString brokerText;
    bool refusalTold = false;
    bool ending = false;
};
