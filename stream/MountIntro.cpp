// Mount: the intro buffer that every joining listener plays before the live stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/Log.h"
#include "core/MimeTypes.h"
#include "media/AacBuffer.h"
#include "media/FileReader.h"
#include "media/MpegBuffer.h"
#include "media/OggBuffer.h"
#include "packet/PacketBuffer.h"
#include "stream/Mount.h"

namespace {

constexpr const char* kTypeMpeg = "audio/mpeg";
constexpr const char* kTypeAac = "audio/aacp";
constexpr const char* kTypeOgg = "application/ogg";
constexpr const char* kOpenFileLink = "/proc/self/fd/";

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

std::shared_ptr<PacketBuffer> MakeIntroBuffer(const std::string& mime_type,
                                              std::shared_ptr<MediaReader> reader) {
  if (mime_type == kTypeMpeg) {
    return std::make_shared<MpegBuffer>(reader);
  }
  if (mime_type == kTypeAac) {
    return std::make_shared<AacBuffer>(reader);
  }
  if (mime_type == kTypeOgg) {
    return std::make_shared<OggBuffer>(reader);
  }
  return std::make_shared<PacketBuffer>(reader, PacketBuffer::kGenericPacketBufferLimit);
}

} // namespace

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
  std::shared_ptr<PacketBuffer> intro =
      MakeIntroBuffer(MimeTypes::GetMimeType(file_name), file_reader);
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
  {
    std::lock_guard<spinlock> guard(buffer_lock);
    if (has_intro.load()) {
      // The old intro leaves in `intro`, released after the lock.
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
