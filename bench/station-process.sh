#!/bin/sh
# A station as operators run it, measured from outside: PUMPS simulated pumps (dosix-sim, each a
# process of its own, so none of their time is counted) each running a script of 1 s steps of
# every action, for MINUTES, under the window program or dosix-run --serve. The runs are
# started over the HTTP API (both programs carry it; no client stays connected). Every 30 s it
# prints the program's resident memory and the processor time of all its threads; at the end
# the growth from minute 5 on, and the processor time per pump-step over the same span.
#
#   tests/x11/run-under-x11.sh bench/station-process.sh build window [minutes] [pumps]
#   bench/run-atspi.sh bench/station-process.sh build window ...   (accessibility on)
#   bench/station-process.sh build serve [minutes] [pumps]
#
# bench/station-compare.sh runs the three at once and prints them side by side. WRAP, when
# set, is a command the program runs under ("heaptrack -o FILE"). With INSTRUCTIONS=1 it runs
# under callgrind and prints the instructions of all its threads from minute FROM on, per
# pump-step: a figure that the machine's load does not change.
set -eu
build=${1:?usage: $0 BUILD_FOLDER window|serve [MINUTES] [PUMPS]}
program=${2:?usage: $0 BUILD_FOLDER window|serve [MINUTES] [PUMPS]}
minutes=${3:-30}
pumps=${4:-8}
build=$(cd "$build" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/dosix-station.XXXXXX")
sims=""
app=""
cleanup() {
    for pid in $app $sims; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${KEEPLOG:-}" ] && cp "$work/app.log" "$KEEPLOG"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$XDG_CONFIG_HOME/Vantisk" "$XDG_DATA_HOME" "$work/scripts"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The settings: the pumps on COM1..COMn, type 4, and the HTTP front end on loopback.
{
    printf '[General]\nnum%%20pump=%s\ntype%%20pump=4\nCOM%%20port=1\n' "$pumps"
    i=1
    while [ "$i" -lt "$pumps" ]; do
        printf 'COM%%20port%s=%s\n' "$i" "$((i + 1))"
        i=$((i + 1))
    done
    printf 'http%%20listen=127.0.0.1:%s\nhttp%%20scripts=%s\n' "$port" "$work/scripts"
} >"$XDG_CONFIG_HOME/Vantisk/Morrel-Dosix.conf"

# A script as long as the run, steps of 1 s (1/60 min) of every action in turn.
awk -v lines=$((minutes * 60 + 120)) 'BEGIN {
    split("Drain 100|Pump 100|Stop 0|Fast_Drain 0|Pause 0|Fast_Pump 0", actions, "|")
    for (n = 1; n <= lines; n++) {
        split(actions[(n - 1) % 6 + 1], a, " ")
        printf "%d   %s   0.016667   %s   0\r\n", n, a[1], a[2]
    }
}' >"$work/scripts/long.ssc"

i=1
while [ "$i" -le "$pumps" ]; do
    "$build/dosix-sim" --com "$i" >"$work/sim$i.log" 2>&1 &
    sims="$sims $!"
    i=$((i + 1))
done
sleep 1
wrap=${WRAP:-}
if [ "${INSTRUCTIONS:-0}" = 1 ]; then
    wrap="valgrind --tool=callgrind --callgrind-out-file=$work/callgrind.out"
fi
case $program in
window) $wrap "$build/CalderDosixXE" >"$work/app.log" 2>&1 & ;;
serve) $wrap "$build/dosix-run" --serve --quiet --http "127.0.0.1:$port" --scripts "$work/scripts" \
    >"$work/app.log" 2>&1 & ;;
*)
    echo "$0: the program is window or serve" >&2
    exit 2
    ;;
esac
app=$!

api="http://127.0.0.1:$port/api"
tries=300
until curl -sf "$api/pumps" >/dev/null 2>&1; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ] || ! kill -0 "$app" 2>/dev/null; then
        echo "$0: the program's HTTP front end did not answer" >&2
        cat "$work/app.log" >&2
        exit 1
    fi
    sleep 0.1
done
sleep 2 # every pump's presence test answered
i=1
while [ "$i" -le "$pumps" ]; do
    answer=$(curl -s -X POST "$api/pumps/$i/commands" -d '{"cmd":"run","script":"long.ssc"}')
    case $answer in
    *'"ok":true'*) ;;
    *)
        echo "$0: pump $i did not start its run: $answer" >&2
        exit 1
        ;;
    esac
    i=$((i + 1))
done

hz=$(getconf CLK_TCK)
rss() { awk '/^VmRSS:/ {print $2}' /proc/$app/status; }
ticks() { awk '{print $14 + $15}' /proc/$app/stat; }
echo "$program, $pumps pumps, accessibility ${QT_LINUX_ACCESSIBILITY_ALWAYS_ON:-off}," \
    "platform ${QT_QPA_PLATFORM:-none}, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "minute  resident KiB  processor s"
start=$(date +%s)
samples=$((minutes * 2))
# From minute 5 on (FROM), a shorter run from its start.
from=${FROM:-5}
[ "$minutes" -gt "$from" ] || from=0
n=0
rss5=""
ticks5=""
while [ "$n" -le "$samples" ]; do
    now=$(date +%s)
    wanted=$((start + n * 30))
    [ "$wanted" -gt "$now" ] && sleep $((wanted - now))
    kill -0 "$app" 2>/dev/null || {
        echo "$0: the program ended" >&2
        cat "$work/app.log" >&2
        exit 1
    }
    r=$(rss)
    t=$(ticks)
    printf '%6.1f  %12s  %11.2f\n' "$(echo "$n" | awk '{print $1 / 2}')" "$r" \
        "$(echo "$t $hz" | awk '{print $1 / $2}')"
    if [ "$n" -eq $((from * 2)) ]; then
        rss5=$r
        ticks5=$t
        [ "${INSTRUCTIONS:-0}" = 1 ] && callgrind_control --zero "$app" >/dev/null 2>&1
    fi
    n=$((n + 1))
done
# Each pump ran a step a second.
echo "$program: resident $rss5 KiB at minute $from, $r KiB at minute $minutes:" \
    "$((r - rss5)) KiB more ($([ $((r - rss5)) -le 1024 ] && echo within || echo over) 1 MiB);" \
    "$(echo "$ticks5 $t $hz $minutes $pumps $from" | awk '{printf "%.2f %% of a core, %.3f ms a pump-step", ($2 - $1) * 100 / $3 / (($4 - $6) * 60), ($2 - $1) * 1000 / $3 / (($4 - $6) * 60 * $5)}')" \
    "from minute $from on"
if [ "${INSTRUCTIONS:-0}" = 1 ]; then
    callgrind_control --dump "$app" >/dev/null 2>&1
    sleep 1
    # The dump's totals, of every thread together.
    total=$(cat "$work"/callgrind.out.* 2>/dev/null | awk '/^summary:/ {sum += $2} END {print sum + 0}')
    # The profile itself, for callgrind_annotate, where CALLGRIND_OUT says.
    [ -n "${CALLGRIND_OUT:-}" ] && cat "$work"/callgrind.out.* >"$CALLGRIND_OUT"
    echo "$program: $total instructions from minute $from on," \
        "$(echo "$total $minutes $from $pumps" | awk '{printf "%.0f", $1 / (($2 - $3) * 60 * $4)}')" \
        "a pump-step"
fi
