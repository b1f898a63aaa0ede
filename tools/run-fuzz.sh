#!/bin/sh
# Builds the fuzz targets with clang in build-fuzz and runs each for a bounded time (seconds per
# target, 60 by default) over a copy of its seed corpus in fuzz/corpus/. Fails on any finding;
# the input that found it is kept in build-fuzz/findings/.
set -e
cd "$(dirname "$0")/.."
seconds="${1:-60}"
# clang and its fuzzer runtime; only the fuzzing needs them.
tools/install-deps.sh clang libclang-rt-dev

CXX=clang++ cmake -S . -B build-fuzz -DDOSIX_FUZZ=ON -DDOSIX_TESTS=OFF
cmake --build build-fuzz -j "$(nproc)" --target fuzz_all

mkdir -p build-fuzz/findings
for dir in fuzz/corpus/*/; do
    name=$(basename "$dir")
    # The fuzzer adds the inputs it finds to its corpus: a copy keeps the seeds as they are.
    corpus="build-fuzz/corpus/$name"
    rm -rf "$corpus"
    mkdir -p "$corpus"
    cp "$dir"* "$corpus"/
    log="build-fuzz/fuzz-$name.log"
    if ! "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$name-" "$corpus" \
        >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz_$name: FOUND a fault (log: $log, input in build-fuzz/findings/)"
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz_$name: $runs runs in ${seconds} s ($rate per second), nothing found"
done
