#!/usr/bin/env bash
# A long soak under churn: Quillmoor holding a steady crowd of listeners that come and go, while
# its encoders are killed and restarted, its relayed upstream goes away and comes back, its panel
# and exports are read and its settings changed; then whether anything grew or was lost.
#
# Usage: bench/soak.sh [--asan] [minutes] [listeners]       (default: 3 minutes, 500 listeners)
#
# Everything runs on the loopback interface, in a temporary folder:
# - an origin Quillmoor with one mount, /icy, fed over the legacy ICY source login by
#   bench/icy_source.py (the header block of the SHOUTcast 1 encoders, with its content type);
# - the soaked Quillmoor (the Release build, or with --asan one built with AddressSanitizer and
#   UndefinedBehaviorSanitizer in QM_SOAK_ASAN_BUILD) with three mounts: /mp3 and /aac, fed by
#   ffmpeg over HTTP PUT, and /relay, which relays the origin's /icy (its fallback is /mp3); a
#   plain listening port and a TLS one with a self-signed certificate made at the start;
# - bench/listener_load holding the listeners: a steady count spread over the three mounts, 1%
#   of them leaving and as many arriving every second, of every kind (ICY metadata, plain,
#   chunked HTTP/1.1, FLV, TLS, a few reading at a tenth of the rate, a few never reading).
# While the listeners are there: the title of /mp3 is set through the title update every 2 s and
# that of the origin's /icy likewise, which reaches /relay in-band; every minute an encoder is
# killed (SIGKILL) and started again, in turn; every five minutes the origin stops for 40 s;
# the panel's streams pages, the XML and JSON exports and the long poll are fetched throughout;
# every three minutes the console's "r" is given, and a setting is changed through the panel.
#
# What must hold is printed as PASS or FAIL lines (see bench/README.md); the resident memory,
# descriptors, threads, listeners and CPU of the soaked server are sampled every 2 s and drawn
# with gnuplot (installed with apt-get when missing) into a PNG beside the results file, with the
# samples beside it. The summary goes into the results file between the soak markers. The exit
# status is 0 when everything held.
#
# Settings (environment):
#   QM_BENCH_BUILD      build folder for the Release build        (default: <repo>/build-bench)
#   QM_SOAK_ASAN_BUILD  build folder for the sanitizer build      (default: <repo>/build-soak-asan)
#   QM_SOAK_CHURN       listeners leaving (and arriving) per second (default: 1% of the listeners)
#   QM_SOAK_MIX         share of each kind of listener, percent   (default: see MIX below)
#   QM_BENCH_RATE       new connections per second at the start   (default: 1000)
#   QM_BENCH_SERVER     a Quillmoor binary to soak instead of the Release build's
#   QM_BENCH_OUT        Markdown file for the summary             (default: <repo>/bench/results.md)
#   QM_BENCH_LABEL      heading of this run in the file           (default: the commit and the date)
#   QM_BENCH_KEEP       1 keeps the temporary folder with configurations, logs and samples
#   QM_SOAK_UNDER       a command the soaked server runs under, such as a heap profiler
#                       (e.g. "heaptrack -o /tmp/soak"); the samples and the stop are the server's

set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
ASAN=0
if [[ "${1:-}" == --asan ]]; then
  ASAN=1
  shift
fi
MINUTES=${1:-3}
LISTENERS=${2:-500}
BUILD=${QM_BENCH_BUILD:-$REPO/build-bench}
ASAN_BUILD=${QM_SOAK_ASAN_BUILD:-$REPO/build-soak-asan}
OUT=${QM_BENCH_OUT:-$REPO/bench/results.md}
KEEP=${QM_BENCH_KEEP:-0}
RATE=${QM_BENCH_RATE:-1000}
MIX=${QM_SOAK_MIX:-icy=40,plain=10,chunked=10,flv=10,tls=25,slow=3,idle=2}
BITRATE_KBPS=128
AAC_KBPS=64
START_WAIT=20
# The relay walk's wait of /relay, and how long the origin stays away.
DISCONNECT_WAIT=10
UPSTREAM_GAP=40
# When the events come, in seconds from the first listener: the first encoder kill and the
# minute between two, the first stop of the origin and the five minutes between two, the first
# console reload and the first panel change and the three minutes between two of each.
KILL_FIRST=30
KILL_EVERY=60
STOP_FIRST=80
STOP_EVERY=300
RELOAD_FIRST=60
PANEL_FIRST=150
SETTINGS_EVERY=180
# No encoder is killed this close to the end: its listeners must still be there to hear it.
KILL_MARGIN=20
# The server's web session registry holds at most this many.
SESSIONS=10000
# Descriptors besides the listeners: listening sockets, encoders, relays, logs, panel fetches.
FD_RESERVE=200

