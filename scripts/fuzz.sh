#!/bin/sh
# Builds the libFuzzer targets (fuzz/, clang + libFuzzer + ASan/UBSan) and
# runs each one for its share of the given number of seconds (default 60,
# split evenly across the targets), starting from its seeds in
# fuzz/corpus/<target>. New inputs go to <build-dir>/corpus/<target>, never
# into fuzz/corpus. Every target runs even when an earlier one has found
# something; the script then exits non-zero, and each crashing input or
# input that broke an invariant is left in <build-dir>/artifacts/, its name
# starting with the target's.
# Usage: scripts/fuzz.sh [SECONDS] [build-dir]   (default build-dir: build-fuzz)
# FUZZ_SANITIZERS=undefined builds without ASan, for long runs on large inputs.
set -eu
cd "$(dirname "$0")/.."
RUN_SECONDS="${1:-60}"
BUILD_DIR="${2:-build-fuzz}"

# The fuzz preset (fuzz/CMakePresets.json): clang, Ninja, RelWithDebInfo.
cmake -S fuzz --preset fuzz -B "$BUILD_DIR" \
    -DKESTRELO_FUZZ_SANITIZERS="${FUZZ_SANITIZERS:-address,undefined}"
cmake --build "$BUILD_DIR" --parallel 2

# The targets as fuzz/CMakeLists.txt registers them: a line each with the
# name (executable <name>_fuzz), its dictionary in fuzz/ and longest input.
TARGETS="$(cat "$BUILD_DIR/fuzz_targets.txt")"
COUNT=$(printf '%s\n' "$TARGETS" | wc -l)
SHARE=$((RUN_SECONDS / COUNT))
if [ "$SHARE" -lt 1 ]; then
    SHARE=1
fi

mkdir -p "$BUILD_DIR/artifacts"
FAILED=""
while read -r target dict max_len; do
    echo "== $target: $SHARE s"
    mkdir -p "$BUILD_DIR/corpus/$target"
    if ! "$BUILD_DIR/${target}_fuzz" \
        -max_total_time="$SHARE" \
        -timeout=10 \
        -max_len="$max_len" \
        -rss_limit_mb=2048 \
        -dict="fuzz/$dict" \
        -artifact_prefix="$BUILD_DIR/artifacts/$target-" \
        -print_final_stats=1 \
        "$BUILD_DIR/corpus/$target" "fuzz/corpus/$target"; then
        FAILED="$FAILED $target"
    fi
done <<TARGET_LIST
$TARGETS
TARGET_LIST

if [ -n "$FAILED" ]; then
    echo "fuzzing found faults in:$FAILED (inputs in $BUILD_DIR/artifacts/)" >&2
    exit 1
fi
