#pragma once
// ICYWriter: output writer of every listener that does not get FLV. It hands the stream bytes to
// the response unchanged and carries the song information in one of three ways: ICY in-band
// blocks after every `meta_interval` stream bytes (a length byte N, then 16 * N bytes of
// "StreamTitle='...';StreamUrl='...';" padded with NULs; a single zero byte when nothing
// changed), chunk-extension text on the next chunk of a chunked response, or not at all. A
// record without title and address is sent only to clear one the listener was shown.
//
// Ownership: made with std::make_shared by the receiver once its answer header is out; shares
// the response with it.
// Threads: used only by the owning receiver's pass (one worker at a time under the receiver's
// process lock); no lock of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packet/MediaWriter.h"

class Response;

class ICYWriter : public MediaWriter {
public:
  // The length byte counts 16-byte units, so a block holds at most 255 * 16 bytes, and at
  // least one NUL must follow the text.
  static constexpr std::uint64_t kBlockUnit = 16;
  static constexpr std::uint64_t kMaxBlockUnits = 255;
  static constexpr std::uint64_t kMaxBlockText = kMaxBlockUnits * kBlockUnit - 1;

  ICYWriter(std::shared_ptr<Response> response, unsigned int meta_interval, bool validate_url,
            bool allow_chunk_metadata);
  ~ICYWriter() override;

  // Hands packet[offset, offset + count) to the response with a block at every interval
  // boundary. Answers the stream and block bytes handed over; 0 when `count` is 0.
  int Write(const std::vector<char>* bytes, unsigned long long offset,
            unsigned long long count) override;

  // Hands one block to the response and answers its size, length byte included.
  std::uint64_t send_meta_data();

  // The block text for a title and an address: a title that would make the text longer than
  // kMaxBlockText is cut at a UTF-8 character boundary, and an address that cannot fit beside
  // the fixed text at all is left out.
  static std::string block_text(const std::string& song, const std::string& address);

private:
  // Next portion: up to the interval boundary, or all of `count`.
  std::uint64_t next_portion(std::uint64_t count) const;
  // The chunk-extension text of the pending record.
  std::string chunk_text() const;
  // Whether the pending record is sent: it names a title or an address, or clears the ones
  // sent before.
  bool announces() const;

  bool validate_url;
  bool chunk_metadata;
  std::uint64_t meta_interval;
  std::uint64_t stream_bytes = 0;
  std::uint64_t portion = 0;
  // The last record sent named a title or an address.
  bool title_shown = false;
};
