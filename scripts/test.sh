#!/usr/bin/env bash
# Installs what is missing, checks the formatting and the layers of the libraries, builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test (unit and
# end-to-end), after building the Release build users run (jemalloc) and running its unit tests.
# Both builds treat compiler warnings as errors. Arguments go to both runs of ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/format.sh --check
python3 scripts/check-layers.py
jobs=$(nproc)
# Line tables are all a sanitizer's report needs; full debugging information cost about a sixth
# of the compile time.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DQUILLMOOR_WERROR=ON "-DQUILLMOOR_SANITIZE=address;undefined" >/dev/null
cmake --build build-test -j "$jobs"
# The Release server (the first-steps test runs the README's scripts/run.sh, which builds it
# here and leaves these settings as they are) and its unit tests: what only the sanitizers'
# allocator hides, such as a measurement of the heap, shows here.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=ON \
  -DQUILLMOOR_WERROR=ON >/dev/null
cmake --build build-release -j "$jobs" --target quillmoor unit_tests
(cd build-release && ctest --output-on-failure -j "$((jobs + 1))" --timeout 300 -L unit "$@")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build-test
# One test more than there are cores, here and for the Release unit tests above: the tests spend
# much of their time waiting on real time (players, encoders, time limits), and run side by side
# (HACKING.md, Tests).
ctest --output-on-failure -j "$((jobs + 1))" --timeout 300 "$@"
