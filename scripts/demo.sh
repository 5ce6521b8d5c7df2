#!/usr/bin/env bash
# Runs a built program against the local fake service with a throwaway profile.
# Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
program="$build/src/trelvo-desktop"
service="$build/tools/trelvo-fake-service"

# Without a desktop (a server, CI), the demo brings its own: Xvfb, D-Bus and a keyring.
if [ -z "${DISPLAY:-}" ] && [ -z "${TRELVO_DEMO_INNER:-}" ]; then
  echo "Ekran bulunamadı: demo, özel bir Xvfb masaüstünde çalıştırılıyor."
  TRELVO_DEMO_INNER=1 exec bash scripts/with-desktop.sh bash "$0" "$build"
fi

profile=$(mktemp -d /tmp/trelvo-demo-XXXXXX)
state="/tmp/trelvo-demo.state"
"$service" --port-file "$profile/ports" >"$profile/service.log" 2>&1 &
service_pid=$!
trap 'kill $service_pid 2>/dev/null || true; wait $service_pid 2>/dev/null || true; rm -rf "$profile"' EXIT
for _ in $(seq 100); do [ -s "$profile/ports" ] && break; sleep 0.05; done
port=$(sed -n 1p "$profile/ports")
control_port=$(sed -n 2p "$profile/ports")
printf '%s\n' "$control_port" >"$state"

export HOME="$profile/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
mkdir -p "$XDG_CONFIG_HOME/TrelvoDesktop"
cat >"$XDG_CONFIG_HOME/TrelvoDesktop/config.json" <<JSON
{
  "base_url": "http://127.0.0.1:$port",
  "poll_interval_seconds": 15,
  "last_notification_id": 0,
  "autostart_enabled": false,
  "device_name": "",
  "user_email": ""
}
JSON

cat <<TEXT
Trelvo Desktop demo
  Hizmet:        http://127.0.0.1:$port (yerel sahte hizmet)
  E-posta:       demo@trelvo.example
  Şifre:         trelvo123
  Bildirim için: bash scripts/demo-notify.sh "Başlık" "Metin"
  Günlük:        $XDG_STATE_HOME/TrelvoDesktop/log/trelvo-desktop.log
Programı tepsi menüsündeki "Uygulamayı Kapat" ile kapatın; demo hizmeti de durur.
TEXT
status=0
"$program" || status=$?
exit $status
