# Shell pieces shared by the benchmark scripts (sourced, never run by itself): logging, the
# processes a script starts and their cleanup on exit, loopback ports, the descriptor limit, the
# Release build, Quillmoor servers with a live feed and their public counts, CPU and memory of a
# process from /proc, the test stream and the Markdown results file with its markers.
#
# The sourcing script sets REPO, BUILD, KEEP, START_WAIT and BITRATE_KBPS first, and QM_BIN
# before it starts a server.

log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

PIDS=()
WORK=""
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PIDS=()
  if [[ -n "$WORK" && -d "$WORK" ]]; then
    if [[ "$KEEP" == 1 ]]; then
      log "kept $WORK"
    else
      rm -rf "$WORK"
    fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Stops one process this script started and forgets it.
stop_pid() {
  local pid=$1 grace=${2:-15} i
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < grace * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill_pid "$pid"
}

# Kills one process this script started at once (SIGKILL), reaps it and forgets it.
kill_pid() {
  local pid=$1
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local kept=()
  for p in "${PIDS[@]}"; do
    [[ "$p" == "$pid" ]] || kept+=("$p")
  done
  PIDS=("${kept[@]+"${kept[@]}"}")
}

free_port() {
  free_ports 1
}

# Prints that many free ports of 127.0.0.1, all different: each is held until all are picked.
free_ports() {
  python3 -c 'import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"
}

