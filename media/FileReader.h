#pragma once
// Input reader of a mount's intro file: reads the file as raw bytes, without connection and
// without metadata. Used only by the thread that loads the intro file, for the length of the
// loading loop; it owns its file stream.

#include <cstdint>
#include <fstream>
#include <string>

#include "packet/MediaReader.h"

class FileReader : public MediaReader {
public:
  // Opens the file; a file that cannot be opened leaves the stream closed (Read answers -1).
  explicit FileReader(std::string path);
  ~FileReader() override;

  // Up to `count` bytes into buffer + offset: the number read (fewer at the end of the file),
  // 0 once an earlier read met the end, -1 when the file is not open or cannot be read.
  int Read(char* buffer, unsigned long long offset, unsigned long long count) override;
  void Reset() override;

private:
  std::string path;
  std::ifstream stream;
};
