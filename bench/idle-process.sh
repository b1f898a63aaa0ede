#!/bin/sh
# The processor time the window program spends per status poll while it is connected and idle,
# measured from outside as the system counts it: all its threads (utime + stime of
# /proc/PID/stat), beside each thread's share. The simulated pump runs as a process of its own,
# so none of its time is counted. Run it under a display as the operator has one:
#
#   tests/x11/run-under-x11.sh bench/idle-process.sh build [seconds]
#   QT_QPA_PLATFORM=offscreen bench/idle-process.sh build [seconds]
set -eu
build=${1:?usage: $0 BUILD_FOLDER [SECONDS]}
seconds=${2:-60}
work=$(mktemp -d "${TMPDIR:-/tmp}/dosix-idle.XXXXXX")
sim=""
app=""
cleanup() {
    for pid in $app $sim; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$XDG_CONFIG_HOME/Vantisk" "$XDG_DATA_HOME"
printf '[General]\nCOM%%20port=1\ntype%%20pump=4\n' >"$XDG_CONFIG_HOME/Vantisk/Morrel-Dosix.conf"
"$build/dosix-sim" --com 1 --verbose >"$work/sim.log" 2>&1 &
sim=$!
sleep 1
"$build/CalderDosixXE" >"$work/app.log" 2>&1 &
app=$!
sleep 5 # started, the port open, the first polls answered
ticks() { awk '{print $14 + $15}' "$1"; }
# Each thread as "tid ns name", by thread id (a name may hold spaces, and two threads may
# share one): its time on a processor in ns (schedstat), finer than the kernel's ticks.
threads() {
    for task in /proc/$app/task/*; do
        printf '%s %s %s\n' "${task##*/}" "$(cut -d' ' -f1 "$task/schedstat")" "$(cat "$task/comm")"
    done | sort
}
before=$(ticks /proc/$app/stat)
threads >"$work/threads.before"
polls=$(grep -c '^frame 75 17' "$work/sim.log" || true)
sleep "$seconds"
after=$(ticks /proc/$app/stat)
threads >"$work/threads.after"
polls=$(($(grep -c '^frame 75 17' "$work/sim.log" || true) - polls))
hz=$(getconf CLK_TCK)
echo "platform ${QT_QPA_PLATFORM:-default}: $polls polls in $seconds s," \
    "$(echo "$before $after $hz $polls" | awk '{printf "%.2f", ($2 - $1) * 1000 / $3 / $4}')" \
    "ms of processor time each (all threads; the kernel counts in steps of $((1000 / hz)) ms)"
# A thread started during the measure counts from zero.
awk -v polls="$polls" '
    NR == FNR { before[$1] = $2; next }
    {
        name = $3; for (i = 4; i <= NF; i++) name = name " " $i
        spent = $2 - before[$1]
        total += spent
        if (spent > 0) printf "  thread %s: %.3f ms a poll\n", name, spent / 1e6 / polls
    }
    END { printf "  the threads there at the end together: %.3f ms a poll\n", total / 1e6 / polls }
    ' "$work/threads.before" "$work/threads.after"
