/*
 * Makes small media files with ffmpeg and reads them back for comparison. The three tables
 * describe each file by name and arguments; MediaFixturePath looks a name up there, runs ffmpeg
 * the first time and remembers the path in one store shared by the process. ProbePacketSizes and
 * ReadBytes then work on such a path.
 */
#include "support/MediaFixtures.h"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "support/TestSupport.h"

namespace testsupport {
namespace {

// The rate is pasted in as text, so it must be a plain number: QM_SINE(44100) gives
// "sample_rate=44100". The trailing space here and the leading one in QM_NO_TAGS separate the
// joined literals.
#define QM_SINE(rate) "-f lavfi -i sine=frequency=440:sample_rate=" #rate ":duration=1.5 "
#define QM_NO_TAGS " -write_xing 0 -id3v2_version 0 -f mp3"

struct Store {
  std::mutex lock;
  std::unique_ptr<TempDir> dir;
  std::map<std::string, std::string> made; // name -> path ("" when ffmpeg failed)
};

Store& TheStore() {
  static Store store;
  return store;
}

// The pointer stays valid because the lists are static and constant; null means an unknown name.
const MediaFixture* Find(const std::string& name) {
  for (const auto* list : {&Mp3Fixtures(), &AacFixtures(), &OggFixtures()}) {
    for (const auto& f : *list) {
      if (name == f.name) {
        return &f;
      }
    }
  }
  return nullptr;
}

} // namespace

const std::vector<MediaFixture>& Mp3Fixtures() {
  static const std::vector<MediaFixture> list = {
      {"mp3-44100-stereo.mp3", 44100, 2,
       QM_SINE(44100) "-ac 2 -c:a libmp3lame -b:a 128k" QM_NO_TAGS},
      {"mp3-48000-stereo-vbr.mp3", 48000, 2,
       QM_SINE(48000) "-ac 2 -c:a libmp3lame -q:a 2" QM_NO_TAGS},
      {"mp3-32000-mono.mp3", 32000, 1, QM_SINE(32000) "-ac 1 -c:a libmp3lame -b:a 64k" QM_NO_TAGS},
      {"mp3-22050-mono.mp3", 22050, 1, QM_SINE(22050) "-ac 1 -c:a libmp3lame -b:a 64k" QM_NO_TAGS},
      {"mp3-11025-mono.mp3", 11025, 1, QM_SINE(11025) "-ac 1 -c:a libmp3lame -b:a 16k" QM_NO_TAGS},
  };
  return list;
}

const std::vector<MediaFixture>& AacFixtures() {
  static const std::vector<MediaFixture> list = {
      {"aac-44100-stereo.aac", 44100, 2, QM_SINE(44100) "-ac 2 -c:a aac -b:a 96k -f adts"},
      {"aac-22050-mono.aac", 22050, 1, QM_SINE(22050) "-ac 1 -c:a aac -b:a 32k -f adts"},
  };
  return list;
}

const std::vector<MediaFixture>& OggFixtures() {
  static const std::vector<MediaFixture> list = {
      {"vorbis.ogg", 44100, 2, QM_SINE(44100) "-ac 2 -c:a libvorbis -q:a 2 -f ogg", true},
      {"opus.ogg", 48000, 2, QM_SINE(48000) "-ac 2 -c:a libopus -b:a 48k -f ogg", true},
      {"theora.ogg", 0, 0,
       "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v libtheora -q:v 5 -f ogg", true},
  };
  return list;
}

bool HaveMedia() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

std::string MediaFixturePath(const std::string& name) {
  const MediaFixture* fixture = Find(name);
  if (fixture == nullptr) {
    return "";
  }
  Store& store = TheStore();
  // Held while ffmpeg runs, so two threads asking for the same file cannot both write it.
  std::lock_guard<std::mutex> guard(store.lock);
  auto it = store.made.find(name);
  if (it != store.made.end()) {
    return it->second;
  }
  if (!store.dir) {
    store.dir = std::make_unique<TempDir>();
  }
  std::string path = store.dir->file(name);
  int status = -1;
  std::string comments;
  if (fixture->comments) {
    // These are output options, so they go between the codec arguments and the path. The quotes
    // keep the space of "Quill Band" inside one argument.
    comments = std::string(" -metadata 'artist=") + kFixtureArtist +
               "' -metadata 'title=" + kFixtureTitle + "'";
  }
  Run("ffmpeg -nostdin -v error -y " + std::string(fixture->ffmpeg) + comments + " '" + path + "'",
      &status);
  if (status != 0) {
    path.clear();
  }
  // A failure is stored too, as an empty path, so ffmpeg is not tried again for that name.
  store.made[name] = path;
  return path;
}

std::vector<uint64_t> ProbePacketSizes(const std::string& path) {
  // With p=0 the section name is left out and a line is just a number: "417" and "418" give {417,
  // 418}. Other text at the start of a line makes stoull throw.
  std::string out = Run(
      "ffprobe -v error -select_streams 0 -show_entries packet=size -of csv=p=0 '" + path + "'");
  std::vector<uint64_t> sizes;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) {
      sizes.push_back(std::stoull(line));
    }
  }
  return sizes;
}

std::vector<char> ReadBytes(const std::string& path) {
  // A file that cannot be opened gives an empty result.
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace testsupport
