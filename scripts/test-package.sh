#!/usr/bin/env bash
# Builds the Debian package and checks it as a user's machine would see it: lintian without errors,
# a valid launcher and AppStream file, then a real install with apt, a hand-over of the installed
# program to a listener on the instance port, the icon in the hicolor theme, and a clean removal.
# Installs into this machine's /usr (root or sudo) and always removes the package again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${TRELVO_PACKAGE_BUILD_DIR:-$root/build-package}"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PORT=51342
HICOLOR=/usr/share/icons/hicolor

step() { printf '== %s\n' "$*"; }
fail() { printf 'test-package.sh: %s\n' "$*" >&2; exit 1; }

step "Paket derleniyor"
bash scripts/package.sh >/dev/null
debs=("$build"/deb/trelvo-desktop_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected exactly one .deb in $build/deb"
deb="${debs[0]}"
echo "$deb"

work=$(mktemp -d)
installed=0
listener_pid=""
cleanup() {
  if [ -n "$listener_pid" ]; then kill "$listener_pid" 2>/dev/null || true; fi
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -qq trelvo-desktop >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "lintian"
# Warnings are reported but only errors fail the check.
lintian --fail-on error --tag-display-limit 0 "$deb"

step "Başlatıcı ve AppStream dosyası (paketin içinden)"
dpkg-deb -x "$deb" "$work/tree"
desktop-file-validate "$work/tree/usr/share/applications/trelvo-desktop.desktop"
appstreamcli validate --no-net "$work/tree/usr/share/metainfo/com.trelvo.desktop.metainfo.xml"
[ "$(readlink "$work/tree/usr/bin/trelvo-desktop")" = "../lib/trelvo-desktop/trelvo-desktop" ] \
  || fail "usr/bin/trelvo-desktop is not the relative link to ../lib/trelvo-desktop/trelvo-desktop"
for size in 16 32 48 64 128 256; do
  png="$work/tree$HICOLOR/${size}x${size}/apps/trelvo-desktop.png"
  [ "$(identify -format '%wx%h' "$png")" = "${size}x${size}" ] || fail "$png is not ${size}x${size}"
done
dpkg-deb -f "$deb" Depends | grep -q 'libgtk-3-0' || fail "shlibdeps gave no GTK dependency"
dpkg-deb -f "$deb" Recommends | grep -q 'libnotify-bin' || fail "libnotify-bin is not recommended"

step "apt-get install"
if dpkg-query -W -f='${Status}' trelvo-desktop 2>/dev/null | grep -q "ok installed"; then
  fail "trelvo-desktop is already installed on this machine; remove it first"
fi
installed=1
(cd "$(dirname "$deb")" && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "./$(basename "$deb")" >/dev/null)
dpkg-query -W -f='${Status}' trelvo-desktop | grep -q "install ok installed" || fail "not installed"

step "Kurulan program varlıklarını buluyor"
resource_dir=$(dirname "$(readlink -f /usr/bin/trelvo-desktop)")
[ "$resource_dir" = /usr/lib/trelvo-desktop ] || fail "/usr/bin/trelvo-desktop resolves to $resource_dir"
[ -f "$resource_dir/assets/icon.png" ] || fail "no assets/icon.png beside the installed executable"

# A listener on the instance port makes the installed program a second instance: it must hand
# over "SHOW" and exit 0. The first connection is the program's liveness probe and carries nothing.
coproc LISTENER {
  python3 -u - "$PORT" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
deadline = time.monotonic() + 120
while True:
    try:
        server.bind(("127.0.0.1", port))
        break
    except OSError:
        # Another test of the real program may hold the port for a moment.
        if time.monotonic() > deadline:
            print("busy", flush=True)
            sys.exit(1)
        time.sleep(0.5)
server.listen(5)
server.settimeout(30)
print("ready", flush=True)
try:
    while True:
        conn, _ = server.accept()
        with conn:
            conn.settimeout(5)
            data = conn.recv(4096)
        if data:
            print("got:" + data.decode("utf-8", "replace"), flush=True)
            break
except socket.timeout:
    print("timeout", flush=True)
PY
}
listener_pid=$LISTENER_PID
read -r -t 150 -u "${LISTENER[0]}" state || state=""
[ "$state" = ready ] || fail "no listener on 127.0.0.1:$PORT ($state)"

profile="$work/profile"
mkdir -p "$profile"
rc=0
timeout 30 env -i PATH=/usr/bin:/bin HOME="$profile" XDG_CONFIG_HOME="$profile/.config" \
  XDG_DATA_HOME="$profile/.local/share" XDG_STATE_HOME="$profile/.local/state" \
  XDG_CACHE_HOME="$profile/.cache" /usr/bin/trelvo-desktop </dev/null >"$work/program.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || { cat "$work/program.out" >&2; fail "installed program exited with $rc"; }
read -r -t 30 -u "${LISTENER[0]}" received || received=""
wait "$listener_pid" || true
listener_pid=""
[ "$received" = "got:SHOW" ] || fail "listener received '$received' instead of SHOW"
find "$profile" -name trelvo-desktop.log | grep -q . || fail "the installed program wrote no log file"
echo "hand-over: SHOW, exit 0"

step "hicolor ikon teması"
[ -f "$HICOLOR/48x48/apps/trelvo-desktop.png" ] || fail "no 48x48 icon in the hicolor theme"
$SUDO gtk-update-icon-cache -f -t "$HICOLOR"
grep -qa trelvo-desktop "$HICOLOR/icon-theme.cache" || fail "the icon cache does not list trelvo-desktop"
if command -v xdg-icon-resource >/dev/null; then
  xdg-icon-resource forceupdate --theme hicolor
fi

step "apt-get remove"
files=$(dpkg -L trelvo-desktop)
DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -qq trelvo-desktop >/dev/null
installed=0
if dpkg -L trelvo-desktop >/dev/null 2>&1; then fail "dpkg still knows files of trelvo-desktop"; fi
left=""
while IFS= read -r path; do
  [ -n "$path" ] || continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    case "$path" in */trelvo-desktop) left+="$path"$'\n' ;; esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+="$path"$'\n'
  fi
done <<<"$files"
[ -z "$left" ] || fail "left behind after removal: $left"
$SUDO gtk-update-icon-cache -f -t "$HICOLOR"
if grep -qa trelvo-desktop "$HICOLOR/icon-theme.cache"; then fail "icon cache still lists trelvo-desktop"; fi
echo "paket testi tamam"
