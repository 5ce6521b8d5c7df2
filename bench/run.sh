#!/usr/bin/env bash
# The program against the floor of its own platform, in one run, on a private desktop:
#   bash bench/run.sh
# Builds what it needs in build-bench, then measures memory, own overhead, idle wake-ups,
# hand-off, start and poll cost, and prints one table. It runs in a network namespace of its own
# (unshare -n, as root), so its instance port 51342 is its own; where that is not possible, or
# with BENCH_SHARED_NETWORK=1, it shares the machine's port: never beside the end-to-end tests.
#
# Shorter runs while working on it (the defaults are the figures the table is meant for):
#   BENCH_HIDDEN_SECONDS=300  time hidden before the second memory sample
#   BENCH_IDLE_SECONDS=120    wake-up window (poll interval 60 s: two polls)
#   BENCH_STARTS=5            repeated starts of each program for the start figure
#   BENCH_HANDOFFS=20         repeated hand-offs of each kind
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${BENCH_BUILD_DIR:-$root/build-bench}

if [ -z "${TRELVO_BENCH_INSIDE:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVO_WERROR=ON \
    -DTRELVO_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target trelvo-desktop trelvo-fake-service poll_bench flood_bench \
    floor_webview floor_handoff xwindow sni_watcher >/dev/null
  # A network namespace of its own gives the bench a loopback, and so an instance port, that no
  # other program on the machine reaches: a test elsewhere that sends "SHOW" to 51342 would show
  # the hidden window, and one that holds the port would make the program hand over and end.
  if [ -z "${BENCH_SHARED_NETWORK:-}" ] && unshare -n true 2>/dev/null; then
    exec unshare -n env TRELVO_BENCH_INSIDE=network bash "${BASH_SOURCE[0]}" "$@"
  fi
  exec env TRELVO_BENCH_INSIDE=1 bash "$root/scripts/with-desktop.sh" bash "${BASH_SOURCE[0]}" "$@"
fi
if [ "$TRELVO_BENCH_INSIDE" = network ]; then
  ip link set lo up
  exec env TRELVO_BENCH_INSIDE=1 TRELVO_BENCH_NETWORK=own bash "$root/scripts/with-desktop.sh" \
    bash "${BASH_SOURCE[0]}" "$@"
fi

HIDDEN=${BENCH_HIDDEN_SECONDS:-300}
IDLE=${BENCH_IDLE_SECONDS:-120}
STARTS=${BENCH_STARTS:-5}
HANDOFFS=${BENCH_HANDOFFS:-20}
SETTLE=30   # the first memory sample, seconds after start
SLOT=5      # wake-up sampling step, seconds

program=$build/src/trelvo-desktop
bin=$build/bench
work=$HOME/bench
mkdir -p "$work"
log() { printf '[bench %s] %s\n' "$(date +%T)" "$*" >&2; }

pids=()
cleanup() {
  # What a run leaves behind, for a look afterwards (the private HOME goes with the desktop).
  rm -rf /tmp/trelvo-bench-last && mkdir -p /tmp/trelvo-bench-last &&
    cp -r "$work" "$XDG_STATE_HOME/TrelvoDesktop/log" /tmp/trelvo-bench-last/ 2>/dev/null || true
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill "${pids[$i]}" 2>/dev/null || true; done
  sleep 0.5
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill -9 "${pids[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT

# Busy is anything that keeps the program from binding the port, a socket that is bound and does
# not listen (as Wine's tests leave one) included.
port_busy() {
  ! /usr/bin/python3 -c 'import socket; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 51342))' 2>/dev/null
}
for _ in $(seq 300); do port_busy || break; sleep 2; done
if port_busy; then
  echo "port 51342 stays in use (end-to-end tests or a running program?): not measuring" >&2
  exit 1
fi

# A process that is gone or a zombie (its parent, xwindow, has exited already).
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do alive "$pid" || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  for _ in $(seq 100); do port_busy || break; sleep 0.05; done
}

# --- the fake service, a token in the keyring, the configuration, a tray host ---------------
"$build/tools/trelvo-fake-service" --port-file "$work/ports" >"$work/service.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/ports" ] && break; sleep 0.05; done
service_port=$(sed -n 1p "$work/ports")
control_port=$(sed -n 2p "$work/ports")
base_url="http://127.0.0.1:$service_port"
control="http://127.0.0.1:$control_port/control"
token=$(curl -sf -H 'Content-Type: application/json' -d '{}' "$control/tokens" | jq -r .token)
printf '%s' "$token" | secret-tool store --label="Trelvo Desktop API token" \
  xdg:schema org.freedesktop.Secret.Generic service TrelvoDesktop username api_token
