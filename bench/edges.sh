#!/usr/bin/env bash
# Listeners spread over the edges of a relay tree: an origin Quillmoor (Release build) on
# 127.0.0.2, fed by ffmpeg in real time, and two edges on 127.0.0.3 and 127.0.0.4 that relay its
# mount; bench/listener_load holds half of the listeners on each edge, both at once. Each edge's
# CPU and memory come from its own listener_load run; the origin's CPU is sampled over the same
# window, and its cost for the relays alone is that minus what it took before the edges came
# (its encoder only). The Markdown table goes into bench/results.md between the edges markers;
# the text around them is kept.
#
# Settings (environment):
#   QM_BENCH_BUILD      build folder for the Release build       (default: <repo>/build-bench)
#   QM_EDGE_LISTENERS   listeners on each edge                    (default: 5000)
#   QM_BENCH_MEASURE    seconds of the measuring window           (default: 15)
#   QM_BENCH_RATE       new connections per second on each edge   (default: 1000)
#   QM_BENCH_OUT        Markdown file for the table               (default: <repo>/bench/results.md)
#   QM_BENCH_LABEL      heading of this run in the file           (default: the commit and the date)
#   QM_BENCH_KEEP       1 keeps the temporary folder with configs and logs

set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QM_BENCH_BUILD:-$REPO/build-bench}
LISTENERS=${QM_EDGE_LISTENERS:-5000}
MEASURE=${QM_BENCH_MEASURE:-15}
RATE=${QM_BENCH_RATE:-1000}
OUT=${QM_BENCH_OUT:-$REPO/bench/results.md}
KEEP=${QM_BENCH_KEEP:-0}
BITRATE_KBPS=128
START_WAIT=20
ORIGIN_IP=127.0.0.2
EDGE_IPS=(127.0.0.3 127.0.0.4)
# Seconds of the edges' CPU sampled with no listener, and of the origin's before the edges come.
IDLE=3
BASELINE=5
SETTLE=3
# Descriptors besides the listeners: the listening socket, the relay, logs, the epoll set.
FD_RESERVE=64

. "$REPO/bench/common.sh"

raise_fd_limit
need_tools cmake ninja ffmpeg curl jq python3 awk getconf
((LISTENERS + FD_RESERVE <= FD_LIMIT)) ||
  die "$LISTENERS listeners need $((LISTENERS + FD_RESERVE)) descriptors; the limit is $FD_LIMIT"
build_release quillmoor listener_load
QM_BIN=$BUILD/app/quillmoor
LOAD=$BUILD/bench/listener_load

WORK=$(mktemp -d /tmp/quillmoor-edges.XXXXXX)
MEDIA=$WORK/tone.mp3
make_tone "$MEDIA"

# The origin: its mount takes the encoder and the relays, which come from the edges' addresses.
ORIGIN_PORT=$(free_port)
SOURCE_PASS=$(random_secret)
start_server "$WORK/origin" "$ORIGIN_PORT" "SourceMount1=/live
SourceUser1=source
SourcePass1=$SOURCE_PASS
" "$ORIGIN_IP"
ORIGIN_PID=$STARTED
feed_live "$ORIGIN_PORT" "$SOURCE_PASS" "$MEDIA" "$WORK/ffmpeg.txt" "$ORIGIN_IP"
log "origin alone with its encoder for $BASELINE s"
ORIGIN_ALONE=$(cpu_share "$ORIGIN_PID" "$BASELINE")
ORIGIN_RSS_ALONE=$(proc_rss_kib "$ORIGIN_PID")

EDGE_PORTS=()
EDGE_PIDS=()
for ip in "${EDGE_IPS[@]}"; do
  port=$(free_port)
  start_server "$WORK/edge-$ip" "$port" "ServIP=$ip
SourceMount1=/live
SourceRelay1=http://$ORIGIN_IP:$ORIGIN_PORT/live
" "$ip"
  EDGE_PORTS+=("$port")
  EDGE_PIDS+=("$STARTED")
done
for i in "${!EDGE_IPS[@]}"; do
  wait_count "${EDGE_PORTS[$i]}" active_sources 1 30 "${EDGE_IPS[$i]}"
done

