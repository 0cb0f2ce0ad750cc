#!/usr/bin/env bash
# Notification calls beside libcurl: builds `notify_calls` (Release; it needs libcurl's headers,
# installed here with apt-get when missing) and runs it: N calls at once, each an HTTP/1.0 POST of
# a small form, made by the server's own event loop (outgoing/HttpClient.h) and by
# libcurl's multi interface, against a loopback peer that answers at once and one that never
# answers. The Markdown table goes into bench/results.md between the notify-calls markers, in
# place of the run before.
#
# Settings (environment):
#   QM_BENCH_BUILD        build folder for the Release build    (default: <repo>/build-bench)
#   QM_NOTIFY_CALLS       calls at once, comma-separated         (default: 1000,4000)
#   QM_NOTIFY_ROUNDS      rounds of every case                   (default: 5)
#   QM_NOTIFY_SILENT_MS   a silent call's deadline               (default: 4000)
#   QM_BENCH_OUT          Markdown file for the table            (default: <repo>/bench/results.md)
#   QM_BENCH_LABEL        heading of this run in the file        (default: the commit and the date)

set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QM_BENCH_BUILD:-$REPO/build-bench}
CALLS=${QM_NOTIFY_CALLS:-1000,4000}
ROUNDS=${QM_NOTIFY_ROUNDS:-5}
SILENT_MS=${QM_NOTIFY_SILENT_MS:-4000}
OUT=${QM_BENCH_OUT:-$REPO/bench/results.md}
KEEP=0
START_WAIT=60

. "$REPO/bench/common.sh"

raise_fd_limit
need_tools cmake ninja
if ! dpkg -s libcurl4-openssl-dev >/dev/null 2>&1; then
  log "installing libcurl4-openssl-dev"
  if [[ $(id -u) -eq 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y libcurl4-openssl-dev >/dev/null
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y libcurl4-openssl-dev >/dev/null
  fi
fi
build_release notify_calls

WORK=$(mktemp -d /tmp/quillmoor-notify-calls.XXXXXX)
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
"$BUILD/bench/notify_calls" --calls "$CALLS" --rounds "$ROUNDS" --silent-ms "$SILENT_MS" \
  >"$WORK/table" 2>"$WORK/results"
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
cat "$WORK/results" >&2

TABLE=$WORK/table.md
{
  echo "### $(run_label)"
  echo
  echo "Machine: $(machine_text); load average $LOAD_BEFORE before, $LOAD_AFTER after."
  echo "libcurl $(curl-config --version 2>/dev/null | sed 's/^libcurl //' || echo '?'); $ROUNDS rounds of each case, the median and (in brackets) the range; a silent call's deadline $SILENT_MS ms, an answered call's 10 s."
  echo
  cat "$WORK/table"
  echo
} >"$TABLE"
put_table "$OUT" "$TABLE" "<!-- notify-calls:begin -->" "<!-- notify-calls:end -->" \
  "## Notification calls: our event loop beside libcurl's multi interface"
cat "$TABLE"
log "table written to $OUT"
