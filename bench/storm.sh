#!/usr/bin/env bash
# A storm of half-open connections, and whether the server's memory comes back down after it;
# or a rotating storm, and whether real clients get in meanwhile.
#
# Usage: bench/storm.sh [tls|tls-hello|plain] [connections] [storms]    (default: tls 10000 1)
#        bench/storm.sh rotate [tls|tls-hello|tls12-hello|tls-hello-junk|ffdhe8192-hello|
#                               x25519-hello|plain] [held] [seconds]  (default: tls 2000 15)
#        bench/storm.sh flood [tls-hello|tls-hello-junk] [held] [seconds]
#                                                                  (default: tls-hello 9000 20)
#        bench/storm.sh resets [connections]                        (default: 4000)
#
# Starts the Release build of Quillmoor with a plain and a TLS port (a self-signed certificate
# made at the start) and a SocketTimeout of 60 s, so that it holds the whole crowd at once;
# samples its resident memory with nothing connected; then, once per storm,
# bench/storm_clients.py opens the connections (5,000 a second), sends each the first half of a
# TLS ClientHello (tls), a whole ClientHello (tls-hello: the server answers and its handshake
# waits for the client's next flight) or the first half of an HTTP request header (plain) and
# keeps them open until the server holds them all (or 30 s: the server ends the pending
# handshakes past its bound), then closes them all. The resident memory is read at the peak
# and 5, 30 and 60 s after the last connection closed; the peak above the level before, per
# connection held at once, is what one such connection costs. Everything runs on the loopback
# interface.
#
# The goal: 30 s after the last storm, at most 20 MiB above the level before the first. The row
# goes into the results file between the storm markers (the latest run of each build, kind and
# size replaces its predecessor); the exit status is 0 when the goal held.
#
# rotate: the server runs as a user would start it (no SocketTimeout; the descriptor limit of
# this shell, raised to its hard limit); QM_STORM_SENDERS copies of storm_clients.py (default 4)
# open connections as fast as they can for the given seconds, each sending the same as above and
# holding at most its share of `held` connections, closing the oldest for each new one. Meanwhile,
# once a second, curl asks for /status.json over TLS and over plain HTTP, and openssl s_client
# makes a TLS handshake, each with 10 s to get in. The row (connections a second, the most
# descriptors the server held, its lines "Too many open files", each client's answers and its
# slowest, the descriptors 5 s after the storm) goes between the rotate markers; the exit status
# is 0 when every client got in within 5 s and the server let go of the storm within 5 s.
# tls-hello-junk sends a whole ClientHello and junk bytes behind it; tls12-hello a whole
# ClientHello that offers nothing newer than TLS 1.2; ffdhe8192-hello and x25519-hello a whole
# ClientHello that offers that key exchange group alone, with its key share (what openssl
# s_client sends with -groups). The server's peak resident memory above its level before the
# storm, and the CPU it used meanwhile, are logged.
#
# flood: rotate, from three senders (QM_STORM_SENDERS) whose connections come from addresses
# across 127.0.0.0/8 (QM_STORM_FROM), each from another /24 than the one before, leaving out
# 127.0.0.0/24, where the real clients are, unless that is the network named.
#
# resets: the connections of one address finish their TLS handshakes (storm_clients.py
# --kind tls-done) and send nothing; once the server holds them all, every one is closed at once,
# and since the client never read the session tickets each close is a reset. Logged: how long
# the server took to give their descriptors back, its CPU from the resets until then, 3 s at
# least (the work of the close), and per 1,000 connections, and the descriptors still held
# then; the row goes between the resets markers. The server runs as a user would start it (no
# SocketTimeout), so it ends the connections that have not asked after 15 s: the handshakes must
# take less.
#
# Settings (environment):
#   QM_BENCH_BUILD   build folder of the Release build (default: <repo>/build-bench); a folder
#                    configured beforehand keeps its own options (the allocator, say)
#   QM_BENCH_SERVER  a Quillmoor binary to measure instead (another variant); nothing is built
#   QM_BENCH_OUT     Markdown file for the row       (default: <repo>/bench/results.md)
#   QM_BENCH_LABEL   what the row calls the build    (default: the commit)
#   QM_BENCH_KEEP    1 keeps the temporary folder with the configuration, logs and samples
#   QM_STORM_SENDERS rotate: the senders (processes) of the storm (default 4; flood 3)
#   QM_STORM_FROM    rotate: the network the senders' addresses rotate over (default: none,
#                    all from 127.0.0.1; flood 127.0.0.0/8); 127.0.0.0/24 is the clients' own
#   QM_STORM_RATE    rotate: each sender's connections a second (default 0: as fast as it can)

