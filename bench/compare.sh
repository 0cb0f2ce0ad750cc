#!/usr/bin/env bash
# One fan-out comparison in one go: Quillmoor (Release build) and Icecast 2 (Debian package
# icecast2, installed with apt-get when missing), each on its own free loopback port, each fed
# the same 128 kbit/s MP3 by ffmpeg in real time, each measured by bench/listener_load at every
# listener count. Every server starts afresh for every count, so its resident memory is measured
# from a clean start. Before the counts, each server's CPU is sampled with nothing connected and
# with a live source but no listener. Everything runs once per core set: "all" leaves the server
# on every core, a number N pins it with taskset to the first N cores (the feed and the load
# generator then run on the others), as on a small virtual machine. Below 1,000 listeners a run
# says little on its own (the server's fixed costs, divided by few listeners, move by a third from
# run to run), so there each server is measured several times, the servers taking turns, and the
# row is the run with the median CPU, with every run's figure beside it. The Markdown tables go
# into bench/results.md between the result markers; the text around them is kept.
#
# Settings (environment):
#   QM_BENCH_BUILD    build folder for the Release build      (default: <repo>/build-bench)
#   QM_BENCH_COUNTS   listener counts                          (default: "100 1000 10000 19000")
#   QM_BENCH_CPUS     core sets of the server                  (default: "all 2")
#   QM_BENCH_IDLE     seconds of each idle sample, 0 skips it  (default: 20)
#   QM_BENCH_POLLS    open long polls sampled on Quillmoor with the idle samples (the same
#                     seconds), 0 skips them                    (default: 200)
#   QM_BENCH_SECOND   listener counts measured the second way: every process unpinned, a
#                     12 s window, the whole server's CPU with its source ("" skips it)
#                                                              (default: "1 100 2000")
#   QM_BENCH_SERVERS  servers to measure                       (default: "quillmoor icecast")
#   QM_BENCH_REPEAT   runs of each server at a count below 1,000, in turns (default: 3)
#   QM_BENCH_MEASURE  seconds of the measuring window          (default: 15)
#   QM_BENCH_RATE     new connections per second               (default: 2000)
#   QM_BENCH_OUT      Markdown file for the table              (default: <repo>/bench/results.md)
#   QM_BENCH_LABEL    heading of this run in the file          (default: the commit and the date)
#   QM_BENCH_KEEP     1 keeps the temporary folder with configs and logs
#   QM_BENCH_LOAD     another listener_load binary (a sanitizer build, say)
#   QM_BENCH_VARIANTS builds of Quillmoor measured side by side, as words label=binary; each
#                     label is then a server of QM_BENCH_SERVERS (e.g. "old=/tmp/a new=/tmp/b",
#                     with QM_BENCH_SERVERS="old new icecast")

set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QM_BENCH_BUILD:-$REPO/build-bench}
DEFAULT_COUNTS="100 1000 10000 19000"
DEFAULT_CPUS="all 2"
DEFAULT_SERVERS="quillmoor icecast"
COUNTS=${QM_BENCH_COUNTS:-$DEFAULT_COUNTS}
CPUS=${QM_BENCH_CPUS:-$DEFAULT_CPUS}
IDLE=${QM_BENCH_IDLE:-20}
POLLS=${QM_BENCH_POLLS:-200}
SECOND=${QM_BENCH_SECOND-"1 100 2000"}
SECOND_WINDOW=12
SERVERS=${QM_BENCH_SERVERS:-$DEFAULT_SERVERS}
MEASURE=${QM_BENCH_MEASURE:-15}
REPEAT=${QM_BENCH_REPEAT:-3}
REPEAT_BELOW=1000
RATE=${QM_BENCH_RATE:-2000}
OUT=${QM_BENCH_OUT:-$REPO/bench/results.md}
KEEP=${QM_BENCH_KEEP:-0}
MOUNT=/live
BITRATE_KBPS=128
# Descriptors besides the listeners: the listening socket, the source, logs, the epoll set.
FD_RESERVE=64
START_WAIT=20

. "$REPO/bench/common.sh"

