// Network, identity and time helpers declared in core/OSTools.h.
#include "core/OSTools.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/spinlock.h"

namespace {

constexpr size_t kHostBufferSize = 46; // longest numeric IPv6 text and its NUL
// Room for the longest port text, "65535", and its NUL.
constexpr size_t kServiceBufferSize = 6;
constexpr size_t kHostnameBufferSize = 255;
constexpr size_t kErrorTextBufferSize = 512;
constexpr mode_t kDirectoryMode = 0755;
// A kept copy may hold passwords: readable by its owner only.
constexpr mode_t kCopyMode = 0600;
// Gives the plain name and the numbers 1 to 99. CopyOrder accepts at most two digits, so with a
// higher value PruneCopies would no longer recognise the copies numbered from 100 on.
constexpr int kMaxCopyNames = 100;
constexpr size_t kStampBufferSize = 32;
constexpr long kIPv4Bits = 32;
constexpr long kIPv6Bits = 128;

// ---------------------------------------------------------------------------------------------
// Identifier randomness

spinlock uuid_lock;

// Fills `buf` from the kernel's random source. getrandom only fails where the system call is
// missing or filtered; the random device (which reads the same source) covers that case.
void FillRandom(void* buf, size_t len) {
  // Two stages fill one buffer: getrandom as far as it gets, then the random device for the bytes
  // from `done` on. A short read only moves `done` forward, and an interrupted call is repeated.
  // Any other failure, or an answer of 0, ends the first stage.
  auto* out = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = getrandom(out + done, len - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done < len) {
    std::random_device device;
    for (; done < len; ++done) {
      out[done] = static_cast<unsigned char>(device());
    }
  }
}

// One draw of every number an identifier needs, taken together so that concurrent callers
// never interleave.
struct UuidDraw {
  uint64_t first;
  uint32_t second;
  uint32_t third;
  uint32_t fourth;
  uint64_t fifth_high;
  uint32_t fifth_low;
};

// Both bounds can be drawn, so the fourth number lies in 0x3fff..0x8000 and always prints as four
// digits.
constexpr uint32_t kFourthLow = 0x3fff;
constexpr uint32_t kFourthHigh = 0x8000;

UuidDraw DrawUuidNumbers() {
  // 0x8000 - 0x3fff + 1 = 16386 possible values.
  constexpr uint32_t kSpan = kFourthHigh - kFourthLow + 1;
  // Largest multiple of kSpan that fits in 32 bits: values above it would bias the result.
  constexpr uint64_t kAccept = (uint64_t{1} << 32) / kSpan * kSpan;
  // The 64-bit members come first so that the struct has no padding: 32 bytes, each of them used
  // by a number.
  struct {
    uint64_t first;
    uint64_t fifth_high;
    uint32_t second;
    uint32_t third;
    uint32_t fourth_raw;
    uint32_t fifth_low;
  } raw{};
  {
    // One read of the random source for all numbers keeps the spin short.
    std::lock_guard<spinlock> guard(uuid_lock);
    FillRandom(&raw, sizeof raw);
    // kAccept is 262112 * 16386 = 4294967232, so only the top 64 of the 2^32 raw values are drawn
    // again. Without this the remainder below would favour the lowest 64 results.
    while (raw.fourth_raw >= kAccept) {
      FillRandom(&raw.fourth_raw, sizeof raw.fourth_raw);
    }
  }
  return UuidDraw{raw.first,      raw.second,   raw.third, kFourthLow + raw.fourth_raw % kSpan,
                  raw.fifth_high, raw.fifth_low};
}

// Lower-case hexadecimal with at least two digits.
std::string Hex2(uint64_t v) {
  // Holds the 16 digits of a full 64-bit value and the NUL. Larger values are not padded to a
  // fixed width, which is why the parts of an identifier vary in length.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02llx", static_cast<unsigned long long>(v));
  return buf;
}

// ---------------------------------------------------------------------------------------------
// MD5 (RFC 1321)

class Md5 {
public:
  // Collects bytes in block_ and runs Transform each time 64 are there, so fill_ is always below
  // 64 between calls and the text may come in pieces of any size.
  void Update(const unsigned char* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      block_[fill_++] = data[i];
      if (fill_ == block_.size()) {
        Transform();
        fill_ = 0;
      }
    }
    length_ += len;
  }

