#!/usr/bin/env bash
# Installs what is missing, checks the formatting and the layers of the libraries, builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test (unit and
# end-to-end): first the tests that judge real time (a player's timing, an encoder's rate) while
# the rest is built, with the Release build users run (jemalloc), then the Release unit tests,
# then every other test. Both builds treat compiler warnings as errors. Arguments go to every
# run of ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/format.sh --check
python3 scripts/check-layers.py
jobs=$(nproc)
# Line tables are all a sanitizer's report needs; full debugging information cost about a sixth
# of the compile time. Precompiled headers cut the compile time by a quarter on two cores, and
# add to it on eight, where every compiler loading its 100 MB at once costs more than the
# parsing they spare. The Release build precompiles for its test programs only: it builds the
# server as users do, which shows a file that leaves out an include.
pch=OFF
release_pch=OFF
if [ "$jobs" -le 4 ]; then
  pch=all
  release_pch=tests
fi
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DQUILLMOOR_PCH="$pch" -DQUILLMOOR_WERROR=ON "-DQUILLMOOR_SANITIZE=address;undefined" >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The Release server (the first-steps test runs the README's scripts/run.sh, which builds it
# here and leaves these settings as they are) and its unit tests: what only the sanitizers'
# allocator hides, such as a measurement of the heap, shows here.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=ON \
  -DQUILLMOOR_PCH="$release_pch" -DQUILLMOOR_WERROR=ON >/dev/null
# The tests that judge real time run alone for minutes, mostly waiting on it: once their
# programs are built, the rest of both builds goes on beside them at the lowest priority, which
# takes only the time they leave. lld writes a program whole when its link ends, so the tests'
# listing never reads one half written.
cmake --build build-test -j "$jobs" --target timing_tests
(nice -n 19 cmake --build build-test -j "$jobs" >build-test/test-build.log 2>&1 &&
  nice -n 19 cmake --build build-release -j "$jobs" --target quillmoor unit_tests \
    >build-release/test-build.log 2>&1) &
builds=$!
timed=0
(cd build-test && ctest --output-on-failure --timeout 300 -L timing "$@") || timed=$?
built=0
wait "$builds" || built=$?
cat build-test/test-build.log
if [ -f build-release/test-build.log ]; then
  cat build-release/test-build.log
fi
if [ "$timed" -ne 0 ] || [ "$built" -ne 0 ]; then
  exit 1
fi
(cd build-release && ctest --output-on-failure -j "$((jobs + 1))" --timeout 300 -L unit "$@")
cd build-test
# One test more than there are cores, here and for the Release unit tests above: the tests spend
# much of their time waiting on real time (players, encoders, time limits), and run side by side
# (HACKING.md, Tests).
ctest --output-on-failure -j "$((jobs + 1))" --timeout 300 -LE timing "$@"