set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
ROTATE=0
FLOOD=0
RESETS=0
if [[ "${1:-}" == resets ]]; then
  RESETS=1
  shift
  set -- tls-done "${1:-4000}"
elif [[ "${1:-}" == rotate ]]; then
  ROTATE=1
  shift
elif [[ "${1:-}" == flood ]]; then
  ROTATE=1
  FLOOD=1
  shift
fi
KIND=${1:-tls}
((FLOOD == 0)) || KIND=${1:-tls-hello}
COUNT=${2:-10000}
STORMS=${3:-1}
if ((ROTATE)); then
  COUNT=${2:-2000}
  SECONDS_LONG=${3:-15}
  STORMS=1
  SENDERS=${QM_STORM_SENDERS:-4}
  FROM=${QM_STORM_FROM:-}
  SENDER_RATE=${QM_STORM_RATE:-0}
  if ((FLOOD)); then
    COUNT=${2:-9000}
    SECONDS_LONG=${3:-20}
    SENDERS=${QM_STORM_SENDERS:-3}
    FROM=${QM_STORM_FROM:-127.0.0.0/8}
  fi
fi
BUILD=${QM_BENCH_BUILD:-$REPO/build-bench}
OUT=${QM_BENCH_OUT:-$REPO/bench/results.md}
KEEP=${QM_BENCH_KEEP:-0}
BITRATE_KBPS=128
START_WAIT=20
RATE=5000
# How far above its level before the storms the server may stay, 30 s after the last one.
GOAL_KIB=$((20 * 1024))
AFTER=(5 30 60)

. "$REPO/bench/common.sh"

[[ "$KIND" == tls || "$KIND" == tls-hello || "$KIND" == plain || $RESETS == 1 ||
  (("$KIND" == tls-hello-junk || "$KIND" == tls12-hello || "$KIND" == ffdhe8192-hello ||
    "$KIND" == x25519-hello) && $ROTATE == 1) ]] ||
  die "kind: tls, tls-hello or plain (rotating: also tls-hello-junk, tls12-hello, ffdhe8192-hello, x25519-hello)"
[[ "$COUNT" =~ ^[0-9]+$ ]] && ((COUNT >= 1)) || die "connections: a whole number"
[[ "$STORMS" =~ ^[0-9]+$ ]] && ((STORMS >= 1)) || die "storms: a whole number"
if ((ROTATE)); then
  [[ "$SECONDS_LONG" =~ ^[0-9]+$ ]] && ((SECONDS_LONG >= 5)) || die "seconds: 5 or more"
  [[ "$SENDERS" =~ ^[0-9]+$ ]] && ((SENDERS >= 1 && COUNT >= SENDERS)) ||
    die "QM_STORM_SENDERS: 1 to the connections held"
  [[ "$SENDER_RATE" =~ ^[0-9]+$ ]] || die "QM_STORM_RATE: a whole number"
fi
raise_fd_limit
need_tools cmake ninja openssl python3 awk
((COUNT + 200 <= FD_LIMIT)) || die "$COUNT connections need $((COUNT + 200)) descriptors"

if [[ -n "${QM_BENCH_SERVER:-}" ]]; then
  QM_BIN=$QM_BENCH_SERVER
else
  build_release quillmoor
  QM_BIN=$BUILD/app/quillmoor
fi
WORK=$(mktemp -d /tmp/quillmoor-storm.XXXXXX)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

