#!/usr/bin/env bash
# Connections that send nothing: what it costs Quillmoor (Release build) to hold many accepted
# connections that have not sent their request yet, within the 15 seconds it gives a request to
# arrive. bench/poll_load --silent samples the server's CPU without them and while they wait,
# and times answers to another client without and beside them. The Markdown table goes into
# bench/results.md between the silent-connection markers, in place of the run before.
#
# Settings (environment):
#   QM_BENCH_BUILD    build folder for the Release build      (default: <repo>/build-bench)
#   QM_SILENT_COUNT   silent connections                       (default: 10000)
#   QM_SILENT_RUNS    runs against the same server, one row each (default: 3)
#   QM_BENCH_MEASURE  seconds of each CPU sample, at most 11    (default: 8)
#   QM_BENCH_OUT      Markdown file for the table              (default: <repo>/bench/results.md)
#   QM_BENCH_LABEL    heading of this run in the file          (default: the commit and the date)
#   QM_BENCH_KEEP     1 keeps the temporary folder with the config and logs

set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QM_BENCH_BUILD:-$REPO/build-bench}
COUNT=${QM_SILENT_COUNT:-10000}
RUNS=${QM_SILENT_RUNS:-3}
MEASURE=${QM_BENCH_MEASURE:-8}
OUT=${QM_BENCH_OUT:-$REPO/bench/results.md}
KEEP=${QM_BENCH_KEEP:-0}
BITRATE_KBPS=128
START_WAIT=20
# Descriptors besides the silent connections: listening sockets, logs, the epoll sets.
FD_RESERVE=64

. "$REPO/bench/common.sh"

raise_fd_limit
need_tools cmake ninja
((COUNT + FD_RESERVE <= FD_LIMIT)) ||
  die "$COUNT connections need $((COUNT + FD_RESERVE)) descriptors; the limit is $FD_LIMIT"
build_release quillmoor poll_load
QM_BIN=$BUILD/app/quillmoor
POLL_LOAD=$BUILD/bench/poll_load

WORK=$(mktemp -d /tmp/quillmoor-silent.XXXXXX)
PORT=$(free_port)
start_server "$WORK/server" "$PORT" ""
SERVER_PID=$STARTED
sleep 2

ROWS=()
for ((run = 1; run <= RUNS; run++)); do
  log "run $run: $COUNT silent connections"
  "$POLL_LOAD" --port "$PORT" --pid "$SERVER_PID" --silent "$COUNT" --settle 1 \
    --measure "$MEASURE" >"$WORK/run$run.out" 2>"$WORK/run$run.txt" || true
  sed 's/^/    /' "$WORK/run$run.txt" >&2
  result=$(grep '^RESULT' "$WORK/run$run.out" || true)
  if [[ -z "$result" ]]; then
    ROWS+=("| $run | $COUNT | failed to run | | | | | | |")
  else
    ROWS+=("| $run | $(field opened "$result") | $(field closed_early "$result") in $(field span_s "$result") s | $(field cpu_without_pct "$result") | $(field cpu_with_pct "$result") | $(field cpu_above_pct "$result") | $(field answer_alone_median_ms "$result") / $(field answer_alone_max_ms "$result") | $(field answer_beside_median_ms "$result") / $(field answer_beside_max_ms "$result") | $(field answers_failed "$result") |")
  fi
  # The server drops what the client left open before the next run counts its CPU.
  sleep 3
done
stop_pid "$SERVER_PID"

# --- report ----------------------------------------------------------------------------------

TABLE=$WORK/table.md
{
  echo "### $(run_label)"
  echo
  echo "Machine: $(machine_text)."
  echo "Connections that send nothing, opened one after another on an idle server (no mount on the air), held within the 15 s a request may take: server CPU in percent of one core over ${MEASURE} s without them and while they wait (from /proc), and 20 answers of \`/status.json\` to another client (HTTP/1.0, a connection each, time from connect to close) without them and beside them."
  echo
  echo "| run | silent connections | closed by the server (within) | CPU without | CPU with | above | answer without them median / max ms | beside them median / max ms | answers failed |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${ROWS[@]}"
  echo
} >"$TABLE"
put_table "$OUT" "$TABLE" "<!-- silent:begin -->" "<!-- silent:end -->" \
  "# Connections that send nothing"
cat "$TABLE"
log "table written to $OUT"
