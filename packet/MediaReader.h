#pragma once
// MediaReader: base of every input reader (ICY, HTTP, file). It holds the connection, the
// stream's current in-band metadata and the byte accounting that statistics and admission read.
//
// Ownership: made with std::make_shared of the concrete reader and held as
// std::shared_ptr<MediaReader>; a source and its packet buffer share one reader. Never copied.
//
// Threads: Read, Reset, set_transfer_diff and GetMetaData run on the one thread that feeds the
// stream; `metadata` is replaced and read only there. GetBytesRead, GetBytesPerSecond, GetIP,
// GetSocket and SetSocket may be called from any thread: `socket_lock` guards the socket
// pointer, `history_lock` the transfer history, and `previous_bytes` only grows atomically.
// Derived constructors may set `socket` directly (nothing else sees the object yet).

#include <atomic>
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

  // Reads at most `count` bytes into buffer[offset, offset + count). Answers a positive count,
  // 0 at the end of the stream, -1 on an error, -2 on a time-out. The base reads nothing: -1.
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
  // Average input rate in bytes per second: over the whole history (false) or over the last
  // ten seconds (true). An empty history gives 0.
  std::uint64_t GetBytesPerSecond(bool last_ten);
  // Average input rate over the seconds the whole history covers, its oldest and newest
  // seconds included, so that it never overestimates (admission tests judge by it). 0 when empty.
  std::uint64_t GetCoveredBytesPerSecond();

protected:
  // Records `bytes` read in the current second. Derived readers call it after every
  // successful read from their connection.
  void set_transfer_diff(unsigned int bytes);
  // The two above at a given time, so that the clock stays in one place.
  void set_transfer_diff_at(time_t now, unsigned int bytes);
  std::uint64_t bytes_per_second_at(time_t now, bool last_ten);
  // Receives `count` bytes into `dest`, in steps of at most INT_MAX, recording each step with
  // set_transfer_diff. Answers a positive value once all arrived, else the failing Recv result
  // (0, -1 or -2); `*received` tells how many bytes arrived either way.
  int receive_all(Socket& connection, char* dest, unsigned long long count, int timeout_seconds,
                  unsigned long long* received);

  std::shared_ptr<Socket> socket;
  std::shared_ptr<METADATA> metadata;
  std::atomic<std::uint64_t> previous_bytes{0};
  spinlock history_lock;
  // Bytes read per second; at most 11 entries, the newest being the latest second with input.
  std::map<time_t, std::uint64_t> transfer_history;

private:
  spinlock socket_lock;
};
