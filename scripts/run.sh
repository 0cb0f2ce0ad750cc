#!/usr/bin/env bash
# Installs what is missing, builds the server (Release) and runs it in the foreground from the
# folder run/, or the folder named by QUILLMOOR_RUN_DIR (every default file name is relative to
# the working directory). Arguments are passed on to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
echo "Building the server in build-release/ (the first build takes a few minutes)..."
# Other settings of the folder (scripts/test.sh builds its unit tests here too) stay as they are,
# so the two never rebuild each other's work.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Ninja's progress line, with the share done.
NINJA_STATUS="${NINJA_STATUS:-[%f/%t %p] }" cmake --build build-release --target quillmoor
root="$(pwd)"
run_dir="${QUILLMOOR_RUN_DIR:-run}"
# "-k" as the last argument detaches the server: it takes no keys then, only signals.
if [ $# -gt 0 ] && [ "${!#}" = "-k" ]; then
  echo "Starting the server detached in $run_dir/; to stop it, kill \$(cat $run_dir/quillmoor.pid)."
else
  echo "Running the server in $run_dir/; to stop it, type x, Enter, y, Enter."
fi
mkdir -p "$run_dir"
cd "$run_dir"
exec "$root/build-release/app/quillmoor" "$@"
