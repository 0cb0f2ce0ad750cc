#!/usr/bin/env bash
# Connections that wait for something: what Quillmoor (Release build) spends on listeners whose
# sends block, and on long polls that watch a quiet mount while another mount changes.
#
# One server with two mounts: /live, which ffmpeg feeds in a loop in real time, and /other,
# without a source. Then:
#
# 1. blocked listeners: bench/listener_load with one reading listener on /live, measured alone
#    and then beside QM_WAITS_STALLED more listeners (default 4,000) that read their response
#    header and nothing after it, with a small receive buffer, so the server's sends to them
#    block within their burst (the server drops them 15 s later, after the window). The server's
#    CPU over the window, in percent of one core, and the reading listener's slowest rate and
#    stream errors, in both runs;
# 2. long polls of a quiet mount: bench/poll_load opens QM_WAITS_POLLS long polls (default
#    10,000) of "/status.json?wfc=y&src=/other" while a listener joins /live and leaves it again
#    once a second; the server's CPU without the polls and with them, and 20 answers of
#    "/status.json" to another client without them and beside them.
#
# The goals: the blocked listeners cost less than 5 % of one core above the reading listener
# alone, which loses nothing (at least 95 % of the rate, no stream error); the polls cost less
# than 10 % of one core. The table goes into bench/results.md between the waits markers, in
# place of the run before; the exit status is 0 when every goal held.
#
# Settings (environment):
#   QM_BENCH_BUILD    build folder for the Release build      (default: <repo>/build-bench)
#   QM_BENCH_SERVER   a Quillmoor binary to measure instead (another build); only the load
#                     generators are built
#   QM_WAITS_STALLED  listeners whose sends block             (default: 4000)
#   QM_WAITS_POLLS    long polls of the quiet mount            (default: 10000)
#   QM_BENCH_MEASURE  seconds of each blocked listeners' window (default: 8)
#   QM_WAITS_POLL_MEASURE seconds of each CPU sample of the polls, at least the 10 s after which
#                     a waiting poll runs its change test again (default: 20)
#   QM_BENCH_OUT      Markdown file for the table              (default: <repo>/bench/results.md)
#   QM_BENCH_LABEL    heading of this run in the file          (default: the commit and the date)
#   QM_BENCH_KEEP     1 keeps the temporary folder with the config and logs

set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QM_BENCH_BUILD:-$REPO/build-bench}
STALLED=${QM_WAITS_STALLED:-4000}
POLLS=${QM_WAITS_POLLS:-10000}
MEASURE=${QM_BENCH_MEASURE:-8}
POLL_MEASURE=${QM_WAITS_POLL_MEASURE:-20}
OUT=${QM_BENCH_OUT:-$REPO/bench/results.md}
KEEP=${QM_BENCH_KEEP:-0}
BITRATE_KBPS=128
START_WAIT=20
FD_RESERVE=64
# The server drops a listener whose send made no progress for 15 s: the stalled run's window
# ends before that.
STALLED_RATE=2000
STALLED_SETTLE=2

. "$REPO/bench/common.sh"

raise_fd_limit
need_tools cmake ninja ffmpeg curl jq awk
((STALLED + FD_RESERVE <= FD_LIMIT && POLLS + FD_RESERVE <= FD_LIMIT)) ||
  die "the connections need more descriptors than the limit ($FD_LIMIT)"
((STALLED / STALLED_RATE + STALLED_SETTLE + MEASURE < 14)) ||
  die "the stalled run's window must end within 14 s of the first stalled listener"
if [[ -n "${QM_BENCH_SERVER:-}" ]]; then
  build_release listener_load poll_load
  QM_BIN=$QM_BENCH_SERVER
else
  build_release quillmoor listener_load poll_load
  QM_BIN=$BUILD/app/quillmoor
fi
LOAD=$BUILD/bench/listener_load
POLL_LOAD=$BUILD/bench/poll_load

WORK=$(mktemp -d /tmp/quillmoor-waits.XXXXXX)
make_tone "$WORK/tone.mp3"
PASS=$(random_secret)
PORT=$(free_port)
start_server "$WORK/server" "$PORT" "SourceMount1=/live
SourceUser1=source
SourcePass1=$PASS
SourceMount2=/other
"
SERVER_PID=$STARTED
feed_live "$PORT" "$PASS" "$WORK/tone.mp3" "$WORK/ffmpeg.log"
sleep 2

percent() { awk -v c="$1" -v w="$2" 'BEGIN { if (w > 0 && c >= 0) printf "%.2f", c / w * 100; else print -1 }'; }
load_now() { cut -d' ' -f1 /proc/loadavg; }

# --- blocked listeners -------------------------------------------------------------------------

