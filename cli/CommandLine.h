// dosix-run's command line: its options as one table, and what they give once checked. A
// wrong command line is told on standard error and ends the program with status 2; --help and
// --version are answered as it is read.
#pragma once

#include "cli/DoseRun.h"
#include "model/PumpType.h"
#include "net/MqttSettings.h"
#include "web/WebSettings.h"

#include <QCommandLineOption>
#include <QStringList>
#include <optional>

class QCoreApplication;

struct CommandLine {
    // The way of running: a script by default, else the one option that names another.
    enum class Mode { Script, Check, Search, ListPorts, Serve, Dose } mode = Mode::Script;
    bool quiet = false;
    QString script; // Script and Check
    std::optional<MqttConfig> mqtt;
    std::optional<WebConfig> web;
    QString scriptsDir;
    std::optional<double> calibration;
    std::optional<PumpType> type;
    int pump = 1; // 1 to 8
    bool pumpGiven = false;
    std::optional<int32_t> port;
    DoseOrder dose;
    bool doseSpeedGiven = false; // else the pump's stored speed
};

// Reads the program's arguments.
CommandLine readCommandLine(const QCoreApplication& app);

// A wrong command line: told, and the program ends with status 2.
[[noreturn]] void usage(const QString& text);