mkdir -p "$XDG_CONFIG_HOME/TrelvoDesktop"
printf '{"base_url": "%s", "poll_interval_seconds": 60, "autostart_enabled": false}\n' "$base_url" \
  >"$XDG_CONFIG_HOME/TrelvoDesktop/config.json"
sso_link() {
  curl -sf -X POST -H "Authorization: Bearer $token" -H 'Content-Length: 0' \
    "$base_url/api/desktop/sso-link" | jq -r .url
}

coproc WATCHER { exec "$bin/sni_watcher"; }
pids+=($WATCHER_PID)
read -r -t 10 ready <&"${WATCHER[0]}" || true
[ "${ready:-}" = ready ] || { echo "no StatusNotifierWatcher" >&2; exit 1; }

# --- measuring helpers -------------------------------------------------------------------------
descendants() {  # PID and every process below it
  local all
  all=$(awk '{ sub(/^.*\) /, ""); print FILENAME, $2 }' /proc/[0-9]*/stat 2>/dev/null |
        sed -E 's#/proc/([0-9]+)/stat#\1#')
  local queue=("$1") out=()
  while [ ${#queue[@]} -gt 0 ]; do
    local p=${queue[0]}; queue=("${queue[@]:1}"); out+=("$p")
    while read -r child parent; do [ "$parent" = "$p" ] && queue+=("$child"); done <<<"$all"
  done
  echo "${out[@]}"
}
# "<role> <rss kB> <pss kB>" for each process of a program: ui, network, web.
memory() {
  for p in $(descendants "$1"); do
    local comm role rss pss
    comm=$(cat "/proc/$p/comm" 2>/dev/null) || continue
    case $comm in
      WebKitNetworkP*) role=network ;;
      WebKitWebProces*) role=web ;;
      *) [ "$p" = "$1" ] && role=ui || role=other ;;
    esac
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null)
    echo "$role ${rss:-0} ${pss:-0}"
  done
}
# "<tid> <name> <switches>" for every thread of one process.
switches() {
  for t in /proc/"$1"/task/*; do
    local name v n
    name=$(cat "$t/comm" 2>/dev/null | tr ' ' '_') || continue
    v=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)
    n=$(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)
    echo "${t##*/} $name $(( ${v:-0} + ${n:-0} ))"
  done
}
children_switches() {  # "<pid> <switches>" summed over the threads of each child process
  for p in $(descendants "$1"); do
    [ "$p" = "$1" ] && continue
    local sum=0 comm
    comm=$(cat "/proc/$p/comm" 2>/dev/null) || continue
    while read -r _ _ s; do sum=$((sum + s)); done < <(switches "$p")
    echo "$p $sum"
  done
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Starts one program, waits until its window is mapped; sets started_pid and started_ms.
# Port 51342 belongs to the whole machine: another program (an end-to-end test elsewhere) may
# hold it for a moment, and ours then only hands over and ends. Such a start is tried again.
start_window() {  # title output command...
  local title=$1 output=$2; shift 2
  local line attempt
  for attempt in 1 2 3 4 5; do
    if [ "$title" = Trelvo ]; then
      for _ in $(seq 600); do port_busy || break; sleep 0.1; done
    fi
    if line=$("$bin/xwindow" map-time "$title" "$output" -- "$@"); then
      started_ms=${line% *}
      started_pid=${line#* }
      return 0
    fi
    log "start of $title failed (attempt $attempt), port 51342 busy elsewhere? trying again"
    sleep 2
  done
  echo "could not start $title" >&2
  exit 1
}

# --- 1-3: a program and its floor side by side, shown and then hidden --------------------------
log "program and floor start; memory at ${SETTLE}s, then hidden for ${HIDDEN}s"
curl -sf -X POST -H 'Content-Length: 0' "$control/requests/reset" >/dev/null
start_window Trelvo "$work/program.out" "$program"
program_pid=$started_pid; first_program_ms=$started_ms; pids+=($program_pid)
program_started=$SECONDS
curl -sf "$control/requests/wait?path=/&count=1&timeout=30" >/dev/null
start_window Trelvo-floor "$work/floor.out" "$bin/floor_webview" Trelvo-floor \
  "$XDG_DATA_HOME/floor_webview_data" "$(sso_link)"
floor_pid=$started_pid; first_floor_ms=$started_ms; pids+=($floor_pid)
floor_started=$SECONDS

sleep $(( program_started + SETTLE - SECONDS ))
memory "$program_pid" >"$work/mem-program-shown"
cp "/proc/$program_pid/smaps" "$work/smaps-program-shown" 2>/dev/null || true
"$bin/xwindow" close Trelvo
sleep $(( floor_started + SETTLE - SECONDS > 0 ? floor_started + SETTLE - SECONDS : 0 ))
memory "$floor_pid" >"$work/mem-floor-shown"
cp "/proc/$floor_pid/smaps" "$work/smaps-floor-shown" 2>/dev/null || true
"$bin/xwindow" close Trelvo-floor
hidden_at=$SECONDS
sleep 1
program_state=$("$bin/xwindow" state Trelvo)
floor_state=$("$bin/xwindow" state Trelvo-floor)
log "after WM_DELETE_WINDOW: program window $program_state, floor window $floor_state"

# Idle window: both hidden, the program polling every 60 s. A sample every SLOT seconds shows
# in how many slots each thread ran.
sleep 2
curl -sf -X POST -H 'Content-Length: 0' "$control/requests/reset" >/dev/null
# Port 51342 is the machine's: a "SHOW" from anyone else's test shows the hidden window. It is
# hidden again at once, and the table says how often that happened.
rehidden=0
keep_hidden() {
  if [ "$("$bin/xwindow" state Trelvo)" = viewable ]; then
    "$bin/xwindow" close Trelvo || true
    rehidden=$((rehidden + 1))
  fi
}
sleep_until() {  # EPOCHREALTIME deadline
  local left
  left=$(awk -v d="$1" -v n="$EPOCHREALTIME" 'BEGIN { l = d - n; printf "%.3f", (l > 0 ? l : 0) }')
  sleep "$left"
}
slots=$(( IDLE / SLOT ))
log "idle window: ${IDLE}s in $slots slots"
idle_start=$EPOCHREALTIME
switches "$program_pid" >"$work/sw-program-0"
switches "$floor_pid" >"$work/sw-floor-0"
children_switches "$program_pid" >"$work/cs-program-0"
children_switches "$floor_pid" >"$work/cs-floor-0"
for (( s=1; s<=slots; s++ )); do
  sleep_until "$(awk -v a="$idle_start" -v k="$s" -v d="$SLOT" 'BEGIN { printf "%.3f", a + k * d }')"
  switches "$program_pid" >"$work/sw-program-$s"
  switches "$floor_pid" >"$work/sw-floor-$s"
  keep_hidden
done
children_switches "$program_pid" >"$work/cs-program-$slots"
children_switches "$floor_pid" >"$work/cs-floor-$slots"
idle_seconds=$(awk -v a="$idle_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
idle_polls=$(curl -sf "$control/requests" | jq '[.[] | select(.path == "/api/notifications/poll")] | length')

while (( SECONDS < hidden_at + HIDDEN )); do
  sleep $(( hidden_at + HIDDEN - SECONDS < SLOT ? hidden_at + HIDDEN - SECONDS : SLOT ))
  keep_hidden
done
memory "$program_pid" >"$work/mem-program-hidden"
memory "$floor_pid" >"$work/mem-floor-hidden"
# Port 51342 is the machine's: anyone's "SHOW" there shows the hidden window and spoils the figure.
hidden_state=$("$bin/xwindow" state Trelvo)
foreign_shows=$(grep -c "'beni göster' sinyali alındı" "$XDG_STATE_HOME/TrelvoDesktop/log/trelvo-desktop.log" || true)
curl -sf "$control/requests" >"$work/requests-hidden.json" || true
hidden_polls=$(curl -sf "$control/requests" | jq '[.[] | select(.path == "/api/notifications/poll")] | length')
hidden_connections=$(curl -sf "$control/connections" | jq .count)

# --- 4: hand-off to the running primary ---------------------------------------------------------
log "hand-off: $HANDOFFS of each"
: >"$work/handoff-program"; : >"$work/handoff-floor"
for (( i=0; i<HANDOFFS; i++ )); do
  t0=$EPOCHREALTIME; "$program" >/dev/null 2>&1; t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", (b - a) * 1000 }' >>"$work/handoff-program"
  t0=$EPOCHREALTIME; "$bin/floor_handoff" 51342; t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", (b - a) * 1000 }' >>"$work/handoff-floor"
done
# What loading the GUI libraries alone costs: the floor window program, stopped at its argument
# check before any GTK call.
: >"$work/gui-libraries"
for (( i=0; i<HANDOFFS; i++ )); do
  t0=$EPOCHREALTIME; "$bin/floor_webview" || true; t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", (b - a) * 1000 }' >>"$work/gui-libraries"
done
# What the loader costs a second start (relocation and start-up of every library).
LD_DEBUG=statistics "$program" 2>"$work/ld-statistics" >/dev/null || true
libraries=$(ldd "$program" | wc -l)
stop "$program_pid"; stop "$floor_pid"

# --- 5: start to window mapped ------------------------------------------------------------------
log "start: $STARTS of each"
: >"$work/start-program"; : >"$work/start-floor"
echo "$first_program_ms" >>"$work/start-program-first"
for (( i=0; i<STARTS; i++ )); do
  start_window Trelvo "$work/program.out" "$program"
  echo "$started_ms" >>"$work/start-program"; pids+=($started_pid)
  curl -sf "$control/requests/wait?path=/&count=$((i + 1))&timeout=30" >/dev/null
  stop "$started_pid"
  start_window Trelvo-floor "$work/floor.out" "$bin/floor_webview" Trelvo-floor \
    "$XDG_DATA_HOME/floor_webview_data" "$(sso_link)"
  echo "$started_ms" >>"$work/start-floor"; pids+=($started_pid)
  sleep 1
  stop "$started_pid"
done

# --- 6: poll cost -------------------------------------------------------------------------------
log "poll cost"
"$bin/poll_bench" 1000 >"$work/poll-bench"
"$bin/flood_bench" >>"$work/poll-bench"

# --- the table ----------------------------------------------------------------------------------
sum() { awk -v r="$2" -v c="$3" '$1 == r || r == "all" { s += $c } END { printf "%.1f", s / 1024 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0 || a == "-" || b == "-") print "-"; else printf "%.2f", a / b }'; }
row() { printf '| %-44s | %10s | %10s | %6s | %-22s |\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"; }
memrows() {  # phase label target
  for role in ui network web; do
    row "memory $2: $role process RSS MB" "$(sum "$work/mem-program-$1" $role 2)" \
      "$(sum "$work/mem-floor-$1" $role 2)" ""
  done
  row "memory $2: total RSS MB" "$(sum "$work/mem-program-$1" all 2)" \
    "$(sum "$work/mem-floor-$1" all 2)" "$3"
  row "memory $2: total PSS MB" "$(sum "$work/mem-program-$1" all 3)" \
    "$(sum "$work/mem-floor-$1" all 3)" "$3"
}
total_switches() { awk 'NR == FNR { start[$1] = $3; next } { s += $3 - ($1 in start ? start[$1] : 0) } END { print s + 0 }' "$1" "$2"; }
child_total() { awk 'NR == FNR { start[$1] = $2; next } { s += $2 - ($1 in start ? start[$1] : 0) } END { print s + 0 }' "$1" "$2"; }
poll_value() { awk -v k="$1" -v c="$2" '$1 == "table" && $2 == k { print $c }' "$work/poll-bench"; }

program_ui=$(sum "$work/mem-program-shown" ui 2)
floor_ui=$(sum "$work/mem-floor-shown" ui 2)
# Pages that the program's UI process holds above the floor's in the HTTPS client's and the
# keyring's libraries and everything they load (libcurl, libsecret and their dependencies):
# any program that speaks HTTPS and keeps a secret has them, whatever its own code does. The
# C, C++, maths, zlib and GLib libraries that every GTK program loads stay with the program.
rss_by_file() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { file = $6 } /^Rss:/ && file ~ /^\// { rss[file] += $2 }
       END { for (f in rss) print f, rss[f] }' "$1"
}
rss_by_file "$work/smaps-program-shown" >"$work/rss-program-shown"
rss_by_file "$work/smaps-floor-shown" >"$work/rss-floor-shown"
client_roots=$(awk '$1 ~ /\/lib(curl|secret-1)\.so/ { print $1 }' "$work/rss-program-shown")
# shellcheck disable=SC2086
ldd $client_roots 2>/dev/null | awk '$3 ~ /^\// { print $3 }' >"$work/client-library-names"
echo "$client_roots" >>"$work/client-library-names"
xargs -r readlink -f <"$work/client-library-names" | sort -u |
  grep -Ev '/(ld-linux[^/]*|lib(c|m|z|stdc\+\+|gcc_s|glib-2\.0|gio-2\.0|gobject-2\.0|gmodule-2\.0))\.so[^/]*$' \
  >"$work/client-libraries" || true
awk 'FILENAME == ARGV[1] { lib[$1] = 1; next }
     FILENAME == ARGV[2] { floor[$1] = $2; next }
     ($1 in lib) && $2 > floor[$1] + 0 { printf "%s %.0f\n", $1, $2 - floor[$1] }' \
  "$work/client-libraries" "$work/rss-floor-shown" "$work/rss-program-shown" |
  sort -k2 -nr >"$work/client-library-pages"
client_libraries=$(awk '{ s += $2 } END { printf "%.1f", s / 1024 }' "$work/client-library-pages")
echo
echo "Program $program against its floors; hidden = after WM_DELETE_WINDOW (program window: $program_state, floor window: $floor_state)."
echo "Memory: VmRSS from /proc/PID/status and Pss from /proc/PID/smaps_rollup of the UI process and its WebKit children;"
echo "the program and the floor run side by side, so libraries both map count half in each one's PSS."
echo "Network: ${TRELVO_BENCH_NETWORK:-shared with the machine} (loopback and port 51342)."
echo "Processes at the hidden sample: program $(wc -l <"$work/mem-program-hidden"), floor $(wc -l <"$work/mem-floor-hidden") (UI, network, web)."
echo "At the hidden sample the program window was $hidden_state; show requests from elsewhere on port 51342 while hidden: ${foreign_shows:-0}, window hidden again $rehidden times."
echo
printf '| %-44s | %10s | %10s | %6s | %-22s |\n' measure program floor ratio target
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..12})" \
  "$(printf -- '-%.0s' {1..12})" "$(printf -- '-%.0s' {1..8})" "$(printf -- '-%.0s' {1..24})"
memrows shown "${SETTLE}s, shown" "within 5% of floor"
memrows hidden "$((HIDDEN / 60)) min hidden" "<= 0.6x floor"
row "own overhead: UI RSS above floor UI, MB" \
  "$(awk -v a="$program_ui" -v b="$floor_ui" 'BEGIN { printf "%.1f", a - b }')" 0 "< 10 MB"
row "  of it HTTPS and keyring libraries, MB" "$client_libraries" 0 "(their floor)"
row "  of it the program's own, MB" \
  "$(awk -v a="$program_ui" -v b="$floor_ui" -v l="$client_libraries" 'BEGIN { printf "%.1f", a - b - l }')" \
  0 "< 8 MB"
row "idle ${IDLE}s: context switches, UI process" \
  "$(total_switches "$work/sw-program-0" "$work/sw-program-$slots")" \
  "$(total_switches "$work/sw-floor-0" "$work/sw-floor-$slots")" "two polls only"
row "idle ${IDLE}s: context switches, WebKit children" \
  "$(child_total "$work/cs-program-0" "$work/cs-program-$slots")" \
  "$(child_total "$work/cs-floor-0" "$work/cs-floor-$slots")" ""
row "idle ${IDLE}s: polls made (interval 60 s)" "$idle_polls" 0 "window ${idle_seconds}s"
row "hand-off ms, median of $HANDOFFS" "$(median <"$work/handoff-program")" \
  "$(median <"$work/handoff-floor")" "<= 1.5x"
row "exec + exit of a GTK/WebKit-linked program ms" "$(median <"$work/gui-libraries")" \
  "$(median <"$work/handoff-floor")" "(what loading costs)"
row "start to window mapped ms, median of $STARTS" "$(median <"$work/start-program")" \
  "$(median <"$work/start-floor")" "<= 1.2x"
row "first start (fresh data dirs) ms" "$first_program_ms" "$first_floor_ms" ""
row "poll CPU us, empty answer" "$(poll_value cpu_empty_us 3)" "$(poll_value cpu_empty_us 4)" ""
row "poll CPU us, 20 records" "$(poll_value cpu_full_us 3)" "$(poll_value cpu_full_us 4)" ""
row "poll of 1,000 queued: ms until the next may start" "$(poll_value flood_wall_ms 3)" \
  "$(poll_value flood_wall_ms 4)" "all 1,000 shown: $(poll_value flood_wall_ms 5) ms"
row "poll of 1,000 queued: CPU ms" "$(poll_value flood_cpu_ms 3)" "$(poll_value flood_cpu_ms 4)" \
  "all 1,000 shown: $(poll_value flood_cpu_ms 5) ms"
row "TCP connections per 100 polls, back to back" "$(poll_value connections_per_100 3)" \
  "$(poll_value connections_per_100 4)" ""
row "TCP connections per 100 polls, every 60 s" \
  "$(awk -v c="$hidden_connections" -v p="$hidden_polls" 'BEGIN { if (p) printf "%.0f", c * 100 / p; else print "-" }')" \
  - "($hidden_connections for $hidden_polls polls)"

echo
echo "HTTPS client and keyring libraries in the UI process, kB above the floor's UI process:"
awk '{ sub(/.*\//, "", $1); printf "%s %s, ", $1, $2 } END { print "" }' "$work/client-library-pages" |
  sed 's/, $//' | fold -s -w 100 | sed 's/^/  /'
echo
echo "Threads of the program's UI process over the idle window: context switches, and in how many"
echo "of the $slots ${SLOT}-second slots the thread ran at all (a poll touches about two slots each)."
echo
printf '| %-18s | %4s | %8s | %7s |\n' thread tid switches slots
printf '|%s|%s|%s|%s|\n' "--------------------" "------" "----------" "---------"
for who in program floor; do
  files=()
  for (( s=0; s<=slots; s++ )); do files+=("$work/sw-$who-$s"); done
  awk -v who="$who" -v last="$slots" '
    FNR == 1 { f++ }
    { name[$1] = $2; v[$1, f - 1] = $3; seen[$1] = 1 }
    END {
      for (t in seen) {
        first = -1; active = 0; latest = 0
        for (s = 0; s <= last; s++) if ((t, s) in v) {
          if (first < 0) first = s
          if (s > first && v[t, s] > v[t, s - 1]) active++
          latest = v[t, s]
        }
        total = latest - (first > 0 ? 0 : v[t, 0])  # a thread born in the window counts whole
        if (total > 0 || who == "program")
          printf "| %-18s | %6s | %8d | %7d |\n", (who == "floor" ? "floor:" : "") name[t], t, total, active
      }
    }' "${files[@]}" | sort -t'|' -k4 -nr
done
echo
echo "Loader (LD_DEBUG=statistics) for a second start, $libraries libraries from ldd:"
grep -E 'total startup time|time needed for relocation|number of relocations:' "$work/ld-statistics" | sed 's/^ *[0-9]*: */  /' | head -3