log "$LISTENERS listeners on each of ${#EDGE_IPS[@]} edges"
LOADAVG=$(cut -d' ' -f1 /proc/loadavg)
LOAD_PIDS=()
for i in "${!EDGE_IPS[@]}"; do
  "$LOAD" --host "${EDGE_IPS[$i]}" --port "${EDGE_PORTS[$i]}" --mount /live \
    --listeners "$LISTENERS" --rate "$RATE" --idle "$IDLE" --settle "$SETTLE" \
    --measure "$MEASURE" --kbps "$BITRATE_KBPS" --pid "${EDGE_PIDS[$i]}" \
    >"$WORK/load-$i.out" 2>"$WORK/load-$i.txt" &
  LOAD_PIDS+=($!)
  PIDS+=($!)
done
# The origin is sampled inside the loads' measuring window: after their idle sampling, the ramp
# and the settling, and ending a second before the window does.
sleep "$(awk -v i="$IDLE" -v n="$LISTENERS" -v r="$RATE" -v s="$SETTLE" \
  'BEGIN { printf "%.1f", i + n / r + s + 1 }')"
ORIGIN_LOADED=$(cpu_share "$ORIGIN_PID" $((MEASURE - 2)))
ORIGIN_RSS_LOADED=$(proc_rss_kib "$ORIGIN_PID")
for pid in "${LOAD_PIDS[@]}"; do
  wait "$pid" || true
done
for i in "${!EDGE_IPS[@]}"; do
  sed "s/^/    ${EDGE_IPS[$i]}: /" "$WORK/load-$i.txt" >&2
done
RELAYS=$(public_count "$ORIGIN_PORT" total_nodes "$ORIGIN_IP")

# --- report ----------------------------------------------------------------------------------

TABLE=$WORK/table.md
{
  echo "### $(run_label)"
  echo
  echo "Machine: $(machine_text); load average $LOADAVG when the listeners came (other work shares the cores)."
  echo "Load: $LISTENERS listeners on each of ${#EDGE_IPS[@]} edges, all at once, ${RATE} connections per second on each; the edges relay one ${BITRATE_KBPS} kbit/s MP3 from the origin; ${MEASURE} s window after ${SETTLE} s of settling. Edge CPU and memory from listener_load (/proc); origin CPU over the window from /proc."
  echo
  echo "| edge | connected | refused (no header) | dropped | stream errors | slowest kbit/s | below 95% | CPU µs per listener-second (above idle) | CPU-s/s in the window | peak RSS MiB | bytes per listener |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for i in "${!EDGE_IPS[@]}"; do
    result=$(grep '^RESULT' "$WORK/load-$i.out" || true)
    [[ -n "$result" ]] || die "listener_load on ${EDGE_IPS[$i]} gave no result; see $WORK"
    errors=$(($(field sync_errors "$result") + $(field meta_errors "$result")))
    share=$(awk -v c="$(field cpu_s "$result")" -v w="$(field window_s "$result")" \
      'BEGIN { printf "%.3f", (w > 0 ? c / w : 0) }')
    rss=$(awk -v k="$(field rss_peak_kib "$result")" 'BEGIN { printf "%.1f", k / 1024 }')
    echo "| ${EDGE_IPS[$i]} | $(field connected "$result") | $(field refused "$result") ($(field timed_out "$result")) | $(field dropped "$result") | $errors | $(field slowest_kbps "$result") | $(field below_rate "$result") | $(field cpu_us_per_listener_s "$result") ($(field cpu_us_above_idle "$result")) | $share | $rss | $(field rss_bytes_per_listener "$result") |"
  done
  echo
  echo "| origin | listeners it serves | CPU-s/s | RSS MiB |"
  echo "|---|---:|---:|---:|"
  awk -v a="$ORIGIN_ALONE" -v l="$ORIGIN_LOADED" -v ra="$ORIGIN_RSS_ALONE" -v rl="$ORIGIN_RSS_LOADED" \
    -v n="$RELAYS" 'BEGIN {
      printf "| encoder only, before the edges | 0 | %.4f | %.1f |\n", a, ra / 1024
      printf "| with the edges loaded | %d | %.4f | %.1f |\n", n, l, rl / 1024
      printf "| the relays alone (difference) | %d | %.4f | %.1f |\n", n, l - a, (rl - ra) / 1024
    }'
  echo
} >"$TABLE"
for pid in "${EDGE_PIDS[@]}" "$ORIGIN_PID"; do
  stop_pid "$pid"
done
put_table "$OUT" "$TABLE" "<!-- edges:begin -->" "<!-- edges:end -->" \
  "# Listeners spread over two edges"
cat "$TABLE"
log "table written to $OUT"
