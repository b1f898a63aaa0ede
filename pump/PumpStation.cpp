#include "pump/PumpStation.h"

#include "app/Settings.h"
#include "device/PortSearch.h"
#include "model/Errors.h"

#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <memory>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// A run's start replaces the last run's script, plan and chart by new ones, and glibc keeps
// the pages so freed (some 2 MB for a 10,000-line script) unless told to give them back: a
// service running for weeks would show its worst moment as its size. Once per run start and
// end, after the views have done their part.
void returnFreedMemory() {
#ifdef __GLIBC__
    QTimer::singleShot(0, [] { malloc_trim(0); });
#endif
}

} // namespace

PumpStation::PumpStation(const Settings& settings, QObject* parent)
    : QObject(parent), current(settings) {
    for (int i = 0; i < settings.pumpCount(); ++i) {
        auto pump = std::make_unique<Pump>();
        pump->link = std::make_unique<PumpLink>();
        // Every pump gets the frames of a lone pump: the stop carries no pump byte, so two
        // heads on one line cannot be told apart.
        pump->session =
            std::make_unique<PumpSession>(*pump->link, i + 1, settings.pumpType, uint8_t(0));
        pump->runner = std::make_unique<ScriptRunner>(*pump->session);
        pump->record = std::make_unique<RunRecord>(*pump->runner);
        pump->record->setNamesItsPump(settings.pumpCount() > 1);
        PumpSession& session = *pump->session;
        session.setCalibration(settings.pumps[size_t(i)].curve(),
                               settings.pumps[size_t(i)].calibrated);
        // A stored speed is taken within the speed box's widest range, 1 to 800 ul/min, or
        // to the top of a calibrated pump's range beyond it.
        session.setSpeed(
            std::clamp(settings.pumps[size_t(i)].speed, PumpType::minSpeed, session.widestSpeed()));
        pump->runner->setSoundCues(settings.sounds);
        pump->upkeep = std::make_unique<PumpUpkeep>(session, settings.pumps[size_t(i)].upkeep);
        const auto tellDevices = [this] { emit openDevicesChanged(openDevices()); };
        connect(pump->link.get(), &PumpLink::portOpenChanged, this, tellDevices);
        connect(pump->link.get(), &PumpLink::portLost, this, tellDevices);
        connect(pump->runner.get(), &ScriptRunner::scriptChosen, this,
                [this, i](const QString& file) { setScriptFile(i, file); });
        connect(pump->runner.get(), &ScriptRunner::runStarted, this, returnFreedMemory);
        connect(pump->runner.get(), &ScriptRunner::runEnded, this, returnFreedMemory);
        const auto changed = [this, i] { emit pumpChanged(i); };
        connect(&session, &PumpSession::statusChanged, this, changed);
        connect(&session, &PumpSession::motionChanged, this, changed);
        connect(&session, &PumpSession::pauseChanged, this, changed);
        connect(&session, &PumpSession::speedChanged, this, changed);
        connect(&session, &PumpSession::volumeChanged, this, changed);
        connect(&session, &PumpSession::calibrationChanged, this, changed);
        // A move of a set length ends when a poll finds the counter standing.
        connect(&session, &PumpSession::pollAnswered, this, changed);
        connect(pump->link.get(), &PumpLink::stateChanged, this, changed);
        connect(pump->runner.get(), &ScriptRunner::stepStarted, this, changed);
        connect(pump->runner.get(), &ScriptRunner::progressChanged, this, changed);
        connect(pump->runner.get(), &ScriptRunner::runEnded, this, changed);
        connect(&session, &PumpSession::doseChanged, this, changed);
        connect(pump->upkeep.get(), &PumpUpkeep::notice, this,
                [this, i](const Notice& told) { emit notice(i, told); });
        connect(pump->upkeep.get(), &PumpUpkeep::countsChanged, this, [this, changed] {
            changed();
            if (!countsTimer.isActive())
                countsTimer.start();
        });
        connect(pump->upkeep.get(), &PumpUpkeep::configured, this, changed);
        pumps.push_back(std::move(pump));
        watchPump(i);
    }
    connect(this, &PumpStation::portChanged, this, [this](int index) { emit pumpChanged(index); });
    // The alarms active now, before any view hears of the change: connected first.
    connect(this, &PumpStation::notice, this, [this](int index, const Notice& told) {
        QList<Notice>& active = pumps[size_t(index)]->alarms;
        active.removeIf([&told](const Notice& alarm) { return alarm.kind == told.kind; });
        if (told.alarm() && !told.cleared)
            active.append(told);
        emit pumpChanged(index);
    });
    // Often enough that a reservoir's level outlasts a crash, seldom enough for any disk.
    countsTimer.setInterval(10000);
    countsTimer.setSingleShot(true);
    connect(&countsTimer, &QTimer::timeout, this, &PumpStation::storeCounts);
}

