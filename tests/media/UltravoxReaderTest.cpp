// Ultravox reader: the messages it finds and logs in a table of bytes, whether the bytes come in
// one piece, split in two at every byte boundary, or one at a time.

#include "media/UltravoxReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/Log.h"
#include "server/Socket.h"
#include "support/EncoderPeers.h"
#include "support/EventLogTap.h"
#include "support/ScriptedSocket.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedSocket;

// One message: sync byte, a byte not read, the type (its high four bits under `noise`), the
// payload length, the payload and a trailing byte.
std::string Message(unsigned type, const std::string& payload, unsigned char noise = 0) {
  std::string out = {
      static_cast<char>(UltravoxReader::kSync),           '\x01',
      static_cast<char>(noise << 4 | (type >> 8 & 0x0F)), static_cast<char>(type & 0xFF),
      static_cast<char>(payload.size() >> 8 & 0xFF),      static_cast<char>(payload.size() & 0xFF)};
  return out + payload + '\x00';
}

// The messages the event log took while a reader read `pieces` to their end.
std::vector<std::string> Logged(const std::vector<std::string>& pieces) {
  testsupport::EventLogTap tap;
  auto socket = std::make_shared<ScriptedSocket>(pieces);
  UltravoxReader reader(socket);
  char untouched[4] = {'u', 'u', 'u', 'u'};
  EXPECT_EQ(-1, reader.Read(untouched, 0, 4));
  EXPECT_EQ("uuuu", std::string(untouched, 4));
  static int runs = 0;
  const std::string end = "ultravox run " + std::to_string(runs++) + " ends";
  LogWrite(Log::Level::NORMAL) << end << std::endl;
  EXPECT_NE("", tap.WaitForLine(end, 3s));
  std::vector<std::string> messages;
  for (const std::string& line : tap.Lines()) {
    const std::string text = line.substr(line.find("] ") + 2);
    if (text == end) {
      break;
    }
    if (text.rfind("event log tap ", 0) != 0) {
      messages.push_back(text);
    }
  }
  return messages;
}

TEST(UltravoxReader, MessagesFoundAndLoggedAtEverySplit) {
  const std::string table =
      // Three bytes of noise before the first sync byte.
      "abc" +
      // Type 0x902 whatever the high bits: six bytes skipped, the text up to its NUL.
      Message(0x902, std::string("\x01\x02\x03\x04\x05\x06", 6) + "Moor Song" + '\0' + "zz", 0xA) +
      Message(0x001, "payload") +
      // A text that runs to the payload's end.
      Message(0x902, "123456Quill") +
      // Type 0x902 needs both parts: 0x802 and 0x903 are other types.
      Message(0x802, "123456Others") + Message(0x903, "123456Others!") + "xy" + Message(0x2A, "") +
      // A header whose payload never comes whole is not handled.
      Message(0x001, "cut short").substr(0, 10);
  const std::vector<std::string> expected = {
      "Read Head moved: 3", "Moor Song", "18", "7", "Quill", "11", "12", "13",
      "Read Head moved: 2", "0"};

  EXPECT_EQ(expected, Logged({table}));
  for (std::size_t split = 1; split < table.size(); ++split) {
    SCOPED_TRACE(split);
    EXPECT_EQ(expected, Logged({table.substr(0, split), table.substr(split)}));
  }
  std::vector<std::string> bytes;
  for (char c : table) {
    bytes.emplace_back(1, c);
  }
  EXPECT_EQ(expected, Logged(bytes));
}

TEST(UltravoxReader, LengthsAndLongRuns) {
  // Payload length 0x0180: 384 bytes, so the next message begins 391 bytes on.
  EXPECT_EQ((std::vector<std::string>{"384", "1"}),
            Logged({Message(0x010, std::string(384, 'p')) + Message(0x010, "q")}));
  // A 0x902 payload of six bytes has an empty text; a shorter one has none.
  EXPECT_EQ((std::vector<std::string>{"", "6", "5"}),
            Logged({Message(0x902, "123456") + Message(0x902, "12345")}));
  // Fewer than six bytes never make a header, even when they hold a sync byte.
  EXPECT_EQ(std::vector<std::string>{}, Logged({"ab\x5A\x01\x09"}));
  // Noise longer than the buffer, and a message longer than the buffer.
  EXPECT_EQ(
      (std::vector<std::string>{"Read Head moved: 8187", "Read Head moved: 813", "2", "10000"}),
      Logged(
          {std::string(9000, 'n'), Message(0x010, "ok"), Message(0x010, std::string(10000, 'L'))}));
}

TEST(UltravoxReader, ReadThroughTheBaseReadsNothing) {
  auto socket = std::make_shared<ScriptedSocket>(std::vector<std::string>{Message(1, "x")});
  UltravoxReader reader(socket);
  MediaReader& base = reader;
  char buffer[8] = {};
  EXPECT_EQ(-1, base.Read(buffer, 0ULL, 8ULL));
  EXPECT_EQ(0, socket->receives.load());
  EXPECT_EQ("Ultravox Title", reader.Title());
  EXPECT_EQ("http://quillmoor.example/", reader.Url());
}

TEST(UltravoxReader, ReadsALoopbackConnectionUntilItCloses) {
  testsupport::EventLogTap tap;
  testsupport::LoopbackPair pair;
  UltravoxReader reader(pair.server);
  pair.Send(Message(0x902, "123456Over the wire") + Message(0x100, "abc"));
  pair.CloseClient();
  EXPECT_EQ(-1, reader.Read(nullptr, 0, 0));
  EXPECT_NE("", tap.WaitForLine("Over the wire", 3s));
  EXPECT_NE("", tap.WaitForLine("] 3", 3s));
}

} // namespace
