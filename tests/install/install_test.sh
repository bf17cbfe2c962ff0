#!/bin/sh
# Installs the build into a scratch folder with the prefix the Debian
# package uses (/usr) and checks what lands where: the executables and,
# when the window is built, its menu entry, icons and help pages; nothing
# else; no installed executable carries an RPATH or loads a library from a
# build or source tree; the installed kestrelo-cli runs.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR WITH_WINDOW(0|1) VERSION
set -eu
build=$1
source=$2
window=$3
version=$4

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >"$stage/install.log" 2>&1 || {
    cat "$stage/install.log"
    exit 1
}
root="$stage/root/usr"
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# What must be installed, and nothing more.
{
    echo bin/kestrelo-cli
    echo bin/kestrelo-sandbox
    if [ "$window" = 1 ]; then
        echo bin/kestrelo
        echo share/applications/kestrelo.desktop
        resources="$source/src/gui/resources"
        [ -f "$resources/icons/app.svg" ] && echo share/icons/hicolor/scalable/apps/kestrelo.svg
        [ -f "$resources/icons/app-256.png" ] && echo share/icons/hicolor/256x256/apps/kestrelo.png
        if [ -d "$resources/pages/help" ]; then
            (cd "$resources/pages/help" && find . -type f | sed 's|^\./|share/kestrelo/help/|')
        fi
    fi
} | sort >"$stage/expected"
(cd "$root" && find . -type f -o -type l) | sed 's|^\./||' | sort >"$stage/installed"
if ! diff -u "$stage/expected" "$stage/installed"; then
    fail "installed files differ from the expected ones (- expected, + installed)"
fi

for program in "$root"/bin/*; do
    if readelf -d "$program" | grep -Eq '\((RPATH|RUNPATH)\)'; then
        fail "$program carries an RPATH: $(readelf -d "$program" | grep -E 'RPATH|RUNPATH')"
    fi
    if ldd "$program" | grep -E "not found|$build|$source"; then
        fail "$program loads a library that is missing or inside the build or source tree"
    fi
done

shown=$(cd / && "$root/bin/kestrelo-cli" --version) || fail "the installed kestrelo-cli --version failed"
[ "$shown" = "kestrelo-cli $version" ] || fail "kestrelo-cli --version printed '$shown'"

if [ "$window" = 1 ]; then
    desktop="$root/share/applications/kestrelo.desktop"
    grep -qx 'Exec=kestrelo' "$desktop" || fail "the menu entry does not start kestrelo"
    grep -qx 'Icon=kestrelo' "$desktop" || fail "the menu entry does not name the kestrelo icon"
fi

[ "$failed" = 0 ] && echo "installed as expected:" && sed 's/^/  /' "$stage/installed"
exit "$failed"