PumpStation::~PumpStation() = default;

PumpLink* PumpStation::linkOf(const QString& port) {
    for (const auto& pump : pumps)
        if (pump->link->portName() == port)
            return pump->link.get();
    return nullptr;
}

QStringList PumpStation::openDevices() const {
    QStringList devices;
    for (const auto& pump : pumps)
        if (pump->link->portOpen())
            devices.append(pump->link->device());
    return devices;
}

Settings PumpStation::settingsNow() const {
    Settings now = current;
    for (size_t i = 0; i < pumps.size(); ++i) {
        const PumpSession& session = *pumps[i]->session;
        now.pumps[i].speed = session.speed();
        now.pumps[i].setCurve(session.calibrationCurve());
        now.pumps[i].calibrated = session.calibrationDate();
        now.pumps[i].upkeep = pumps[i]->upkeep->values();
    }
    return now;
}

void PumpStation::storeCounts() {
    countsTimer.stop();
    try {
        SettingsStore::writeCounts(settingsNow());
        countsFailed = false;
    } catch (const std::exception& error) {
        if (!countsFailed)
            emit countsNotStored(errorText(error));
        countsFailed = true;
    }
}

void PumpStation::watchPump(int index) {
    Pump& pump = *pumps[size_t(index)];
    PumpSession& session = *pump.session;
    connect(&session, &PumpSession::portLost, this, [this, index](const QString& message) {
        raise(index, Notice::Kind::PortLost,
              QStringLiteral("Pump %1's port went away: %2").arg(index + 1).arg(oneLine(message)));
    });
    // Three polls in a row unanswered: the pump stopped answering.
    connect(&session, &PumpSession::pollMissed, this, [this, index] {
        if (++pumps[size_t(index)]->missedPolls == 3)
            raise(index, Notice::Kind::Silent,
                  QStringLiteral("Pump %1 stopped answering").arg(index + 1));
    });
    connect(&session, &PumpSession::linkStateChanged, this, [this, index](PumpLink::State state) {
        if (state != PumpLink::State::Answering)
            return;
        pumps[size_t(index)]->missedPolls = 0;
        clear(index, Notice::Kind::PortLost,
              QStringLiteral("Pump %1 answers on its port again").arg(index + 1));
        clear(index, Notice::Kind::Silent, QStringLiteral("Pump %1 answers again").arg(index + 1));
    });
    connect(pump.runner.get(), &ScriptRunner::runStarted, this, [this, index] {
        clear(index, Notice::Kind::RunHalted, QStringLiteral("A new run started"));
    });
    connect(
        pump.runner.get(), &ScriptRunner::runEnded, this,
        [this, index](RunEnd how, const QString& detail) {
            const QString script = QFileInfo(runner(index).script()).fileName();
            if (how == RunEnd::Error || how == RunEnd::PortLost)
                raise(index, Notice::Kind::RunHalted,
                      QStringLiteral("The run of %1 on pump %2 halted: %3")
                          .arg(script)
                          .arg(index + 1)
                          .arg(oneLine(detail)));
            if (how != RunEnd::Closed)
                emit notice(
                    index,
                    {Notice::Kind::RunEnded, index + 1,
                     QStringLiteral("The run of %1 on pump %2 ended").arg(script).arg(index + 1),
                     false, false});
            storeCounts();
        });
}

void PumpStation::raise(int index, Notice::Kind kind, const QString& text) {
    QList<Notice::Kind>& raised = pumps[size_t(index)]->raised;
    if (raised.contains(kind))
        return;
    raised.append(kind);
    emit notice(index, {kind, index + 1, text, false, false});
}

void PumpStation::clear(int index, Notice::Kind kind, const QString& text) {
    if (pumps[size_t(index)]->raised.removeOne(kind))
        emit notice(index, {kind, index + 1, text, true, false});
}

void PumpStation::setPort(int index, int32_t number) {
    if (current.pumps[size_t(index)].port == number)
        return;
    current.pumps[size_t(index)].port = number;
    emit portChanged(index, number);
}

void PumpStation::start() {
    for (int i = 0; i < pumpCount(); ++i) {
        const int32_t number = current.pumps[size_t(i)].port;
        if (number == 0) {
            emit started(i, StartOutcome::NoPortStored);
            continue;
        }
        try {
            link(i).setPortName(QStringLiteral("COM%1").arg(number));
            link(i).openPort();
        } catch (const std::exception&) {
            emit started(i, StartOutcome::PortNotOpened);
            continue;
        }
        session(i).testPresence([this, i](bool answered) {
            emit started(i, answered ? StartOutcome::Answered : StartOutcome::NoAnswer);
        });
    }
}