read -r PORT TLS_PORT < <(free_ports 2)
HOLD_ALL=SocketTimeout=60
((ROTATE == 0 && RESETS == 0)) || HOLD_ALL=""
start_server "$WORK/server" "$PORT" "ListenTLS=127.0.0.1:$TLS_PORT
CertificateFile1=$WORK/cert.pem
CertificateKey1=$WORK/key.pem
$HOLD_ALL
"
SERVER_PID=$STARTED
TARGET=$PORT
[[ "$KIND" == plain ]] || TARGET=$TLS_PORT
wait_listening "$TLS_PORT" "$SERVER_PID" || die "the server has no TLS port; see $WORK"

proc_fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Puts the row first between the markers <!-- NAME:begin --> and <!-- NAME:end --> of the
# results file, in place of a row that begins with the key (one row per build, kind and size:
# the latest run replaces its predecessor); a file without the markers gets the heading (printf
# text) and them appended.
put_row() {
  local name=$1 key=$2 row=$3 heading=$4
  if [[ ! -f "$OUT" ]] || ! grep -qF "<!-- $name:begin -->" "$OUT"; then
    # shellcheck disable=SC2059
    printf "$heading<!-- $name:begin -->\n<!-- $name:end -->\n" >>"$OUT"
  fi
  awk -v key="$key" -v row="$row" -v b="<!-- $name:begin -->" -v e="<!-- $name:end -->" '
    $0 == b { print; print row; inside = 1; next }
    $0 == e { inside = 0 }
    inside && index($0, key) == 1 { next }
    { print }
  ' "$OUT" >"$OUT.new" && mv "$OUT.new" "$OUT"
}

# Starts storm_clients.py with the arguments after the first two, its standard input the fifo
# named first (open on descriptor 7: a line written there closes its connections), its output
# into the file named second; waits until it says its connections are open. CLIENTS gets its pid.
start_clients() {
  local control=$1 out=$2 deadline=$((SECONDS + 120))
  shift 2
  mkfifo "$control"
  exec 7<>"$control"
  python3 "$REPO/bench/storm_clients.py" "$@" <"$control" >"$out" 2>&1 &
  CLIENTS=$!
  PIDS+=("$CLIENTS")
  until grep -q '^open' "$out"; do
    ((SECONDS < deadline)) || die "the clients did not open their connections; see $WORK"
    kill -0 "$CLIENTS" 2>/dev/null || die "the clients failed; see $WORK"
    sleep 0.1
  done
}

# One try of each real client: its kind, 1 when it got in (0 not), and the seconds it took.
probe_once() {
  local out start
  start=$(date +%s.%N)
  out=$(curl -k -s -o /dev/null -w '%{http_code}' --max-time 10 \
    "https://127.0.0.1:$TLS_PORT/status.json" 2>/dev/null || true)
  printf 'tls\t%d\t%s\n' "$([[ "$out" == 200 ]] && echo 1 || echo 0)" \
    "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')"
  start=$(date +%s.%N)
  out=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 \
    "http://127.0.0.1:$PORT/status.json" 2>/dev/null || true)
  printf 'plain\t%d\t%s\n' "$([[ "$out" == 200 ]] && echo 1 || echo 0)" \
    "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')"
  start=$(date +%s.%N)
  out=$(timeout 10 openssl s_client -brief -connect "127.0.0.1:$TLS_PORT" </dev/null 2>&1 || true)
  printf 's_client\t%d\t%s\n' "$([[ "$out" == *"CONNECTION ESTABLISHED"* ]] && echo 1 || echo 0)" \
    "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')"
}

# The answers of one client kind in the probes file: "got/tries, slowest s".
probe_summary() {
  awk -F '\t' -v kind="$1" '$1 == kind { n++; ok += $2; if ($3 > worst) worst = $3 }
    END { printf "%d/%d, %.1f s", ok, n, worst }' "$WORK/probes.tsv"
}

