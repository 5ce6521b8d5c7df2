#!/usr/bin/env bash
# Builds the Debian package build-package/deb/trelvo-desktop_<version>-1_<arch>.deb: a release build
# without tests, installed under /usr, with Debian's hardening flags and a stripped binary.
# TRELVO_PACKAGE_BUILD_DIR picks another build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${TRELVO_PACKAGE_BUILD_DIR:-$root/build-package}"

if [ ! -f assets/icon.png ]; then
  echo "package.sh: assets/icon.png is missing (bash scripts/make-icons.sh makes it)" >&2
  exit 1
fi

# The same flags a Debian package build would use (fortify, stack protector, relro, now).
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTRELVO_BUILD_TESTS=OFF -DTRELVO_WERROR=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  >/dev/null
cmake --build "$build" -j "$(nproc)"

rm -f "$build"/deb/trelvo-desktop_*.deb
cpack --config "$build/CPackConfig.cmake" -B "$build/deb" >/dev/null
ls "$build"/deb/trelvo-desktop_*.deb