blocked_run() {
  local name=$1 stalled=$2 result
  log "blocked listeners: one reading listener beside $stalled stalled ones"
  "$LOAD" --port "$PORT" --mount /live --listeners 1 --stalled "$stalled" --rate "$STALLED_RATE" \
    --settle "$STALLED_SETTLE" --measure "$MEASURE" --pid "$SERVER_PID" \
    >"$WORK/$name.out" 2>"$WORK/$name.txt" || true
  sed 's/^/    /' "$WORK/$name.txt" >&2
  result=$(grep '^RESULT' "$WORK/$name.out" || true)
  [[ -n "$result" ]] || die "listener_load failed; see $WORK/$name.txt"
  echo "$result"
}
ALONE=$(blocked_run alone 0)
LOAD_ALONE=$(load_now)
BESIDE=$(blocked_run beside "$STALLED")
LOAD_BESIDE=$(load_now)
CPU_ALONE=$(percent "$(field cpu_s "$ALONE")" "$(field window_s "$ALONE")")
CPU_BESIDE=$(percent "$(field cpu_s "$BESIDE")" "$(field window_s "$BESIDE")")
CPU_BLOCKED=$(awk -v a="$CPU_ALONE" -v b="$CPU_BESIDE" 'BEGIN { printf "%.2f", b - a }')
reader_ok() {
  awk -v s="$(field slowest_kbps "$1")" -v k="$BITRATE_KBPS" 'BEGIN { exit !(s >= 0.95 * k) }' &&
    (($(field sync_errors "$1") == 0 && $(field meta_errors "$1") == 0))
}
GOAL_BLOCKED=met
awk -v c="$CPU_BLOCKED" 'BEGIN { exit !(c < 5) }' && reader_ok "$ALONE" && reader_ok "$BESIDE" &&
  (($(field stalled_streaming "$BESIDE") == STALLED)) || GOAL_BLOCKED="missed"

# The stalled listeners are dropped by the server before the polls are counted.
sleep 20

# --- long polls of a quiet mount ---------------------------------------------------------------

log "long polls: $POLLS of /other while a listener joins and leaves /live once a second"
"$POLL_LOAD" --port "$PORT" --pid "$SERVER_PID" --polls "$POLLS" --src /other --churn /live \
  --measure "$POLL_MEASURE" --settle 2 >"$WORK/polls.out" 2>"$WORK/polls.txt" || true
sed 's/^/    /' "$WORK/polls.txt" >&2
POLL_RESULT=$(grep '^RESULT' "$WORK/polls.out" || true)
[[ -n "$POLL_RESULT" ]] || die "poll_load failed; see $WORK/polls.txt"
LOAD_POLLS=$(load_now)
GOAL_POLLS=met
awk -v c="$(field cpu_above_pct "$POLL_RESULT")" 'BEGIN { exit !(c >= 0 && c < 10) }' &&
  (($(field opened "$POLL_RESULT") == POLLS && $(field early "$POLL_RESULT") == 0)) ||
  GOAL_POLLS="missed"

stop_pid "$FEED_PID"
stop_pid "$SERVER_PID"

# --- report ----------------------------------------------------------------------------------

TABLE=$WORK/table.md
{
  echo "### $(run_label)"
  echo
  echo "Machine: $(machine_text); load average at the end of each run in the table (the machine is shared when it is well above the server's own share). Server CPU in percent of one core, from /proc, over ${MEASURE} s for the blocked listeners and ${POLL_MEASURE} s for the polls (a waiting poll runs its change test again every 10 s)."
  echo
  echo "Listeners whose sends block: one reading listener on \`/live\` alone, then beside $STALLED listeners that read nothing after their header (receive buffer 4 KiB). Goal: less than 5 % of one core above the reader alone, and the reader at full rate without errors: **$GOAL_BLOCKED**."
  echo
  echo "| run | stalled listeners streaming | CPU % of one core | reader's slowest kbit/s | reader's stream errors | load average |"
  echo "|---|---:|---:|---:|---:|---:|"
  echo "| reader alone | 0 | $CPU_ALONE | $(field slowest_kbps "$ALONE") | $(($(field sync_errors "$ALONE") + $(field meta_errors "$ALONE"))) | $LOAD_ALONE |"
  echo "| beside the stalled | $(field stalled_streaming "$BESIDE") | $CPU_BESIDE | $(field slowest_kbps "$BESIDE") | $(($(field sync_errors "$BESIDE") + $(field meta_errors "$BESIDE"))) | $LOAD_BESIDE |"
  echo "| **the stalled listeners' cost** | | **$CPU_BLOCKED** | | | |"
  echo
  echo "Long polls of a quiet mount: $(field opened "$POLL_RESULT") polls of \`/status.json?wfc=y&src=/other\` while a listener joins \`/live\` and leaves it once a second ($(field joins "$POLL_RESULT") joins); answers of \`/status.json\` to another client (HTTP/1.0, a connection each, connect to close). Goal: less than 10 % of one core above the churn alone: **$GOAL_POLLS**."
  echo
  echo "| polls | answered early | CPU without them | CPU with them | above | answers without them median / max ms | beside them median / max ms | load average |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
  echo "| $(field opened "$POLL_RESULT") | $(field early "$POLL_RESULT") | $(field cpu_without_pct "$POLL_RESULT") | $(field cpu_with_pct "$POLL_RESULT") | **$(field cpu_above_pct "$POLL_RESULT")** | $(field answer_alone_median_ms "$POLL_RESULT") / $(field answer_alone_max_ms "$POLL_RESULT") | $(field answer_beside_median_ms "$POLL_RESULT") / $(field answer_beside_max_ms "$POLL_RESULT") | $LOAD_POLLS |"
  echo
} >"$TABLE"
put_table "$OUT" "$TABLE" "<!-- waits:begin -->" "<!-- waits:end -->" \
  "## Connections that wait: blocked listeners and long polls of a quiet mount"
cat "$TABLE"
log "table written to $OUT"
[[ "$GOAL_BLOCKED" == met && "$GOAL_POLLS" == met ]]
