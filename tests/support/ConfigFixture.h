#pragma once
// A hand-written configuration file with an included file, shared by the loader, saver and
// watch tests: comments, an include (which itself includes a missing file), repeated Listen
// lines, a key with a trailing blank, skipped lines, grouped Certificate, Source and Default
// keys, old-style SourceMount groups, and lines that only warn.

#include <cstddef>
#include <string>

namespace testsupport {

inline constexpr const char* kFixtureMain = "; Quillmoor configuration, edited by hand\n"
                                            "; addresses first\n"
                                            "\n"
                                            "Listen=127.0.0.1:8000\n"
                                            "Listen=[::1]:8000\n"
                                            "Listen =0.0.0.0:9000\n"
                                            "LogFile=quillmoor.log\n"
                                            "include=extra.conf\n"
                                            " Indented=skipped\n"
                                            "\tTabbed=skipped\n"
                                            "a line without an equals sign\n"
                                            "Hostname=radio.example \n"
                                            "Empty=\n"
                                            "A=b=c\n"
                                            "\n"
                                            "DefaultTLSCipherList=HIGH\n"
                                            "DefaultMaxUser=100\n"
                                            "CertificateFile1=/etc/quillmoor/cert.pem\n"
                                            "CertificateKey01=/etc/quillmoor/key.pem\n"
                                            "CertificateFile=/nowhere.pem\n"
                                            "SourcePassword=orphan\n"
                                            "SourceMount1=/live\n"
                                            "SourcePass1=secret\n"
                                            "; old-style mounts\n"
                                            "SourceMount=/old-a\n"
                                            "SourcePassword=pa\n"
                                            "SourceMount=/old-b\n"
                                            "SourceUserMax=5\n"
                                            "SourceMount2=/two\n"
                                            "Source=grp\n"
                                            "; end\n";

inline constexpr const char* kFixtureExtra = "; included settings\n"
                                             "WebLog=false\n"
                                             "include=missing.conf\n"
                                             "CertificateTLSOptions1=-tlsv1.2\n";

// The tree the fixture loads into (testsupport::DumpTree form): the lines the loader reads, the
// Source groups in the order of their first lines, the old-style ones numbered from the last
// started to the first.
inline constexpr const char* kFixtureTree = "Default/TLSCipherList=HIGH\n"
                                            "Certificate/1/TLSOptions=-tlsv1.2\n"
                                            "Certificate/1/File=/etc/quillmoor/cert.pem\n"
                                            "Certificate/1/Key=/etc/quillmoor/key.pem\n"
                                            "Source/1/Mount=/live\n"
                                            "Source/1/Pass=secret\n"
                                            "Source/4/Mount=/old-a\n"
                                            "Source/3/Mount=/old-b\n"
                                            "Source/3/UserMax=5\n"
                                            "Source/2/Mount=/two\n"
                                            "Listen=127.0.0.1:8000\n"
                                            "Listen=[::1]:8000\n"
                                            "LogFile=quillmoor.log\n"
                                            "WebLog=false\n"
                                            "Hostname=radio.example\n";

// 1-based number of the first line of `text` that equals `line`; 0 when there is none.
inline std::size_t LineNumberOf(const std::string& text, const std::string& line) {
  std::size_t number = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (text.compare(start, end - start, line) == 0 && end - start == line.size()) {
      return number;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
    ++number;
  }
  return 0;
}

} // namespace testsupport
