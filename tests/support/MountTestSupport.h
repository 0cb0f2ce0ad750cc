#pragma once
// Helpers for the mount and mount registry tests: Source groups built in the process-wide
// configuration tree, a source whose events the test raises by hand, access to the relay slot
// that only the mount thread's relay walk writes, and the keys of the mount's settings table.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "packet/Buffer.h"
#include "packet/PacketBuffer.h"
#include "stream/Mount.h"
#include "stream/Source.h"

struct MountTestPeer {
  static void SetRelay(Mount& mount, std::shared_ptr<Source> relay) {
    mount.relay_source.store(std::move(relay));
  }
  // Every key of the settings table, also those the settings form does not offer.
  static std::vector<std::string> SettingKeys() {
    std::vector<std::string> keys;
    for (const auto& row : Mount::settings()) {
      keys.emplace_back(row.key->name);
    }
    return keys;
  }
};

namespace testsupport {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Appends one child per pair (repeated keys give repeated children) to `group`.
void AddValues(const std::shared_ptr<ConfigNode>& group, const KeyValues& values);

// A Source group with key `key` under "source", holding `values`.
std::shared_ptr<ConfigNode> AddSourceGroup(const std::string& key, const KeyValues& values);

// The configuration group "Default" with `values` appended.
void SetDefaults(const KeyValues& values);

// A packet buffer (not started: a packet reaches its listeners as it is added) whose packets the
// test adds itself.
class FedBuffer : public PacketBuffer {
public:
  FedBuffer() : PacketBuffer(nullptr, 0) {}
  // A packet of `bytes`.
  void Add(const std::string& bytes);
  // What Codecs answers from now on; before the buffer is shared with other threads.
  void SetCodecs(std::string names) { codecs = std::move(names); }
  std::string Codecs() const override { return codecs; }

private:
  std::string codecs;
};

// A source that never reads: the test sets its display fields and raises its events.
class FakeSource : public Source {
public:
  explicit FakeSource(std::string stream_name = "", bool listed = false);
  // Gives the source a buffer and the record of a stream that has sent no title yet, as its
  // headers would; before Connect.
  std::shared_ptr<FedBuffer> MakeBuffer();
  // Before Connect: the mount copies the fields when the source becomes active.
  void SetWebsite(std::string address) { details.url = std::move(address); }
  void SetContentType(std::string type) { details.content_type = std::move(type); }
  void Connect() { EventConnected(); }
  void Disconnect() { EventDisconnected(); }
  void Publish(std::shared_ptr<METADATA> record) {
    store_metadata(std::move(record));
    EventMetadataChanged();
  }
};

// A record with the given title.
std::shared_ptr<METADATA> Song(const std::string& title);

} // namespace testsupport