. "$REPO/bench/common.sh"

[[ "$MINUTES" =~ ^[0-9]+$ ]] && ((MINUTES >= 3)) || die "minutes: a whole number, 3 or more"
[[ "$LISTENERS" =~ ^[0-9]+$ ]] && ((LISTENERS >= 10)) || die "listeners: a whole number, 10 or more"
CHURN=${QM_SOAK_CHURN:-$(((LISTENERS + 99) / 100))}
DURATION=$((MINUTES * 60))

raise_fd_limit
need_tools cmake ninja ffmpeg curl jq xmllint openssl python3 awk
((LISTENERS + FD_RESERVE <= FD_LIMIT)) ||
  die "$LISTENERS listeners need $((LISTENERS + FD_RESERVE)) descriptors; the limit is $FD_LIMIT"
if ! command -v gnuplot >/dev/null; then
  log "installing gnuplot-nox"
  if [[ $(id -u) -eq 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y gnuplot-nox >/dev/null
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y gnuplot-nox >/dev/null
  fi
fi

build_release quillmoor listener_load
QM_BIN=${QM_BENCH_SERVER:-$BUILD/app/quillmoor}
LOAD=$BUILD/bench/listener_load
if ((ASAN)); then
  log "building Quillmoor with AddressSanitizer and UndefinedBehaviorSanitizer in $ASAN_BUILD"
  cmake -S "$REPO" -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DQUILLMOOR_SANITIZE=address;undefined" -DQUILLMOOR_TESTS=OFF >/dev/null
  ninja -C "$ASAN_BUILD" -j"${QM_BENCH_JOBS:-3}" quillmoor >/dev/null
  QM_BIN=$ASAN_BUILD/app/quillmoor
  # Leaks are reported when a server stops; the build stops a server at its first report of
  # undefined behaviour.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
fi

WORK=$(mktemp -d /tmp/quillmoor-soak.XXXXXX)
EVENTS=$WORK/events.tsv
: >"$EVENTS"
event() { printf '%s\t%s\n' "$(date +%s.%N)" "$*" >>"$EVENTS"; }

# --- media, certificate, secrets -------------------------------------------------------------

make_tone "$WORK/tone.mp3"
ffmpeg -hide_banner -loglevel error -f lavfi -i "sine=frequency=660:sample_rate=44100:duration=20" \
  -ac 2 -c:a aac -b:a "${AAC_KBPS}k" -f adts "$WORK/tone.aac"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
ADMIN_PASS=$(random_secret)
MP3_PASS=$(random_secret)
AAC_PASS=$(random_secret)
ICY_PASS=$(random_secret)
MIME=""
[[ -f /etc/mime.types ]] && MIME="MimeFile=/etc/mime.types"

# --- the origin and its legacy ICY encoder ---------------------------------------------------

# Picked together: no server listens yet, so ports picked one by one could meet.
read -r ORIGIN_PORT PORT TLS_PORT < <(free_ports 3)
ORIGIN_PID=""
ICY_PID=""
start_origin() {
  start_server "$WORK/origin" "$ORIGIN_PORT" "$MIME
AdminUser=admin
AdminPass=$ADMIN_PASS
SourceMount1=/icy
SourceUser1=icysrc
SourcePass1=$ICY_PASS
"
  ORIGIN_PID=$STARTED
}
start_icy() {
  python3 "$REPO/bench/icy_source.py" --port "$ORIGIN_PORT" --login "icysrc:$ICY_PASS" \
    --file "$WORK/tone.mp3" --kbps "$BITRATE_KBPS" --name "Soak ICY" </dev/null \
    >>"$WORK/icy-source.txt" 2>&1 &
  ICY_PID=$!
  PIDS+=("$ICY_PID")
}

# --- the soaked server, its console and its encoders -----------------------------------------

CONSOLE=$WORK/console
mkfifo "$CONSOLE"
# Held open for writing, so the server's console never reads the end of its input.
exec 7<>"$CONSOLE"
SERVER_CONFIG="ListenTLS=127.0.0.1:$TLS_PORT
CertificateFile1=$WORK/cert.pem
CertificateKey1=$WORK/key.pem
AdminUser=admin
AdminPass=$ADMIN_PASS
$MIME
SourceMount1=/mp3
SourceUser1=mp3src
SourcePass1=$MP3_PASS
SourceShowLastSongs1=20
SourceMount2=/aac
SourceUser2=aacsrc
SourcePass2=$AAC_PASS
SourceMount3=/relay
SourceRelay3=http://127.0.0.1:$ORIGIN_PORT/icy
SourceDisconnectWait3=$DISCONNECT_WAIT
SourceBackup3=/mp3
"

declare -A ENCODER_PID
start_encoder() {
  local mount=$1
  case $mount in
  /mp3)
    ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$WORK/tone.mp3" -c copy \
      -id3v2_version 0 -write_xing 0 -content_type audio/mpeg -ice_name "Soak MP3" -f mp3 \
      "icecast://mp3src:$MP3_PASS@127.0.0.1:$PORT/mp3" </dev/null >>"$WORK/ffmpeg-mp3.txt" 2>&1 &
    ;;
  /aac)
    ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$WORK/tone.aac" -c copy \
      -content_type audio/aacp -ice_name "Soak AAC" -f adts \
      "icecast://aacsrc:$AAC_PASS@127.0.0.1:$PORT/aac" </dev/null >>"$WORK/ffmpeg-aac.txt" 2>&1 &
    ;;
  esac
  ENCODER_PID[$mount]=$!
  PIDS+=("$!")
}