  // Pads with 0x80 and zeros up to 56 bytes in the last block, then adds the length in bits as 8
  // bytes, lowest first. Padding goes through Update and changes the state, so an object yields
  // one digest and takes no more data afterwards.
  std::array<unsigned char, 16> Finish() {
    // Taken before the padding, because Update counts the padding bytes into length_ as well.
    const uint64_t bits = length_ * 8;
    static const unsigned char kPad[64] = {0x80};
    // At least one byte is always added. With 3 bytes in the block, 53 follow (3 + 53 + 8 = 64).
    // With 60 there is no room left for the length, so 60 follow and a second block is filled (60
    // + 60 + 8 = 128). The most is 64, at fill_ 56, which is the size of kPad.
    const size_t pad = fill_ < 56 ? 56 - fill_ : 120 - fill_;
    Update(kPad, pad);
    unsigned char tail[8];
    for (int i = 0; i < 8; ++i) {
      tail[i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    Update(tail, sizeof tail);
    std::array<unsigned char, 16> digest{};
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (8 * j));
      }
    }
    return digest;
  }

private:
  // Needs `c` in 1..31, since a shift by 32 is undefined; the values of kShift run from 4 to 23.
  static uint32_t Rotate(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

  // Mixes the full block_ into state_ in 64 steps. Sums are meant to wrap at 2^32, which unsigned
  // arithmetic guarantees.
  void Transform() {
    static constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    static constexpr uint32_t kSine[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      // Puts each word together from bytes, lowest first, so the digest does not depend on the
      // byte order of the machine.
      m[i] = uint32_t{block_[4 * i]} | (uint32_t{block_[4 * i + 1]} << 8) |
             (uint32_t{block_[4 * i + 2]} << 16) | (uint32_t{block_[4 * i + 3]} << 24);
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
      // `f` is the mixing function of the current group of 16 steps and `g` the message word it
      // takes. Each group visits all 16 words in another order: step 16 takes word (5 * 16 + 1) %
      // 16 = 1, step 17 word 6.
      uint32_t f = 0;
      int g = 0;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      // Must be worked out before the four variables move on by one place, as it uses the old
      // values of all of them.
      const uint32_t next = b + Rotate(a + f + kSine[i] + m[g], kShift[i]);
      a = d;
      d = c;
      c = b;
      b = next;
    }
    // The result is added to the state from before the block, not put in its place; this chains
    // the blocks together.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }

  std::array<uint32_t, 4> state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::array<unsigned char, 64> block_{};
  size_t fill_ = 0;
  uint64_t length_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Address ranges

bool ParseIPv4(const std::string& text, in_addr* out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}
bool ParseIPv6(const std::string& text, in6_addr* out) {
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// Dual-stack listeners report IPv4 clients as ::ffff:a.b.c.d; compare those as IPv4.
std::string UnmapIPv4(const std::string& address) {
  in6_addr v6{};
  if (ParseIPv6(address, &v6) && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text) != nullptr) {
      return text;
    }
  }
  return address;
}

// Compares the first `bits` bits: whole bytes by memcmp, then the leading bits of the next byte.
// For 20 bits that is 2 bytes and the upper 4 bits of the third, with the mask 0xF0. Zero bits
// match everything.
bool SamePrefix(const unsigned char* a, const unsigned char* b, long bits) {
  const long whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) {
    return false;
  }
  const long rest = bits % 8;
  // Returning here also keeps a full 128-bit comparison from reading a 17th byte.
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

} // namespace

