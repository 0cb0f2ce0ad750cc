#include "support/MountTestSupport.h"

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
  AddValues(group, values);
  Config::Get("source", true)->AddChild(group);
  return group;
}

void SetDefaults(const KeyValues& values) { AddValues(Config::Get("Default", true), values); }

FakeSource::FakeSource(std::string stream_name, bool listed) {
  name = std::move(stream_name);
  is_public = listed;
  content_type = "audio/mpeg";
  genre = "Test";
}

std::shared_ptr<METADATA> Song(const std::string& title) {
  auto record = std::make_shared<METADATA>();
  record->song = title;
  return record;
}

} // namespace testsupport
