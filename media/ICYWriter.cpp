/*
 * Passes stream bytes on to a response and works the pending metadata record in between them.
 * Write cuts its input at interval boundaries with next_portion, and at each boundary calls
 * send_meta_data, which sends a block or a single zero byte. Without an interval, Write may
 * instead attach the record as chunk-extension text before it buffers the bytes. Both ways ask
 * announces first, then update title_shown and drop the record, so a record goes out once.
 */
#include "media/ICYWriter.h"

#include "core/OSTools.h"
#include "core/url.h"
#include "server/Response.h"

namespace {

constexpr const char* kTitleKey = "StreamTitle='";
constexpr const char* kUrlKey = "';StreamUrl='";
constexpr const char* kPairEnd = "';";
// Bytes of "StreamTitle='';StreamUrl='';".
const std::uint64_t kFixedText =
    std::string(kTitleKey).size() + std::string(kUrlKey).size() + std::string(kPairEnd).size();
// A UTF-8 sequence is at most four bytes, so a cut never needs to step back further.
constexpr std::size_t kMaxUtf8Continuation = 3;

// UTF-8 continuation bytes have 10 as their top two bits.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first bytes of `text`, at most `limit`, ending on a character boundary when the text is
// UTF-8; other texts are cut at `limit`.
std::string cut_at_boundary(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  // text[cut] is the first byte left out; while it continues a character, that character would be
  // split, so the cut moves back. For the bytes 61 C3 A9 and a limit of 2, it moves from A9 to C3
  // and keeps only 61.
  std::size_t cut = limit;
  for (std::size_t step = 0; step < kMaxUtf8Continuation && cut > 0 && is_continuation(text[cut]);
       ++step) {
    --cut;
  }
  // Still inside a run of continuation bytes, so this is not UTF-8 and the plain limit applies.
  if (is_continuation(text[cut])) {
    cut = limit;
  }
  return text.substr(0, cut);
}

} // namespace

ICYWriter::ICYWriter(std::shared_ptr<Response> resp, unsigned int interval, bool check_url,
                     bool allow_chunk_metadata)
    : validate_url(check_url), chunk_metadata(interval == 0 && allow_chunk_metadata),
      meta_interval(interval) {
  // No record until one comes: an empty one would send the same zero-length blocks, and every
  // listener would hold one.
  response = std::move(resp);
}

ICYWriter::~ICYWriter() = default;

// Needs stream_bytes below meta_interval, or the subtraction would wrap; Write keeps this by
// zeroing the counter at each boundary. With an interval of 8192, 8000 bytes sent and a count of
// 500, the portion is 192.
std::uint64_t ICYWriter::next_portion(std::uint64_t count) const {
  if (meta_interval != 0 && count >= meta_interval - stream_bytes) {
    return meta_interval - stream_bytes;
  }
  return count;
}

// Reads metadata unchecked, so call it only after announces has answered true.
std::string ICYWriter::chunk_text() const {
  std::string text =
      kTitleKey + UrlEncode(metadata->song) + kUrlKey + UrlEncode(metadata->url) + kPairEnd;
  for (const auto& [key, value] : metadata->tags) {
    text += UrlEncode(key) + "='" + UrlEncode(value) + kPairEnd;
  }
  return text;
}

int ICYWriter::Write(const std::vector<char>* bytes, unsigned long long offset,
                     unsigned long long count) {
  portion = next_portion(count);

  // Stands before the return for a zero count, so even an empty write hands the record over.
  if (chunk_metadata && response->IsTransferChunkedEncoding() && announces()) {
    response->SetTransferEncodingComment(chunk_text());
    title_shown = !metadata->song.empty() || !metadata->url.empty();
    metadata.reset();
  }

  if (count == 0) {
    return 0;
  }

  std::uint64_t total = 0;
  while (true) {
    const int taken = response->Buffer(bytes, static_cast<unsigned long>(offset),
                                       static_cast<unsigned long>(portion));
    if (taken <= 0) {
      // The response never refuses bytes; stop rather than spin if it ever does.
      return -1;
    }
    const auto handed = static_cast<std::uint64_t>(taken);
    stream_bytes += handed;
    total += handed;
    count -= handed;
    offset += handed;
    portion -= handed;

    // The block follows its last stream byte at once, even when count has reached 0. In the
    // example of 192 out of 500 bytes, the other 308 come after the block and start the new
    // interval.
    if (meta_interval != 0 && stream_bytes >= meta_interval) {
      stream_bytes = 0;
      total += send_meta_data();
    }
    if (count == 0) {
      return static_cast<int>(total);
    }
    portion = next_portion(count);
  }
}

std::string ICYWriter::block_text(const std::string& song, const std::string& address) {
  std::string kept_address = address;
  if (kFixedText + kept_address.size() > kMaxBlockText) {
    kept_address.clear();
  }
  // The fixed text takes 28 of 4079 bytes, so an address of 100 bytes leaves 3951 for the title.
  // The address is settled first, which keeps this subtraction from wrapping.
  const std::size_t room = kMaxBlockText - kFixedText - kept_address.size();
  return kTitleKey + cut_at_boundary(song, room) + kUrlKey + kept_address + kPairEnd;
}

// A record with nothing to show or clear is not sent and stays pending.
bool ICYWriter::announces() const {
  return metadata && (!metadata->song.empty() || !metadata->url.empty() || title_shown);
}

std::uint64_t ICYWriter::send_meta_data() {
  if (announces()) {
    std::string address = metadata->url;
    if (validate_url && !url(address).IsValid()) {
      address.clear();
    }
    const std::string text = block_text(metadata->song, address);
    // Uses the address after validation, so title_shown tells what the listener really got.
    title_shown = !metadata->song.empty() || !address.empty();
    // Rounds up with one byte added for the closing NUL: 31 bytes of text need 2 units, 32 need 3,
    // and the longest text, 4079, needs 255, which still fits the length byte.
    const std::uint64_t units = (text.size() + 1 + kBlockUnit - 1) / kBlockUnit;

    const std::vector<char> length_byte(1, static_cast<char>(units));
    response->Buffer(&length_byte, 0, 1);
    std::vector<char> block(units * kBlockUnit, '\0');
    std::copy(text.begin(), text.end(), block.begin());
    response->Buffer(&block, 0, static_cast<unsigned long>(block.size()));

    metadata.reset();
    return units * kBlockUnit + 1;
  }
  const std::vector<char> zero(1, '\0');
  response->Buffer(&zero, 0, 1);
  return 1;
}
