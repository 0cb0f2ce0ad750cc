#pragma once
// MediaWriter: base of every output writer (ICY, FLV). It holds the listener's response and the
// metadata record waiting to be sent.
//
// Ownership: made with std::make_shared of the concrete writer by the receiver that owns it and
// held as std::shared_ptr<MediaWriter>. Never copied.
//
// Threads: SetMetadata and Write are called only by the owning receiver, on the worker that
// runs its pass, never concurrently; no lock is needed.

#include <memory>
#include <vector>

#include "packet/Buffer.h"

class Response;

class MediaWriter {
public:
  MediaWriter();
  virtual ~MediaWriter();
  MediaWriter(const MediaWriter&) = delete;
  MediaWriter& operator=(const MediaWriter&) = delete;

  // Makes a non-null record the pending one, replacing a record not yet sent; null is ignored.
  virtual void SetMetadata(std::shared_ptr<METADATA> record);
  // Writes packet[offset, offset + count) in the writer's format, sending pending metadata when
  // the format allows and then clearing it. Answers the bytes handed to the response: 0 when
  // the packet gave nothing to send (the listener goes on), negative on failure.
  virtual int Write(const std::vector<char>* packet, unsigned long long offset,
                    unsigned long long count) = 0;

protected:
  std::shared_ptr<Response> response; // set by the derived constructor
  std::shared_ptr<METADATA> metadata; // pending record; empty when none
};
