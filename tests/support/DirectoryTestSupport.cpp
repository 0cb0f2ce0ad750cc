/*
 * Builds what a directory client test needs around the real mount and entry code: a clock moved by
 * hand, a source filled from plain fields, a mount whose publication entries are kept for
 * inspection, and scripted directory answers. Connecting a ListedMount starts the publication,
 * whose entries are copied out of it. The fixture gathers log lines across calls, and the waiting
 * helpers poll in real time, untouched by the fake clock.
 */
#include "support/DirectoryTestSupport.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/ThreadPool.h"
#include "directory/Publication.h"
#include "packet/Buffer.h"
#include "process/Hooks.h"
#include "support/MountStatsPeer.h"

namespace testsupport {

namespace {

// Atomic because the test moves it while entries on pool threads may read it.
std::atomic<time_t> fake_now{0};

time_t FakeNow() { return fake_now.load(); }

class PoolEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Config::Get("ThreadPool", true)->SetValue("4");
    ThreadPool::Start();
  }
  void TearDown() override { ThreadPool::WaitForStop(); }
};

} // namespace

void UseFakeDirectoryClock() {
  // Stored before the clock is installed, so that no entry reads the initial 0.
  fake_now.store(::time(nullptr));
  YellowPage::SetClock(&FakeNow);
}

void AdvanceDirectoryClock(time_t seconds) { fake_now.fetch_add(seconds); }

void StartPoolForTests() {
  // The static makes repeated calls register one environment. GoogleTest takes ownership of it and
  // runs its SetUp from RUN_ALL_TESTS, so the first call has to come before that.
  static const auto* const environment = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);
  (void)environment;
}

ListedSource::ListedSource(const StreamFields& fields) : FakeSource(fields.name, fields.is_public) {
  details.genre = fields.genre;
  details.content_type = fields.content_type;
  details.bitrate = fields.bitrate;
  details.url = fields.url;
  details.description = fields.description;
  details.audio_info = fields.audio_info;
  auto record = std::make_shared<METADATA>();
  record->song = fields.title;
  record->codec = fields.codec;
  store_metadata(record);
}

ListedMount::ListedMount(const std::string& path, int id, const KeyValues& own,
                         const StreamFields& fields)
    : fields_(fields) {
  // A mount reaches its publication through the listing hooks.
  Hooks::Install();
  mount = std::make_shared<Mount>(path, id, AddSourceGroup(std::to_string(id), own));
}

ListedMount::~ListedMount() { Disconnect(); }

void ListedMount::Connect() {
  source = std::make_shared<ListedSource>(fields_);
  source->Connect();
  mount->AddSource(source);
  // Only the entries of the latest start are kept. Disconnect leaves them in place, so a test can
  // still look at them afterwards.
  entries_.clear();
  for (const auto& entry : mount->GetPublication()->GetPublicationDetails()) {
    entries_.push_back(entry.second);
  }
}

void ListedMount::Disconnect() {
  // The reset makes a second call do nothing, so the destructor may follow an explicit Disconnect.
  if (source) {
    source->Disconnect();
    source.reset();
  }
}

std::shared_ptr<YellowPage> ListedMount::Entry(std::size_t index) const {
  return index < entries_.size() ? entries_[index] : nullptr;
}

void ListedMount::SetFigures(std::uint64_t tune_ins, std::uint64_t ex_tune_ins,
                             std::uint64_t avg_connect, std::uint64_t unique) {
  MountStatsTestPeer::SetListeningFigures(*mount, tune_ins, ex_tune_ins, avg_connect, unique);
}

IcecastAnswers::IcecastAnswers() {
  replies_["add"] = Accept("Added", {{"SID", "42"}, {"TouchFreq", "180"}});
  replies_["touch"] = Accept("Touched");
  replies_["remove"] = Accept("Removed");
}

void IcecastAnswers::Set(const std::string& action, FakeDirectory::Reply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  replies_[action] = std::move(reply);
}

FakeDirectory::Handler IcecastAnswers::Handler() {
  // The handler keeps a pointer to this object, which must outlive the directory using it. The
  // reply is copied under the lock, so Set may replace it meanwhile; an action without an entry
  // gets a default-made Reply.
  return [this](const FakeDirectory::Seen& seen) {
    std::lock_guard<std::mutex> guard(lock_);
    return replies_[ActionOf(seen)];
  };
}

FakeDirectory::Reply
IcecastAnswers::Accept(const std::string& message,
                       const std::vector<std::pair<std::string, std::string>>& more) {
  std::vector<std::pair<std::string, std::string>> headers = {{"YPResponse", "1"},
                                                              {"YPMessage", message}};
  headers.insert(headers.end(), more.begin(), more.end());
  return FakeDirectory::Headers("HTTP/1.0 200 OK", headers);
}

std::string ActionOf(const FakeDirectory::Seen& seen) {
  const std::string prefix = "action=";
  if (seen.body.rfind(prefix, 0) != 0) {
    return "";
  }
  // For "action=touch&sid=42" the '&' is at 12, and 12 - 7 leaves the 5 characters "touch".
  // Without an '&' the count is huge and substr stops at the end of the body.
  return seen.body.substr(prefix.size(), seen.body.find('&') - prefix.size());
}

void DirectoryTest::SetUp() {
  ResetConfigTree();
  UseFakeDirectoryClock();
  // Drops lines logged before this point, so that they don't count for this test.
  log_.Take();
}

void DirectoryTest::TearDown() { ResetConfigTree(); }

std::vector<std::string> DirectoryTest::Messages() {
  // New lines are added to those of earlier calls, so asking twice loses nothing.
  for (auto& message : log_.Take()) {
    messages_.push_back(std::move(message));
  }
  return messages_;
}

std::vector<std::string> DirectoryTest::DirectoryLines(const std::string& host,
                                                       const std::string& path) {
  std::vector<std::string> lines;
  const std::string prefix = "<" + host + "> [" + path + "]";
  for (const auto& message : Messages()) {
    if (message.rfind(prefix, 0) == 0) {
      lines.push_back(message);
    }
  }
  return lines;
}

bool DirectoryTest::WaitForMessage(const std::string& text, std::chrono::milliseconds timeout) {
  return Eventually(
      [&] {
        // Compares whole messages, including those logged before the wait began.
        for (const auto& message : Messages()) {
          if (message == text) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the deadline is looked at, so it runs at least once even with a
  // zero timeout.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace testsupport
