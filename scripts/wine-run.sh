#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in a prefix of its own (WINEPREFIX, by default
# wine-prefix beside the current directory's CMake build, i.e. inside the build tree), so that
# tests never touch ~/.wine and a fresh clone starts from a clean registry.
#   scripts/wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail
WINE=${TRELVO_WINE:-/usr/lib/wine/wine64}
if [ -z "${WINEPREFIX:-}" ]; then
  dir=$PWD
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] || dir=$PWD
  export WINEPREFIX="$dir/wine-prefix"
fi
export WINEDEBUG=${WINEDEBUG:--all}
# No display is needed for console programs; keep Wine from looking for one or for Mono/Gecko.
# The GUI tests' runner (wine-gui-run.sh) brings a display of its own and keeps it.
unset WAYLAND_DISPLAY
if [ -z "${TRELVO_WINE_KEEP_DISPLAY:-}" ]; then unset DISPLAY; fi
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # Several tests may start at once: one of them makes the prefix, the others wait for it.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$WINE" wineboot --init >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w || true
  fi
  flock -u 9
  exec 9>&-
fi
exec "$WINE" "$@"
