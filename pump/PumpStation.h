// The pump station: the root of the program's core. It owns one link per pump's port and the
// pumps' sessions, runners and run records, takes the settings as one value, opens the ports
// and tests for the pumps at start, and ends everything in order. The window, the command-line
// runner and any other front end are views of it.
#pragma once

#include "app/Settings.h"
#include "device/PortList.h"
#include "pump/Notice.h"
#include "pump/PumpSession.h"
#include "pump/PumpUpkeep.h"
#include "pump/RunRecord.h"
#include "pump/ScriptRunner.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>

class PumpStation : public QObject {
    Q_OBJECT
public:
    explicit PumpStation(const Settings& settings, QObject* parent = nullptr);
    ~PumpStation() override;

    // "num pump": 1 to 8.
    int pumpCount() const { return int(pumps.size()); }
    PumpSession& session(int index) { return *pumps[size_t(index)]->session; }
    ScriptRunner& runner(int index) { return *pumps[size_t(index)]->runner; }
    RunRecord& record(int index) { return *pumps[size_t(index)]->record; }
    PumpLink& link(int index) { return *pumps[size_t(index)]->link; }
    PumpUpkeep& upkeep(int index) { return *pumps[size_t(index)]->upkeep; }
    // The pump's alarms raised and not cleared since, oldest first.
    const QList<Notice>& alarms(int index) const { return pumps[size_t(index)]->alarms; }
    // The link that holds the port, if a pump of the station has it.
    PumpLink* linkOf(const QString& port);

    // The devices of the ports open now.
    QStringList openDevices() const;

    const Settings& settings() const { return current; }
    // The settings as they are now: ports, speeds, script files and calibrations included.
    Settings settingsNow() const;
    int32_t portNumber(int index) const { return current.pumps[size_t(index)].port; }
    QString scriptFile(int index) const { return current.pumps[size_t(index)].scriptFile; }
    // The editor saved or opened another script for the pump.
    void setScriptFile(int index, const QString& file) {
        current.pumps[size_t(index)].scriptFile = file;
    }

    // How opening a pump's stored port at start-up went.
    enum class StartOutcome { NoPortStored, PortNotOpened, NoAnswer, Answered };
    Q_ENUM(StartOutcome)
    // Opens each pump's stored port and sends a stop as the presence test; the poll starts
    // where the pump answered. Each pump's outcome comes as started().
    void start();

    // The serial ports of this machine (listSerialPorts unless a test gave another lister);
    // the conversion error of a name that is left out goes to error.
    QList<PortEntry> listPorts(QString* error = nullptr) const;
    void setPortLister(PortLister lister) { portLister = std::move(lister); }

    // The port window's Ok: opens COM<number> for the pump as it is, without a presence test.
    // Throws the port's error.
    void openPort(int index, int32_t number);
    // The port window's Ok: as openPort, after stopping the pump on the port the link leaves
    // when the pump was moved there (the stop and the switch-off, as at the end; a running
    // script ends). done hears the port's error, empty when the port opened.
    void choosePort(int index, int32_t number, std::function<void(const QString& error)> done);
    // The pump of the station whose port COM<number> is open; -1 for none.
    int pumpOnPort(int32_t number) const;
    // The port window's Auto: tries the ports (the other pumps' ports left out) until the pump
    // answers; done hears the port's number, or 0. A pump moving on the port the link leaves
    // is stopped first.
    void search(int index, const QList<PortEntry>& ports, std::function<void(int32_t)> done);
    // The ports of the list that another pump of the station holds.
    QList<PortEntry> portsFree(int index, const QList<PortEntry>& ports) const;

    // From now on, every intervalMs, each pump whose stored port is not open (missing at start,
    // or lost since) has it opened again; a port that opens gets the presence test (a Stop, so
    // that the pump is known to be stopped), whose outcome comes as portReopened(). Off unless
    // switched on: a service with nobody to click Set Port wants it, the window leaves the
    // port to the operator.
    void keepPortsOpen(int intervalMs = 2000);

    // Nothing new starts from now on: runs end, polls stop, queued steps are dropped.
    void beginShutDown();
    bool shuttingDown() const { return ending; }
    // Every run ended, every pump stopped and switched off; done runs once all have been
    // (answered or not).
    void shutDown(std::function<void()> done);

signals:
    void started(int index, PumpStation::StartOutcome outcome);
    // A port that keepPortsOpen() opened again had its presence test: Answered or NoAnswer.
    void portReopened(int index, PumpStation::StartOutcome outcome);
    // The end has begun (beginShutDown): what the views owe is told now.
    void endBegun();
    // A pump's port changed (the port window, the search).
    void portChanged(int index, int32_t number);
    // What a view shows of the pump may have changed: its status, motion, pause, speed, volume
    // or calibration, a poll's answer, its link's state, its port, its run's step or progress,
    // the run's end, its dose, what it counted, its upkeep's settings, its alarms. The network
    // views publish its state on it (each at its own pace).
    void pumpChanged(int index);
    // The devices the station holds open changed: what a guardian must stop should the
    // program end out of order.
    void openDevicesChanged(const QStringList& devices);
    // What the operator must hear of a pump wherever they are: an alarm raised or cleared, the
    // end of a run. Each alarm once until it is cleared.
    void notice(int index, const Notice& notice);
    // What the pumps counted could not be stored (once until it can again).
    void countsNotStored(const QString& message);

private:
    struct Pump {
        std::unique_ptr<PumpLink> link;
        std::unique_ptr<PumpSession> session;
        std::unique_ptr<ScriptRunner> runner;
        std::unique_ptr<RunRecord> record;
        std::unique_ptr<PumpUpkeep> upkeep;
        QList<Notice::Kind> raised; // the station's own alarms raised for the pump
        QList<Notice> alarms;       // every alarm raised and not cleared
        int missedPolls = 0;
    };
    // The station's own alarms of a pump: its port, its silence, its runs.
    void watchPump(int index);
    void raise(int index, Notice::Kind kind, const QString& text);
    void clear(int index, Notice::Kind kind, const QString& text);
    // Stores what the pumps counted, now or soon.
    void storeCounts();
    void setPort(int index, int32_t number);
    void reopenPorts();
    // Runs next once the pump of index is stopped, if it was moved on its open port.
    void stopBeforeLeaving(int index, std::function<void()> next);

    Settings current;
    PortLister portLister = listSerialPorts;
    std::vector<std::unique_ptr<Pump>> pumps;
    QTimer reopenTimer;
    QTimer countsTimer; // what the pumps counted is stored a while after it changed
    bool countsFailed = false;
    bool ending = false;
};
