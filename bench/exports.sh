#!/usr/bin/env bash
# The statistics exports under a full load: Quillmoor (Release build) with many mounts on the
# air and many listeners spread over them, asked for its XML and JSON exports again and again
# as a monitoring system would, measuring the time per answer and the server's CPU time per
# answer. The mounts relay one stream from a second Quillmoor, which ffmpeg feeds in real time;
# bench/listener_load holds the listeners; bench/export_probe asks for the exports. The Markdown
# table goes into bench/results.md between the export markers; the text around them is kept.
#
# Settings (environment):
#   QM_BENCH_BUILD       build folder for the Release build      (default: <repo>/build-bench)
#   QM_EXPORT_LISTENERS  listeners, spread evenly over the mounts (default: 10000)
#   QM_EXPORT_MOUNTS     mounts                                   (default: 100)
#   QM_EXPORT_COUNT      answers per public export                (default: 200)
#   QM_EXPORT_ADMIN      answers per admin export (every listener) (default: 40)
#   QM_BENCH_RATE        new listener connections per second      (default: 2000)
#   QM_BENCH_OUT         Markdown file for the table              (default: <repo>/bench/results.md)
#   QM_BENCH_LABEL       heading of this run in the file          (default: the commit and the date)
#   QM_BENCH_KEEP        1 keeps the temporary folder with configs and logs

set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QM_BENCH_BUILD:-$REPO/build-bench}
LISTENERS=${QM_EXPORT_LISTENERS:-10000}
MOUNTS=${QM_EXPORT_MOUNTS:-100}
COUNT=${QM_EXPORT_COUNT:-200}
ADMIN_COUNT=${QM_EXPORT_ADMIN:-40}
RATE=${QM_BENCH_RATE:-2000}
OUT=${QM_BENCH_OUT:-$REPO/bench/results.md}
KEEP=${QM_BENCH_KEEP:-0}
BITRATE_KBPS=128
START_WAIT=20
# Seconds of server CPU sampled before each batch of answers, as its baseline.
BASELINE=5
# Descriptors besides the listeners: listening sockets, relays, logs, the epoll set.
FD_RESERVE=$((MOUNTS + 64))

. "$REPO/bench/common.sh"

raise_fd_limit
need_tools cmake ninja ffmpeg curl jq python3 base64
((LISTENERS + FD_RESERVE <= FD_LIMIT)) ||
  die "$LISTENERS listeners need $((LISTENERS + FD_RESERVE)) descriptors; the limit is $FD_LIMIT"
build_release quillmoor listener_load export_probe
QM_BIN=$BUILD/app/quillmoor
LOAD=$BUILD/bench/listener_load
PROBE=$BUILD/bench/export_probe

WORK=$(mktemp -d /tmp/quillmoor-exports.XXXXXX)
MEDIA=$WORK/tone.mp3
make_tone "$MEDIA"

# The origin: one mount fed by ffmpeg in a loop.
ORIGIN_PORT=$(free_port)
SOURCE_PASS=$(random_secret)
start_server "$WORK/origin" "$ORIGIN_PORT" "SourceMount1=/live
SourceUser1=source
SourcePass1=$SOURCE_PASS
"
feed_live "$ORIGIN_PORT" "$SOURCE_PASS" "$MEDIA" "$WORK/ffmpeg.txt"

# The measured server: every mount relays the origin.
PORT=$(free_port)
ADMIN_PASS=$(random_secret)
config="AdminUser=admin
AdminPass=$ADMIN_PASS
"
for ((m = 0; m < MOUNTS; m++)); do
  config+="SourceMount$m=/m$m
SourceRelay$m=http://127.0.0.1:$ORIGIN_PORT/live
"
done
start_server "$WORK/server" "$PORT" "$config"
SERVER_PID=$STARTED
AUTH="Basic $(printf 'admin:%s' "$ADMIN_PASS" | base64 -w0)"

log "waiting for $MOUNTS relays"
wait_count "$PORT" active_sources "$MOUNTS" 60

log "$LISTENERS listeners over $MOUNTS mounts"
ramp=$((LISTENERS / RATE + 1))
"$LOAD" --port "$PORT" --mount /m --mounts "$MOUNTS" --listeners "$LISTENERS" --rate "$RATE" \
  --settle 1 --measure 540 --kbps "$BITRATE_KBPS" >"$WORK/load.out" 2>"$WORK/load.txt" &
LOAD_PID=$!
PIDS+=("$LOAD_PID")
wait_count "$PORT" total_nodes "$LISTENERS" $((ramp + 60))
sleep 3

"$PROBE" --port "$PORT" --pid "$SERVER_PID" --count "$COUNT" --baseline "$BASELINE" \
  /status.json /status.xml >"$WORK/probe.out" 2>"$WORK/probe.txt" || true
"$PROBE" --port "$PORT" --pid "$SERVER_PID" --count "$ADMIN_COUNT" --baseline "$BASELINE" \
  --authorization "$AUTH" /admin/status.json /admin/status.xml \
  >>"$WORK/probe.out" 2>>"$WORK/probe.txt" || true
sed 's/^/    /' "$WORK/probe.txt" >&2
connected=$(public_count "$PORT" total_nodes)
active=$(public_count "$PORT" active_sources)
stop_pid "$LOAD_PID" 5
stop_pid "$SERVER_PID"

# --- report ----------------------------------------------------------------------------------

TABLE=$WORK/table.md
{
  echo "### $(run_label)"
  echo
  echo "Machine: $(machine_text)."
  echo "Load: $connected listeners connected over $active mounts on the air (each relaying a ${BITRATE_KBPS} kbit/s MP3), during the whole probe. One connection per answer, HTTP/1.0, one after another; server CPU from /proc, baseline taken over ${BASELINE} s before each batch."
  echo
  echo "| export | answers | bad | body bytes | time per answer median ms | p90 ms | max ms | server CPU ms per answer | of it above the baseline | baseline CPU-s/s |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  while read -r result; do
    echo "| $(field path "$result") | $(field answers "$result") | $(field bad "$result") | $(field body_bytes "$result") | $(field median_ms "$result") | $(field p90_ms "$result") | $(field max_ms "$result") | $(field cpu_ms_per_answer "$result") | $(field cpu_ms_above_baseline "$result") | $(field baseline_cpu_share "$result") |"
  done < <(grep '^RESULT' "$WORK/probe.out")
  echo
} >"$TABLE"
put_table "$OUT" "$TABLE" "<!-- exports:begin -->" "<!-- exports:end -->" \
  "# Statistics exports under load"
cat "$TABLE"
log "table written to $OUT"
