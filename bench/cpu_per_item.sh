#!/bin/sh
# CPU time per item of `kestrelo-cli generate` against a kestrelo-sandbox
# running in its own process, at 0 and 20 ms latency on every reply: the
# client's CPU must not grow with the time it waits. Also the wall time and
# the peak resident set of the client.
# Usage: bench/cpu_per_item.sh [build-dir] [items]   (defaults: build 300)
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
ITEMS="${2:-300}"
SANDBOX="$BUILD/sandbox/kestrelo-sandbox"
CLI="$BUILD/src/kestrelo-cli"

for latency in 0 20; do
    dir="$(mktemp -d)"
    mkdir -p "$dir/home/options"
    "$SANDBOX" --print-config --shops 1 --items-per-shop "$ITEMS" --latency "$latency" >"$dir/config" &
    sandbox=$!
    while ! grep -q '^# http://' "$dir/config" 2>/dev/null; do sleep 0.1; done
    sed -n '/^\[SERVICE\]/,/^$/p' "$dir/config" >"$dir/home/options/options.ini"
    sed -n '/^# Demo credentials/,/^$/{/^[0-9]/p}' "$dir/config" >"$dir/home/options/credentials"
    chmod 600 "$dir/home/options/credentials"
    shop="$(sed -n 's/^# \(http:.*\)$/\1/p' "$dir/config" | head -n 1)"
    "$CLI" --home "$dir/home" collect --shop "$shop" --list "$dir/list.txt" >/dev/null 2>&1
    items="$(grep -c '||' "$dir/list.txt")"
    /usr/bin/time -f '%U %S %e %M %w' -o "$dir/time" \
        "$CLI" --home "$dir/home" generate --list "$dir/list.txt" --out "$dir/pack.csv" >/dev/null 2>&1 || true
    kill "$sandbox" 2>/dev/null || true
    wait "$sandbox" 2>/dev/null || true
    awk -v latency="$latency" -v items="$items" '{
        printf "latency %2d ms: %d items, CPU %.3f ms per item (user %.2f s, system %.2f s), wall %.2f s, peak RSS %.1f MB, %d voluntary context switches\n",
               latency, items, ($1 + $2) * 1000 / items, $1, $2, $3, $4 / 1024, $5 }' "$dir/time"
    rm -rf "$dir"
done