# Waits until a listener gets audio from the mount, so the source is on and its buffer filling.
# The feed is started again when it gave up (a server may accept before its mounts are loaded).
wait_streaming() {
  local port=$1 dir=$2 deadline=$((SECONDS + START_WAIT)) probe=$2/probe.mp3
  while ((SECONDS < deadline)); do
    if [[ -z "$FEED_PID" ]] || ! kill -0 "$FEED_PID" 2>/dev/null; then
      [[ -z "$FEED_PID" ]] || stop_pid "$FEED_PID" 1
      start_feed "$dir"
      sleep 0.5
    fi
    rm -f "$probe"
    curl -s -m 2 -o "$probe" "http://127.0.0.1:$port$MOUNT" || true
    if [[ -s "$probe" ]] && (($(stat -c %s "$probe") >= 16000)); then
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# --- preparation -----------------------------------------------------------------------------

raise_fd_limit
need_tools cmake ninja ffmpeg curl python3
if ! command -v icecast2 >/dev/null; then
  log "installing icecast2"
  if [[ $(id -u) -eq 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y icecast2 >/dev/null
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y icecast2 >/dev/null
  fi
fi

build_release quillmoor listener_load poll_load
QM_BIN=$BUILD/app/quillmoor
declare -A VARIANT_BIN
for word in ${QM_BENCH_VARIANTS:-}; do
  [[ -x "${word#*=}" ]] || die "no binary ${word#*=} for the variant ${word%%=*}"
  VARIANT_BIN[${word%%=*}]=${word#*=}
done
LOAD=${QM_BENCH_LOAD:-$BUILD/bench/listener_load}
POLL_LOAD=$BUILD/bench/poll_load

WORK=$(mktemp -d /tmp/quillmoor-bench.XXXXXX)
chmod 755 "$WORK"
MEDIA=$WORK/tone.mp3
make_tone "$MEDIA"

# --- servers ---------------------------------------------------------------------------------

SERVER_PID=""
FEED_PID=""
PORT=""
PASS=""
# Command prefixes that pin the server, and the feed with the load generator, to their cores.
SERVER_PIN=()
CLIENT_PIN=()
CORES=$(nproc)

# Pins the server to the first $1 cores and the clients to the rest ("all": no pinning).
set_cores() {
  SERVER_PIN=()
  CLIENT_PIN=()
  if [[ "$1" != all ]]; then
    ((CORES > $1)) || die "core set $1 needs more than $CORES cores"
    SERVER_PIN=(taskset -c "0-$(($1 - 1))")
    CLIENT_PIN=(taskset -c "$1-$((CORES - 1))")
  fi
}

core_label() { [[ "$1" == all ]] && echo "$CORES cores" || echo "$1 cores"; }

start_quillmoor() {
  local dir=$1
  PORT=$(free_port)
  PASS=$(random_secret)
  cat >"$dir/quillmoor.conf" <<EOF
Listen=127.0.0.1:$PORT
ScreenLog=false
RealtimeLog=false
WebLog=false
LogFile=quillmoor.log
W3CLogFile=0
PidFile=0
UserFile=quillmoor-users.xml
SourceMount1=$MOUNT
SourceUser1=source
SourcePass1=$PASS
EOF
  (cd "$dir" && exec ${SERVER_PIN[@]+"${SERVER_PIN[@]}"} "$QM_BIN" quillmoor.conf) </dev/null >"$dir/stdout" 2>"$dir/stderr" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
}

start_icecast() {
  local dir=$1 owner=""
  PORT=$(free_port)
  PASS=$(random_secret)
  mkdir -p "$dir/log"
  # The package refuses to run as root; it then drops to its own account.
  if [[ $(id -u) -eq 0 ]]; then
    owner="<changeowner><user>icecast2</user><group>icecast</group></changeowner>"
    chown -R icecast2:icecast "$dir/log"
  fi
  cat >"$dir/icecast.xml" <<EOF
<icecast>
  <location>loopback</location>
  <admin>bench@localhost</admin>
  <limits>
    <clients>$FD_LIMIT</clients>
    <sources>2</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect>
    <burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>$PASS</source-password>
    <relay-password>$(random_secret)</relay-password>
    <admin-user>admin</admin-user>
    <admin-password>$(random_secret)</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>$PORT</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>0</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>$dir/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot>$owner</security>
</icecast>
EOF
  ${SERVER_PIN[@]+"${SERVER_PIN[@]}"} icecast2 -c "$dir/icecast.xml" </dev/null >"$dir/stdout" 2>"$dir/stderr" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
}

start_feed() {
  local dir=$1
  ${CLIENT_PIN[@]+"${CLIENT_PIN[@]}"} ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$MEDIA" -c copy \
    -id3v2_version 0 -write_xing 0 -content_type audio/mpeg -ice_name "Bench tone" -f mp3 \
    "icecast://source:$PASS@127.0.0.1:$PORT$MOUNT" </dev/null >>"$dir/ffmpeg.txt" 2>&1 &
  FEED_PID=$!
  PIDS+=("$FEED_PID")
}

# Server CPU time in clock ticks (user + system).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# Starts the named server in its folder and waits for its port; when it does not listen, says
# so with the end of its logs, stops it and answers 1.
start_measured() {
  local server=$1 dir=$2
  case $server in
  quillmoor) start_quillmoor "$dir" ;;
  icecast) start_icecast "$dir" ;;
  *)
    [[ -n "${VARIANT_BIN[$server]:-}" ]] || die "unknown server $server"
    QM_BIN=${VARIANT_BIN[$server]} start_quillmoor "$dir"
    ;;
  esac
  wait_listening "$PORT" "$SERVER_PID" && return 0
  log "$server did not start listening; see $dir"
  tail -5 "$dir"/stderr "$dir"/*.log "$dir"/log/error.log 2>/dev/null >&2 || true
  stop_pid "$SERVER_PID"
  return 1
}

# Share of one core, in percent, that the server used over $IDLE seconds from now.
sample_cpu() {
  local pid=$1 before after
  before=$(cpu_ticks "$pid")
  sleep "$IDLE"
  after=$(cpu_ticks "$pid")
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$IDLE" \
    'BEGIN { printf "%.2f", t * 100 / hz / s }'
}

# The server's CPU with nothing connected, then with a live source and no listener; the two
# figures go to $dir/idle ("nothing live"), which stays empty on failure. On Quillmoor, with the
# source still live, poll_load then opens $POLLS long polls of the statistics (as the pages'
# live refresh keeps one per visitor), samples the CPU without and with them, changes the title
# and times the answers; its RESULT line goes to $dir/polls.
measure_idle() {
  local server=$1 dir=$2 nothing live
  mkdir -p "$dir"
  : >"$dir/idle"
  start_measured "$server" "$dir" || return 0
  sleep 2
  log "$server: idle, nothing connected"
  nothing=$(sample_cpu "$SERVER_PID")
  FEED_PID=""
  if wait_streaming "$PORT" "$dir"; then
    sleep 2
    log "$server: idle, a live source and no listener"
    live=$(sample_cpu "$SERVER_PID")
    echo "$nothing $live" >"$dir/idle"
    if [[ "$server" == quillmoor ]] && ((POLLS > 0)); then
      log "$server: $POLLS long polls"
      ${CLIENT_PIN[@]+"${CLIENT_PIN[@]}"} "$POLL_LOAD" --port "$PORT" --pid "$SERVER_PID" \
        --polls "$POLLS" --measure "$IDLE" --settle 2 --title-pass "source:$PASS" \
        >"$dir/polls.out" 2>"$dir/polls.txt" || true
      grep '^RESULT' "$dir/polls.out" >"$dir/polls" || true
      sed 's/^/    /' "$dir/polls.txt" >&2
    fi
  else
    log "$server: no stream on $MOUNT; see $dir"
  fi
  stop_pid "$FEED_PID" 5
  stop_pid "$SERVER_PID"
}

# Runs one measurement in this shell (so the cleanup knows its processes); the RESULT line of
# the load generator goes to $dir/result, which stays empty on failure.
measure() {
  local server=$1 count=$2 dir=$3 window=${4:-$MEASURE}
  mkdir -p "$dir"
  : >"$dir/result"
  start_measured "$server" "$dir" || return 0
  FEED_PID=""
  if ! wait_streaming "$PORT" "$dir"; then
    log "$server: no stream on $MOUNT; see $dir"
    tail -5 "$dir"/ffmpeg.txt "$dir"/*.log "$dir"/log/error.log 2>/dev/null >&2 || true
    stop_pid "$FEED_PID" 5
    stop_pid "$SERVER_PID"
    return 0
  fi
  log "$server: $count listeners"
  ${CLIENT_PIN[@]+"${CLIENT_PIN[@]}"} "$LOAD" --port "$PORT" --mount "$MOUNT" --listeners "$count" --rate "$RATE" \
    --measure "$window" --settle 3 --idle 3 --kbps "$BITRATE_KBPS" --pid "$SERVER_PID" \
    >"$dir/load.out" 2>"$dir/load.txt" || true
  grep '^RESULT' "$dir/load.out" >"$dir/result" || true
  sed 's/^/    /' "$dir/load.txt" >&2
  stop_pid "$FEED_PID" 5
  stop_pid "$SERVER_PID"
}

# Runs of each server at a count: several below REPEAT_BELOW, one above.
runs_at() { ((${1} < REPEAT_BELOW)) && echo "$REPEAT" || echo 1; }

# Measures every server $3 times at $2 listeners, the servers taking turns, into $1-<server>-<run>.
measure_turns() {
  local prefix=$1 count=$2 runs=$3 window=${4:-$MEASURE} run server
  for ((run = 1; run <= runs; run++)); do
    for server in $SERVERS; do
      measure "$server" "$count" "$prefix-$server-$run" "$window"
    done
  done
}

# CPU of a result in its row's terms: µs per listener-second, or for the second way the whole
# server's ms per second.
row_cpu() {
  if [[ "$2" == second ]]; then
    awk -v c="$(field cpu_s "$1")" -v w="$(field window_s "$1")" \
      'BEGIN { if (w > 0) printf "%.2f", c * 1000 / w; else print "?" }'
  else
    field cpu_us_per_listener_s "$1"
  fi
}

# Of the runs $1-<run> (1..$2) that gave a result, the one with the median CPU, as "dir|spread"
# where spread is "; runs " and every run's CPU in the order run when there were several (empty
# output when none gave a result).
median_run() {
  local prefix=$1 runs=$2 kind=${3:-first} run result cpu lines=() figures=()
  for ((run = 1; run <= runs; run++)); do
    result=$(cat "$prefix-$run/result" 2>/dev/null || true)
    [[ -n "$result" ]] || continue
    cpu=$(row_cpu "$result" "$kind")
    lines+=("$cpu $prefix-$run")
    figures+=("$cpu")
  done
  ((${#lines[@]} > 0)) || return 0
  local picked spread=""
  picked=$(printf '%s\n' "${lines[@]}" | sort -g | sed -n "$(((${#lines[@]} + 1) / 2))p" | cut -d' ' -f2-)
  if ((runs > 1)); then
    spread="; runs $(printf '%s, ' "${figures[@]}")"
    spread=${spread%, }
  fi
  echo "$picked|$spread"
}

# --- runs ------------------------------------------------------------------------------------

ROWS=()
IDLE_ROWS=()
POLL_ROWS=()
for cpus in $CPUS; do
  set_cores "$cpus"
  cores=$(core_label "$cpus")
  if ((IDLE > 0)); then
    for server in $SERVERS; do
      measure_idle "$server" "$WORK/$server-$cpus-idle"
      read -r nothing live <"$WORK/$server-$cpus-idle/idle" || true
      IDLE_ROWS+=("| $server | $cores | ${nothing:-failed} | ${live:-failed} |")
      if [[ "$server" == quillmoor ]] && ((POLLS > 0)); then
        polls=$(cat "$WORK/$server-$cpus-idle/polls" 2>/dev/null || true)
        if [[ -z "$polls" ]]; then
          POLL_ROWS+=("| $server | $cores | $POLLS | failed to run | | | | | | |")
        else
          POLL_ROWS+=("| $server | $cores | $(field opened "$polls") | $(field cpu_without_pct "$polls") | $(field cpu_with_pct "$polls") | $(field cpu_above_pct "$polls") | $(field early "$polls") | $(field good "$polls") of $(field answered "$polls") | $(field answer_median_ms "$polls") / $(field answer_max_ms "$polls") | $(field waiting_again "$polls") |")
        fi
      fi
    done
  fi
  for count in $COUNTS; do
    if ((count + FD_RESERVE > FD_LIMIT)); then
      log "skipping $count listeners: the descriptor limit $FD_LIMIT does not allow them"
      ROWS+=("| all | $cores | $count | not run: needs $((count + FD_RESERVE)) descriptors per process, the limit is $FD_LIMIT | | | | | | | | | |")
      continue
    fi
    runs=$(runs_at "$count")
    measure_turns "$WORK/$cpus-$count" "$count" "$runs"
    for server in $SERVERS; do
      picked=$(median_run "$WORK/$cpus-$count-$server" "$runs")
      if [[ -z "$picked" ]]; then
        ROWS+=("| $server | $cores | $count | failed to run | | | | | | | | | |")
        continue
      fi
      result=$(cat "${picked%%|*}/result")
      spread=${picked#*|}
      errors=$(($(field sync_errors "$result") + $(field meta_errors "$result")))
      ROWS+=("| $server | $cores | $count | $(field connected "$result") | $(field refused "$result") ($(field timed_out "$result")) | $(field dropped "$result") | $errors | $(field slowest_kbps "$result") | $(field below_rate "$result") | $(field ttfb_median_ms "$result") | $(field ttfb_p99_ms "$result") | $(field cpu_us_per_listener_s "$result") ($(field cpu_us_above_idle "$result"))$spread | $(field rss_bytes_per_listener "$result") |")
    done
  done
done

# The second way: nothing pinned, a short window, and the whole server's CPU with its source
# (not above idle), as a second load generator measured it; with few listeners the server's
# fixed costs (the source's path, its timers) weigh on every listener.
SECOND_ROWS=()
if [[ -n "$SECOND" ]]; then
  set_cores all
  for count in $SECOND; do
    runs=$(runs_at "$count")
    measure_turns "$WORK/second-$count" "$count" "$runs" "$SECOND_WINDOW"
    for server in $SERVERS; do
      picked=$(median_run "$WORK/second-$count-$server" "$runs" second)
      if [[ -z "$picked" ]]; then
        SECOND_ROWS+=("| $server | $count | failed to run | | | |")
        continue
      fi
      result=$(cat "${picked%%|*}/result")
      spread=${picked#*|}
      SECOND_ROWS+=("| $server | $count | $(field connected "$result") | $(field dropped "$result") | $(row_cpu "$result" second)$spread | $(field cpu_us_per_listener_s "$result") |")
    done
  done
fi

# --- report ----------------------------------------------------------------------------------

TABLE=$WORK/table.md
{
  echo "### $(run_label)"
  echo
  echo "Machine: $(machine_text), descriptor limit $FD_LIMIT."
  echo "Feed: ${BITRATE_KBPS} kbit/s MP3 by ffmpeg in real time; listeners ask for ICY metadata; ramp $RATE connections/s; measuring window ${MEASURE} s after a 3 s settle."
  if ((REPEAT > 1)); then
    echo "Below $REPEAT_BELOW listeners each server ran $REPEAT times, the servers taking turns; the row is the run with the median CPU, and \"runs\" lists every run's CPU in order."
  fi
  echo
  if ((${#IDLE_ROWS[@]} > 0)); then
    echo "Idle: server CPU in percent of one core over ${IDLE} s, with nothing connected and with a live source but no listener."
    echo
    echo "| server | cores | nothing connected | live source, no listener |"
    echo "|---|---|---:|---:|"
    printf '%s\n' "${IDLE_ROWS[@]}"
    echo
  fi
  if ((${#POLL_ROWS[@]} > 0)); then
    echo "Long polls: open \"/status.json?wfc=y\" requests (HTTP/1.1, kept alive) on the server with its live source and no listener; server CPU in percent of one core over ${IDLE} s without and with them (the peer server has no long poll); then a title change: answers carrying the new title, time from the change to each whole answer, and polls waiting again after they were asked anew."
    echo
    echo "| server | cores | open polls | CPU without | CPU with | above | answered before a change | answered the change with its title | median / max ms | waiting again |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${POLL_ROWS[@]}"
    echo
  fi
  if ((${#ROWS[@]} > 0)); then
    echo "| server | cores | N | connected | refused (of them no header in 10 s) | dropped | framing errors | slowest kbit/s | below 95% rate | first byte median ms | first byte p99 ms | CPU µs per listener-s (above idle) | peak RSS bytes per listener |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${ROWS[@]}"
    echo
  fi
  if ((${#SECOND_ROWS[@]} > 0)); then
    echo "The second way: server and clients unpinned on $CORES cores, a ${SECOND_WINDOW} s window after a 3 s settle; the whole server's CPU, its live source included (nothing subtracted)."
    echo
    echo "| server | N | connected | dropped | whole-server CPU ms per s | µs per listener-s |"
    echo "|---|---:|---:|---:|---:|---:|"
    printf '%s\n' "${SECOND_ROWS[@]}"
    echo
  fi
} >"$TABLE"

# A full run (every row of both servers) becomes the table of where the server stands; a run of
# some rows replaces the latest such run.
if [[ "$COUNTS" == "$DEFAULT_COUNTS" && "$CPUS" == "$DEFAULT_CPUS" && "$SERVERS" == "$DEFAULT_SERVERS" &&
  "$IDLE" != 0 && "$POLLS" != 0 && -n "$SECOND" ]]; then
  put_table "$OUT" "$TABLE" "<!-- current:begin -->" "<!-- current:end -->" \
    "# Where it stands: the fan-out comparison"
else
  put_table "$OUT" "$TABLE" "<!-- results:begin -->" "<!-- results:end -->" \
    "# The latest run of some rows of the fan-out comparison"
fi
cat "$TABLE"
log "table written to $OUT"