# Whether a server's public export lists the mount as on the air.
on_air() {
  curl -s -m 5 "http://127.0.0.1:$1/status.json" |
    jq -e --arg m "$2" '.sources[]? | select(.mount == $m and .status == 1)' >/dev/null 2>&1
}
wait_on_air() {
  local port=$1 mount=$2 limit=$3 want=${4:-1} deadline
  deadline=$(date +%s.%N | awk -v l="$limit" '{ printf "%.3f", $1 + l }')
  while true; do
    if on_air "$port" "$mount"; then
      ((want == 1)) && return 0
    else
      ((want == 0)) && return 0
    fi
    awk -v d="$deadline" -v n="$(date +%s.%N)" 'BEGIN { exit !(n > d) }' && return 1
    sleep 0.05
  done
}

log "origin on port $ORIGIN_PORT, soaked server on $PORT (TLS $TLS_PORT)"
start_origin
start_icy
wait_on_air "$ORIGIN_PORT" /icy "$START_WAIT" || die "the origin's /icy is not on the air; see $WORK"
QM_UNDER=${QM_SOAK_UNDER:-}
start_server "$WORK/server" "$PORT" "$SERVER_CONFIG" 127.0.0.1 "$CONSOLE"
QM_UNDER=""
SERVER_PID=$(server_below "$STARTED") || die "no server under ${QM_SOAK_UNDER:-}; see $WORK"
# Under a command, the server is stopped itself, and the command is then left time to finish.
UNDER_PID=""
if [[ "$SERVER_PID" != "$STARTED" ]]; then
  UNDER_PID=$STARTED
  PIDS+=("$SERVER_PID")
fi
for mount in /mp3 /aac; do
  start_encoder "$mount"
done
for mount in /mp3 /aac /relay; do
  wait_on_air "$PORT" "$mount" "$START_WAIT" || die "$mount is not on the air; see $WORK"
done
event ready

# --- what runs beside the listeners ----------------------------------------------------------

proc_fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
proc_threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# Every 2 s: time, resident KiB, descriptors, threads, CPU ticks, the listeners the server
# counts just before and just after the descriptors are counted (the two bracket that moment;
# while listeners come and go they differ), and the time the sample was done.
sampler() {
  local at listeners fds
  while kill -0 "$SERVER_PID" 2>/dev/null; do
    at=$(date +%s.%N)
    listeners=$(public_count "$PORT" total_nodes)
    fds=$(proc_fds "$SERVER_PID")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$at" "$(proc_rss_kib "$SERVER_PID")" "$fds" \
      "$(proc_threads "$SERVER_PID")" "$(proc_cpu_ticks "$SERVER_PID")" "$listeners" \
      "$(public_count "$PORT" total_nodes)" "$(date +%s.%N)"
    sleep 2
  done >>"$WORK/samples.tsv" 2>/dev/null
}

