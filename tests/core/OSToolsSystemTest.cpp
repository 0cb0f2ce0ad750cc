// Network, identity and time utilities.
#include "core/OSTools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/Patterns.h"
#include "tests/support/TestSupport.h"

namespace {

// A listening socket on a loopback address with an ephemeral port, and one accepted connection.
struct LoopbackPair {
  // -1 marks a descriptor that is not open. The struct owns all three, so a test that closes one
  // itself must set it back to -1.
  int listener = -1;
  int client = -1;
  int server = -1;

  // Answers false when the address family is not available on this machine.
  bool Open(int family) {
    listener = socket(family, SOCK_STREAM, 0);
    if (listener < 0) {
      return false;
    }
    // The zeroed address leaves the port at 0, which makes bind pick a free one.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    }
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 4) != 0) {
      return false;
    }
    // The length goes in as the size of the buffer and comes back as that of the address. The
    // address now holds the port that bind chose, which connect needs.
    len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    client = socket(family, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen backlog, so this blocking connect
    // returns before accept is called and one thread can play both ends.
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      return false;
    }
    server = accept(listener, nullptr, nullptr);
    return server >= 0;
  }

  // Also cleans up when Open gave up halfway, since descriptors not reached are still -1.
  ~LoopbackPair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
};

// stoi throws on an empty string, so a missing port fails the test instead of passing as 0.
int PortOf(const std::string& text) { return std::stoi(text); }

TEST(NetTools, SockInfoOfBothEndsOverLoopback) {
  struct Case {
    int family;
    const char* ip;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
    LoopbackPair pair;
    if (!pair.Open(c.family)) {
      // A machine may lack IPv6, and that round is then skipped; IPv4 is required.
      ASSERT_NE(c.family, AF_INET) << "IPv4 loopback unavailable";
      continue;
    }
    // With true the function answers for the socket's own end, with false for the other end. What
    // one side calls its peer must therefore be what the other side calls local.
    const SockInfo server_local = GetSockInfo(pair.server, true);
    const SockInfo server_peer = GetSockInfo(pair.server, false);
    const SockInfo client_local = GetSockInfo(pair.client, true);
    const SockInfo client_peer = GetSockInfo(pair.client, false);
    EXPECT_EQ(server_local.ip, c.ip);
    EXPECT_EQ(server_peer.ip, c.ip);
    EXPECT_GT(PortOf(server_local.port), 0);
    EXPECT_GT(PortOf(server_peer.port), 0);
    // The server's end keeps the listener's port, while the client has a port of its own on the
    // same address.
    EXPECT_NE(server_local.port, server_peer.port);
    EXPECT_EQ(client_local.ip, server_peer.ip);
    EXPECT_EQ(client_local.port, server_peer.port);
    EXPECT_EQ(client_peer.port, server_local.port);
    EXPECT_EQ(GetSockIP(pair.server, false), c.ip);

    // A listening socket has no peer.
    const SockInfo none = GetSockInfo(pair.listener, false);
    EXPECT_EQ(none.ip, "");
    EXPECT_EQ(none.port, "");
  }

  // A pipe is an open descriptor but no socket. It gives empty texts, as does the invalid
  // descriptor -1 below.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(GetSockInfo(pipe_fds[0], true).ip, "");
  EXPECT_EQ(GetSockInfo(pipe_fds[0], true).port, "");
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(GetSockIP(-1, true), "");
}

TEST(NetTools, HostnameOfLoopback) {
  // /etc/hosts names 127.0.0.1, so no name server is asked.
  EXPECT_EQ(GetIPHostname("127.0.0.1"), "localhost");
  EXPECT_EQ(GetIPHostname(""), "");
}

