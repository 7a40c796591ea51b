#!/usr/bin/env bash
# side_by_side.sh <source tree> <work folder>: two scripts/build-windows started at once, into
# one cache of Windows libraries, both finish; a work folder of another build in that cache
# (as a third build, of another checkout, would have) is left alone. With the cache warm (after
# the Windows build of scripts/test) this costs two small configures and builds; with it cold,
# one run builds the libraries while the other waits.
set -euo pipefail
src=$1
work=$2
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "skipped: MinGW-w64 is missing"
  exit 77
fi
cache=${ZORVA_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorva-win-deps}
mkdir -p "$work" "$cache"
other=$(mktemp -d "$cache/build-0000000000000000.XXXXXX")
trap 'rm -rf "$other"' EXIT
touch "$other/in-use"

fail() { echo "FAIL: $*"; exit 1; }
for side in a b; do
  TARGETS=base "$src/scripts/build-windows" "$work/$side" >"$work/$side.log" 2>&1 &
  eval "pid_$side=$!"
done
status=0
for side in a b; do
  pid_var=pid_$side
  if ! wait "${!pid_var}"; then
    echo "== build $side"
    tail -n 40 "$work/$side.log"
    status=1
  fi
done
[ $status -eq 0 ] || fail "a build beside another one failed"
for side in a b; do
  [ -f "$work/$side/src/base/libbase.a" ] || fail "build $side made no libbase.a"
done
[ -f "$other/in-use" ] || fail "another build's work folder in the cache was removed"
echo "ok"
