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
      header_group(other.header_group), sequence(other.sequence), origin(other.origin),
      next(other.next), next_packet(other.next_packet.load(std::memory_order_acquire)) {}

Buffer::~Buffer() {
  // A packet freed while another is being freed on this thread hands its link to the loop
  // below instead of freeing it in place, so a long run costs no deeper stack than one packet.
  static thread_local bool releasing = false;
  static thread_local std::shared_ptr<Buffer> deferred;
  if (releasing) {
    deferred = std::move(next);
    return;
  }
  releasing = true;
  std::shared_ptr<Buffer> rest = std::move(next);
  while (rest) {
    rest.reset();
    rest = std::move(deferred);
  }
  releasing = false;
}

void Buffer::Link(std::shared_ptr<Buffer> following) {
  const Buffer* published = following.get();
  next = std::move(following);
  next_packet.store(published, std::memory_order_release);
}
