#!/bin/sh
# Runs a window test on a private X server (xvfb-run) instead of the
# offscreen platform. The test starts its own notification area (trayer)
# where it needs one.
set -eu
export QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1600x1400x24" "$@"
