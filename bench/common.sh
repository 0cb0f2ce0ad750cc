# Shell pieces shared by the benchmark scripts (sourced, never run by itself): logging, the
# processes a script starts and their cleanup on exit, loopback ports, the descriptor limit, the
# Release build, the test stream and the Markdown results file with its markers.
#
# The sourcing script sets REPO, BUILD, KEEP, START_WAIT and BITRATE_KBPS first.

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
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local kept=()
  for p in "${PIDS[@]}"; do
    [[ "$p" == "$pid" ]] || kept+=("$p")
  done
  PIDS=("${kept[@]+"${kept[@]}"}")
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() {
  local port=$1 pid=$2 deadline=$((SECONDS + START_WAIT))
  while ((SECONDS < deadline)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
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

# Puts a table (a file) right after the begin marker of a Markdown file, so the newest run comes
# first; the text outside the markers is kept. A file without the markers gets them appended
# under the given heading.
insert_table() {
  local out=$1 table=$2 begin=$3 end=$4 heading=$5
  if [[ ! -f "$out" ]] || ! grep -qF "$begin" "$out"; then
    [[ ! -s "$out" ]] || echo >>"$out"
    printf '%s\n\n%s\n%s\n' "$heading" "$begin" "$end" >>"$out"
  fi
  awk -v table="$table" -v mark="$begin" '
    { print }
    $0 == mark { while ((getline line < table) > 0) print line }
  ' "$out" >"$out.new" && mv "$out.new" "$out"
}

# The heading of a run: QM_BENCH_LABEL, else the date and the commit.
run_label() {
  echo "${QM_BENCH_LABEL:-"Run of $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo unknown)"}"
}

# The machine a run measured on: cores, processor, kernel.
machine_text() {
  echo "$(nproc) cores ($(sed -n 's/^model name\s*:\s*//p' /proc/cpuinfo | head -1)), $(uname -sr)"
}

# The value of key=value in a RESULT line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
