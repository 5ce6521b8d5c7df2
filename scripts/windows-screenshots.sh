#!/usr/bin/env bash
# Saves the Windows sign-in dialog and tray menu under Wine as docs/login-dialog-windows.png
# and docs/tray-menu-windows.png, from the GUI tests of an existing build-windows (made by
# scripts/test-windows.sh). Wine draws the window frames itself here (no window manager runs),
# in a prefix of its own, so that the tests' prefix keeps Wine's defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
export TRELVO_WINE_GUI_PREFIX=$build/wine-prefix-shots
export TRELVO_SCREENSHOT_DIR=$root/docs
export WINEDEBUG=-all

WINEPREFIX=$TRELVO_WINE_GUI_PREFIX bash scripts/wine-run.sh \
  reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null
WINEPREFIX=$TRELVO_WINE_GUI_PREFIX /usr/lib/wine/wineserver -w

fixture=$(mktemp -d /tmp/trelvo-shots-XXXXXX)
trap 'bash scripts/fake-service-fixture.sh stop "$fixture"; rm -rf "$fixture"' EXIT
bash scripts/fake-service-fixture.sh start "$fixture" "$root/build-windows-host/tools/trelvo-fake-service"
export TRELVO_FAKE_SERVICE_DIR="Z:$fixture"

bash scripts/wine-gui-run.sh "$build/tests/windows/login_dialog_windows_test.exe" \
  --gtest_filter='*WrongPassword*'
bash scripts/wine-gui-run.sh "$build/tests/windows/tray_windows_test.exe" \
  --gtest_filter='*NineEntries*'
for shot in login-dialog-windows tray-menu-windows; do
  # The part of the screen that holds anything, with a small margin.
  convert "docs/$shot.png" -trim -bordercolor black -border 8 +repage "docs/$shot.png"
done
ls -l docs/login-dialog-windows.png docs/tray-menu-windows.png