// sockaddr_storage has room for either address family, and `len` comes back as the size really
// used, which getnameinfo needs. The two numeric flags keep it from asking a name server, so the
// call does not wait on one.
SockInfo GetSockInfo(int fd, bool local) {
  SockInfo info;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  const int rc = local ? getsockname(fd, sa, &len) : getpeername(fd, sa, &len);
  if (rc != 0) {
    return info;
  }
  char host[kHostBufferSize];
  char service[kServiceBufferSize];
  if (getnameinfo(sa, len, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return info;
  }
  info.ip = host;
  info.port = service;
  return info;
}

std::string GetSockIP(int fd, bool local) { return GetSockInfo(fd, local).ip; }

bool IsIpAddress(const std::string& text) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Makes getaddrinfo refuse anything that would need a lookup, so a host name fails at once
  // instead of blocking.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* answer = nullptr;
  const bool numeric = getaddrinfo(text.c_str(), nullptr, &hints, &answer) == 0;
  if (answer != nullptr) {
    freeaddrinfo(answer);
  }
  return numeric;
}

// Two steps: the text is turned into a socket address, of which the first answer is used, and that
// address into a name. Without NI_NAMEREQD, getnameinfo gives the numeric text when the address
// has no name, so this is not a failure here.
std::string GetIPHostname(std::string address) {
  addrinfo* result = nullptr;
  if (getaddrinfo(address.c_str(), nullptr, nullptr, &result) != 0 || result == nullptr) {
    return address;
  }
  char host[kHostnameBufferSize];
  const int rc = getnameinfo(result->ai_addr, result->ai_addrlen, host, sizeof host, nullptr, 0, 0);
  freeaddrinfo(result);
  if (rc != 0) {
    return address;
  }
  return std::string(host, strnlen(host, sizeof host));
}

int InIPRange(std::string range, std::string address) {
  const size_t slash = range.find('/');
  if (slash == std::string::npos) {
    return -1;
  }
  const std::string network = range.substr(0, slash);
  const std::string prefix_text = range.substr(slash + 1);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The network has to be written as a number; a host name makes the range invalid rather than
  // starting a lookup.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* result = nullptr;
  if (getaddrinfo(network.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    return -1;
  }
  // The lookup serves only to find out the family, which decides the highest prefix and the way of
  // comparing. The address itself is parsed again below.
  int family = 0;
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      family = ai->ai_family;
      break;
    }
  }
  freeaddrinfo(result);
  if (family == 0 || !is_number(prefix_text)) {
    return -1;
  }
  // strtol sets errno on overflow but never clears it, so an older ERANGE would make a good prefix
  // look invalid.
  errno = 0;
  const long prefix = std::strtol(prefix_text.c_str(), nullptr, 10);
  const long max_bits = family == AF_INET ? kIPv4Bits : kIPv6Bits;
  if (errno == ERANGE || prefix < 0 || prefix > max_bits) {
    return -1;
  }

  if (family == AF_INET) {
    // inet_addr reads an unusable text as 255.255.255.255, for the network and the client alike.
    const uint32_t client = ntohl(inet_addr(UnmapIPv4(address).c_str()));
    const uint32_t net = ntohl(inet_addr(network.c_str()));
    // Has to be answered before the mask is built: a shift of a 32-bit value by 32 is undefined.
    if (prefix == 0) {
      return 1;
    }
    const uint32_t mask = ~uint32_t{0} << (kIPv4Bits - prefix);
    return (client & mask) == (net & mask) ? 1 : 0;
  }

  // IPv6 range: an IPv4 client is compared in its IPv4-mapped form.
  in6_addr net6{};
  in6_addr client6{};
  // inet_pton takes no scope, so a network such as "fe80::1%eth0", which getaddrinfo accepted
  // above, ends here as an invalid range.
  if (!ParseIPv6(network, &net6)) {
    return -1;
  }
  if (!ParseIPv6(address, &client6)) {
    in_addr client4{};
    if (!ParseIPv4(address, &client4)) {
      return 0;
    }
    // Builds ::ffff:a.b.c.d by hand: ten zero bytes, two of 0xFF, then the four IPv4 bytes,
    // already in network order. A range "::ffff:0:0/96" therefore covers every IPv4 client.
    std::memset(&client6, 0, sizeof client6);
    client6.s6_addr[10] = 0xFF;
    client6.s6_addr[11] = 0xFF;
    std::memcpy(&client6.s6_addr[12], &client4, sizeof client4);
  }
  return SamePrefix(net6.s6_addr, client6.s6_addr, prefix) ? 1 : 0;
}

