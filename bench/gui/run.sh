#!/bin/sh
# Runs the window's benchmarks on a private X server.
# Usage: bench/gui/run.sh BUILD_DIR [scenario...]   (scenarios: startup save stalls import run; default all)
set -eu
build=$1
shift
export KESTRELO_NO_TRIM=0
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bench/bench_gui_window" "$@"
