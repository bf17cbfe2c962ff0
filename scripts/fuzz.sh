#!/bin/sh
# Builds the reply-reader fuzzer (fuzz/, clang + libFuzzer + ASan/UBSan) and
# runs it for the given number of seconds (default 60), starting from the
# seed replies in fuzz/corpus. New inputs go to the build folder, never into
# fuzz/corpus. Exits non-zero when the fuzzer finds a crash; the crashing
# input is left in <build-dir>/artifacts/.
# Usage: scripts/fuzz.sh [SECONDS] [build-dir]   (default build-dir: build-fuzz)
set -eu
cd "$(dirname "$0")/.."
RUN_SECONDS="${1:-60}"
BUILD_DIR="${2:-build-fuzz}"

CC=clang CXX=clang++ cmake -S fuzz -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" --parallel 2

mkdir -p "$BUILD_DIR/corpus" "$BUILD_DIR/artifacts"
"$BUILD_DIR/xml_document_fuzz" \
    -max_total_time="$RUN_SECONDS" \
    -timeout=10 \
    -max_len=65536 \
    -rss_limit_mb=2048 \
    -dict=fuzz/xml.dict \
    -artifact_prefix="$BUILD_DIR/artifacts/" \
    -print_final_stats=1 \
    "$BUILD_DIR/corpus" fuzz/corpus
