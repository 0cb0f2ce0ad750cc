#pragma once
// MediaReader: base of every input reader (ICY, HTTP, file). It holds the connection, the
// stream's current in-band metadata and the byte accounting that statistics and admission read.
//
// Ownership: made with std::make_shared of the concrete reader and held as
// std::shared_ptr<MediaReader>; a source and its packet buffer share one reader. Never copied.
//
// Threads: Read, Reset, set_transfer_diff and GetMetaData run on the one thread that feeds the
// stream; `metadata` is replaced and read only there. GetBytesRead, GetBytesPerSecond(At), GetIP,
// GetSocket and SetSocket may be called from any thread: `socket_lock` guards the socket
// pointer, `history_lock` the transfer history, and `previous_bytes` only grows atomically.
// Derived constructors may set `socket` directly (nothing else sees the object yet).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "core/spinlock.h"
#include "packet/Buffer.h"

class Socket;

class MediaReader {
public:
  MediaReader();
  virtual ~MediaReader();
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  // Reads at most `count` bytes into buffer[offset, offset + count): what has arrived, without
  // waiting for the whole count (a packet cutter must get each packet as soon as its bytes are
  // in). Answers a positive count, 0 at the end of the stream, -1 on an error, -2 on a
  // time-out. The base reads nothing: -1.
  virtual int Read(char* buffer, unsigned long long offset, unsigned long long count);
  // Forgets any partial input state. The base has none.
  virtual void Reset();

  std::shared_ptr<METADATA> GetMetaData();
  std::shared_ptr<Socket> GetSocket();
  // Replaces the connection; the bytes the old one read stay counted.
  void SetSocket(std::shared_ptr<Socket> new_socket);
  // Bytes read on every connection this reader had.
  std::uint64_t GetBytesRead();
  // The peer address of the connection; empty without one.
  std::string GetIP();
  // Average input rate in bytes per second from the history's first second up to now
  // (TransferRate), so a stalled source reads slower with every silent second: the whole
  // history (false) or its last ten seconds (true). An empty history gives 0.
  std::uint64_t GetBytesPerSecond(bool last_ten);
  // The same with `now` as the current second, for a caller with a clock of its own.
  std::uint64_t GetBytesPerSecondAt(time_t now, bool last_ten);
  // Why the latest failing Read failed when the cause was the stream's own bytes rather than
  // the connection (a refused metadata block, an over-long chunk-size line); taken once, so
  // null afterwards and when the connection failed. Feeding thread.
  const char* TakeFailureReason();
  // An encoder sends a frame every few tens of milliseconds; waking the feeding thread for each
  // costs more than the frame. Listeners are written every 200 ms or more, so holding bytes
  // back this long changes little for them.
  static constexpr std::chrono::milliseconds kReceivePace{100};
  // Only a trickle is paced: a stream that brought this much over the current and the previous
  // pace (a burst, a catch-up, a rate above 640 kbit/s) is read as fast as it comes.
  static constexpr std::uint64_t kPacedBytes = 16384;

protected:
  // Records `bytes` read in the current second. Derived readers call it after every
  // successful read from their connection.
  void set_transfer_diff(unsigned int bytes);
  // The same at a given second, so that the clock stays in one place.
  void set_transfer_diff_at(time_t now, unsigned int bytes);
  // One receive of what has arrived, at most `count` bytes (and INT_MAX), waiting up to
  // `timeout_seconds` for the first byte only, so a stream moves on as soon as its bytes are in.
  // After a receive of a trickle that took less than it was offered (everything that had
  // arrived), the next one first waits until kReceivePace has passed since it. Records the bytes
  // with set_transfer_diff; answers their count or the failing Recv result.
  int receive_some(Socket& connection, char* dest, unsigned long long count, int timeout_seconds);
  // Records why the stream's bytes are refused and answers `result` (a failing Read result).
  int refuse(const char* reason, int result);

  std::shared_ptr<Socket> socket;
  std::shared_ptr<METADATA> metadata;
  std::atomic<std::uint64_t> previous_bytes{0};
  spinlock history_lock;
  // Bytes read per second; at most 11 entries, the newest being the latest second with input.
  std::map<time_t, std::uint64_t> transfer_history;

private:
  spinlock socket_lock;
  const char* failure_reason = nullptr;
  // Feeding thread: when the latest receive of a trickle took everything that had arrived (none
  // otherwise), and the bytes received in the current pace (begun at pace_began) and the one
  // before it.
  std::chrono::steady_clock::time_point drained_at{};
  std::chrono::steady_clock::time_point pace_began{};
  std::uint64_t pace_bytes = 0;
  std::uint64_t previous_pace_bytes = 0;
};
