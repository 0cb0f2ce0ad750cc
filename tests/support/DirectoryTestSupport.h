#pragma once
// Helpers for the directory listing tests: the clock that directory entries read, moved by the
// test; a source with every field a directory is told; a mount listed with it; and the thread
// pool started once for a test binary whose entries run on it.

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/YellowPage.h"
#include "stream/Mount.h"
#include "support/ConfigTestSupport.h"
#include "support/FakeDirectory.h"
#include "support/MountTestSupport.h"

namespace testsupport {

// Installs a frozen clock for the directory entries, starting at the real time.
void UseFakeDirectoryClock();
// Moves it on.
void AdvanceDirectoryClock(time_t seconds);

// Starts the thread pool once for the test binary (a small one) and stops it at the end.
void StartPoolForTests();

// The display fields a source gives its mount.
struct StreamFields {
  std::string name = "Morning Show";
  std::string genre = "Rock & Pop";
  std::string content_type = "audio/mpeg";
  std::string bitrate = "128";
  std::string url = "http://radio.example/show";
  std::string description = "Talk & music";
  std::string audio_info;
  bool is_public = true;
  // The current song and codec the source starts with.
  std::string title = "Artist - Title";
  std::string codec = "MP3";
};

class ListedSource : public FakeSource {
public:
  explicit ListedSource(const StreamFields& fields);
};

// A mount at `path` with id `id` and its own keys, and a source to connect to it. The mount is
// registered nowhere; the source is disconnected on destruction.
class ListedMount {
public:
  ListedMount(const std::string& path, int id, const KeyValues& own,
              const StreamFields& fields = StreamFields());
  ~ListedMount();
  ListedMount(const ListedMount&) = delete;
  ListedMount& operator=(const ListedMount&) = delete;

  // Connects the source (the publication starts when the mount is publishable); a second call
  // connects a fresh source with the same fields.
  void Connect();
  void Disconnect();
  // The publication's entries as its last start listed them.
  std::shared_ptr<YellowPage> Entry(std::size_t index = 0) const;
  // Sets the listening figures that touches report.
  void SetFigures(std::uint64_t tune_ins, std::uint64_t ex_tune_ins, std::uint64_t avg_connect,
                  std::uint64_t unique);

  std::shared_ptr<Mount> mount;
  std::shared_ptr<ListedSource> source;

private:
  StreamFields fields_;
  std::vector<std::shared_ptr<YellowPage>> entries_;
};

// The answers of a fake Icecast-style directory, by the action of the posted form; each may be
// changed while the directory runs. At first every request is accepted: an add with SID 42 and
// TouchFreq 180, a touch and a remove with the messages "Touched" and "Removed".
class IcecastAnswers {
public:
  IcecastAnswers();
  void Set(const std::string& action, FakeDirectory::Reply reply);
  FakeDirectory::Handler Handler();

  // A 200 answer with YPResponse "1", the message and further headers.
  static FakeDirectory::Reply
  Accept(const std::string& message,
         const std::vector<std::pair<std::string, std::string>>& more = {});

private:
  std::mutex lock_;
  std::map<std::string, FakeDirectory::Reply> replies_;
};

// The action ("add", "touch", "remove") of a recorded Icecast-style request.
std::string ActionOf(const FakeDirectory::Seen& seen);

// Fixture of the directory client tests: a fresh configuration tree and the fake directory
// clock for each test, and the event log lines written during it.
class DirectoryTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Every event log message (without its time stamp) since the test began.
  std::vector<std::string> Messages();
  // The messages that begin with "<" + host + "> [" + path + "]".
  std::vector<std::string> DirectoryLines(const std::string& host, const std::string& path);
  // Waits until a message equals `text`.
  bool WaitForMessage(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
  LogMessages log_;
  std::vector<std::string> messages_;
};

// Waits until `cond` holds, checking every millisecond.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace testsupport
