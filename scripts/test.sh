#!/usr/bin/env bash
# Installs what is missing, checks the formatting and the layers of the libraries, builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test (unit and
# end-to-end). Both builds treat compiler warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/format.sh --check
python3 scripts/check-layers.py
jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMOOR_WERROR=ON \
  "-DQUILLMOOR_SANITIZE=address;undefined" >/dev/null
cmake --build build-test -j "$jobs"
# The first-steps test runs the README's scripts/run.sh, which builds this same Release binary;
# built here, that test does not spend its time limit compiling.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF \
  -DQUILLMOOR_WERROR=ON >/dev/null
cmake --build build-release -j "$jobs" --target quillmoor
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build-test
ctest --output-on-failure -j "$jobs" --timeout 300 "$@"
