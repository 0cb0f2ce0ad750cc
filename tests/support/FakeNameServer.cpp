/*
 * Answers DNS questions over UDP from a table that the test fills. One thread polls the socket,
 * builds a reply for each datagram and sends it to the sender; an empty reply means that nothing
 * is sent. The answers, held names and question counts are shared with the test under one mutex,
 * so they may be changed while the server runs. Names from queries are lower-cased before they are
 * counted or looked up, so a test has to pass its names in lower case.
 */
#include "support/FakeNameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace testsupport {

namespace {

constexpr int kPollMs = 50;
constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxDatagram = 512;
constexpr std::uint16_t kClassIn = 1;
constexpr int kNoError = 0;
constexpr int kNameError = 3;

// DNS numbers go out high byte first: 0x8580 becomes 0x85, 0x80.
void Put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

void Put32(std::string& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value >> 16));
  Put16(out, static_cast<std::uint16_t>(value & 0xffff));
}

// The casts keep bytes of 0x80 and above from being sign-extended where char is signed. The caller
// makes sure that at + 1 is inside the string.
std::uint16_t Get16(const std::string& in, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(in[at]) << 8) |
                                    static_cast<unsigned char>(in[at + 1]));
}

} // namespace

FakeNameServer::FakeNameServer(int port, const std::string& ip) : ip_(ip) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  socklen_t length = sizeof(addr);
  // After bind, getsockname puts the port really in use into addr, which matters when port 0 asked
  // for a free one.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    // The object stays usable but idle: fd_ is -1 and no thread runs, which is why the destructor
    // tests both.
    return;
  }
  // Set before the thread starts, because Run reads fd_ without the lock.
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FakeNameServer::~FakeNameServer() {
  stop_ = true;
  if (thread_.joinable()) {
    // Joined before the socket is closed, so that Run never polls a closed descriptor; this can
    // take one poll interval.
    thread_.join();
  }
  if (fd_ >= 0) {
    close(fd_);
  }
}

void FakeNameServer::Answer(const std::string& name, const std::string& address,
                            std::uint32_t ttl) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A later answer for the same name replaces the earlier one.
  answers_[name] = {address, ttl};
}

void FakeNameServer::Hold(const std::string& suffix) {
  std::lock_guard<std::mutex> guard(mutex_);
  held_.push_back(suffix);
}

int FakeNameServer::Questions(const std::string& name, int type) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = questions_.find({name, type});
  return found == questions_.end() ? 0 : found->second;
}

bool FakeNameServer::WaitQuestions(const std::string& name, int count,
                                   std::chrono::milliseconds timeout, int type) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The count runs from the server's start, so questions that came before this call are included.
  return asked_.wait_for(guard, timeout, [&] {
    const auto found = questions_.find({name, type});
    return found != questions_.end() && found->second >= count;
  });
}

void FakeNameServer::Run() {
  char buffer[kMaxDatagram];
  while (!stop_) {
    pollfd readable{fd_, POLLIN, 0};
    // A timeout and an error both lead back to the check of stop_.
    if (poll(&readable, 1, kPollMs) <= 0) {
      continue;
    }
    sockaddr_storage from{};
    socklen_t from_length = sizeof(from);
    const ssize_t got =
        recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got <= 0) {
      continue;
    }
    const std::string reply = Reply(std::string(buffer, static_cast<std::size_t>(got)));
    if (!reply.empty()) {
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }
}

std::string FakeNameServer::Reply(const std::string& query) {
  // Behind the header the shortest question takes 5 bytes: an empty name's zero, a type and a
  // class of 2 each. The number at offset 4 is the question count.
  if (query.size() < kHeader + 5 || Get16(query, 4) != 1) {
    return "";
  }
  std::string name;
  std::size_t at = kHeader;
  while (at < query.size() && query[at] != 0) {
    const auto label = static_cast<unsigned char>(query[at]);
    // A label holds at most 63 bytes; larger values mark a compression pointer or a reserved form,
    // which is not read here. The bounds test also leaves at least one byte after the label.
    if (label > 63 || at + 1 + label >= query.size()) {
      return "";
    }
    if (!name.empty()) {
      name += '.';
    }
    name.append(query, at + 1, label);
    at += 1 + label;
  }
  // Here `at` is on the name's closing zero, which needs a type and a class behind it. For "a.b"
  // it is 16, and the question spans 9 bytes from 12.
  if (at + 5 > query.size()) {
    return "";
  }
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const int type = Get16(query, at + 1);
  // Copied from the query unchanged, so the reply repeats the name in the case the client used.
  const std::string question = query.substr(kHeader, at + 5 - kHeader);

  std::string address;
  std::uint32_t ttl = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted before the held names are checked, so a test can wait for a question that gets no
    // answer.
    ++questions_[{name, type}];
    asked_.notify_all();
    for (const std::string& suffix : held_) {
      // Holding "lame.test" matches "ns.lame.test" but not "blame.test", which lacks the dot
      // before the suffix.
      if (name == suffix ||
          (name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           name[name.size() - suffix.size() - 1] == '.')) {
        return "";
      }
    }
    const auto found = answers_.find(name);
    if (found != answers_.end()) {
      known = true;
      address = found->second.first;
      ttl = found->second.second;
    }
  }
  // A known name asked for another type gets no error and no record, which tells the client that
  // the name exists.
  const bool with_record = known && type == kA;
  std::string reply;
  Put16(reply, Get16(query, 0));
  // A response, authoritative, the question's recursion wish, recursion available.
  const std::uint16_t flags = static_cast<std::uint16_t>(0x8400 | (Get16(query, 2) & 0x0100) |
                                                         0x0080 | (known ? kNoError : kNameError));
  // A known name asked with recursion wished gives 0x8580, an unknown one 0x8583.
  Put16(reply, flags);
  // The four counts have a fixed order: questions, answers, authority and additional records.
  Put16(reply, 1);
  Put16(reply, with_record ? 1 : 0);
  Put16(reply, 0);
  Put16(reply, 0);
  reply += question;
  if (with_record) {
    // The question's name, by a pointer to it.
    Put16(reply, 0xc000 | kHeader);
    Put16(reply, static_cast<std::uint16_t>(kA));
    Put16(reply, kClassIn);
    Put32(reply, ttl);
    Put16(reply, 4);
    in_addr bytes{};
    inet_pton(AF_INET, address.c_str(), &bytes);
    // inet_pton has already stored the address in network order, so its 4 bytes go out as they
    // are.
    reply.append(reinterpret_cast<const char*>(&bytes), 4);
  }
  return reply;
}

} // namespace testsupport