void PumpStation::openPort(int index, int32_t number) {
    setPort(index, number);
    link(index).setPortName(QStringLiteral("COM%1").arg(number));
    link(index).openPort();
}

QList<PortEntry> PumpStation::listPorts(QString* error) const {
    return portLister(error);
}

QList<PortEntry> PumpStation::portsFree(int index, const QList<PortEntry>& ports) const {
    QList<PortEntry> free;
    for (const PortEntry& port : ports) {
        bool held = false;
        for (int other = 0; other < pumpCount(); ++other)
            held = held || (other != index && pumps[size_t(other)]->link->portOpen() &&
                            current.pumps[size_t(other)].port == port.number);
        if (!held)
            free.append(port);
    }
    return free;
}

void PumpStation::stopBeforeLeaving(int index, std::function<void()> next) {
    if (!link(index).portOpen() || (!session(index).moving() && !runner(index).running())) {
        next();
        return;
    }
    // Whatever the answer, the port is left next: a pump that cannot be stopped here would
    // not be stopped from anywhere else. A run on it ends, in any step.
    session(index).stop([next](const Outcome&) { next(); }, PumpLink::Priority::Operator,
                        PumpSession::StopCause::LeavingPort);
}

void PumpStation::choosePort(int index, int32_t number,
                             std::function<void(const QString& error)> done) {
    const bool same =
        link(index).portOpen() && link(index).portName() == QStringLiteral("COM%1").arg(number);
    const auto open = [this, index, number, same, done] {
        try {
            openPort(index, number);
        } catch (const std::exception& error) {
            done(errorText(error));
            return;
        }
        // A port reached anew: its pump may move as nobody told it; it is stopped first.
        if (!same)
            session(index).reachPort();
        done(QString());
    };
    if (same)
        open(); // the same port: nothing is left
    else
        stopBeforeLeaving(index, open);
}

int PumpStation::pumpOnPort(int32_t number) const {
    for (int i = 0; i < pumpCount(); ++i)
        if (pumps[size_t(i)]->link->portOpen() && current.pumps[size_t(i)].port == number)
            return i;
    return -1;
}

void PumpStation::search(int index, const QList<PortEntry>& ports,
                         std::function<void(int32_t)> done) {
    const QList<PortEntry> candidates = portsFree(index, ports);
    stopBeforeLeaving(index, [this, index, candidates, done = std::move(done)] {
        searchForPump(
            link(index), candidates, [this, index](int32_t number) { setPort(index, number); },
            [this, index, candidates, done](int entry) {
                // Its presence test was a stop the pump answered: it stands.
                if (entry > 0)
                    session(index).foundByStop();
                done(entry > 0 ? candidates[entry - 1].number : 0);
            },
            [this] { return ending; });
    });
}

void PumpStation::keepPortsOpen(int intervalMs) {
    reopenTimer.setInterval(intervalMs);
    if (!reopenTimer.isActive()) {
        connect(&reopenTimer, &QTimer::timeout, this, &PumpStation::reopenPorts,
                Qt::UniqueConnection);
        reopenTimer.start();
    }
}

void PumpStation::reopenPorts() {
    for (int i = 0; i < pumpCount() && !ending; ++i) {
        const int32_t number = current.pumps[size_t(i)].port;
        PumpLink& portLink = link(i);
        // A link still busy has jobs that fail on the closed port first.
        if (number == 0 || portLink.portOpen() || portLink.busy())
            continue;
        try {
            portLink.setPortName(QStringLiteral("COM%1").arg(number));
            portLink.openPort();
        } catch (const std::exception&) {
            continue; // still missing: the next tick tries again
        }
        // Nobody could steer the pump while its port was away: it is stopped first.
        session(i).reachPort([this, i](const Outcome& outcome) {
            emit portReopened(i,
                              outcome.answered() ? StartOutcome::Answered : StartOutcome::NoAnswer);
        });
    }
}

void PumpStation::beginShutDown() {
    if (!ending)
        emit endBegun();
    ending = true;
    reopenTimer.stop();
    for (const auto& pump : pumps) {
        pump->runner->abandon();
        pump->session->beginShutDown();
        pump->link->dropPending();
    }
}

void PumpStation::shutDown(std::function<void()> done) {
    beginShutDown();
    if (countsTimer.isActive())
        storeCounts();
    auto left = std::make_shared<int>(pumpCount());
    for (const auto& pump : pumps)
        pump->session->shutDown([left, done] {
            if (--*left == 0 && done)
                done();
        });
}
