// Processor time for the benchmarks: what a piece of work costs, apart from the waits around it.
#pragma once

#include <ctime>

namespace bench {

enum class CpuOf { Process, Thread };

// The processor time spent so far, user and system, in milliseconds.
inline double cpuMs(CpuOf of = CpuOf::Process) {
    timespec now{};
    clock_gettime(of == CpuOf::Thread ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

} // namespace bench
