#!/usr/bin/env bash
# Builds everything with ThreadSanitizer in build-tsan and runs the tests of the threaded core:
# the thread pool, the log thread, packet distribution, the source registry on the pool, the
# receivers, the long polls that wait for a change of the statistics (pool, panel, connection
# watch, their waiting lists), the connection watch, the login hold and the Digest nonce counts
# that pool workers share, notification calls that a stop abandons and the admissions waiting on
# them, the notification queue's rules, the outgoing client's loop and its look-ups, a relay
# waiting for its connect and directory entries woken by their calls' ends,
# the notification calls with their shares per address and the sessions released into them,
# the queued notification calls of listeners joining, moved by the panel and moving to a fallback
# and back, TLS connections and the policy of their handshakes, a mount's sources (encoders
# coming and going while its thread retries a relay), and the end-to-end streaming, handover,
# notification queue, listener move, hostile peer, login hold and TLS storm tests (which start the
# instrumented server; the hostile peers change titles in-band and by update; the storms end
# handshakes from the listener, which waits for room, while workers run them). Each test program runs whole, one
# after the other; arguments are passed to every program (--gtest_filter=..., --gtest_repeat=N).
# Exits non-zero when a program fails or the sanitizer reports anything.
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
  stream_PullSourceTest
  directory_YellowPageTest
  directory_PublicationPoolTest
  server_EncryptedSocketTest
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
