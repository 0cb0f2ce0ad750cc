#!/usr/bin/env bash
# Builds everything with ThreadSanitizer in build-tsan and runs the tests of threaded code, listed
# below: the unit tests of what several threads share (pool, log, distribution, receivers, long
# polls, logins and sessions, outgoing calls and their look-ups, TLS sockets, their session cache
# and handshake policy, mount admission) and the end-to-end tests that drive the instrumented
# server hardest (streaming, handovers, notification queue, listener moves, hostile peers, login
# hold, TLS storms and resets). Each program runs whole, one after the other; arguments go to
# every program (--gtest_filter=..., --gtest_repeat=N). Exits non-zero when a program fails or
# the sanitizer reports anything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMOOR_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "${QM_JOBS:-$(nproc)}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

programs=(
  core_ThreadPoolTest
  core_LogTest
  packet_PacketDistributionTest
  stream_SourceListPoolTest
  stream_MountPushTest
  stream_ReceiverListTest
  stream_ReceiverTest
  stream_ReceiverRequestTest
  stream_ReceiverLongPollTest
  stream_StatsWatchTest
  server_LoginHoldTest
  server_LoginTest
  server_ConnectionWatchTest
  server_HttpAuthTest
  outgoing_APITest
  outgoing_NotificationQueueTest
  outgoing_HttpClientTest
  outgoing_HostLookUpTest
  stream_PullSourceTest
  directory_YellowPageTest
  directory_PublicationPoolTest
  server_EncryptedSocketTest
  server_SSLContextTest
  server_HandshakePolicyTest
  server_SessionsTest
  stream_MountAdmissionTest
  stream_NotificationSessionTest
  stream_ReceiverStreamTest
  e2e_StreamingTest
  e2e_HandoverTest
  e2e_NotificationQueueTest
  e2e_ListenerMoveTest
  e2e_HostilePeerTest
  e2e_LoginHoldTest
  e2e_FaultHandshakeTest
)
failed=()
cd build-tsan/tests
for program in "${programs[@]}"; do
  echo "== $program"
  if ! timeout 900 "./$program" "$@"; then
    failed+=("$program")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed under ThreadSanitizer: ${failed[*]}" >&2
  exit 1
fi
echo "ThreadSanitizer: ${#programs[@]} programs clean"
