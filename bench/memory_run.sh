#!/bin/sh
# Peak memory of a generation run of 1,000 items with rows of about 40 KB:
# `kestrelo-cli generate` measured with /usr/bin/time -v, against the
# sandbox marketplace running in its own process on loopback.
#
#   bench/memory_run.sh [BUILD_DIR] [DESC_PICTURES]
#
# BUILD_DIR (default: build) holds src/kestrelo-cli and
# sandbox/kestrelo-sandbox. DESC_PICTURES (default 280) sets the
# description pictures per item, which set the row size (70: ~10 KB,
# 280: ~40 KB). Prints the
# package's size, the mean row size, the run's wall time and its peak
# resident set size. The run writes some 290,000 picture files; removing
# them at the end can take minutes on a slow disk.
set -eu

build=${1:-build}
descPictures=${2:-280}
cli=$build/src/kestrelo-cli
sandboxExe=$build/sandbox/kestrelo-sandbox
for exe in "$cli" "$sandboxExe" /usr/bin/time; do
    if [ ! -x "$exe" ]; then
        echo "memory_run: $exe is missing" >&2
        exit 2
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrelo-memory.XXXXXX")
sandboxPid=
cleanup() {
    if [ -n "$sandboxPid" ]; then
        kill "$sandboxPid" 2>/dev/null || true
        wait "$sandboxPid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$sandboxExe" --print-config --shops 10 --items-per-shop 100 --desc-pictures "$descPictures" \
    >"$work/sandbox.txt" 2>"$work/sandbox.err" &
sandboxPid=$!
tries=0
until grep -q '^# http://' "$work/sandbox.txt" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$sandboxPid" 2>/dev/null; then
        echo "memory_run: the sandbox did not start" >&2
        cat "$work/sandbox.err" >&2
        exit 1
    fi
    sleep 0.1
done
# Every shop line is printed together with the first one, but give the
# output a moment to be complete.
sleep 0.2

home=$work/home
mkdir -p "$home/options"
sed -n '/^\[SERVICE\]/,/^$/p' "$work/sandbox.txt" >"$home/options/options.ini"
sed -n '/^# Demo credentials/,/^$/p' "$work/sandbox.txt" | grep -v '^#' | grep -v '^$' >"$home/options/credentials"
chmod 600 "$home/options/credentials"

for shop in $(sed -n 's/^# \(http:\/\/.*\)$/\1/p' "$work/sandbox.txt"); do
    "$cli" --home "$home" collect --shop "$shop" >/dev/null 2>&1
done
items=$(grep -c . "$home/list.txt")

set +e
/usr/bin/time -v -o "$work/time.txt" "$cli" --home "$home" generate --out "$home/pack.csv" \
    >"$work/run.log" 2>"$work/run.err"
status=$?
set -e
if [ ! -f "$home/pack.csv" ]; then
    echo "memory_run: no package was written (exit status $status)" >&2
    tail -5 "$work/run.err" >&2
    exit 1
fi

bytes=$(stat -c %s "$home/pack.csv")
rows=$(sed -n 's/.*成功下载： \([0-9]*\).*/\1/p' "$work/run.err" | tail -1)
rows=${rows:-0}
peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
echo "items listed:      $items"
echo "exit status:       $status"
echo "package:           $bytes bytes, $rows rows, $((bytes / (rows > 0 ? rows : 1))) bytes a row"
echo "wall time:         $wall"
echo "peak RSS:          $peak KB ($((peak / 1024)) MB)"
