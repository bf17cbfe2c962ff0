#!/bin/sh
# Installs the dependencies, builds the command-line front end and runs its
# demo: the sandbox marketplace on loopback, a fresh home pointing at it,
# one shop's items in the list, a generation run. No network beyond
# loopback is used by the demo itself.
# Usage: scripts/demo.sh [build-dir]   (default: build-demo)
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build-demo}"
./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRELO_GUI=OFF -DKESTRELO_TESTS=OFF -DKESTRELO_BENCH=OFF
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target kestrelo-cli
exec "$BUILD_DIR/src/kestrelo-cli" demo
