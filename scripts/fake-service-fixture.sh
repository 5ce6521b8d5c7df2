#!/usr/bin/env bash
# Starts or stops the Linux fake service for the Windows tests under Wine (a CTest fixture):
# one plain HTTP service and one on HTTPS with a self-signed certificate, both on free
# loopback ports, which Wine's programs reach on the same machine.
#   scripts/fake-service-fixture.sh start DIR FAKE_SERVICE_EXE
#   scripts/fake-service-fixture.sh stop DIR
# DIR receives http.ports and https.ports ("<service port>\n<control port>\n").
set -euo pipefail
action=$1
dir=$2
mkdir -p "$dir"

stop() {
  for name in http https; do
    if [ -f "$dir/$name.pid" ]; then
      kill "$(cat "$dir/$name.pid")" 2>/dev/null || true
      rm -f "$dir/$name.pid"
    fi
  done
}

wait_for_file() {
  for _ in $(seq 1 100); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "fake service did not start: $1 missing" >&2
  return 1
}

case "$action" in
  start)
    exe=$3
    stop
    rm -f "$dir"/*.ports
    if [ ! -f "$dir/cert.pem" ]; then
      openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 \
        -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
    fi
    # Own session and no inherited output: ctest does not wait for a daemon of its fixture.
    setsid "$exe" --port-file "$dir/http.ports" >"$dir/http.log" 2>&1 </dev/null &
    echo $! >"$dir/http.pid"
    setsid "$exe" --port-file "$dir/https.ports" --tls-cert "$dir/cert.pem" \
      --tls-key "$dir/key.pem" >"$dir/https.log" 2>&1 </dev/null &
    echo $! >"$dir/https.pid"
    wait_for_file "$dir/http.ports"
    wait_for_file "$dir/https.ports"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start DIR FAKE_SERVICE_EXE | stop DIR" >&2
    exit 2
    ;;
esac