# Waits until the process listens on the port (of 127.0.0.1, or of the address given third).
wait_listening() {
  local port=$1 pid=$2 host=${3:-127.0.0.1} deadline=$((SECONDS + START_WAIT))
  while ((SECONDS < deadline)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Starts Quillmoor ($QM_BIN) in its folder, listening on the port (of 127.0.0.1, or of the
# address given fourth), with the given configuration lines and the standard input given fifth
# (its console; none by default); STARTED gets its pid. Its standard error is appended to, so a
# server started again in its folder keeps the reports of its earlier runs. With QM_UNDER set
# (words of a command, such as a profiler), the server runs under that command, and STARTED is
# the command's pid.
start_server() {
  local dir=$1 port=$2 extra=$3 host=${4:-127.0.0.1} input=${5:-/dev/null}
  mkdir -p "$dir"
  printf 'Listen=%s:%s\nScreenLog=false\nRealtimeLog=false\nWebLog=false\nLogFile=quillmoor.log\nW3CLogFile=0\nPidFile=0\nUserFile=quillmoor-users.xml\n%s' \
    "$host" "$port" "$extra" >"$dir/quillmoor.conf"
  local under=()
  [[ -z "${QM_UNDER:-}" ]] || read -r -a under <<<"$QM_UNDER"
  (cd "$dir" && exec "${under[@]}" "$QM_BIN" quillmoor.conf) <"$input" >>"$dir/stdout" \
    2>>"$dir/stderr" &
  STARTED=$!
  PIDS+=("$STARTED")
  wait_listening "$port" "$STARTED" "$host" || die "the server in $dir did not start; see $dir"
}

# The pid of the Quillmoor ($QM_BIN) among the descendants of a process (itself included).
server_below() {
  local pid=$1 child
  if [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$(readlink -f "$QM_BIN")" ]]; then
    echo "$pid"
    return 0
  fi
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    server_below "$child" && return 0
  done
  return 1
}

# The number a server's public export holds under `key` (0 when it cannot be read); the server
# listens on 127.0.0.1, or on the address given third.
public_count() {
  curl -s -m 10 "http://${3:-127.0.0.1}:$1/status.json" | jq -r ".$2 // 0" 2>/dev/null || echo 0
}
wait_count() {
  local port=$1 key=$2 want=$3 limit=$4 host=${5:-127.0.0.1} deadline=$((SECONDS + $4))
  while ((SECONDS < deadline)); do
    (($(public_count "$port" "$key" "$host") >= want)) && return 0
    sleep 1
  done
  die "$key did not reach $want within $limit s (now $(public_count "$port" "$key" "$host")); see $WORK"
}

# Feeds a file in a loop in real time to the mount /live of the server on the port (of 127.0.0.1,
# or of the address given fifth) as the user "source" with the given password, and waits until
# the server has it on the air. ffmpeg is started again while the server refuses it (a server
# may accept before its mounts are loaded). FEED_PID gets its pid.
feed_live() {
  local port=$1 pass=$2 media=$3 log=$4 host=${5:-127.0.0.1} deadline=$((SECONDS + START_WAIT))
  FEED_PID=""
  while (($(public_count "$port" active_sources "$host") < 1)); do
    ((SECONDS < deadline)) || die "the server on $host:$port has no stream; see $log"
    if [[ -z "$FEED_PID" ]] || ! kill -0 "$FEED_PID" 2>/dev/null; then
      [[ -z "$FEED_PID" ]] || stop_pid "$FEED_PID" 1
      ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$media" -c copy \
        -id3v2_version 0 -write_xing 0 -content_type audio/mpeg -ice_name "Bench tone" -f mp3 \
        "icecast://source:$pass@$host:$port/live" </dev/null >>"$log" 2>&1 &
      FEED_PID=$!
      PIDS+=("$FEED_PID")
    fi
    sleep 0.5
  done
}

# A process's CPU time (user + system) in clock ticks, and its resident set in KiB, from /proc.
proc_cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
proc_rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The CPU seconds per second a process takes over the given number of seconds.
cpu_share() {
  local pid=$1 seconds=$2 before after
  before=$(proc_cpu_ticks "$pid")
  sleep "$seconds"
  after=$(proc_cpu_ticks "$pid")
  awk -v d=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" \
    'BEGIN { printf "%.4f", d / hz / s }'
}

random_secret() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# Raises the descriptor limit to the hard limit; FD_LIMIT gets the result.
raise_fd_limit() {
  local hard
  hard=$(ulimit -Hn)
  ulimit -n "$hard" || true
  FD_LIMIT=$(ulimit -n)
  log "descriptor limit: $FD_LIMIT (hard $hard)"
}

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is needed"
  done
}

# Builds the given targets of the Release build in $BUILD.
build_release() {
  log "building Quillmoor (Release) in $BUILD"
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_BENCH=ON \
    -DQUILLMOOR_TESTS=OFF >/dev/null
  ninja -C "$BUILD" -j"${QM_BENCH_JOBS:-3}" "$@" >/dev/null
}

# Writes a 20-second MP3 of $BITRATE_KBPS kbit/s (a tone with some noise) to the given file.
make_tone() {
  log "making the test stream"
  ffmpeg -hide_banner -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=20" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.1:sample_rate=44100:duration=20" \
    -filter_complex "amix=inputs=2,aformat=channel_layouts=stereo" \
    -c:a libmp3lame -b:a "${BITRATE_KBPS}k" -id3v2_version 0 -write_xing 0 "$1"
}

# Puts the table file between the markers (begin, end) of the Markdown file in place of what
# stood there: the file keeps the latest run of each kind, and git the ones before. The text
# outside the markers is kept; a file without the markers gets them appended under the heading.
put_table() {
  local out=$1 table=$2 begin=$3 end=$4 heading=$5
  if [[ ! -f "$out" ]] || ! grep -qF "$begin" "$out"; then
    [[ ! -s "$out" ]] || echo >>"$out"
    printf '%s\n\n%s\n%s\n' "$heading" "$begin" "$end" >>"$out"
  fi
  awk -v table="$table" -v b="$begin" -v e="$end" '
    $0 == b { print; while ((getline line < table) > 0) print line; inside = 1; next }
    $0 == e { inside = 0 }
    !inside { print }
  ' "$out" >"$out.new" && mv "$out.new" "$out"
}

# The commit a run measures, taken when it starts (a run lasts long enough for the next commit
# to land meanwhile), and whether the code differed from it (results written meanwhile do not
# count).
BENCH_COMMIT=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo unknown)
if ! git -C "$REPO" diff --quiet HEAD -- . ':!bench/results.md' ':!bench/results' \
  2>/dev/null; then
  BENCH_COMMIT="$BENCH_COMMIT with changes not committed"
fi

# The heading of a run: QM_BENCH_LABEL, else the date and the commit.
run_label() {
  echo "${QM_BENCH_LABEL:-"Run of $(date -u '+%Y-%m-%d %H:%M UTC'), commit $BENCH_COMMIT"}"
}

# The machine a run measured on: cores, processor, kernel.
machine_text() {
  echo "$(nproc) cores ($(sed -n 's/^model name\s*:\s*//p' /proc/cpuinfo | head -1)), $(uname -sr)"
}

# The value of key=value in a RESULT line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