# Titles "<label> #<n>" every 2 s through the title update with a source's account; the number
# goes up only when a source took the title, so the titles the listeners hear have no gaps of
# the script's making.
titles() {
  local port=$1 account=$2 label=$3 n=1 code
  while true; do
    code=$(curl -s -m 5 -o /dev/null -w '%{http_code}' \
      "http://127.0.0.1:$port/admin.cgi?mode=updinfo&pass=$account&song=${label// /+}+%23$n&url=" ||
      true)
    printf '%s\t%s #%s\t%s\n' "$(date +%s.%N)" "$label" "$n" "$code"
    [[ "$code" == 200 ]] && n=$((n + 1))
    sleep 2
  done >>"$WORK/titles.tsv" 2>/dev/null
}

# One answer of the panel: its status, and for the exports whether the document parses.
fetch() {
  local path=$1 auth=${2:-} file=$WORK/fetch.body code ok=ok
  code=$(curl -s -m 60 ${auth:+-u "$auth"} -o "$file" -w '%{http_code}' "http://127.0.0.1:$PORT$path" || true)
  if [[ "$code" != 200 ]]; then
    ok=bad
  elif [[ "$path" == *.json* ]]; then
    jq -e . "$file" >/dev/null 2>&1 || ok=bad
  elif [[ "$path" == *.xml ]]; then
    xmllint --noout "$file" 2>/dev/null || ok=bad
  fi
  printf '%s\t%s\t%s\t%s\n' "$(date +%s.%N)" "$path" "$code" "$ok"
}
panel_reader() {
  while true; do
    fetch /
    fetch /status.json
    fetch /status.xml
    fetch /admin "admin:$ADMIN_PASS"
    fetch /admin/status.json "admin:$ADMIN_PASS"
    fetch /admin/status.xml "admin:$ADMIN_PASS"
    sleep 2
  done >>"$WORK/fetch.tsv"
}
# The streams page's live refresh: one long poll after the other. The poll waits in the
# background, so that stopping the poller ends its connection too.
long_poller() {
  local file=$WORK/poll.body code ok poll
  trap 'kill "$poll" 2>/dev/null; exit 0' TERM
  while true; do
    ok=ok
    curl -s -m 60 -o "$file" -w '%{http_code}' "http://127.0.0.1:$PORT/status.json?wfc=y" \
      >"$WORK/poll.code" &
    poll=$!
    wait "$poll" || true
    code=$(cat "$WORK/poll.code")
    [[ "$code" == 200 ]] && jq -e . "$file" >/dev/null 2>&1 || ok=bad
    printf '%s\t%s\t%s\t%s\n' "$(date +%s.%N)" "/status.json?wfc=y" "$code" "$ok"
  done >>"$WORK/fetch.tsv"
}

# A setting of /mp3 changed through the panel's settings form: the song history's length.
SHOW_LAST=20
panel_change() {
  local id page node
  # A busy or stopped server may not answer: that is logged, and the run goes on.
  id=$(curl -s -m 10 "http://127.0.0.1:$PORT/status.json" |
    jq -r '.sources[]? | select(.mount == "/mp3") | .id' 2>/dev/null || true)
  page=$(curl -s -m 10 -u "admin:$ADMIN_PASS" "http://127.0.0.1:$PORT/admin/stream/$id/configure" ||
    true)
  node=$(grep -o 'ShowLastSongs</td><td><input[^>]*name="[0-9]*"' <<<"$page" |
    grep -o 'name="[0-9]*"' | tr -dc 0-9 || true)
  SHOW_LAST=$((SHOW_LAST == 20 ? 10 : 20))
  if [[ -n "$node" ]] &&
    curl -s -m 10 -o /dev/null -u "admin:$ADMIN_PASS" --data "$node=$SHOW_LAST&action=Save" \
      "http://127.0.0.1:$PORT/admin/stream/$id/configure"; then
    event "panel ShowLastSongs=$SHOW_LAST"
  else
    event "panel-failed"
  fi
}

