#pragma once
// HTTPReader: input reader of every source that is not an ICY source with in-band blocks: the
// request body of an HTTP SOURCE or PUT, or a relayed answer. It reads the body plain, or in
// the chunked transfer coding when the request's Transfer-Encoding is "chunked"; in a chunked
// body the text after the first ";" of a chunk-size line ("Key='value';" pairs, URL-encoded)
// becomes a new METADATA record that replaces the reader's current metadata.
//
// Made with std::make_shared by Source::ProcessHeaders and shared by the source and its packet
// buffer. Every operation runs on the source's reading thread (inside PacketBuffer::FillBuffer).
// Size lines are peeked first, so only their own bytes are taken from the connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packet/MediaReader.h"

class Request;

class HTTPReader : public MediaReader {
public:
  // Room for one chunk-size line with its CR LF.
  static constexpr std::uint32_t kLineBufferSize = 1024;
  // How long one receive waits for the source.
  static constexpr int kReceiveTimeoutSeconds = 30;
  // A size line still incomplete this long after the reader began waiting for it fails.
  static constexpr int kSizeLineTimeoutSeconds = 15;
  // Why a size line ended the stream, as the source's disconnect line gives it.
  static constexpr const char* kLongSizeLine = "Chunk size line does not fit in 1024 bytes";
  static_assert(kLineBufferSize == 1024, "kLongSizeLine names the line buffer's size");
  static constexpr const char* kSlowSizeLine = "Chunk size line not complete in time";
  static constexpr const char* kHugeChunkSize = "Chunk size does not fit in 64 bits";

  explicit HTTPReader(std::shared_ptr<Request> source_request);
  ~HTTPReader() override;

  // Stores the stream bytes that have arrived, at most `count` and never beyond the current
  // chunk, at buffer + offset and answers their number; 0 at the end of the stream (a zero-size
  // or unreadable chunk size, or the source closed), -1 or -2 on failure.
  int Read(char* buffer, unsigned long long offset, unsigned long long count) override;
  void Reset() override;

  // Reads one chunk-size line: the bytes it took (a skipped CR LF included) for a non-empty
  // chunk, 0 for a zero-size chunk, a failing receive result, -1 for a line that does not fit
  // or a size beyond 64 bits, -2 for a line not complete in time.
  int get_next_chunk_size();
  // Parses one chunk-extension text into a new current record; false (nothing changes) without
  // ";" or "=".
  bool parse_meta_data(std::string text);

  // Tests shorten both waits; they apply to reads that start afterwards.
  static void SetTimeouts(int receive_seconds, int size_line_seconds);

private:
  static std::atomic<int> receive_timeout;
  static std::atomic<int> size_line_timeout;

  std::vector<char> line_buffer;
  std::uint32_t line_length = 0;
  std::shared_ptr<Request> request;
  bool chunked = false;
  std::uint64_t chunk_remaining = 0;
};
