#!/usr/bin/env bash
# Cross-builds the Windows side with mingw-w64 into build-windows and runs its tests under
# Wine, with the Linux fake service (built in build-windows-host) for the API client's tests.
# Needs no display: the GUI tests (label gui) start an Xvfb and a Wine prefix of their own
# (scripts/wine-gui-run.sh). The first start of a Wine prefix (build-windows/wine-prefix,
# build-windows/wine-prefix-gui) takes a few seconds and about 700 MB.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --windows
jobs=$(nproc)
root=$PWD

# The fake service is a Linux program; a small tree of its own keeps the Linux builds alone.
cmake -S . -B build-windows-host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-windows-host -j "$jobs" --target trelvo-fake-service

cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVO_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DTRELVO_FAKE_SERVICE="$root/build-windows-host/tools/trelvo-fake-service" >/dev/null
cmake --build build-windows -j "$jobs"

export WINEPREFIX="$root/build-windows/wine-prefix"
export WINEDEBUG=-all
# Makes the prefix on a fresh tree, then keeps one Wine server for the whole run: otherwise
# every test program starts and stops a server of its own.
bash scripts/wine-run.sh cmd /c exit >/dev/null 2>&1
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p
# Wine's own services start with the first program and live as long as the server: started
# here, they hold no test's output pipe open, which ctest would wait for.
bash scripts/wine-run.sh cmd /c exit >/dev/null 2>&1
trap '/usr/lib/wine/wineserver -k || true' EXIT

ctest --test-dir build-windows --output-on-failure -j "$jobs" --timeout 300
