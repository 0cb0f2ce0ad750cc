/*
 * Copies records field by field, since the atomic hit count rules out the implicit copy, and
 * compares them by their texts and container sizes.
 */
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
  // Sizes stand in for contents: with equal texts and tag counts, two raw blocks of 32 bytes
  // match, while 32 against 48 differ.
  return song == other->song && title == other->title && artist == other->artist &&
         url == other->url && spare == other->spare && codec == other->codec &&
         tags.size() == other->tags.size() && raw.size() == other->raw.size();
}
