#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Trelvo Desktop needs.
#   scripts/install-deps.sh [--windows] [--fuzz]
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # build
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libcurl4-openssl-dev
  nlohmann-json3-dev libdbusmenu-glib-dev libcairo2-dev libgdk-pixbuf-2.0-dev libx11-dev libxfixes-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev libxml2-dev
  # run
  libnotify-bin gnome-keyring ca-certificates
  # test
  xvfb x11-utils xauth dbus dbus-x11 libsecret-tools openssl desktop-file-utils libxml2-utils
  imagemagick fonts-dejavu-core xdotool trayer
  # the sign-in dialog read as a screen reader reads it: the accessibility bus and pyatspi
  at-spi2-core python3-pyatspi
  # a company proxy: tinyproxy in a network of the test's own (iproute2), the display relayed
  # into it (socat), GLib's proxy resolvers with GNOME's settings on a private dconf database
  # and a PAC file's runner (libproxy's JavaScriptCore plugin)
  tinyproxy iproute2 socat glib-networking gsettings-desktop-schemas dconf-cli dconf-service
  dconf-gsettings-backend libproxy1-plugin-webkit
  # real desktops: Wayland compositors (weston headless, mutter for xdg-activation), an X11
  # window manager with focus-stealing prevention
  weston mutter openbox
  # a second Secret Service that users have
  keepassxc
  util-linux
  # package
  dpkg-dev lintian appstream
)

# The Windows cross build, its installer (NSIS) and its tests under Wine, only when asked for
# (--windows): the posix thread model of mingw-w64 (the win32 one has no std::thread or
# std::mutex).
# The fuzz targets (--fuzz): clang with its libFuzzer and sanitizer run-times.
for option in "$@"; do
  case "$option" in
    --windows) PACKAGES+=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 nsis) ;;
    --fuzz) PACKAGES+=(clang-14 libclang-rt-14-dev) ;;
    *) echo "install-deps.sh: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
