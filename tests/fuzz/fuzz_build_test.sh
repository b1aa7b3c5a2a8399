#!/bin/sh
# The fuzz targets as scripts/fuzz builds them (clang-14, libFuzzer, the
# address and undefined-behaviour sanitizers), in a build folder of their
# own, each then fuzzed for a few seconds from its seeds: a change that
# breaks their build, or that a seed's first mutations break, fails here.
# The long runs are scripts/fuzz's. The test command builds and runs one
# target here; scripts/test-slow, every one.
# Usage: tests/fuzz/fuzz_build_test.sh BUILD_DIR [SECONDS [TARGET...]]
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
seconds=${2:-3}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift

targets=$*
if [ -z "$targets" ]; then
    for source in "$source_dir"/tests/fuzz/*_fuzz.cpp; do
        name=${source##*/}
        targets="$targets ${name%_fuzz.cpp}"
    done
fi
CC=clang-14 CXX=clang++-14 cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEMBROL_FUZZ=ON -DZEMBROL_TESTS=OFF >/dev/null
# Every core, unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL
# shellcheck disable=SC2086 # one word a target
cmake --build "$build" --target $(printf ' fuzz_%s' $targets)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# One target a core at a time; each says how it ended in its own status file.
fuzz_one() {
    target=$1
    # New inputs go to a scratch corpus: the seeds in the tree stay as they are.
    mkdir -p "$scratch/$target"
    dictionary=
    [ "$target" = song ] && dictionary=-dict=$source_dir/tests/fuzz/song.dict
    [ -f "$source_dir/tests/fuzz/$target.dict" ] && dictionary=-dict=$source_dir/tests/fuzz/$target.dict
    status=0
    # shellcheck disable=SC2086 # an empty $dictionary is no argument
    "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$scratch/$target/finding-" $dictionary \
        "$scratch/$target" "$source_dir/tests/fuzz/corpus/$target" >"$scratch/$target.log" 2>&1 || status=$?
    echo "$status" >"$scratch/$target.status"
}
running=0
for target in $targets; do
    fuzz_one "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$CMAKE_BUILD_PARALLEL_LEVEL" ]; then
        wait
        running=0
    fi
done
wait
failed=
for target in $targets; do
    if [ "$(cat "$scratch/$target.status")" != 0 ]; then
        echo "fuzz_$target: a finding within $seconds s:" >&2
        tail -n 40 "$scratch/$target.log" >&2
        failed="$failed $target"
    else
        echo "fuzz_$target: $(grep -E '^#[0-9]+' "$scratch/$target.log" | tail -n 1)"
    fi
done
if [ -n "$failed" ]; then
    echo "fuzz targets with findings:$failed (reproduce with scripts/fuzz TARGET)" >&2
    exit 1
fi