# Kills an encoder, waits until its server has let the mount go, starts the encoder again and,
# once the server has it on the air, tells the load generator that its listeners must hear it.
kill_encoder() {
  local mount=$1 port=$PORT pid listened=$1
  if [[ "$mount" == /icy ]]; then
    port=$ORIGIN_PORT
    pid=$ICY_PID
    listened=/relay
  else
    pid=${ENCODER_PID[$mount]}
  fi
  event "kill-start $mount"
  # Some listeners join the new source with a burst, others without: no rate across the change.
  echo "hold $listened" >&8
  kill_pid "$pid"
  if ! wait_on_air "$port" "$mount" 10 0; then
    event "kill $mount still-on-air"
  fi
  if [[ "$mount" == /icy ]]; then
    start_icy
  else
    start_encoder "$mount"
  fi
  if wait_on_air "$port" "$mount" "$START_WAIT"; then
    echo "restart $listened" >&8
    echo "resume $listened" >&8
    event "kill $mount back"
  else
    event "kill $mount not-back"
  fi
}

# --- the run ---------------------------------------------------------------------------------

# A server that has run for a while holds a full registry of web sessions (one for every request
# that brings none, kept an hour, at most SESSIONS): filled first, it does not pass for a leak.
log "filling the server's session registry"
python3 - "$PORT" "$SESSIONS" <<'EOF' || log "the session registry could not be filled"
import socket, sys
for _ in range(int(sys.argv[2])):
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) as s:
        s.sendall(b"GET /status.json HTTP/1.0\r\n\r\n")
        while s.recv(65536):
            pass
EOF

log "sampling the server before the listeners come"
ls -l "/proc/$SERVER_PID/fd" >"$WORK/fds-before.txt" 2>/dev/null || true
for _ in 1 2 3; do
  printf '%s\t%s\t%s\n' "$(proc_rss_kib "$SERVER_PID")" "$(proc_fds "$SERVER_PID")" \
    "$(proc_threads "$SERVER_PID")" >>"$WORK/before.tsv"
  sleep 1
done

HELPERS=()
sampler &
HELPERS+=($!)
titles "$PORT" "mp3src:$MP3_PASS" "Soak MP3" &
HELPERS+=($!)
titles "$ORIGIN_PORT" "icysrc:$ICY_PASS" "Soak Relay" &
HELPERS+=($!)
panel_reader &
HELPERS+=($!)
long_poller &
HELPERS+=($!)
PIDS+=("${HELPERS[@]}")

CONTROL=$WORK/control
mkfifo "$CONTROL"
exec 8<>"$CONTROL"
log "$LISTENERS listeners for $MINUTES minutes, $CHURN leaving and arriving every second"
"$LOAD" --port "$PORT" --soak "$DURATION" --listeners "$LISTENERS" --rate "$RATE" \
  --churn "$CHURN" --mix "$MIX" --stream "/mp3=mp3:$BITRATE_KBPS" --stream "/aac=aac:$AAC_KBPS" \
  --stream "/relay=mp3:$BITRATE_KBPS" --tls-port "$TLS_PORT" --tls-ca "$WORK/cert.pem" \
  --control "$CONTROL" --timeline "$WORK/timeline.txt" >"$WORK/load.out" 2>"$WORK/load.txt" &
LOAD_PID=$!
PIDS+=("$LOAD_PID")
event load-start

