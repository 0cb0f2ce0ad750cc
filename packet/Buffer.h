#pragma once
// The two records that carry a live stream through the server: `Buffer`, one packet, and
// `METADATA`, the song information that rides in-band on the packet at which it became current.
//
// Ownership: a packet and a record are made with std::make_shared; both are shared by pointer
// without copying: a packet between the packet buffer that keeps it and its links
// (PacketLink.h), which the queues of the listeners hold; a record between readers, cutters,
// packet buffers, packets, sources, mounts, receivers and writers.
//
// Immutability: a packet is filled by its cutter and may get its record from
// PacketBuffer::add before it is kept; once kept it is published and never changes again (a
// record that has to move onto a kept packet goes onto a fresh copy of it). A record is not
// changed once it is shared, except for `hits`, which only grows by atomic addition.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct METADATA {
  METADATA() = default;
  // Copies carry the hit count as it is at the moment of the copy.
  METADATA(const METADATA& other);
  METADATA& operator=(const METADATA& other);

  // True when the records count as the same song: equal texts byte for byte, the same number
  // of tags and the same number of raw bytes. Tag values, raw contents and hits do not count;
  // a null `other` is never equal. Every "has the metadata changed" test uses this rule.
  bool Compare(const std::shared_ptr<METADATA>& other) const;

  std::string song;   // display title (StreamTitle; ARTIST - TITLE for Ogg)
  std::string title;  // Ogg TITLE comment
  std::string artist; // Ogg ARTIST comment
  std::string url;    // StreamUrl
  std::string spare;  // never set; compared like the others
  std::string codec;  // Ogg codec name ("Vorbis", "Opus", "Theora")
  std::map<std::string, std::string> tags;
  // Listeners admitted while this was a mount's current record.
  std::atomic<std::uint64_t> hits{0};
  std::vector<char> raw; // the metadata bytes as received
};

// Every listener of a mount holds the same packets: a shared pointer's counts change on each
// hand-out and release, from many threads. Aligned, a packet keeps its fields off the line of
// those counts, so reading them is not a miss each time.
struct alignas(64) Buffer {
  std::vector<char> data;
  // Equal to data.size(); listeners write data[0, size) and byte limits are summed from it.
  std::uint64_t size = 0;
  // The record that became current at this packet; empty on every other packet.
  std::shared_ptr<METADATA> metadata;
  // 0 on ordinary packets; the header pages of one logical Ogg stream share a non-zero group.
  std::int64_t header_group = 0;
  // Set by the packet buffer that keeps it: its place in that buffer's stream, from 1, and the
  // buffer itself, which tells a listener that left it to take no more of its packets.
  std::uint64_t sequence = 0;
  const void* origin = nullptr;
  // Microseconds of audio the packet plays, where its cutter tells (an Ogg page's granule
  // positions); 0 when unknown.
  std::uint32_t span_us = 0;
  // Set by the packet buffer for a packet of a known span: when its audio ends on the steady
  // clock (microseconds since its epoch) as the stream's pace has it, which is when it arrived,
  // or later when it came faster than it plays (an encoder that ends flushes the page it held
  // back). Listeners that move between streams join where the audio they had ends.
  std::int64_t ends_us = 0;
};