// An answer of 0 means either no pending error or a failed getsockopt; in the second case errno
// holds the reason. Without a pending error errno is not set from it.
int getSO_ERROR(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return 0;
  }
  if (err != 0) {
    errno = err;
  }
  return err;
}

void closesocket(int fd) {
  if (fd < 0) {
    return;
  }
  // This may put the socket's pending error into errno, and the two calls below may change errno
  // again. A caller that wants an earlier error must take it before closing.
  getSO_ERROR(fd);
  // Ends the connection itself, even when a duplicate of the descriptor is still open somewhere;
  // close alone would only give up this one.
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

// Works once per error: a second call in a row answers 0, so the value has to be kept if it is
// needed twice.
int WSAGetLastError() {
  const int err = errno;
  errno = 0;
  return err;
}

// Each call uses its own buffer and answers a string of its own, so threads do not overwrite each
// other's text.
std::string socket_strerror(int err) {
  char buf[kErrorTextBufferSize];
  // The GNU strerror_r may answer a static text instead of filling `buf`.
  return strerror_r(err, buf, sizeof buf);
}

void SetThreadName(const char* name) {
  if (name != nullptr) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
  }
}

// Counts the processors online now; sysconf answers -1 when it cannot tell.
int64_t GetCoreCount() { return sysconf(_SC_NPROCESSORS_ONLN); }

DescriptorLimit RaiseDescriptorLimit() {
  // Translates RLIM_INFINITY, whose value is up to the system, into the constant the header
  // promises.
  const auto held = [](rlim_t value) {
    return value == RLIM_INFINITY ? kNoDescriptorLimit : static_cast<std::uint64_t>(value);
  };
  DescriptorLimit result;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // The limits stay 0 in this case and mean "unknown", not "none allowed".
    result.error = errno;
    return result;
  }
  result.found = held(limit.rlim_cur);
  result.hard = held(limit.rlim_max);
  if (limit.rlim_cur != limit.rlim_max && limit.rlim_max != RLIM_INFINITY) {
    const rlim_t found = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      result.error = errno;
      // Puts the old value back so that `soft` below reports what is really in force. With 1024
      // and 4096, a successful raise gives found 1024 and soft 4096; a refused one gives soft 1024
      // and the error.
      limit.rlim_cur = found;
    }
  }
  result.soft = held(limit.rlim_cur);
  return result;
}

// stat follows links, so a link to a folder counts as a folder. Only the last part of the path is
// created: a missing parent gives -1 with ENOENT. The process's umask may take bits away from
// kDirectoryMode.
int system_mkdir(const char* path) {
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return 0;
    }
    errno = ENOTDIR;
    return -1;
  }
  // EEXIST can come up although stat found nothing, for instance when two threads create the same
  // folder at the same moment; the one that comes second succeeds too.
  if (mkdir(path, kDirectoryMode) == 0 || errno == EEXIST) {
    return 0;
  }
  return -1;
}

std::string get_absolute_path(std::string path) {
  static spinlock realpath_lock;
  std::lock_guard<spinlock> guard(realpath_lock);
  // With a null second argument realpath allocates the result itself, in the size needed; it has
  // to be released with free, once it has been copied.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return "";
  }
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// Continues behind what the system has taken: if 4096 of 10000 bytes went out, the next write
// starts at byte 4096. On failure part of the text may already be written, and errno is left for
// the caller, as ReplaceFile needs it for its reason.
bool WriteAllTo(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// CopyOrder reads this form back, so a change here needs the same change there, or old copies are
// no longer pruned. The stamp is local time, which repeats an hour when clocks are set back;
// KeepCopy numbers the names that collide.
std::string BackupName(const std::string& path, time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char stamp[kStampBufferSize] = {0};
  std::strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
  return path + "." + stamp + ".bak";
}

bool KeepCopy(const std::string& base, const std::string& content, std::string& written) {
  int out = -1;
  std::string name;
  for (int i = 0; i < kMaxCopyNames && out < 0; ++i) {
    name = i == 0 ? base : base + "." + std::to_string(i);
    // O_EXCL makes testing and taking the name one step: an existing file or link is never opened,
    // and of two savers in the same second each gets its own name.
    out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCopyMode);
    // Only a taken name is worth another try. A missing folder or a full disk would fail for the
    // next name as well.
    if (out < 0 && errno != EEXIST) {
      break;
    }
  }
  if (out < 0) {
    return false;
  }
  bool ok = WriteAllTo(out, content) && ::fsync(out) == 0;
  // The close stands first in the condition so that it runs even after a failed write. Its own
  // failure counts too, since some file systems report a write error only then.
  ok = (::close(out) == 0) && ok;
  if (!ok) {
    ::unlink(name.c_str());
    return false;
  }
  written = name;
  return true;
}

