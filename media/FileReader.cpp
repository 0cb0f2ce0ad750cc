/*
 * Reads a file in pieces through one binary stream; a failure to open shows up at the first Read,
 * not in the constructor.
 */
#include "media/FileReader.h"

#include <climits>
#include <utility>

FileReader::FileReader(std::string file_path) : path(std::move(file_path)) {
  stream.open(path, std::ios::in | std::ios::binary);
}

FileReader::~FileReader() {
  if (stream.is_open()) {
    stream.close();
  }
}

int FileReader::Read(char* buffer, unsigned long long offset, unsigned long long count) {
  if (!stream.is_open() || stream.bad()) {
    return -1;
  }
  if (stream.eof()) {
    return 0;
  }
  // The answer is an int: a larger request is served in part.
  const std::streamsize wanted = static_cast<std::streamsize>(
      count > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : count);
  stream.read(buffer + offset, wanted);
  if (stream.bad()) {
    return -1;
  }
  // A short last read sets the stream's end and fail flags, yet gcount still gives the bytes
  // delivered.
  return static_cast<int>(stream.gcount());
}

void FileReader::Reset() {}
