#!/bin/sh
# Fails when a C++ source of the tree is not as clang-format (.clang-format)
# lays it out. With --fix, formats them in place instead.
set -eu
cd "$(dirname "$0")/.."
FILES="$(git ls-files '*.cpp' '*.h')"
if [ "${1:-}" = "--fix" ]; then
    # shellcheck disable=SC2086
    clang-format -i $FILES
    exit 0
fi
# shellcheck disable=SC2086
clang-format --dry-run --Werror $FILES
echo "every C++ source is formatted"
