#!/bin/sh
# The instructions one idle status poll costs each program, counted by callgrind, beside the
# same poll done by the least a host can do (bench_reference_poll, in C); and what one GET
# /api/pumps costs dosix-run --serve. Every program runs against dosix-sim, a process of its
# own, with one pump of type 4 on COM1, polled once a second; callgrind's counts are zeroed
# once the program has started and dumped SECONDS later, and divided by the polls the
# simulator saw meanwhile (the GETs: the count of a window with 200 GETs less an idle one's).
#
#   bench/poll-instructions.sh BUILD [seconds]
#   tests/x11/run-under-x11.sh bench/poll-instructions.sh BUILD [seconds]   (the window on xcb)
set -eu
build=$(cd "${1:?usage: $0 BUILD_FOLDER [SECONDS]}" && pwd)
seconds=${2:-20}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/dosix-poll.XXXXXX")
sim=""
broker=""
cleanup() {
    for pid in $sim $broker; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$XDG_CONFIG_HOME/Vantisk" "$XDG_DATA_HOME"
settings="$XDG_CONFIG_HOME/Vantisk/Morrel-Dosix.conf"
printf '[General]\nCOM%%20port=1\ntype%%20pump=4\n' >"$settings"
"$build/dosix-sim" --com 1 --verbose >"$work/sim.log" 2>&1 &
sim=$!
sleep 1
device=$(readlink -f "$XDG_CONFIG_HOME/Vantisk/Morrel-Dosix/serialcomm/COM1")
polls() { grep -c '^frame 75 17' "$work/sim.log" || true; }
# callgrind's total of a dump file.
total() { awk '/^(summary|totals):/ { print $2; exit }' "$1"; }

# measure NAME START_SECONDS COMMAND...: instructions per poll over $seconds, after the start.
measure() {
    name=$1 start=$2
    shift 2
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" "$@" >"$work/$name.log" 2>&1 &
    pid=$!
    sleep "$start"
    callgrind_control -z "$pid" >/dev/null 2>&1
    before=$(polls)
    sleep "$seconds"
    callgrind_control -d "$pid" >/dev/null 2>&1
    after=$(polls)
    ir=$(total "$(ls -t "$work"/cg."$pid".* | head -n 1)")
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$work"/cg."$pid"*
    n=$((after - before))
    echo "$ir $n" >"$work/$name.result"
    if [ "$n" -gt 0 ]; then
        # Beside the reference host's, once it is known.
        ratio=""
        if [ -n "${referencePerPoll:-}" ] && [ "$referencePerPoll" -gt 0 ]; then
            ratio=$(awk -v a=$((ir / n)) -v b="$referencePerPoll" 'BEGIN { printf ", %.0f x the reference", a / b }')
        fi
        printf '%-52s %9d instructions a poll (%d polls%s)\n' "$name" $((ir / n)) "$n" "$ratio"
    else
        printf '%-52s no poll seen\n' "$name"
    fi
}

reference() {
    measure "reference host (C, bench_reference_poll)" 1 "$build/bench/bench_reference_poll" "$device"
}
reference
read -r referenceIr referencePolls <"$work/reference host (C, bench_reference_poll).result"
referencePerPoll=$((referenceIr / (referencePolls > 0 ? referencePolls : 1)))
measure "dosix-run --serve --http (nobody listening)" 8 \
    "$build/dosix-run" --serve --http 127.0.0.1:0
if command -v mosquitto >/dev/null; then
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
    broker=$!
    sleep 1
    measure "dosix-run --serve --mqtt (connected, idle)" 8 \
        "$build/dosix-run" --serve --mqtt "mqtt://127.0.0.1:$port" --mqtt-topic bench/poll
fi
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} measure \
    "CalderDosixXE (${QT_QPA_PLATFORM:-offscreen})" 12 "$build/CalderDosixXE"

# One GET /api/pumps: 200 of them over one connection, in a window of its own.
valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" \
    "$build/dosix-run" --serve --http 127.0.0.1:0 >"$work/get.log" 2>&1 &
pid=$!
sleep 8
http=$(sed -n 's/.*listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/get.log" | head -n 1)
callgrind_control -z "$pid" >/dev/null 2>&1
before=$(polls)
python3 - "$http" <<'PY'
import http.client, sys
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
for _ in range(200):
    connection.request("GET", "/api/pumps")
    connection.getresponse().read()
PY
callgrind_control -d "$pid" >/dev/null 2>&1
after=$(polls)
ir=$(total "$(ls -t "$work"/cg."$pid".* | head -n 1)")
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
read -r idle idlePolls <"$work/dosix-run --serve --http (nobody listening).result"
perPoll=$((idle / (idlePolls > 0 ? idlePolls : 1)))
printf '%-52s %9d instructions a request (%d polls of %d taken off)\n' \
    "GET /api/pumps (dosix-run --serve --http)" $(((ir - (after - before) * perPoll) / 200)) \
    $((after - before)) "$perPoll"