if ((RESETS)); then
  BEFORE_FDS=$(proc_fds "$SERVER_PID")
  log "resets: $COUNT TLS handshakes from 127.0.0.1, then all closed at once; load $(cut -d' ' -f1-3 /proc/loadavg)"
  start_clients "$WORK/control" "$WORK/clients.txt" --port "$TLS_PORT" --count "$COUNT" \
    --kind tls-done
  HELD=$(($(proc_fds "$SERVER_PID") - BEFORE_FDS))
  TICKS=$(proc_cpu_ticks "$SERVER_PID")
  START_NS=$(date +%s%N)
  echo >&7
  wait "$CLIENTS" || true
  exec 7>&-
  # Polled at once and then every 10 ms: the figure is in hundredths of a second.
  until (($(proc_fds "$SERVER_PID") <= BEFORE_FDS + 16)); do
    (($(date +%s%N) - START_NS < 120000000000)) || break
    sleep 0.01
  done
  BACK_S=$(awk -v a="$START_NS" -v b="$(date +%s%N)" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
  # Everything the close cost: until the descriptors are back, and 3 s at least (of which an
  # idle server takes a few hundredths of a second).
  sleep "$(awk -v a="$START_NS" -v b="$(date +%s%N)" 'BEGIN { w = 3 - (b - a) / 1e9; printf "%.2f", (w > 0 ? w : 0) }')"
  CLOSE_TICKS=$(($(proc_cpu_ticks "$SERVER_PID") - TICKS))
  LEFT=$(($(proc_fds "$SERVER_PID") - BEFORE_FDS))
  ((LEFT > 0)) || LEFT=0
  kill -0 "$SERVER_PID" 2>/dev/null || die "the server died; see $WORK"
  read -r CPU_S PER_1000 < <(awk -v c="$CLOSE_TICKS" -v hz="$(getconf CLK_TCK)" -v n="$HELD" \
    'BEGIN { printf "%.2f %.0f\n", c / hz, (n > 0 ? c / hz * 1000000 / n : 0) }')
  log "$(head -1 "$WORK/clients.txt"); $HELD held by the server, back after $BACK_S s, $CPU_S s of CPU"
  ROW="| ${QM_BENCH_LABEL:-commit $BENCH_COMMIT} | $COUNT | $(awk '$1 == "open" { print $(NF - 1) }' "$WORK/clients.txt") | $HELD | $BACK_S | $CPU_S | $PER_1000 | $LEFT |"
  put_row resets "| ${QM_BENCH_LABEL:-commit $BENCH_COMMIT} | $COUNT | " "$ROW" \
    '\n# TLS connections reset after their handshake\n\n`bench/storm.sh resets N`: N connections of 127.0.0.1 finish their handshakes and ask nothing, then all reset at once. The server'"'"'s descriptors back after the resets, its CPU from the resets until then, 3 s at least, and per 1,000 connections it held (ms), and the descriptors still held then.\n\n| build | handshakes | in s | held by the server | back after s | CPU s | CPU ms per 1,000 | left |\n|---|---:|---:|---:|---:|---:|---:|---:|\n'
  echo "$ROW"
  exit
fi

if ((ROTATE)); then
  need_tools curl
  LIMIT=$(awk '/^Max open files/ { print $4 }' "/proc/$SERVER_PID/limits")
  BEFORE_FDS=$(proc_fds "$SERVER_PID")
  BEFORE_RSS=$(proc_rss_kib "$SERVER_PID")
  BEFORE_TICKS=$(proc_cpu_ticks "$SERVER_PID")
  log "rotating $KIND storm${FROM:+ from $FROM}: $SENDERS senders holding $COUNT connections at most, ${SECONDS_LONG} s; server limit $LIMIT descriptors, load $(cut -d' ' -f1-3 /proc/loadavg)"
  while kill -0 "$SERVER_PID" 2>/dev/null; do
    printf '%s\t%s\n' "$(proc_fds "$SERVER_PID")" "$(proc_rss_kib "$SERVER_PID")"
    sleep 0.2
  done >"$WORK/fds.txt" 2>/dev/null &
  PIDS+=("$!")
  SENDER_PIDS=()
  SOURCES=()
  if [[ "$FROM" == 127.0.0.0/24 ]]; then
    SOURCES=(--from "$FROM")
  elif [[ -n "$FROM" ]]; then
    SOURCES=(--from "$FROM" --spare 127.0.0.0/24)
  fi
  for ((i = 0; i < SENDERS; i++)); do
    python3 "$REPO/bench/storm_clients.py" --port "$TARGET" --kind "$KIND" --rate "$SENDER_RATE" \
      --hold $((COUNT / SENDERS)) --seconds "$SECONDS_LONG" "${SOURCES[@]}" --start $((i * 7919)) \
      >"$WORK/clients-$i.txt" 2>&1 &
    SENDER_PIDS+=("$!")
    PIDS+=("$!")
  done
  STARTED_AT=$SECONDS
  # The first second is the senders' start.
  sleep 1
  : >"$WORK/probes.tsv"
  while ((SECONDS - STARTED_AT < SECONDS_LONG - 1)); do
    probe_once >>"$WORK/probes.tsv"
    sleep 1
  done
  for pid in "${SENDER_PIDS[@]}"; do
    wait "$pid" || die "a sender failed; see $WORK"
  done
  MADE=$(cat "$WORK"/clients-*.txt | awk '$1 == "rotated" { n += $2 } END { print n + 0 }')
  CPU_S=$(awk -v a="$BEFORE_TICKS" -v b="$(proc_cpu_ticks "$SERVER_PID")" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", (b - a) / hz }')
  log "the server's CPU over the storm: $CPU_S s"
  sleep 5
  AFTER_FDS=$(($(proc_fds "$SERVER_PID") - BEFORE_FDS))
  ((AFTER_FDS > 0)) || AFTER_FDS=0
  kill -0 "$SERVER_PID" 2>/dev/null || die "the server died; see $WORK"
  PEAK_FDS=$(cut -f1 "$WORK/fds.txt" | sort -n | tail -1)
  PEAK_RSS=$(cut -f2 "$WORK/fds.txt" | sort -n | tail -1)
  log "peak memory: $(mib $((PEAK_RSS - BEFORE_RSS))) MiB above the $(mib "$BEFORE_RSS") MiB before"

  EXHAUSTED=$(grep -c "Too many open files" "$WORK/server/quillmoor.log" || true)
  PER_SECOND=$((MADE / SECONDS_LONG))
  VERDICT=PASS
  awk -F '\t' '!$2 || $3 > 5 { bad = 1 } END { exit bad }' "$WORK/probes.tsv" || VERDICT=FAIL
  ((AFTER_FDS <= 16)) || VERDICT=FAIL
  KIND_LABEL=$KIND
  [[ -z "$FROM" ]] || KIND_LABEL="$KIND, $SENDERS senders from $FROM"
  ROW="| ${QM_BENCH_LABEL:-commit $BENCH_COMMIT} | $KIND_LABEL | $COUNT | $PER_SECOND | $PEAK_FDS of $LIMIT | $EXHAUSTED | $(probe_summary tls) | $(probe_summary plain) | $(probe_summary s_client) | $AFTER_FDS | $VERDICT |"
  TABLE=$WORK/table.md
  echo "$ROW" >"$TABLE"
  put_row rotate "| ${QM_BENCH_LABEL:-commit $BENCH_COMMIT} | $KIND_LABEL | $COUNT | " "$ROW" \
    '\n# Rotating connection storms\n\n| build | kind | held | connections a second | most descriptors | "Too many open files" | curl over TLS: in, slowest | curl over plain HTTP | openssl s_client | descriptors 5 s after | goal |\n|---|---|---:|---:|---:|---:|---|---|---|---:|---|\n'
  cat "$TABLE"
  log "rotating storm: $VERDICT"
  [[ "$VERDICT" == PASS ]]
  exit
fi

# The median of three samples a second apart.
rss_now() {
  local samples=()
  for _ in 1 2 3; do
    samples+=("$(proc_rss_kib "$SERVER_PID")")
    sleep 1
  done
  printf '%s\n' "${samples[@]}" | sort -n | sed -n 2p
}

sleep 2
BEFORE=$(rss_now)
BEFORE_FDS=$(proc_fds "$SERVER_PID")
log "before: $(mib "$BEFORE") MiB, $BEFORE_FDS descriptors"

# Every 0.2 s: resident KiB and descriptors, for the peak.
while kill -0 "$SERVER_PID" 2>/dev/null; do
  printf '%s\t%s\n' "$(proc_rss_kib "$SERVER_PID")" "$(proc_fds "$SERVER_PID")"
  sleep 0.2
done >"$WORK/samples.tsv" 2>/dev/null &
PIDS+=("$!")

for ((storm = 1; storm <= STORMS; storm++)); do
  log "storm $storm: $COUNT $KIND connections"
  start_clients "$WORK/control-$storm" "$WORK/clients-$storm.txt" --port "$TARGET" \
    --count "$COUNT" --rate "$RATE" --kind "$KIND"
  # The server holds the crowd when it has a descriptor for nearly every connection.
  deadline=$((SECONDS + 30))
  while (($(proc_fds "$SERVER_PID") < BEFORE_FDS + COUNT * 99 / 100 && SECONDS < deadline)); do
    sleep 0.2
  done
  sleep 2
  echo >&7
  wait "$CLIENTS" || true
  exec 7>&-
  closed=$(date +%s)
  log "storm $storm: $(sed -n 1p "$WORK/clients-$storm.txt"), closed"
  # The server has let them go when its descriptors are back.
  deadline=$((SECONDS + 30))
  while (($(proc_fds "$SERVER_PID") > BEFORE_FDS + 16 && SECONDS < deadline)); do
    sleep 0.2
  done
  AT=()
  for after in "${AFTER[@]}"; do
    wait_s=$((closed + after - 1 - $(date +%s)))
    ((wait_s > 0)) && sleep "$wait_s"
    AT+=("$(rss_now)")
    log "storm $storm: $(mib "${AT[-1]}") MiB ${after} s after"
  done
  kill -0 "$SERVER_PID" 2>/dev/null || die "the server died; see $WORK"
done
read -r PEAK HELD < <(awk -v fds="$BEFORE_FDS" \
  '$1 > rss { rss = $1 } $2 > most { most = $2 } END { print rss, most - fds }' "$WORK/samples.tsv")
log "peak: $(mib "$PEAK") MiB, $HELD connections held at once"

# The figures of the last storm: 5, 30 and 60 s after it.
ABOVE=$((AT[1] - BEFORE))
PER_CONNECTION=$(awk -v p="$PEAK" -v b="$BEFORE" -v n="$HELD" \
  'BEGIN { if (n > 0) printf "%.1f", (p - b) / n; else print "-" }')
VERDICT=PASS
((ABOVE <= GOAL_KIB)) || VERDICT=FAIL
TABLE=$WORK/table.md
{
  echo "| ${QM_BENCH_LABEL:-commit $BENCH_COMMIT} | $KIND | $STORMS × $COUNT | $HELD | $(mib "$BEFORE") | $(mib "$PEAK") | $(mib "${AT[0]}") | $(mib "${AT[1]}") | $(mib "${AT[2]}") | $(mib "$ABOVE") | $VERDICT | $PER_CONNECTION |"
} >"$TABLE"
put_row storm "| ${QM_BENCH_LABEL:-commit $BENCH_COMMIT} | $KIND | $STORMS × $COUNT | " \
  "$(cat "$TABLE")" \
  '\n# Connection storms\n\nResident MiB of the server before the storms, the most connections it held at once, its peak, and 5, 30 and 60 s after the last connection of the last storm closed; the goal is at most 20 MiB above the level before, 30 s after. The last column is the peak above the level before per connection held at once, in KiB.\n\n| build | kind | storms | held at once | before | peak | 5 s | 30 s | 60 s | above at 30 s | goal | KiB per connection |\n|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|\n'
cat "$TABLE"
log "storm: $VERDICT ($(mib "$ABOVE") MiB above the level before, 30 s after)"
[[ "$VERDICT" == PASS ]]
