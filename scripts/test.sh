#!/usr/bin/env bash
# Installs what is missing, checks the formatting and the layers of the libraries, builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test (unit and
# end-to-end): first the tests that judge real time (a player's timing, an encoder's rate) while
# the rest is built, with the Release build users run (jemalloc), then the Release unit tests,
# then every other test. Both builds treat compiler warnings as errors. Arguments go to every
# run of ctest.
# Every stage runs whatever an earlier one did (a stage that needs a build that failed is told
# as not run), and the end names every stage and test that failed before the command fails, so
# one failure never hides the rest, and every test that was skipped, with why, whatever the end.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# The stages, their notes and the summary at the end.
source scripts/test-stages.sh

stage "install what is missing" bash scripts/install-deps.sh
stage "format check" bash scripts/format.sh --check
stage "layer check" python3 scripts/check-layers.py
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
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
test_configured=0
release_configured=0
stage "configure the sanitizer build" quietly cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUILLMOOR_PCH="$pch" -DQUILLMOOR_WERROR=ON \
  "-DQUILLMOOR_SANITIZE=address;undefined" && test_configured=1
# The Release server (the first-steps test runs the README's scripts/run.sh, which builds it
# here and leaves these settings as they are) and its unit tests: what only the sanitizers'
# allocator hides, such as a measurement of the heap, shows here.
stage "configure the Release build" quietly cmake -S . -B build-release -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=ON -DQUILLMOOR_PCH="$release_pch" \
  -DQUILLMOOR_WERROR=ON && release_configured=1

timing_built=0
if [ "$test_configured" -eq 1 ]; then
  stage "build the timing tests" cmake --build build-test -j "$jobs" --target timing_tests &&
    timing_built=1
fi
# The tests that judge real time run alone for minutes, mostly waiting on it: once their
# programs are built, the rest of both builds goes on beside them at the lowest priority, which
# takes only the time they leave. lld writes a program whole when its link ends, so the tests'
# listing never reads one half written.
rm -f build-test/test-build.log build-release/test-build.log
(
  status=0
  if [ "$test_configured" -eq 1 ]; then
    nice -n 19 cmake --build build-test -j "$jobs" >build-test/test-build.log 2>&1 || status=1
  fi
  if [ "$release_configured" -eq 1 ]; then
    nice -n 19 cmake --build build-release -j "$jobs" --target quillmoor unit_tests \
      >build-release/test-build.log 2>&1 || status=$((status + 2))
  fi
  exit "$status"
) &
builds=$!
if [ "$timing_built" -eq 1 ]; then
  run_tests "timing tests" build-test --timeout 300 -L timing "$@"
else
  failures+=("timing tests: not run, their programs did not build")
fi
built=0
wait "$builds" || built=$?
for log in build-test/test-build.log build-release/test-build.log; do
  if [ -f "$log" ]; then
    cat "$log"
  fi
done
test_built=$test_configured
release_built=$release_configured
if [ $((built & 1)) -ne 0 ]; then
  failures+=("the sanitizer build")
  test_built=0
fi
if [ $((built & 2)) -ne 0 ]; then
  failures+=("the Release build")
  release_built=0
fi

# One test more than there are cores, here and for the sanitizer suite below: the tests spend
# much of their time waiting on real time (players, encoders, time limits), and run side by side
# (HACKING.md, Tests).
if [ "$release_built" -eq 1 ]; then
  run_tests "Release unit tests" build-release -j "$((jobs + 1))" --timeout 300 -L unit "$@"
else
  failures+=("Release unit tests: not run, the Release build failed")
fi
if [ "$test_built" -eq 1 ]; then
  run_tests "sanitizer suite" build-test -j "$((jobs + 1))" --timeout 300 -LE timing "$@"
else
  failures+=("sanitizer suite: not run, the sanitizer build failed")
fi
finish
