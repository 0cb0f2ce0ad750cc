// Clients that try to hold the server's workers or memory: request bodies trickled a byte at a
// time, pipelined requests whose answers are never read, large bodies to paths that use none,
// and an encoder that sends as fast as the connection allows. Workers stay free for everyone
// else, the time rule ends the holders, and memory stays bounded.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FaultLoad.h"
#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FaultServer;
using testsupport::StreamListener;

constexpr const char* kMount = "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n"
                               "AdminUser=admin\nAdminPass=adminpw\n";
// Six workers, as many as the slow bodies that once held all of them.
constexpr const char* kPool = "ThreadPool=8\n";
constexpr const char* kListen = "GET /live HTTP/1.0\r\n\r\n";
constexpr int kSlowBodies = 8;
constexpr int kNeverReading = 8;
constexpr auto kNoProgressLimit = 15s;
constexpr auto kAttack = 10s;
constexpr auto kProbeAnswerLimit = 100ms;
// 128 kbit/s less a margin for the encoder's pace on a busy machine.
constexpr double kFullRateBytesPerSecond = 16000 * 0.85;

// A connection whose receive buffer is small, so that answers the client leaves unread fill
// it soon; non-blocking.
int ConnectSmallWindow(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends as much of `text` as the connection takes now; answers the bytes sent.
std::size_t SendSome(int fd, const std::string& text) {
  const ssize_t sent = send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

// Whether the server ended the connection (a reset or an end of stream), without reading it.
bool EndedByServer(int fd) {
  pollfd pfd{};
  pfd.fd = fd;
  pfd.events = POLLRDHUP;
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
}

// A request answered on a fresh connection: the time until the whole answer is in.
Clock::duration TimedGet(int port, const std::string& path, std::string* answer) {
  const auto start = Clock::now();
  const int fd = testsupport::ConnectFrom(port);
  testsupport::SendAll(fd, "GET " + path + " HTTP/1.0\r\n\r\n");
  bool closed = false;
  *answer = testsupport::ReceiveFrom(fd, &closed, 5s, 5s);
  const auto took = Clock::now() - start;
  close(fd);
  return closed ? took : Clock::duration::max();
}

TEST(FaultHostile, SlowBodiesAndUnreadAnswersHoldNoWorker) {
  if (!testsupport::HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is missing";
  }
  FaultServer server(std::string(kMount) + kPool);
  ASSERT_TRUE(server.Ready());
  auto push = testsupport::PushMp3(server.port(), "/live", "deejay", "secret", false, 90);
  ASSERT_TRUE(testsupport::WaitForLive(server.port(), "/live", 15s)) << server.EventLog();
  StreamListener listener(server.port(), kListen);
  ASSERT_TRUE(listener.ReadHeader(5s));
  listener.ReadBody(32768, 5s);
  const int descriptors_before = server.OpenDescriptors();

  std::string pipelined;
  for (int i = 0; i < 20000; ++i) {
    pipelined += "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  std::vector<int> unread;
  for (int i = 0; i < kNeverReading; ++i) {
    unread.push_back(ConnectSmallWindow(server.port()));
    ASSERT_GE(unread.back(), 0);
  }
  // The answers the connections take until they are full are served as to anyone; the
  // attack is what follows, once the server has stopped taking their requests.
  int still_for = 0;
  const auto filling = Clock::now();
  while (still_for < 5 && Clock::now() - filling < 60s) {
    std::size_t taken = 0;
    for (int fd : unread) {
      taken += SendSome(fd, pipelined);
    }
    const double cpu_before_tick = server.CpuSeconds();
    const auto tick = Clock::now();
    listener.ReadBody(listener.body.size() + 65536, 200ms);
    const double tick_seconds = std::chrono::duration<double>(Clock::now() - tick).count();
    const bool idle = server.CpuSeconds() - cpu_before_tick < 0.5 * tick_seconds;
    still_for = taken == 0 && idle ? still_for + 1 : 0;
  }
  ASSERT_EQ(still_for, 5) << "the server kept taking requests whose answers are not read";

  std::vector<int> slow;
  for (int i = 0; i < kSlowBodies; ++i) {
    slow.push_back(testsupport::ConnectFrom(server.port()));
    ASSERT_GE(slow.back(), 0);
    // Logged in: only then is a body read.
    testsupport::SendAll(slow.back(), "POST /admin/metadata HTTP/1.1\r\nHost: h\r\n" +
                                          testsupport::BasicAuthorization("admin", "adminpw") +
                                          "Content-Type: application/x-www-form-urlencoded\r\n"
                                          "Content-Length: 100000\r\n\r\na");
  }

  const auto attack = Clock::now();
  const double cpu_before = server.CpuSeconds();
  const std::size_t heard_before = listener.body.size();
  Clock::duration slowest_probe{};
  std::string probe_answer;
  int probes = 0;
  auto last_byte = Clock::now();
  while (Clock::now() - attack < kAttack) {
    // A body byte every second: each body stays alive, far from complete.
    for (int fd : slow) {
      testsupport::SendAll(fd, "a");
    }
    last_byte = Clock::now();
    // More requests whenever the connection takes them; the answers are never read.
    for (int fd : unread) {
      SendSome(fd, pipelined);
    }
    listener.ReadBody(listener.body.size() + 65536, 500ms);
    const auto took = TimedGet(server.port(), "/status.json", &probe_answer);
    EXPECT_NE(probe_answer.find(" 200 "), std::string::npos) << probe_answer.substr(0, 200);
    slowest_probe = std::max(slowest_probe, took);
    ++probes;
    listener.ReadBody(listener.body.size() + 65536,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::max(Clock::duration{}, 1s - (Clock::now() - last_byte))));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - attack).count();
  const double cpu = server.CpuSeconds() - cpu_before;
  const double heard = static_cast<double>(listener.body.size() - heard_before);

  EXPECT_GE(probes, 8);
  EXPECT_LT(slowest_probe, kProbeAnswerLimit)
      << "slowest answer took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_probe).count() << " ms";
  EXPECT_FALSE(listener.closed);
  EXPECT_GE(heard, kFullRateBytesPerSecond * seconds)
      << "the listener heard " << heard / seconds << " bytes per second";
  // Waiting for room or for bytes costs no thread: the server idles besides its stream.
  EXPECT_LT(cpu / seconds, 1.0) << "the server used " << cpu / seconds << " cores";
  for (int fd : slow) {
    EXPECT_FALSE(EndedByServer(fd)) << "a body still making progress was ended";
  }

  // Silent now: every holder is ended by the no-progress rule, and only by it. A connection
  // whose answers wait unread cannot see its end without reading: the server's descriptors
  // tell.
  const auto silent = Clock::now();
  const auto all_ended = [&] {
    for (int fd : slow) {
      if (!EndedByServer(fd)) {
        return false;
      }
    }
    return server.OpenDescriptors() <= descriptors_before;
  };
  while (!all_ended() && Clock::now() - silent < kNoProgressLimit + 8s) {
    listener.ReadBody(listener.body.size() + 65536, 200ms);
    if (Clock::now() - last_byte < kNoProgressLimit - 1s) {
      for (int fd : slow) {
        EXPECT_FALSE(EndedByServer(fd)) << "a body was ended before its time";
      }
    }
  }
  EXPECT_TRUE(all_ended()) << "holders stayed "
                           << std::chrono::duration<double>(Clock::now() - silent).count()
                           << " s after they went silent";
  EXPECT_FALSE(listener.closed);
  for (int fd : slow) {
    close(fd);
  }
  for (int fd : unread) {
    close(fd);
  }
}

// Freed memory of a sanitized server waits in a quarantine that would hide what it keeps.
void SmallQuarantine() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options != nullptr ? options : "";
  value += (value.empty() ? "" : ":") + std::string("quarantine_size_mb=4");
  setenv("ASAN_OPTIONS", value.c_str(), 1);
}

// Samples the server's resident size until `done` holds; answers the largest growth in KiB.
long PeakGrowthKiB(const FaultServer& server, long base_kib, const std::function<bool()>& done,
                   std::chrono::milliseconds timeout) {
  long peak = base_kib;
  const auto start = Clock::now();
  while (!done() && Clock::now() - start < timeout) {
    peak = std::max(peak, server.ResidentKiB());
    std::this_thread::sleep_for(20ms);
  }
  return std::max(peak, server.ResidentKiB()) - base_kib;
}

// Sends a POST whose body is `size` bytes of `block` repeated, reading while it sends as curl
// does; answers the status line of the answer ("" when none came), and its header block in
// `answer_head` when given.
std::string Upload(int port, const std::string& head, std::size_t size, const std::string& block,
                   std::string* answer_head = nullptr) {
  const int fd = testsupport::ConnectFrom(port);
  std::string answer;
  bool sent =
      testsupport::SendAll(fd, head + "Content-Length: " + std::to_string(size) + "\r\n\r\n");
  std::size_t at = 0;
  while (sent && at < size && answer.empty()) {
    pollfd pfd{fd, POLLIN | POLLOUT, 0};
    if (poll(&pfd, 1, 1000) <= 0) {
      continue;
    }
    if ((pfd.revents & POLLIN) != 0) {
      break;
    }
    const std::size_t count = std::min(block.size(), size - at);
    const ssize_t n = send(fd, block.data(), count, MSG_NOSIGNAL | MSG_DONTWAIT);
    sent = n > 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    at += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  bool closed = false;
  answer = testsupport::ReceiveFrom(fd, &closed, 20s);
  close(fd);
  if (answer_head != nullptr) {
    *answer_head = answer.substr(0, answer.find("\r\n\r\n"));
  }
  return answer.substr(0, answer.find("\r\n"));
}

// A Mount Source sends eight forms of 100 MiB at once to a page that reads them: the bodies read
// at once have a bound, of which one account holds half, so the server grows by about one of
// them, and each body gets an answer, the page or 503 with Retry-After.
TEST(FaultHostile, BodiesOfALoggedInAccountHaveATotalBound) {
  constexpr long kBoundKiB = 450 * 1024;
  constexpr std::size_t kBodyBytes = 100u * 1024 * 1024;
  constexpr std::size_t kUploads = 8;
  SmallQuarantine();
  testsupport::TempDir users;
  testsupport::WriteFile(
      users.file("users.xml"),
      "<userlist version=\"1.0\"><users><user><username>solo</username><password>solopw"
      "</password><usergroup>Mount Source</usergroup><properties><property mount=\"1\"><filter "
      "type=\"All\">*</filter></property></properties></user></users></userlist>\n");
  FaultServer server("SourceMount1=/live\nUserFile=" + users.file("users.xml") + "\n");
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 15s));
  std::this_thread::sleep_for(500ms);
  const long base_kib = server.ResidentKiB();

  const std::string head = "POST /admin/ HTTP/1.1\r\nHost: h\r\n" +
                           testsupport::BasicAuthorization("solo", "solopw") +
                           "Content-Type: application/x-www-form-urlencoded\r\n";
  // Fields of a mebibyte each: a hundred of them, far from the field bound.
  const std::string pairs = "field=" + std::string((1u << 20) - 7, 'v') + "&";
  std::vector<std::string> statuses(kUploads);
  std::vector<std::string> heads(kUploads);
  std::atomic<std::size_t> answered{0};
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < kUploads; ++i) {
    senders.emplace_back([&, i] {
      statuses[i] = Upload(server.port(), head, kBodyBytes, pairs, &heads[i]);
      ++answered;
    });
  }
  const long grown_kib = PeakGrowthKiB(
      server, base_kib, [&] { return answered.load() == kUploads; }, 120s);
  for (auto& sender : senders) {
    sender.join();
  }
  std::size_t pages = 0;
  for (std::size_t i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(heads[i]);
    if (statuses[i] == "HTTP/1.1 200 OK") {
      ++pages;
    } else {
      EXPECT_EQ(statuses[i], "HTTP/1.1 503 Service Unavailable");
      EXPECT_NE(heads[i].find("\r\nRetry-After: 10"), std::string::npos);
    }
  }
  EXPECT_GE(pages, 1u) << "no body was read";
  EXPECT_LT(grown_kib, kBoundKiB) << "eight bodies of 100 MiB";
  std::cout << "eight bodies of 100 MiB: " << pages << " read, " << kUploads - pages
            << " answered 503; peak " << grown_kib / 1024 << " MiB above idle" << std::endl;
}