TEST(NetTools, InIPRange) {
  struct Case {
    const char* range;
    const char* address;
    int expected;
  };
  const Case cases[] = {
      {"192.168.1.0/24", "192.168.1.77", 1},
      {"192.168.1.0/24", "192.168.2.1", 0},
      {"172.16.0.0/12", "172.31.255.1", 1},
      {"172.16.0.0/12", "172.32.0.1", 0},
      {"1.2.3.4/32", "1.2.3.4", 1},
      {"1.2.3.4/32", "1.2.3.5", 0},
      {"0.0.0.0/0", "203.0.113.9", 1},
      {"0.0.0.0/0", "1.2.3.4", 1},
      {"128.0.0.0/1", "127.255.255.255", 0},
      {"128.0.0.0/1", "128.0.0.0", 1},
      {"10.0.0.0/-", "99.1.1.1", 1}, // a lone minus reads as prefix 0
      {"10.0.0.0/08", "10.200.0.1", 1},
      {"127.0.0.0/8", "::ffff:127.0.0.1", 1}, // IPv4 client seen by a dual-stack socket
      {"127.0.0.0/8", "::FFFF:10.0.0.1", 0},
      // IPv6 ranges compare IPv6 addresses.
      {"2001:db8::/32", "2001:db8:1::5", 1},
      {"2001:db8::/32", "2001:db9::5", 0},
      {"2001:db8::/33", "2001:db8:8000::1", 0},
      {"::1/128", "::1", 1},
      {"::/0", "fe80::1", 1},
      {"::ffff:10.0.0.0/104", "10.1.2.3", 1},
      {"2001:db8::/32", "10.1.2.3", 0},
      {"2001:db8::/32", "garbage", 0},
      // Invalid ranges.
      {"10.0.0.0", "10.0.0.1", -1},
      {"localhost/8", "127.0.0.1", -1},
      {"10.0.0.0/x", "10.0.0.1", -1},
      {"10.0.0.0/", "10.0.0.1", -1},
      {"10.0.0.0/+8", "10.0.0.1", -1},
      {"10.0.0.0/ 8", "10.0.0.1", -1},
      {"/8", "10.0.0.1", -1},
      {"10.0.0.0/33", "10.0.0.1", -1},
      {"10.0.0.0/-1", "10.0.0.1", -1},
      {"10.0.0.0/4294967328", "10.0.0.1", -1},
      {"10.0.0.0/99999999999999999999", "10.0.0.1", -1},
      {"2001:db8::/129", "2001:db8::1", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InIPRange(c.range, c.address), c.expected) << c.range << " " << c.address;
  }
}

// Checks that the text GetSockIP produces is in a form InIPRange accepts, since the other test
// uses only handwritten addresses.
TEST(NetTools, InIPRangeWithAddressesOfRealConnections) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open(AF_INET));
  const std::string peer = GetSockIP(pair.server, false);
  EXPECT_EQ(InIPRange("127.0.0.0/8", peer), 1);
  EXPECT_EQ(InIPRange("10.0.0.0/8", peer), 0);
}

TEST(NetTools, PendingSocketErrorAndErrno) {
  // A port that was just free: connecting there is refused.
  const int port = testsupport::FreePort();
  // Non-blocking, so connect returns at once with EINPROGRESS and the refusal stays pending on the
  // socket, where SO_ERROR can fetch it. A blocking connect would report it directly.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ASSERT_EQ(rc, -1);
  ASSERT_EQ(errno, EINPROGRESS);
  pollfd p{fd, POLLOUT, 0};
  // Waits until the attempt has been decided; before that there is no error to read.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  // Cleared so that the ECONNREFUSED found in errno below can only come from getSO_ERROR.
  errno = 0;
  EXPECT_EQ(getSO_ERROR(fd), ECONNREFUSED);
  // getSO_ERROR leaves the error it found in errno as well. WSAGetLastError returns errno and
  // resets it, so the second call gives 0 and a caller must keep the first answer.
  EXPECT_EQ(WSAGetLastError(), ECONNREFUSED);
  EXPECT_EQ(WSAGetLastError(), 0);
  EXPECT_EQ(getSO_ERROR(fd), 0); // reading cleared it
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(socket_strerror(ECONNREFUSED), "Connection refused");
  // A number without a known meaning still has to give some text.
  EXPECT_FALSE(socket_strerror(123456).empty());
  close(fd);

  // The same read and reset for an errno that was not set by a socket call.
  errno = EAGAIN;
  EXPECT_EQ(WSAGetLastError(), EAGAIN);
  EXPECT_EQ(WSAGetLastError(), 0);
}

