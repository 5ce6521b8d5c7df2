#!/usr/bin/env bash
# Runs a command inside a private desktop: its own HOME and XDG directories, an Xvfb display,
# a private D-Bus session bus and an unlocked gnome-keyring. Everything started here is
# stopped again, in reverse order, when the command ends.
set -euo pipefail

root=$(mktemp -d /tmp/trelvo-desktop-XXXXXX)
pids=()
restore_reserved() { :; }
cleanup() {
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill "${pids[$i]}" 2>/dev/null || true; done
  for (( i=${#pids[@]}-1; i>=0; i-- )); do wait "${pids[$i]}" 2>/dev/null || true; done
  rm -rf "$root"
  restore_reserved
}
trap cleanup EXIT

# Tests bind free ports and open thousands of connections; the kernel must never hand out the
# program's fixed instance port as one of those, or a test of the real program would take it
# for a running instance. Only root can reserve it; the old setting comes back at the end.
reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
if [ -w "$reserved" ] && ! grep -qw 51342 "$reserved"; then
  old_reserved=$(cat "$reserved")
  echo "${old_reserved:+$old_reserved,}51342" >"$reserved" 2>/dev/null || old_reserved=""
  restore_reserved() { echo "$old_reserved" >"$reserved" 2>/dev/null || true; }
fi

export HOME="$root/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$root/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11 NO_AT_BRIDGE=1

if [ -z "${TRELVO_KEEP_DISPLAY:-}" ] || [ -z "${DISPLAY:-}" ]; then
  exec 3>"$root/display"
  # Tests run one X client at a time; without -noreset each one that ends last resets the
  # server, and a client connecting meanwhile is dropped or never answered (XOpenDisplay hangs).
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$root/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 100); do [ -s "$root/display" ] && break; sleep 0.05; done
  [ -s "$root/display" ] || { echo "Xvfb did not start" >&2; cat "$root/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$root/display")"
fi

export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >"$root/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/bus" ] && break; sleep 0.05; done

# The keyring must own its name before any libsecret call, or D-Bus activation would start one
# without a login collection.
export TRELVO_TEST_KEYRING_PASSWORD="trelvo-test"
printf '%s' "$TRELVO_TEST_KEYRING_PASSWORD" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$root/keyring.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  if gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
       -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    break
  fi
  sleep 0.05
done

status=0
"$@" || status=$?
exit $status