bool KeepAside(const std::string& path, const std::string& content, std::string& kept) {
  if (!KeepCopy(BackupName(path, time(nullptr)), content, kept)) {
    return false;
  }
  // Comes after the new copy is complete, so old copies are given up only once a newer one exists.
  // What happens while pruning does not change the answer.
  PruneCopies(path, kKeptCopies, kept);
  return true;
}

std::string ReplaceFile(const std::string& path, const std::string& text, mode_t mode,
                        bool keep_mode, bool* replaced_link) {
  // The rename replaces the name itself, whatever is there: whoever may write the folder could
  // have put a link at it to a file of the system.
  struct stat old_info {};
  // lstat looks at the name itself. With stat a link would show the mode and owner of the file it
  // points to, and these would be carried over to the new one.
  const bool found = ::lstat(path.c_str(), &old_info) == 0;
  const bool link = found && S_ISLNK(old_info.st_mode);
  const bool keep = keep_mode && found && S_ISREG(old_info.st_mode);
  // Stays false on every failing path; the real answer is set only after the rename has happened.
  if (replaced_link != nullptr) {
    *replaced_link = false;
  }

  const std::size_t slash = path.rfind('/');
  // Keeps the slash, so the temporary name can simply be appended. It must be the same folder
  // because rename does not work across file systems.
  const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  // Short and fixed, so that a long file name cannot push the temporary name over the limit.
  std::string temp = folder + ".quillmoor-save-XXXXXX";
  // Replaces the six X in `temp` by the name really used, which rename and unlink need later. The
  // file starts out readable by its owner only, so the text is not exposed before the mode is set.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    return std::strerror(errno);
  }
  // fchmod is not narrowed by the umask, so the file gets exactly this mode. 07777 cuts the file
  // type off st_mode.
  bool ok = ::fchmod(fd, keep ? old_info.st_mode & 07777 : mode) == 0;
  // Only root may hand the file back to its owner; for anyone else the saving user stays
  // owner, which is harmless.
  ok = ok && (!keep || ::fchown(fd, old_info.st_uid, old_info.st_gid) == 0 || errno == EPERM);
  // The data must be on disk before the rename; otherwise a crash could leave the final name with
  // an empty or partial file.
  ok = ok && WriteAllTo(fd, text) && ::fsync(fd) == 0;
  // errno has to be read here, before close can overwrite it. An error of close is reported only
  // when nothing failed earlier.
  std::string reason = ok ? "" : std::strerror(errno);
  if (::close(fd) != 0 && reason.empty()) {
    reason = std::strerror(errno);
  }
  // Up to this call the old file has not been touched, so each failure before it only needs the
  // temporary file removed.
  if (reason.empty() && ::rename(temp.c_str(), path.c_str()) != 0) {
    reason = std::strerror(errno);
  }
  if (!reason.empty()) {
    ::unlink(temp.c_str());
    return reason;
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a folder that cannot be opened or flushed is not reported
  // as a failed save.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  if (replaced_link != nullptr) {
    *replaced_link = link;
  }
  return "";
}

namespace {

// Holds one hash per path instead of the content, so its size does not depend on that of the
// files. `lock` guards the map in all three functions below. Paths are compared as text: "a.conf"
// and "./a.conf" are two entries.
struct ContentRecord {
  std::mutex lock;
  std::unordered_map<std::string, std::size_t> hashes;
};

// Never destroyed: the save of a waiting change at the process's end still needs it.
ContentRecord& Record() {
  static ContentRecord* const record = new ContentRecord;
  return *record;
}

} // namespace

