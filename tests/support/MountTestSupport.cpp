/*
 * Fills configuration groups from key and value pairs and builds hand-driven sources, packets and
 * title records for mount tests. A test typically adds a group, gives a FakeSource its buffer,
 * connects it and then adds packets.
 */
#include "support/MountTestSupport.h"

#include <mutex>

namespace testsupport {

void AddValues(const std::shared_ptr<ConfigNode>& group, const KeyValues& values) {
  for (const auto& [key, value] : values) {
    auto child = std::make_shared<ConfigNode>(key);
    child->SetValue(value);
    group->AddChild(child);
  }
}

std::shared_ptr<ConfigNode> AddSourceGroup(const std::string& key, const KeyValues& values) {
  auto group = std::make_shared<ConfigNode>(key);
  // The group is filled before it joins the tree, so it appears there complete.
  AddValues(group, values);
  Config::Get("source", true)->AddChild(group);
  return group;
}

void SetDefaults(const KeyValues& values) { AddValues(Config::Get("Default", true), values); }

FakeSource::FakeSource(std::string stream_name, bool listed) {
  details.name = std::move(stream_name);
  is_public = listed;
  details.content_type = "audio/mpeg";
  details.genre = "Test";
}

void FedBuffer::Add(const std::string& bytes) {
  auto packet = std::make_shared<Buffer>();
  packet->data.assign(bytes.begin(), bytes.end());
  packet->size = packet->data.size();
  add(packet);
}

std::shared_ptr<FedBuffer> FakeSource::MakeBuffer() {
  auto made = std::make_shared<FedBuffer>();
  // Both pointers change under the source's lock. A second call replaces the buffer but keeps the
  // existing metadata record.
  std::lock_guard<spinlock> guard(pointer_lock);
  buffer = made;
  if (!metadata) {
    metadata = std::make_shared<METADATA>();
  }
  return made;
}

std::shared_ptr<METADATA> Song(const std::string& title) {
  auto record = std::make_shared<METADATA>();
  record->song = title;
  return record;
}

} // namespace testsupport