// Bodies are read only where a login opens a path that takes one: four of 99 MiB sent without
// one (two URL-encoded, two multipart) to a path that reads none are refused unread, and one of
// 16 million empty fields from the administrator is given up at the field bound.
TEST(FaultHostile, BodiesNobodyLoggedInForAndAnUnpacedSourceKeepMemoryBounded) {
  constexpr long kBodiesBoundKiB = 64 * 1024;
  constexpr long kBoundKiB = 96 * 1024;
  constexpr std::size_t kBodyBytes = 99u * 1024 * 1024;
  constexpr std::size_t kEmptyFields = 16000000;
  SmallQuarantine();
  FaultServer server(kMount);
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 15s));
  std::this_thread::sleep_for(500ms);
  const long base_kib = server.ResidentKiB();

  const std::string form_head = "POST /status.json HTTP/1.1\r\nHost: h\r\nContent-Type: "
                                "application/x-www-form-urlencoded\r\n";
  const std::string multipart_head = "POST /status.json HTTP/1.1\r\nHost: h\r\nContent-Type: "
                                     "multipart/form-data; boundary=B\r\n";
  const std::string fields_head = "POST /admin/metadata HTTP/1.1\r\nHost: h\r\n" +
                                  testsupport::BasicAuthorization("admin", "adminpw") +
                                  "Content-Type: application/x-www-form-urlencoded\r\n";
  std::string pairs;
  while (pairs.size() < (1u << 20)) {
    pairs += "field=value&";
  }
  std::string parts;
  while (parts.size() < (1u << 20)) {
    parts += "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nvalue\r\n";
  }
  const struct {
    const std::string& head;
    std::size_t size;
    std::string block;
  } uploads[] = {
      {form_head, kBodyBytes, pairs},
      {form_head, kBodyBytes, pairs},
      {multipart_head, kBodyBytes, parts},
      {multipart_head, kBodyBytes, parts},
      {fields_head, kEmptyFields, std::string(1u << 20, '&')},
  };
  constexpr std::size_t kUploads = std::size(uploads);
  std::vector<std::string> answers(kUploads);
  std::atomic<std::size_t> answered{0};
  std::vector<std::thread> senders;
  const double cpu_before = server.CpuSeconds();
  for (std::size_t i = 0; i < kUploads; ++i) {
    senders.emplace_back([&, i] {
      answers[i] = Upload(server.port(), uploads[i].head, uploads[i].size, uploads[i].block);
      ++answered;
    });
  }
  const long bodies_kib = PeakGrowthKiB(
      server, base_kib, [&] { return answered.load() == kUploads; }, 60s);
  for (auto& sender : senders) {
    sender.join();
  }
  for (const std::string& answer : answers) {
    EXPECT_EQ(answer, "HTTP/1.1 413 Request Entity Too Large");
  }
  EXPECT_LT(bodies_kib, kBodiesBoundKiB) << "four bodies of 99 MiB and 16 million empty fields";
  EXPECT_TRUE(server.WaitForLog("> Receiver refused a body of 103809024 bytes sent without a "
                                "login (/status.json)",
                                5s));
  EXPECT_TRUE(server.WaitForLog("> Recv Failed: Client sent a form of more than 65536 fields", 5s));
  std::cout << "bodies: " << bodies_kib / 1024 << " MiB more, " << server.CpuSeconds() - cpu_before
            << " s of CPU" << std::endl;

  // An encoder that sends as fast as the connection allows, with a listener that reads all.
  // Where the server's own reading is slower than its distribution (the sanitized builds), this
  // shows memory and answers stay bounded; the bound on what waits to be distributed is shown
  // by the packet distribution tests.
  const long source_base_kib = server.ResidentKiB();
  const int encoder = testsupport::ConnectFrom(server.port());
  testsupport::SendAll(encoder, "SOURCE /live HTTP/1.0\r\nAuthorization: Basic "
                                "ZGVlamF5OnNlY3JldA==\r\nContent-Type: audio/mpeg\r\n\r\n");
  bool closed = false;
  const std::string login = testsupport::ReceiveFrom(encoder, &closed, 5s);
  ASSERT_NE(login.find(" 200 "), std::string::npos) << login;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> pushed{0};
  std::thread blaster([&] {
    const std::string audio = testsupport::Mp3Frames(10);
    while (!stop.load()) {
      const ssize_t n = send(encoder, audio.data(), audio.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        pushed += static_cast<std::uint64_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::this_thread::sleep_for(100us);
      } else {
        break;
      }
    }
  });
  StreamListener fast(server.port(), kListen);
  // At least 8 s and 50 MiB: on a loaded machine the amount, not the time, is what shows the
  // bound.
  constexpr std::uint64_t kPushBytes = 50u * 1024 * 1024;
  const auto start = Clock::now();
  const long source_kib = PeakGrowthKiB(
      server, source_base_kib,
      [&] {
        fast.ReadBody(fast.body.size() + (1 << 20), 20ms);
        return Clock::now() - start > 8s && pushed.load() > kPushBytes;
      },
      90s);
  stop = true;
  blaster.join();
  close(encoder);
  EXPECT_GT(pushed.load(), kPushBytes) << "the encoder was not fast";
  EXPECT_LT(source_kib, kBoundKiB) << pushed.load() / (1024 * 1024) << " MiB pushed";
  EXPECT_TRUE(server.Alive());
  std::string answer;
  EXPECT_LT(TimedGet(server.port(), "/status.json", &answer), 2s);
}

} // namespace