void RememberContent(const std::string& path, const std::string& content) {
  ContentRecord& record = Record();
  std::lock_guard<std::mutex> guard(record.lock);
  record.hashes[path] = std::hash<std::string>{}(content);
}

void ForgetContent(const std::string& path) {
  ContentRecord& record = Record();
  std::lock_guard<std::mutex> guard(record.lock);
  record.hashes.erase(path);
}

bool ChangedOnDisk(const std::string& path, const std::string& content) {
  ContentRecord& record = Record();
  std::lock_guard<std::mutex> guard(record.lock);
  const auto found = record.hashes.find(path);
  // An unknown path counts as changed, so a save cannot take a file it has never looked at for its
  // own.
  return found == record.hashes.end() || found->second != std::hash<std::string>{}(content);
}

namespace {

// The stamp and number of a copy named `name` of the file named `base` (both without their
// folder): base.YYYYmmddHHMMSS.bak, or that with ".1" up to ".99" after it; nothing for any other
// name.
std::optional<std::pair<std::string, int>> CopyOrder(const std::string& name,
                                                     const std::string& base) {
  constexpr std::size_t kStampLength = 14;
  constexpr std::string_view kSuffix = ".bak";
  std::string_view rest(name);
  // The size is tested before the byte behind `base` is read, and the dot keeps copies of
  // "a.conf2" from being taken for copies of "a.conf".
  if (!rest.starts_with(base) || rest.size() <= base.size() || rest[base.size()] != '.') {
    return std::nullopt;
  }
  rest.remove_prefix(base.size() + 1);
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Needs at least 14 + 4 = 18 characters. With base "a.conf", a name "a.conf.<14 digits>.bak.3"
  // leaves ".3" after this part and gives the stamp and 3.
  if (rest.size() < kStampLength + kSuffix.size() || !digits(rest.substr(0, kStampLength)) ||
      rest.substr(kStampLength, kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  // All stamps have the same length with the year first, so comparing them as text orders them by
  // time.
  const std::string stamp(rest.substr(0, kStampLength));
  rest.remove_prefix(kStampLength + kSuffix.size());
  if (rest.empty()) {
    // The copy without a number was made first in its second, so 0 ranks it as older than ".1".
    return std::make_pair(stamp, 0);
  }
  if (rest[0] != '.') {
    return std::nullopt;
  }
  rest.remove_prefix(1);
  // Refuses what KeepCopy never writes: an empty number, "0", a leading zero or three digits. The
  // length limit also keeps stoi within range.
  if (!digits(rest) || rest.size() > 2 || rest[0] == '0') {
    return std::nullopt;
  }
  return std::make_pair(stamp, std::stoi(std::string(rest)));
}

} // namespace

void PruneCopies(const std::string& path, std::size_t keep, const std::string& written) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return;
  }
  struct Copy {
    std::pair<std::string, int> order;
    std::string path;
  };
  // Candidates are collected first and removed after the folder is closed, so that removing does
  // not disturb the reading.
  std::vector<Copy> copies;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    auto order = CopyOrder(name, base);
    // Must be built just as `path` was given, since it is compared as text with `written`:
    // "dir/a.conf" gives "dir/" and the name, a path without a folder only the name.
    const std::string full = slash == std::string::npos ? name : folder + name;
    struct stat info {};
    if (order && full != written && ::lstat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      copies.push_back({std::move(*order), full});
    }
  }
  ::closedir(dir);
  // The copy just made is always one of those kept, even when the clock was set back.
  const std::size_t others = keep == 0 ? 0 : keep - 1;
  if (copies.size() <= others) {
    return;
  }
  // Newest first: by stamp, then by number, so everything from index `others` on is to be removed.
  std::sort(copies.begin(), copies.end(),
            [](const Copy& a, const Copy& b) { return a.order > b.order; });
  for (std::size_t i = others; i < copies.size(); ++i) {
    ::unlink(copies[i].path.c_str());
  }
}

