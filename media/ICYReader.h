#pragma once
// ICYReader: input reader of a source whose encoder (or relayed server) interleaves ICY
// metadata blocks with the stream. After every `meta_interval` stream bytes comes one block: a
// length byte N, then 16 * N bytes of text ("Key='value';" pairs, URL-encoded) padded with NUL
// bytes. Read hands the caller the stream bytes only; each non-empty block becomes a new
// METADATA record that replaces the reader's current metadata, which the packet buffer stamps on
// its next packet.
//
// Made with std::make_shared by Source::ProcessHeaders and shared by the source and its packet
// buffer. Every operation runs on the source's reading thread (inside PacketBuffer::FillBuffer),
// so the counters need no lock; the transfer history has the base's own lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/ConfigKeys.h"
#include "packet/MediaReader.h"

class Socket;
struct METADATA;

class ICYReader : public MediaReader {
public:
  // How long one receive waits for the source, and how long one block may take to arrive.
  static constexpr int kReceiveTimeoutSeconds = 30;
  // The one message for any failure while a block is read and parsed.
  static constexpr const char* kOutOfMemoryMessage =
      "Out of Memory: Unabled to allocate memory for meta data";
  // Why a block ended the stream, as the source's disconnect line gives it.
  static constexpr const char* kRefusedBlock =
      "Refused ICY metadata block (not StreamTitle='...'; pairs)";
  static constexpr const char* kSlowBlock = "ICY metadata block not complete in time";
  static constexpr const char* kBlockMemory = "Out of memory for an ICY metadata block";

  // The most stream bytes between two blocks: the most the MetaInterval setting takes, so the
  // most this server sends as "icy-metaint" too.
  static constexpr unsigned int kMaxInterval =
      configkeys::Row("MetaInterval", configkeys::SOURCE).bounds.most;
  // The interval an "icy-metaint" value gives: its leading decimal number, after blanks and a
  // plus sign (0 without digits, which takes no blocks out); nothing when it is negative or above
  // kMaxInterval, however many digits it has. Pure; any thread.
  static std::optional<unsigned int> ReadInterval(const std::string& text);

  ICYReader(std::shared_ptr<Socket> connection, unsigned int interval);
  ~ICYReader() override;

  // Stores the stream bytes that have arrived, at most `count` and never beyond the next block,
  // at buffer + offset and answers their number; a block that falls due is read and removed
  // before the call returns. A receive that answers 0, -1 or -2 (nothing for the receive
  // time-out) ends the call with that answer; a block that cannot be read or is refused ends the
  // next call so, after this one has handed on the stream bytes before it.
  int Read(char* buffer, unsigned long long offset, unsigned long long count) override;
  // No blocks are taken out until SetMetaInterval.
  void Reset() override;

  void SetMetaInterval(unsigned int interval);
  unsigned int MetaInterval();
  // Length bytes and block bytes received so far.
  std::uint64_t MetaBytesRecieved();

  // Reads one block: 1 for an empty one (length byte 0), 16 * N + 1 for a block that became the
  // current metadata, else the failing receive result or -1 for a refused block.
  int read_meta_data();
  // Parses a block's text (up to its first NUL) into a new current record; false when refused.
  bool parse_meta_data(std::string& text);

  // The pair parser shared with the chunk-extension metadata: "Key='value';" pairs, keys and
  // values URL-decoded; StreamTitle fills song, StreamUrl url (keys in any case), any other key
  // goes to tags as written. Parsing stops at the first pair without a closing "';".
  static void parse_pairs(const std::string& text, METADATA& record);

  // Tests shorten the receive time-out; it applies to receives that start afterwards.
  static void SetReceiveTimeout(int seconds);

private:
  static std::atomic<int> receive_timeout;

  std::uint32_t meta_interval = 0;
  std::uint64_t stream_bytes = 0;
  std::uint64_t meta_bytes = 0;
  // The failing result of a block read after its stream bytes, for the next call.
  std::optional<int> owed;
};