TEST(NetTools, CloseSocketEndsTheConnection) {
  // Nothing is asserted: the call only has to return for a descriptor that was never opened.
  closesocket(-1);

  LoopbackPair pair;
  ASSERT_TRUE(pair.Open(AF_INET));
  closesocket(pair.server);
  // F_GETFD fails with EBADF on a number that is not open, which proves the descriptor itself was
  // closed.
  EXPECT_EQ(fcntl(pair.server, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  // Keeps the destructor from closing the number a second time, when it might already belong to
  // another file.
  pair.server = -1;
  pollfd p{pair.client, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char byte;
  // A result of 0 is the orderly end of the stream; a reset would give -1. The poll above returns
  // for this end as it does for data.
  EXPECT_EQ(recv(pair.client, &byte, 1, 0), 0);
}

TEST(SystemTools, ThreadNameAndCores) {
  std::string seen;
  // Runs in a thread of its own so that the test's main thread keeps its name. The join makes it
  // safe to read seen afterwards.
  std::thread([&] {
    SetThreadName("ThreadPool Worker Extra");
    char name[32] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    seen = name;
  }).join();
  // Linux keeps 16 bytes for a thread name including the closing zero, so 15 characters remain:
  // "ThreadPool " is 11 and "Work" 4.
  EXPECT_EQ(seen, "ThreadPool Work");
  EXPECT_GE(GetCoreCount(), 1);
}

TEST(SystemTools, MakeDirectory) {
  testsupport::ScopedWorkDir work;
  EXPECT_EQ(system_mkdir("logs"), 0);
  struct stat st {};
  ASSERT_EQ(stat("logs", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Checks only that no permission beyond 0755 is set, because a stricter umask may take more
  // away.
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);
  // A directory that is already there counts as success, so callers need not look first.
  EXPECT_EQ(system_mkdir("logs"), 0);

  testsupport::WriteFile("file", "x");
  errno = 0;
  // A name taken by something other than a directory is an error, reported as ENOTDIR.
  EXPECT_EQ(system_mkdir("file"), -1);
  EXPECT_EQ(errno, ENOTDIR);

  errno = 0;
  // Missing parents are not created.
  EXPECT_EQ(system_mkdir("missing/child"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(SystemTools, AbsolutePath) {
  testsupport::ScopedWorkDir work;
  // The temporary folder's own path may contain links, so the expected values are built on its
  // resolved form.
  const std::string root = get_absolute_path(work.dir().path());
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(system_mkdir("a"), 0);
  ASSERT_EQ(system_mkdir("b"), 0);
  ASSERT_EQ(symlink("b", "link"), 0);
  // Both the ".." and the link are resolved: a/../link is link, and that names b.
  EXPECT_EQ(get_absolute_path("a/../link"), root + "/b");
  EXPECT_EQ(get_absolute_path("./a"), root + "/a");
  // A path that does not exist gives an empty text, not a cleaned-up form of the input.
  EXPECT_EQ(get_absolute_path("nothing/here"), "");
  EXPECT_EQ(get_absolute_path(""), "");
}

// A save replaces the name itself: a link found there is replaced by the file and the file it
// named is left as it was (also with keep_mode: its mode and owner are not the new file's); a
// plain file keeps its mode with keep_mode.
TEST(SystemTools, ReplaceFileReplacesALinkNeverWhatItNames) {
  testsupport::ScopedWorkDir work;
  testsupport::WriteFile("victim", "precious\n");
  ASSERT_EQ(chmod("victim", 0644), 0);
  for (const bool keep_mode : {false, true}) {
    SCOPED_TRACE(keep_mode);
    // In the second round the name holds the file saved by the first, and symlink fails on an
    // existing name. In the first round there is nothing to remove and the failure is ignored.
    unlink("saved");
    ASSERT_EQ(symlink("victim", "saved"), 0);
    // Starts at the opposite of the expected answer, so the call has to set it. The plain file
    // case below starts at true for the same reason.
    bool replaced_link = false;
    // An empty return text means success.
    EXPECT_EQ(ReplaceFile("saved", "new\n", 0600, keep_mode, &replaced_link), "");
    EXPECT_TRUE(replaced_link);
    EXPECT_EQ(testsupport::ReadFile("victim"), "precious\n");
    EXPECT_EQ(testsupport::ReadFile("saved"), "new\n");
    struct stat info {};
    // lstat does not follow links, so a link left in place would show up here.
    ASSERT_EQ(lstat("saved", &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The victim has 0644, so 0600 shows that the mode came from the argument, even with
    // keep_mode.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  // Differs from the 0600 passed below, so the result tells which of the two modes was used.
  ASSERT_EQ(chmod("saved", 0640), 0);
  bool replaced_link = true;
  EXPECT_EQ(ReplaceFile("saved", "again\n", 0600, true, &replaced_link), "");
  EXPECT_FALSE(replaced_link);
  struct stat info {};
  ASSERT_EQ(stat("saved", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(testsupport::ReadFile("saved"), "again\n");
}

// Splits an identifier into its five groups; fails the test when the shape is wrong.
std::vector<std::string> UuidGroups(const std::string& id) {
  // Static, so the pattern is built once and not for each of the many thousand identifiers.
  static const testsupport::Pattern shape(
      "([0-9a-f]{2,16})-([0-9a-f]{2,8})-(4[0-9a-f]{3})-([0-9a-f]{4})-([0-9a-f]{4,24})");
  std::vector<std::string> m;
  if (!shape.Match(id, &m)) {
    // ASSERT macros work only in functions returning void, so the failure is added by hand. The
    // empty result makes the callers' check for five groups fail too.
    ADD_FAILURE() << "bad identifier " << id;
    return {};
  }
  // The captured groups start at index 1.
  return {m[1], m[2], m[3], m[4], m[5]};
}

// No digits beyond the minimum of two may be a leading zero.
bool Minimal(const std::string& hex) { return hex.size() <= 2 || hex[0] != '0'; }

TEST(IdentityTools, UuidShapeAndUniqueness) {
  constexpr int kDraws = 20000;
  std::set<std::string> seen;
  std::set<char> third_digits;
  bool saw_long_first = false;
  for (int i = 0; i < kDraws; ++i) {
    const std::string id = GenerateUuid();
    ASSERT_TRUE(seen.insert(id).second) << "duplicate " << id;
    const auto g = UuidGroups(id);
    ASSERT_EQ(g.size(), 5u);
    EXPECT_TRUE(Minimal(g[0]) && Minimal(g[1])) << id;
    // The fourth group lies between 0x3fff and 0x8000, both ends included.
    const unsigned long fourth = std::stoul(g[3], nullptr, 16);
    EXPECT_GE(fourth, 0x3fffu) << id;
    EXPECT_LE(fourth, 0x8000u) << id;
    // The first digit of this group is a fixed 4; the second one varies and must take all 16
    // values over the draws.
    third_digits.insert(g[2][1]);
    // Leading zeros are dropped, so the length varies. Sixteen digits appear only when the top
    // four bits of a 64-bit value are not all zero.
    saw_long_first |= g[0].size() == 16;
    // The shortest groups give 2+2+4+4+4 digits and four dashes, 20 in all; the longest give
    // 16+8+4+4+24 and four, 60.
    EXPECT_GE(id.size(), 20u);
    EXPECT_LE(id.size(), 60u);
  }
  // The draws cover the ranges rather than repeating a few values.
  EXPECT_EQ(third_digits.size(), 16u);
  EXPECT_TRUE(saw_long_first);
}

TEST(IdentityTools, ConcurrentUuidDrawsStayDistinct) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own inner vector, and the outer one has its full size from
    // the start, so no lock is needed. t is captured by value because the loop goes on changing
    // it.
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) {
        drawn[t].push_back(GenerateUuid());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::set<std::string> all;
  for (const auto& ids : drawn) {
    for (const auto& id : ids) {
      EXPECT_EQ(UuidGroups(id).size(), 5u);
      all.insert(id);
    }
  }
  // The set drops duplicates, so 4 * 2000 = 8000 entries mean that no identifier was drawn twice,
  // within a thread or across threads.
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
}

TEST(IdentityTools, Md5) {
  // RFC 1321 appendix A.5.
  const std::pair<std::string, std::string> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : vectors) {
    EXPECT_EQ(GenerateMD5Hash(text), digest) << text;
  }
  // Lengths around the padding boundary (55, 56, 64 bytes).
  EXPECT_EQ(GenerateMD5Hash(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
  // Padding adds at least one byte and an 8-byte length. 55 bytes still fit in one 64-byte block,
  // 56 need a second, and 64 fill a block and leave the padding to the next.
  EXPECT_EQ(GenerateMD5Hash(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(GenerateMD5Hash(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
  // The explicit length keeps the zero byte in the string, yet the digest equals that of "abc":
  // hashing stops at the first zero byte, so the function does not suit binary data.
  EXPECT_EQ(GenerateMD5Hash(std::string("abc\0def", 7)), GenerateMD5Hash("abc"));
}

TEST(TimeTools, TimeToString) {
  struct Case {
    uint64_t seconds;
    // True gives h:mm:ss with hours that are never turned into days: 90061 is 25:01:01, against 1d
    // 01h 1m 1s without it. In the worded form only the unit after the largest is padded to two
    // digits.
    bool clock;
    const char* expected;
  };
  const Case cases[] = {
      {0, false, "0 secs"},
      {59, false, "59 secs"},
      {60, false, "1 mins 00 secs"},
      {65, false, "1 mins 05 secs"},
      {3599, false, "59 mins 59 secs"},
      {3600, false, "1h 00m 0s"},
      {3661, false, "1h 01m 1s"},
      {86399, false, "23h 59m 59s"},
      {86400, false, "1d 00h 0m 0s"},
      {90061, false, "1d 01h 1m 1s"},
      {1000 * 86400ULL + 36000 + 600 + 10, false, "1000d 10h 10m 10s"},
      {0, true, "0:00:00"},
      {3661, true, "1:01:01"},
      {90061, true, "25:01:01"},
      {59, true, "0:00:59"},
      {18446744073709551615ULL, true, "5124095576030431:00:15"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeToString(c.seconds, c.clock), c.expected) << c.seconds << " " << c.clock;
  }
}

TEST(TimeTools, DataSizeToString) {
  struct Case {
    uint64_t value;
    // False counts bytes in steps of 1024, true bits per second in steps of 1000. The value is
    // taken as bits already: 128000 gives 128.00 kbps, with no factor of 8. Below the first step
    // the number is written without decimals.
    bool bits;
    const char* expected;
  };
  const Case cases[] = {
      {0, false, "0 B"},
      {0, true, "0 bps"},
      {500, false, "500 B"},
      {1023, false, "1023 B"},
      {1024, false, "1.00 KiB"},
      {1536, false, "1.50 KiB"},
      {1024 * 1024 - 1, false, "1024.00 KiB"}, // rounding does not move it to the next prefix
      {1024 * 1024, false, "1.00 MiB"},
      {3ULL << 30, false, "3.00 GiB"},
      {1ULL << 40, false, "1.00 TiB"},
      {1ULL << 50, false, "1.00 PiB"},
      {1ULL << 60, false, "1.00 EiB"},
      {18446744073709551615ULL, false, "16.00 EiB"},
      {999, true, "999 bps"},
      {1000, true, "1.00 kbps"},
      {1024, false, "1.00 KiB"},
      {128000, true, "128.00 kbps"},
      {1500000, true, "1.50 Mbps"},
      {2000000000, true, "2.00 Gbps"},
      {1000000000000000000ULL, true, "1.00 Ebps"},
      {18446744073709551615ULL, true, "18.45 Ebps"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DataSizeToString(c.value, c.bits), c.expected) << c.value << " " << c.bits;
  }
}

TEST(TimeTools, BuildTimeIsAPlausibleCalendarTime) {
  const struct tm t = BuildTime();
  // tm_year counts from 1900.
  EXPECT_GE(t.tm_year, 2024 - 1900);
  EXPECT_GE(t.tm_mon, 0);
  EXPECT_LE(t.tm_mon, 11);
  EXPECT_GE(t.tm_mday, 1);
  EXPECT_LE(t.tm_mday, 31);
  EXPECT_LE(t.tm_hour, 23);
  EXPECT_LE(t.tm_min, 59);
  // 60 leaves room for a leap second.
  EXPECT_LE(t.tm_sec, 60);
  // The weekday, day of the year and daylight saving fields stay 0 and are not worked out, so
  // callers cannot rely on them.
  EXPECT_EQ(t.tm_wday, 0);
  EXPECT_EQ(t.tm_yday, 0);
  EXPECT_EQ(t.tm_isdst, 0);
  // Not later than now.
  struct tm copy = t;
  // mktime reads the fields as local time and may rewrite its argument, hence the copy. The day of
  // slack covers a build made in a time zone that is ahead of this one.
  EXPECT_LE(mktime(&copy), time(nullptr) + 86400);
}

} // namespace
