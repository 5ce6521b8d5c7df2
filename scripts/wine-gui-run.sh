#!/usr/bin/env bash
# Runs a Windows program under Wine with an X display of its own (a private Xvfb), for the
# Windows tests labelled "gui": Wine's windows and tray exist only with a display, which
# scripts/wine-run.sh takes away from every other test.
#   scripts/wine-gui-run.sh PROGRAM.exe [ARGS...]
# Wine's desktop belongs to the first program of a Wine server and keeps that program's
# display, so these programs use a prefix of their own (wine-prefix-gui beside the build's
# wine-prefix, or TRELVO_WINE_GUI_PREFIX), one at a time, each with a server of its own that
# ends before its Xvfb.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ -n "${TRELVO_WINE_GUI_PREFIX:-}" ]; then
  export WINEPREFIX=$TRELVO_WINE_GUI_PREFIX
else
  dir=$PWD
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] || dir=$PWD
  export WINEPREFIX="$dir/wine-prefix-gui"
fi
mkdir -p "$(dirname "$WINEPREFIX")"
exec 8>"$WINEPREFIX.gui-lock"
flock 8

root=$(mktemp -d /tmp/trelvo-wine-gui-XXXXXX)
xvfb_pid=""
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  /usr/lib/wine/wineserver -w 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

exec 3>"$root/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$root/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$root/display" ] && break; sleep 0.05; done
[ -s "$root/display" ] || { echo "Xvfb did not start" >&2; cat "$root/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$root/display")"
export TRELVO_WINE_KEEP_DISPLAY=1

status=0
bash "$here/wine-run.sh" "$@" || status=$?
exit $status
