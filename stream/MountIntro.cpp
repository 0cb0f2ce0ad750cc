// Mount: the intro buffer that every joining listener plays before the live stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/Log.h"
#include "core/MimeTypes.h"
#include "media/AacBuffer.h"
#include "media/FileReader.h"
#include "media/Id3Tag.h"
#include "media/MpegBuffer.h"
#include "media/OggBuffer.h"
#include "packet/PacketBuffer.h"
#include "stream/Mount.h"

namespace {

// What the type of the file's name is tested for, in this order, as a source's content type is.
constexpr const char* kTypeAac = "aac";
constexpr const char* kTypeMpeg = "mpeg";
constexpr const char* kTypeOgg = "ogg";
constexpr const char* kOpenFileLink = "/proc/self/fd/";
constexpr std::size_t kSyncBytes = 4;

enum class IntroFormat { MPEG, AAC, OGG, OTHER };

// Closes a descriptor when the loading ends.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The format the file's first bytes show, after an ID3 tag in front of them.
IntroFormat FormatOfContent(int fd) {
  unsigned char head[Id3Tag::kV2HeaderSize] = {};
  if (::pread(fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head))) {
    return IntroFormat::OTHER;
  }
  const auto at = static_cast<off_t>(Id3Tag::V2Size(head));
  unsigned char sync[kSyncBytes] = {};
  if (::pread(fd, sync, sizeof(sync), at) != static_cast<ssize_t>(sizeof(sync))) {
    return IntroFormat::OTHER;
  }
  if (std::memcmp(sync, "OggS", kSyncBytes) == 0) {
    return IntroFormat::OGG;
  }
  if (AacBuffer::IsFrameSync(sync)) {
    return IntroFormat::AAC;
  }
  if (MpegBuffer::IsFrameSync(sync)) {
    return IntroFormat::MPEG;
  }
  return IntroFormat::OTHER;
}

// By the type the MIME table gives the file's name (audio/aac and audio/ogg as well as
// audio/aacp and application/ogg); a type that names none of the formats (no table, or the
// extension is not in it) leaves the choice to the content, since cutting an MP3 file into
// pieces of the generic size breaks the frame where the intro meets the live stream.
IntroFormat FormatOf(const std::string& mime_type, int fd) {
  if (Contains(mime_type, kTypeAac)) {
    return IntroFormat::AAC;
  }
  if (Contains(mime_type, kTypeMpeg)) {
    return IntroFormat::MPEG;
  }
  if (Contains(mime_type, kTypeOgg)) {
    return IntroFormat::OGG;
  }
  return FormatOfContent(fd);
}

std::shared_ptr<PacketBuffer> MakeIntroBuffer(IntroFormat format,
                                              std::shared_ptr<MediaReader> reader) {
  switch (format) {
  case IntroFormat::MPEG:
    return std::make_shared<MpegBuffer>(reader);
  case IntroFormat::AAC:
    return std::make_shared<AacBuffer>(reader);
  case IntroFormat::OGG:
    return std::make_shared<OggBuffer>(reader);
  case IntroFormat::OTHER:
    break;
  }
  return std::make_shared<PacketBuffer>(reader, PacketBuffer::kGenericPacketBufferLimit);
}

// Milliseconds each frame plays: its samples at its rate (an ADTS frame may carry more than one
// block of samples).
double FrameMilliseconds(IntroFormat format, const Buffer& frame) {
  constexpr double kMsPerSecond = 1000;
  constexpr std::size_t kAacBlocksByte = 6;
  constexpr unsigned char kAacBlocksMask = 0x03;
  if (format == IntroFormat::MPEG && frame.data.size() >= MpegBuffer::kHeaderSize) {
    const MpegBuffer::FrameHeader header = MpegBuffer::ParseFrame(&frame.data, 0);
    return header.sample_rate == 0 ? 0
                                   : kMsPerSecond * header.samples_per_frame / header.sample_rate;
  }
  if (format == IntroFormat::AAC &&
      frame.data.size() >= static_cast<std::size_t>(AacBuffer::kHeaderSize)) {
    const AacBuffer::FrameHeader header = AacBuffer::ParseFrame(&frame.data, 0);
    const int blocks =
        (static_cast<unsigned char>(frame.data[kAacBlocksByte]) & kAacBlocksMask) + 1;
    return header.sample_rate == 0
               ? 0
               : kMsPerSecond * header.samples_per_frame * blocks / header.sample_rate;
  }
  return 0;
}

// A page plays no longer than its bytes carry at the least bit rate, so no Ogg intro the size
// limit lets in can claim more than the times count, whatever its granule positions say.
static_assert(static_cast<double>(Mount::kMaxIntroFileSize) * OggBuffer::kMaxMillisecondsPerByte <=
              std::numeric_limits<std::uint32_t>::max());

