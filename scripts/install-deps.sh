#!/bin/sh
# Installs every system package Kestrelo needs to build, test and run.
# Non-interactive and idempotent: packages already present are left alone.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config
clang libclang-rt-14-dev
libboost-regex-dev
libcurl4-openssl-dev curl
libssl-dev
libsqlite3-dev
googletest libgtest-dev libgmock-dev
libbenchmark-dev
libpugixml-dev
libfreexl-dev
qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev qt6-translations-l10n
fonts-noto-cjk
xvfb xauth trayer imagemagick x11-utils
dpkg-dev file desktop-file-utils time
clang-format
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -q --no-install-recommends $missing
fi
