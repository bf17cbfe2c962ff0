#!/bin/sh
# Installs the dependencies, builds everything and runs every test.
# Usage: scripts/build-and-test.sh [build-dir]   (default: build)
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
./scripts/install-deps.sh
# The default preset (CMakePresets.json): Ninja, RelWithDebInfo, everything.
cmake --preset default -B "$BUILD_DIR"
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
# As the default test preset, in the folder given (CMake 3.25's ctest takes
# its folder from the preset alone).
cd "$BUILD_DIR"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