std::string GenerateUuid() {
  const UuidDraw d = DrawUuidNumbers();
  std::string out;
  out.reserve(kMaxUuidLength);
  out += Hex2(d.first);
  out += '-';
  out += Hex2(d.second);
  out += '-';
  // Keeps 12 random bits and sets the leading digit to 4: 0x12345abc becomes "4abc".
  out += Hex2(0x4000 + (d.third & 0x0FFF));
  out += '-';
  out += Hex2(d.fourth);
  out += '-';
  // The last part is two numbers written without a dash between them, up to 16 and 8 digits.
  out += Hex2(d.fifth_high);
  out += Hex2(d.fifth_low);
  return out;
}

std::string GenerateMD5Hash(std::string text) {
  Md5 md5;
  md5.Update(reinterpret_cast<const unsigned char*>(text.c_str()), std::strlen(text.c_str()));
  std::string out;
  out.reserve(32);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char b : md5.Finish()) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string TimeToString(uint64_t seconds, bool clock) {
  constexpr uint64_t kMinute = 60;
  constexpr uint64_t kHour = 3600;
  constexpr uint64_t kDay = 86400;
  using ull = unsigned long long;
  const ull secs = seconds % kMinute;
  // Whole minutes of the current hour. For 90061 seconds the parts are 1 day, 1 hour, 1 minute and
  // 1 second.
  const ull mins = (seconds / kMinute) % 60;
  const ull hours = (seconds / kHour) % 24;
  char buf[96];
  if (clock) {
    // Hours are not cut at a day here, so 90061 seconds read "25:01:01", while the other style
    // gives "1d 01h 1m 1s".
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<ull>(seconds / kHour), mins,
                  secs);
  } else if (seconds < kMinute) {
    std::snprintf(buf, sizeof buf, "%llu secs", secs);
  } else if (seconds < kHour) {
    std::snprintf(buf, sizeof buf, "%llu mins %02llu secs", mins, secs);
  } else if (seconds < kDay) {
    std::snprintf(buf, sizeof buf, "%lluh %02llum %llus", hours, mins, secs);
  } else {
    std::snprintf(buf, sizeof buf, "%llud %02lluh %llum %llus", static_cast<ull>(seconds / kDay),
                  hours, mins, secs);
  }
  return buf;
}

std::string DataSizeToString(uint64_t value, bool bits_per_second) {
  const double base = bits_per_second ? 1000.0 : 1024.0;
  const char* unit = bits_per_second ? "bps" : "B";
  const double v = static_cast<double>(value);
  char buf[64];
  // Small values are printed from the integer itself, without decimals or a prefix.
  if (v < base) {
    std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(value), unit);
    return buf;
  }
  static constexpr const char* kBytePrefixes[] = {"K", "M", "G", "T", "P", "E"};
  static constexpr const char* kBitPrefixes[] = {"k", "M", "G", "T", "P", "E"};
  constexpr int kLastPrefix = 5;
  double divisor = base;
  int step = 0;
  // `divisor` starts at one base, so step 0 already means K. 1536 stays there and gives "1.50
  // KiB"; 1048576 takes one step and gives "1.00 MiB". The largest 64-bit value is about 16 EiB,
  // so the six prefixes suffice.
  while (step < kLastPrefix && v >= divisor * base) {
    divisor *= base;
    ++step;
  }
  std::snprintf(buf, sizeof buf, "%.2f %s%s%s", v / divisor,
                bits_per_second ? kBitPrefixes[step] : kBytePrefixes[step],
                bits_per_second ? "" : "i", unit);
  return buf;
}

struct tm BuildTime() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm t {};
  char month[4] = {};
  int day = 0;
  int year = 0;
  // __DATE__ is text such as "Jan  1 2000", the day padded with a blank, which %d skips. Both
  // macros are fixed when this source file is compiled, not when the program is linked.
  if (std::sscanf(__DATE__, "%3s %d %d", month, &day, &year) == 3) {
    for (int i = 0; i < 12; ++i) {
      if (std::strcmp(month, kMonths[i]) == 0) {
        t.tm_mon = i;
      }
    }
    t.tm_mday = day;
    // struct tm counts years from 1900 and months from 0, so 2000 is stored as 100. Weekday and
    // day of the year are not worked out and stay 0.
    t.tm_year = year - 1900;
  }
  std::sscanf(__TIME__, "%d:%d:%d", &t.tm_hour, &t.tm_min, &t.tm_sec);
  return t;
}
