#include "packet/Buffer.h"

METADATA::METADATA(const METADATA& other)
    : song(other.song), title(other.title), artist(other.artist), url(other.url),
      spare(other.spare), codec(other.codec), tags(other.tags), hits(other.hits.load()),
      raw(other.raw) {}

METADATA& METADATA::operator=(const METADATA& other) {
  if (this != &other) {
    song = other.song;
    title = other.title;
    artist = other.artist;
    url = other.url;
    spare = other.spare;
    codec = other.codec;
    tags = other.tags;
    hits.store(other.hits.load());
    raw = other.raw;
  }
  return *this;
}

bool METADATA::Compare(const std::shared_ptr<METADATA>& other) const {
  if (!other) {
    return false;
  }
  return song == other->song && title == other->title && artist == other->artist &&
         url == other->url && spare == other->spare && codec == other->codec &&
         tags.size() == other->tags.size() && raw.size() == other->raw.size();
}

Buffer::Buffer(const Buffer& other)
    : data(other.data), size(other.size), metadata(other.metadata),
      header_group(other.header_group), sequence(other.sequence), next(other.next),
      next_packet(other.next_packet.load(std::memory_order_acquire)) {}

Buffer::~Buffer() {
  std::shared_ptr<Buffer> rest = std::move(next);
  // Only the sole owner may take the link out of a packet: anyone else holding it holds the
  // rest of the run too, and lets go of it in turn.
  while (rest && rest.use_count() == 1) {
    std::shared_ptr<Buffer> following = std::move(rest->next);
    rest = std::move(following);
  }
}

void Buffer::Link(std::shared_ptr<Buffer> following) {
  const Buffer* published = following.get();
  next = std::move(following);
  next_packet.store(published, std::memory_order_release);
}
