/*
 * Receives stream bytes at a measured pace and accounts for them in two ways. receive_some files
 * each positive count under the current second, and GetBytesPerSecondAt feeds those seconds to a
 * TransferRate. The lifetime total instead comes from the sockets' own counters, so SetSocket adds
 * the old socket's count before swapping it out.
 */
#include "packet/MediaReader.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <thread>
#include <utility>

#include "core/TransferRate.h"
#include "server/Socket.h"

namespace {
// Entries kept before a new second is added: the history ends with at most one more.
constexpr std::size_t kMaxHistoryBeforeAdd = 10;
} // namespace

MediaReader::MediaReader() = default;

const char* MediaReader::TakeFailureReason() { return std::exchange(failure_reason, nullptr); }

// Only the pointer is kept, so the text must outlive the later TakeFailureReason, as a string
// literal does.
int MediaReader::refuse(const char* reason, int result) {
  failure_reason = reason;
  return result;
}

MediaReader::~MediaReader() = default;

int MediaReader::Read(char* /*buffer*/, unsigned long long /*offset*/,
                      unsigned long long /*count*/) {
  return SOCKET_ERROR;
}

void MediaReader::Reset() {}

std::shared_ptr<METADATA> MediaReader::GetMetaData() { return metadata; }

std::shared_ptr<Socket> MediaReader::GetSocket() {
  std::lock_guard<spinlock> guard(socket_lock);
  return socket;
}

void MediaReader::SetSocket(std::shared_ptr<Socket> new_socket) {
  // The old connection is released after the lock: closing it is a system call.
  std::shared_ptr<Socket> old = std::move(new_socket);
  // `old` is declared before this guard and so destroyed after the unlock; swapping the two
  // declarations would release the connection under the spinlock.
  std::lock_guard<spinlock> guard(socket_lock);
  if (socket) {
    previous_bytes.fetch_add(socket->BytesRead());
  }
  socket.swap(old);
}

std::uint64_t MediaReader::GetBytesRead() {
  // Under the lock, so that a replacement never shows the old connection's bytes twice.
  std::lock_guard<spinlock> guard(socket_lock);
  std::uint64_t total = previous_bytes.load();
  if (socket) {
    total += socket->BytesRead();
  }
  return total;
}

std::string MediaReader::GetIP() {
  std::shared_ptr<Socket> current = GetSocket();
  return current ? current->GetIP() : std::string();
}

std::uint64_t MediaReader::GetBytesPerSecond(bool last_ten) {
  return GetBytesPerSecondAt(time(nullptr), last_ten);
}

void MediaReader::set_transfer_diff(unsigned int bytes) {
  set_transfer_diff_at(time(nullptr), bytes);
}

void MediaReader::set_transfer_diff_at(time_t now, unsigned int bytes) {
  std::lock_guard<spinlock> guard(history_lock);
  // With 11 seconds held the oldest goes first: more bytes in the same second leave 10 entries, a
  // new second makes 11 again.
  while (transfer_history.size() > kMaxHistoryBeforeAdd) {
    transfer_history.erase(transfer_history.begin());
  }
  transfer_history[now] += bytes;
}

std::uint64_t MediaReader::GetBytesPerSecondAt(time_t now, bool last_ten) {
  TransferRate rate(now, last_ten);
  std::lock_guard<spinlock> guard(history_lock);
  for (const auto& [second, bytes] : transfer_history) {
    rate.Count(second, bytes);
  }
  return rate.PerSecond();
}

int MediaReader::receive_some(Socket& connection, char* dest, unsigned long long count,
                              int timeout_seconds) {
  const int step = static_cast<int>(std::min<unsigned long long>(count, INT_MAX));
  if (drained_at != std::chrono::steady_clock::time_point{}) {
    std::this_thread::sleep_until(drained_at + kReceivePace);
  }
  const int r = connection.Recv(dest, step, 0, timeout_seconds);
  if (r > 0) {
    set_transfer_diff(static_cast<unsigned int>(r));
    const auto now = std::chrono::steady_clock::now();
    if (now - pace_began >= kReceivePace) {
      // A pace begun 150 ms ago becomes the previous one; one begun 250 ms ago is too old to
      // adjoin the new pace, so 0 is carried.
      previous_pace_bytes = now - pace_began < 2 * kReceivePace ? pace_bytes : 0;
      pace_began = now;
      pace_bytes = 0;
    }
    pace_bytes += static_cast<std::uint64_t>(r);
    const bool trickle = pace_bytes + previous_pace_bytes < kPacedBytes;
    // A full receive may have left bytes waiting, so the next one is not delayed. Nor is it after
    // 6000 bytes in the previous pace and 12000 in this one, as 18000 exceeds kPacedBytes.
    drained_at = r < step && trickle ? now : std::chrono::steady_clock::time_point{};
  }
  return r;
}
