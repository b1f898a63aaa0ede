// A pump station against simulated pumps, as the core's tests start it: simulators on COM1,
// COM2 ... (or the ports asked for), the settings file written, the station started with every
// pump answering its presence test and the poll at its pace of a second, the core's boxes
// taken by a recorder, and script files made from lines.
#pragma once

#include "TestSupport.h"
#include "pump/PumpStation.h"

#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace dosixtest {

class StationFixture {
public:
    StationFixture();
    ~StationFixture();

    // Pumps of type 4, one on each of ports (COM3 by default), with more settings lines;
    // false (the running test failed) when a pump did not answer.
    bool start(const QStringList& settings = {}, const QList<int>& ports = {3});
    // The station as it is built from the settings, not started; no simulator.
    void build(const QStringList& settings);
    // Ends the station and the simulators, and checks that no box was left untaken.
    void reset();

    PumpStation& station() { return *built; }
    PumpSession& session(int index = 0) { return built->session(index); }
    ScriptRunner& runner(int index = 0) { return built->runner(index); }
    sim::PumpSimulator& pump(int index = 0) { return sims[size_t(index)]->pump; }
    SimPort& port(int index = 0) { return *sims[size_t(index)]; }
    // A simulator on one more port (not one the station was started on).
    SimPort& addPort(int number);
    // The pump of index gone from its port and back, on a new line: the program meets it anew.
    SimPort& replacePort(int index);
    // A script file of these lines in a folder of the test's.
    QString script(const QStringList& lines);

    DialogRecorder recorder;

private:
    QTemporaryDir scripts;
    int scriptCount = 0;
    std::vector<std::unique_ptr<SimPort>> sims;
    std::unique_ptr<PumpStation> built;
};

} // namespace dosixtest
