/*
 * Moves each non-null record into a single pending slot, without queueing.
 */
#include "packet/MediaWriter.h"

MediaWriter::MediaWriter() = default;

MediaWriter::~MediaWriter() = default;

void MediaWriter::SetMetadata(std::shared_ptr<METADATA> record) {
  if (record) {
    metadata = std::move(record);
  }
}