// When each packet of the intro begins and how long the intro plays, as its frames or pages
// tell; null when they tell nothing (a file of no known format), and null with `*claimed` set to
// the milliseconds they claim when those do not fit the times' count. `*unplayed` gets the
// milliseconds an Ogg intro's granule positions claim beyond what its pages play.
std::shared_ptr<const Mount::IntroTimes> TimeIntro(IntroFormat format, PacketBuffer& intro,
                                                   double* claimed, double* unplayed) {
  const std::vector<std::shared_ptr<Buffer>> packets = intro.GetBufferSnapShot();
  std::vector<double> spans;
  if (format == IntroFormat::OGG) {
    spans = OggBuffer::PageMilliseconds(packets, unplayed);
  } else {
    spans.reserve(packets.size());
    for (const auto& packet : packets) {
      spans.push_back(FrameMilliseconds(format, *packet));
    }
  }
  auto times = std::make_shared<Mount::IntroTimes>();
  times->first_place = packets.empty() ? 0 : packets.front()->sequence;
  times->starts_ms.reserve(spans.size());
  double elapsed = 0;
  for (const double span : spans) {
    elapsed += span;
  }
  // Pages whose granule positions leap (a broken or crafted file) may claim more than the
  // milliseconds the times hold; cast, the length would wrap.
  if (elapsed > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    *claimed = elapsed;
    return nullptr;
  }
  elapsed = 0;
  for (const double span : spans) {
    times->starts_ms.push_back(static_cast<std::uint32_t>(elapsed));
    elapsed += span;
  }
  times->length_ms = static_cast<std::uint32_t>(elapsed);
  if (times->length_ms == 0) {
    return nullptr;
  }
  return times;
}

std::string WholeFigure(double value) {
  char figure[64];
  std::snprintf(figure, sizeof(figure), "%.0f", value);
  return figure;
}

} // namespace

std::uint32_t Mount::IntroTimes::StartOf(const Buffer& packet) const {
  const std::uint64_t index = packet.sequence - first_place;
  return packet.sequence < first_place || index >= starts_ms.size() ? 0 : starts_ms[index];
}

bool Mount::SetIntroFile(std::string file_name) {
  if (file_name.empty()) {
    return true;
  }
  // Opened without waiting and checked on the open file: a FIFO or a device would block this
  // thread (a panel worker or the main thread) and feed memory without end. Non-blocking open
  // of a FIFO without a writer succeeds at once, and is then refused here.
  FileDescriptor file(::open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    return false;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    LogWrite(Log::Level::NORMAL) << "Intro file " << file_name << " refused: not a regular file"
                                 << std::endl;
    return false;
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxIntroFileSize) {
    LogWrite(Log::Level::NORMAL) << "Intro file " << file_name << " refused: larger than "
                                 << kMaxIntroFileSize << " bytes" << std::endl;
    return false;
  }

  // Read through the descriptor that was checked, so a file swapped in after the check is not
  // the one that is read.
  auto file_reader = std::make_shared<FileReader>(kOpenFileLink + std::to_string(file.get()));
  const IntroFormat format = FormatOf(MimeTypes::GetMimeType(file_name), file.get());
  std::shared_ptr<PacketBuffer> intro = MakeIntroBuffer(format, file_reader);
  intro->SetPacketBufferSize(0);
  while (intro->FillBuffer() == PacketBuffer::FillResult::PACKET) {
    // A file that grows while it is read is held to the same limit.
    if (intro->GetBufferSize() > kMaxIntroFileSize) {
      LogWrite(Log::Level::NORMAL) << "Intro file " << file_name << " refused: larger than "
                                   << kMaxIntroFileSize << " bytes" << std::endl;
      return false;
    }
  }
  if (intro->GetBufferSize() == 0) {
    return false;
  }
  double claimed = 0;
  double unplayed = 0;
  std::shared_ptr<const IntroTimes> times = TimeIntro(format, *intro, &claimed, &unplayed);
  if (claimed > 0) {
    LogWrite(Log::Level::NORMAL) << "Intro file " << file_name << " refused: its pages claim "
                                 << WholeFigure(claimed) << " ms, more than "
                                 << std::numeric_limits<std::uint32_t>::max() << std::endl;
    return false;
  }
  if (unplayed >= 1) {
    // A file recorded from a stream starts its granule positions where the recording joined:
    // timed by them, its first page would hold a returning listener that long.
    LogWrite(Log::Level::NORMAL) << "Intro file " << file_name << ": its granule positions claim "
                                 << WholeFigure(unplayed)
                                 << " ms more than its pages play; it is timed by its pages ("
                                 << (times ? times->length_ms : 0) << " ms)" << std::endl;
  }
  {
    std::lock_guard<spinlock> guard(buffer_lock);
    // The old intro and its times leave in `intro` and `times`, released after the lock.
    intro_times.swap(times);
    if (has_intro.load()) {
      packet_buffers.front().swap(intro);
    } else {
      packet_buffers.insert(packet_buffers.begin(), intro);
    }
  }
  has_intro.store(true);
  return true;
}

std::shared_ptr<PacketBuffer> Mount::GetNextPacketBuffer(int& index) {
  std::lock_guard<spinlock> guard(buffer_lock);
  if (packet_buffers.empty()) {
    return nullptr;
  }
  if (index < 0 || static_cast<std::size_t>(index) >= packet_buffers.size() || !connected.load()) {
    index = -1;
    return packet_buffers.front();
  }
  return packet_buffers[static_cast<std::size_t>(index++)];
}

std::shared_ptr<const Mount::IntroTimes> Mount::GetIntroTimes(const PacketBuffer* intro) {
  std::lock_guard<spinlock> guard(buffer_lock);
  if (packet_buffers.empty() || packet_buffers.front().get() != intro) {
    return nullptr;
  }
  return intro_times;
}