ENCODERS=(/mp3 /aac /icy)
next_kill=$KILL_FIRST
kills=0
next_stop=$STOP_FIRST
stop_state=up
next_reload=$RELOAD_FIRST
next_panel=$PANEL_FIRST
T0=$(date +%s.%N)
since() { awk -v t0="$T0" -v n="$(date +%s.%N)" 'BEGIN { printf "%d", n - t0 }'; }
while kill -0 "$LOAD_PID" 2>/dev/null; do
  t=$(since)
  if ((t >= next_kill)); then
    if ((t < DURATION - KILL_MARGIN)); then
      mount=${ENCODERS[$((kills % ${#ENCODERS[@]}))]}
      if [[ "$mount" == /icy && "$stop_state" != up ]]; then
        event "kill $mount skipped"
      else
        log "killing the encoder of $mount"
        kill_encoder "$mount"
      fi
      kills=$((kills + 1))
    fi
    next_kill=$((next_kill + KILL_EVERY))
  fi
  case $stop_state in
  up)
    if ((t >= next_stop && t + UPSTREAM_GAP + DISCONNECT_WAIT + 20 < DURATION)); then
      log "stopping the origin for $UPSTREAM_GAP s"
      event upstream-stop
      # The listeners of /relay go to its fallback and come back, each with a burst.
      echo "hold /relay" >&8
      stop_pid "$ICY_PID" 5
      stop_pid "$ORIGIN_PID"
      stop_state=down
      back_at=$((t + UPSTREAM_GAP))
    fi
    ;;
  down)
    if ((t >= back_at)); then
      start_origin
      start_icy
      stop_state=returning
    fi
    ;;
  returning)
    if on_air "$ORIGIN_PORT" /icy; then
      event upstream-back
      upstream_back=$(date +%s.%N)
      stop_state=relaying
    fi
    ;;
  relaying)
    if on_air "$PORT" /relay; then
      event "relay-back $(awk -v b="$upstream_back" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - b }')"
      echo "resume /relay" >&8
      stop_state=up
      next_stop=$((next_stop + STOP_EVERY))
    fi
    ;;
  esac
  if ((t >= next_reload)); then
    log "console: r"
    echo r >&7
    event reload
    next_reload=$((next_reload + SETTINGS_EVERY))
  fi
  if ((t >= next_panel)); then
    log "changing a setting through the panel"
    panel_change
    next_panel=$((next_panel + SETTINGS_EVERY))
  fi
  sleep 0.2
done
wait "$LOAD_PID" || true
event load-end
[[ "$stop_state" == relaying ]] && event "relay-not-back"

# The load is gone: the server must come back to where it was before it came, without the
# panel's readers and the title updates, which came with the load.
for pid in "${HELPERS[@]}"; do
  stop_pid "$pid" 1
done
log "waiting for the server to let the listeners go"
deadline=$((SECONDS + 30))
while (($(public_count "$PORT" total_nodes) > 0 && SECONDS < deadline)); do
  sleep 0.5
done
read -r _ before_fds before_threads < <(tail -1 "$WORK/before.tsv")
while ((SECONDS < deadline)) && kill -0 "$SERVER_PID" 2>/dev/null &&
  (($(proc_fds "$SERVER_PID") > before_fds || $(proc_threads "$SERVER_PID") > before_threads)); do
  sleep 0.5
done
printf '%s\t%s\t%s\n' "$(proc_rss_kib "$SERVER_PID")" "$(proc_fds "$SERVER_PID")" \
  "$(proc_threads "$SERVER_PID")" >"$WORK/after.tsv"
ls -l "/proc/$SERVER_PID/fd" >"$WORK/fds-after.txt" 2>/dev/null || true
event quiet

for mount in /mp3 /aac; do
  stop_pid "${ENCODER_PID[$mount]}" 5
done
stop_pid "$ICY_PID" 5
stop_pid "$SERVER_PID" 30
if [[ -n "$UNDER_PID" ]]; then
  log "waiting for $QM_SOAK_UNDER to finish"
  for _ in $(seq 600); do
    kill -0 "$UNDER_PID" 2>/dev/null || break
    sleep 0.5
  done
  kill_pid "$UNDER_PID"
fi
[[ -n "$ORIGIN_PID" ]] && stop_pid "$ORIGIN_PID" 30
exec 7>&- 8>&-

# --- report ----------------------------------------------------------------------------------

# The latest run of each kind: the plot and samples of the one before are in git.
KIND=soak
((ASAN)) && KIND=soak-asan
mkdir -p "$(dirname "$OUT")/results"
PLOT=$(dirname "$OUT")/results/$KIND.png
SAMPLES=$(dirname "$OUT")/results/$KIND.tsv
TABLE=$WORK/table.md
status=0
python3 "$REPO/bench/soak_check.py" --work "$WORK" --listeners "$LISTENERS" --minutes "$MINUTES" \
  --asan "$ASAN" --disconnect-wait "$DISCONNECT_WAIT" --plot-data "$SAMPLES" \
  --table "$TABLE" --label "$(run_label)" --machine "$(machine_text)" \
  --plot-name "results/$KIND.png" >"$WORK/summary.txt" || status=$?
gnuplot -e "data='$SAMPLES'; out='$PLOT'; title='$MINUTES min, $LISTENERS listeners'" \
  "$REPO/bench/soak.gp" || log "no plot: gnuplot failed"
if ((ASAN)); then
  put_table "$OUT" "$TABLE" "<!-- soak-asan:begin -->" "<!-- soak-asan:end -->" \
    "# The soak under churn with the sanitizers"
else
  put_table "$OUT" "$TABLE" "<!-- soak:begin -->" "<!-- soak:end -->" "# The soak under churn"
fi
cat "$WORK/summary.txt"
log "summary written to $OUT, plot to $PLOT, samples to $SAMPLES"
exit "$status"
