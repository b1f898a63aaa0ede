// dosix-run's exit statuses, as --help, the manual page and docs/dosix-run.md list them.
#pragma once

// The exit statuses, listed in docs/dosix-run.md.
enum Exit {
    ExitDone = 0,        // the script ran to its end, or the dose was given; the pump is stopped
    ExitNotRunnable = 1, // --check: a line will not run
    ExitUsage = 2,       // the command line is wrong
    ExitPort = 3,        // no port, the port does not open, or a network front end does not
                         // start; --search: no pump found
    ExitSilent = 4,      // the pump did not answer at start
    ExitScript = 5,      // the script file cannot be read
    ExitHalted = 6,      // a step or the dose could not run (a bad line, a port error)
    ExitLost = 7,        // the port went away during the run or the dose
    ExitStopped = 8,     // a stop from the network or a limit ended the run or the dose
    ExitSignal = 128,    // plus the signal's number: 130 Ctrl-C, 143 SIGTERM, 129 SIGHUP
};

// The exit statuses as --help lists them.
inline const char* const exitStatusHelp =
    "Exit statuses:\n"
    "  0      the script ran to its end or the dose was given (--check: it can run; --search: "
    "found)\n"
    "  1      --check: a line will not run\n"
    "  2      the command line is wrong\n"
    "  3      no port, it does not open, or the network cannot start; --search: no pump found\n"
    "  4      the pump did not answer the presence test\n"
    "  5      the script file cannot be read\n"
    "  6      a step or the dose could not run; the pump is stopped\n"
    "  7      the port went away during the run or the dose\n"
    "  8      a stop or a motion from the network or a limit ended the run or the dose; the "
    "pump is stopped\n"
    "  128+N  stopped by signal N: 130 Ctrl-C, 143 SIGTERM, 129 SIGHUP\n";
