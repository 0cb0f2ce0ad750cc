# The stages of scripts/test.sh and the summary that ends it: sourced by it (and by the test of
# the summary). A stage's failure is noted and the next stage runs; `finish` names every test that
# was skipped, with why, then every stage and test that failed, and ends the shell with 0 when
# nothing failed, else 1.

stages_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failures=()
skips=()
# Runs a stage; a failure is noted, and the stage's status answered.
stage() {
  local name=$1
  shift
  echo "== $name"
  local status=0
  "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    failures+=("$name (status $status)")
  fi
  return "$status"
}
# Runs a command with its standard output dropped.
quietly() {
  "$@" >/dev/null
}
# The tests a ctest run in `$1` left failed, from its own record.
failed_tests() {
  local record=$1/Testing/Temporary/LastTestsFailed.log
  if [ -f "$record" ]; then
    sed 's/^[0-9]*:/  /' "$record"
  fi
}
# The tests a ctest run in `$1` skipped, each with why, from its JUnit record and the results
# its test programs wrote whole.
skipped_tests() {
  local folder=$1
  python3 "$stages_dir/skipped-tests.py" "$folder/Testing/Temporary/LastJUnit.xml" \
    "$folder/Testing/Temporary/LastTestsFailed.log" "$folder/Testing/Temporary/GTestResults" |
    sed 's/^/  /'
}
# Runs ctest in the build folder `$1` with the rest as arguments; failed tests join the stage's
# note, skipped ones the list of skips.
run_tests() {
  local name=$1 folder=$2
  shift 2
  rm -rf "$folder/Testing/Temporary/LastTestsFailed.log" "$folder/Testing/Temporary/LastJUnit.xml" \
    "$folder/Testing/Temporary/GTestResults"
  echo "== $name"
  local status=0
  (cd "$folder" && GTEST_OUTPUT="xml:$PWD/Testing/Temporary/GTestResults/" ctest \
    --output-on-failure --output-junit "$PWD/Testing/Temporary/LastJUnit.xml" "$@") || status=1
  local skipped
  skipped=$(skipped_tests "$folder")
  if [ -n "$skipped" ]; then
    skips+=("$name:"$'\n'"$skipped")
  fi
  if [ "$status" -eq 0 ]; then
    return 0
  fi
  failures+=("$name:"$'\n'"$(failed_tests "$folder")")
  return 1
}
finish() {
  echo
  if [ ${#skips[@]} -ne 0 ]; then
    echo "SKIPPED:"
    printf ' - %s\n' "${skips[@]}"
  fi
  if [ ${#failures[@]} -eq 0 ]; then
    echo "Every stage passed."
    exit 0
  fi
  echo "FAILED:"
  printf ' - %s\n' "${failures[@]}"
  exit 1
}
