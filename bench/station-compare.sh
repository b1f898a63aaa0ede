#!/bin/sh
# bench/station-process.sh three times at once, for the same minutes and pumps: the window
# program on an X display of its own with accessibility off, the window program with Qt's
# accessibility bridge on and a screen-reader-like client listening (bench/run-atspi.sh), and
# dosix-run --serve; then each one's last line, and the window programs' processor time as a
# multiple of --serve's. With INSTRUCTIONS=1 (callgrind) the instructions per pump-step too.
#
#   bench/station-compare.sh build [minutes=30] [pumps=8]
set -u
build=${1:?usage: $0 BUILD_FOLDER [MINUTES] [PUMPS]}
minutes=${2:-30}
pumps=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/dosix-compare.XXXXXX")
trap 'rm -rf "$out"' EXIT

"$here/../tests/x11/run-under-x11.sh" sh "$here/station-process.sh" "$build" window "$minutes" \
    "$pumps" >"$out/window" 2>&1 &
plain=$!
CLIENT=1 LISTENER_LOG="$out/listener" "$here/run-atspi.sh" sh "$here/station-process.sh" \
    "$build" window "$minutes" "$pumps" >"$out/accessible" 2>&1 &
accessible=$!
sh "$here/station-process.sh" "$build" serve "$minutes" "$pumps" >"$out/serve" 2>&1 &
serve=$!
wait "$plain" "$accessible" "$serve"

for run in window accessible serve; do
    echo "== $run"
    cat "$out/$run"
done
[ -f "$out/listener" ] && echo "the accessibility client: $(tail -n 1 "$out/listener")"
share() { sed -n 's/.* \([0-9.]*\) % of a core.*/\1/p' "$out/$1" | tail -n 1; }
step() { sed -n 's/.* \([0-9]*\) a pump-step$/\1/p' "$out/$1" | tail -n 1; }
for run in window accessible; do
    echo "$run / serve: $(echo "$(share "$run") $(share serve)" |
        awk '{ if ($2 > 0) printf "%.2f", $1 / $2; else print "?" }') x the processor time" \
        "$( [ -n "$(step serve)" ] && echo "$(step "$run") $(step serve)" |
            awk '{ if ($2 > 0) printf ", %.2f x the instructions", $1 / $2 }')"
done
