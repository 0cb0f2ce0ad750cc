#!/usr/bin/env bash
# Notification addresses that do not answer: what 1,000 mounts whose listener-add addresses take
# each connection and never answer cost Quillmoor (Release build), and how long a listener of a
# mount whose address answers at once waits beside them. Each silent mount (Auth on, so its
# listeners wait for the answer) gets listeners asking at once; the server's threads, descriptors
# and resident memory are read from /proc before and while the calls wait, and an answering
# mount's listener is timed five times. The Markdown table goes into bench/results.md between
# the notify markers, in place of the run before.
#
# Settings (environment):
#   QM_BENCH_BUILD    build folder for the Release build        (default: <repo>/build-bench)
#   QM_NOTIFY_MOUNTS  mounts with a silent address               (default: 1000)
#   QM_NOTIFY_ASKING  listeners asking each silent mount at once  (default: 2)
#   QM_BENCH_OUT      Markdown file for the table                (default: <repo>/bench/results.md)
#   QM_BENCH_LABEL    heading of this run in the file            (default: the commit and the date)
#   QM_BENCH_KEEP     1 keeps the temporary folder with the config and logs

set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QM_BENCH_BUILD:-$REPO/build-bench}
MOUNTS=${QM_NOTIFY_MOUNTS:-1000}
ASKING=${QM_NOTIFY_ASKING:-2}
OUT=${QM_BENCH_OUT:-$REPO/bench/results.md}
KEEP=${QM_BENCH_KEEP:-0}
BITRATE_KBPS=128
START_WAIT=60

. "$REPO/bench/common.sh"

raise_fd_limit
need_tools cmake ninja python3
build_release quillmoor
QM_BIN=$BUILD/app/quillmoor

WORK=$(mktemp -d /tmp/quillmoor-notify.XXXXXX)

# The silent addresses: one process listening on every port, taking each connection and never
# reading or answering; and the answering address, which admits every listener at once.
python3 - "$MOUNTS" >"$WORK/ports" 2>"$WORK/peers.err" <<'PY' &
import selectors, socket, sys, time
count = int(sys.argv[1])
sel = selectors.DefaultSelector()
listening = []
for _ in range(count + 1):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    s.setblocking(False)
    listening.append(s)
print(" ".join(str(s.getsockname()[1]) for s in listening), flush=True)
answering = listening.pop()
for s in listening:
    sel.register(s, selectors.EVENT_READ, "silent")
sel.register(answering, selectors.EVENT_READ, "answer")
held = []
deadline = time.time() + 600
while time.time() < deadline:
    for key, _ in sel.select(1):
        if key.data == "silent":
            conn, _ = key.fileobj.accept()
            held.append(conn)
        elif key.data == "answer":
            conn, _ = key.fileobj.accept()
            conn.settimeout(5)
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(4096)
            conn.sendall(b"HTTP/1.0 200 OK\r\nicecast-auth-user: 1\r\n\r\n")
            conn.close()
PY
PIDS+=("$!")
for _ in $(seq 100); do
  [[ -s "$WORK/ports" ]] && break
  sleep 0.1
done
read -r -a PORTS <"$WORK/ports"
ANSWERING=${PORTS[$MOUNTS]}

CONFIG="SocketTimeout=30
AdminUser=admin
AdminPass=adminpw
SourceMount1=/base
SourceUser1=deejay
SourcePass1=secret
"
for ((i = 0; i < MOUNTS; i++)); do
  n=$((i + 2))
  CONFIG+="SourceMount$n=/quiet$i
SourceBackup$n=/base
SourceAuth$n=1
SourceNotifyListenerAdd$n=http://127.0.0.1:${PORTS[$i]}/add
"
done
OPEN=$((MOUNTS + 2))
CONFIG+="SourceMount$OPEN=/open
SourceBackup$OPEN=/base
SourceAuth$OPEN=1
SourceNotifyListenerAdd$OPEN=http://127.0.0.1:$ANSWERING/add
"
PORT=$(free_port)
start_server "$WORK/server" "$PORT" "$CONFIG"
SERVER_PID=$STARTED
make_tone "$WORK/tone.mp3"
ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$WORK/tone.mp3" -c copy \
  -content_type audio/mpeg -f mp3 "icecast://deejay:secret@127.0.0.1:$PORT/base" \
  </dev/null >>"$WORK/feed.log" 2>&1 &
PIDS+=("$!")
sleep 3

threads() { ls "/proc/$SERVER_PID/task" | wc -l; }
descriptors() { ls "/proc/$SERVER_PID/fd" | wc -l; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
# Seconds until a fresh listener of the path has its answer's whole header, or "none" within 10 s
# (the stream itself is not waited for).
header_wait() {
  python3 - "$PORT" "$1" <<'PY'
import socket, sys, time
started = time.monotonic()
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.settimeout(10)
s.sendall(("GET %s HTTP/1.0\r\n\r\n" % sys.argv[2]).encode())
got = b""
try:
    while b"\r\n\r\n" not in got:
        piece = s.recv(4096)
        if not piece:
            break
        got += piece
except socket.timeout:
    pass
print("%.3f" % (time.monotonic() - started) if b"\r\n\r\n" in got else "none")
PY
}

T0=$(threads); D0=$(descriptors); R0=$(rss_kib)
OPEN_ALONE=$(header_wait /open)
log "asking each of $MOUNTS silent mounts $ASKING times"
python3 - "$PORT" "$MOUNTS" "$ASKING" >"$WORK/askers.out" 2>&1 <<'PY' &
import socket, sys, time
port, mounts, asking = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
held = []
for i in range(mounts):
    for _ in range(asking):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(("GET /quiet%d HTTP/1.0\r\n\r\n" % i).encode())
        held.append(s)
time.sleep(40)
PY
PIDS+=("$!")
sleep 10
T1=$(threads); D1=$(descriptors); R1=$(rss_kib)
WAITS=()
for _ in 1 2 3 4 5; do
  WAITS+=("$(header_wait /open)")
done
stop_pid "$SERVER_PID"

TABLE=$WORK/table.md
{
  echo "### $(run_label)"
  echo
  echo "Machine: $(machine_text)."
  echo "$MOUNTS mounts (Auth) whose listener-add addresses take each connection and never answer (\`SocketTimeout=30\`), each asked by $ASKING listeners at once; the server's threads, descriptors and resident memory from /proc before and 10 s after, and a listener of a mount whose address answers at once (time to the answer's whole header)."
  echo
  echo "| | threads | descriptors | resident memory | answering mount's listener |"
  echo "|---|---:|---:|---:|---|"
  echo "| before | $T0 | $D0 | $((R0 / 1024)) MiB | ${OPEN_ALONE} s |"
  echo "| beside the silent calls | $T1 | $D1 | $((R1 / 1024)) MiB | ${WAITS[*]} s |"
  echo
} >"$TABLE"
put_table "$OUT" "$TABLE" "<!-- notify:begin -->" "<!-- notify:end -->" \
  "# Notification addresses that never answer: 1,000 mounts"
cat "$TABLE"
log "table written to $OUT"
