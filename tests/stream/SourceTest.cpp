/*
 * Exercises the Source base class through BareSource, which has no reading thread, so events,
 * metadata and header handling run on the test's own thread. Listeners that count their calls show
 * which events were sent, and a record can be followed from SetMetadata through the buffer onto a
 * packet. The header tests parse a real request over a loopback connection, hand it to the source
 * and let ProcessHeaders build the description, the reader and the buffer from it. A refused
 * stream shows itself twice, in the objects that were not made and in a line of the event log.
 */
#include "stream/Source.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "media/AacBuffer.h"
#include "media/HTTPReader.h"
#include "media/ICYReader.h"
#include "media/MpegBuffer.h"
#include "media/OggBuffer.h"
#include "packet/Buffer.h"
#include "packet/MediaReader.h"
#include "packet/PacketBuffer.h"
#include "server/Request.h"
#include "support/EncoderPeers.h"
#include "support/EventLogTap.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackPair;
using testsupport::SourceEventLog;

// A source without a reading loop: tests drive its operations directly.
class BareSource : public Source {
public:
  BareSource() = default;
  ~BareSource() override { shutdown(); }

  // Must come before ProcessHeaders, which works on this request. The socket is taken first
  // because the move leaves r empty.
  void Use(std::shared_ptr<Request> r) {
    socket = r->Socket();
    request = std::move(r);
  }
  // Puts a buffer in place without any headers, so that a metadata test needs no connection.
  void UseBuffer(std::shared_ptr<PacketBuffer> b) { buffer = std::move(b); }
};

// A reader that answers the bytes it was given, then the end of the stream.
class BytesReader : public MediaReader {
public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  // Copies what is left, up to count bytes, to buffer + offset. With 100 bytes left a call for 500
  // returns 100, and that call's successors return 0, the end of the stream, since the position no
  // longer moves.
  int Read(char* buffer, unsigned long long offset, unsigned long long count) override {
    const std::size_t n = std::min<std::size_t>(count, bytes_.size() - position_);
    if (n == 0) {
      return 0;
    }
    bytes_.copy(buffer + offset, n, position_);
    position_ += n;
    return static_cast<int>(n);
  }

private:
  std::string bytes_;
  std::size_t position_ = 0;
};

// Builds a record whose tag keys and values both carry raw. Record("A", 1, "xy") has the tag t0xy
// with the value xy and two raw bytes; with "zw" the contents differ but the counts stay the same.
std::shared_ptr<METADATA> Record(const std::string& song, std::size_t tags = 0,
                                 const std::string& raw = "") {
  auto record = std::make_shared<METADATA>();
  record->song = song;
  for (std::size_t i = 0; i < tags; ++i) {
    record->tags["t" + std::to_string(i) + raw] = raw;
  }
  record->raw.assign(raw.begin(), raw.end());
  return record;
}

// A listener that detaches itself when the source disconnects, as a mount does.
class SelfRemovingListener : public SourceEventLog,
                             public std::enable_shared_from_this<SelfRemovingListener> {
public:
  // Counts the event before detaching, so the call is on record. Removing itself changes the
  // source's listeners while the event is still being delivered, and shared_from_this needs the
  // listener to be owned by a shared pointer.
  void SourceDisconnect(std::shared_ptr<Source> source) override {
    SourceEventLog::SourceDisconnect(source);
    source->RemoveEventListener(shared_from_this());
  }
};

TEST(SourceEvents, WithoutListenersOnlyTheFlagChanges) {
  // Not owned by a shared pointer: an event that asked for the self pointer would throw.
  BareSource source;
  EXPECT_FALSE(source.Connected());
  source.EventConnected();
  EXPECT_TRUE(source.Connected());
  source.EventMetadataChanged();
  source.EventDisconnected();
  EXPECT_FALSE(source.Connected());
  // No shared pointer owns the stack object, so there is nothing its self pointer could share.
  EXPECT_THROW(source.get_ptr(), std::bad_weak_ptr);
}

TEST(SourceEvents, ListenersInOrderTwiceAndRemoval) {
  auto source = std::make_shared<BareSource>();
  EXPECT_EQ(source->get_ptr().get(), source.get());
  auto twice = std::make_shared<SourceEventLog>();
  auto never = std::make_shared<SourceEventLog>();
  source->AddEventListener(twice);
  // Adding is not filtered for duplicates: the listener now has two entries and one event reaches
  // it twice.
  source->AddEventListener(twice);
  source->EventConnected();
  EXPECT_EQ(twice->connects, 2);

  source->RemoveEventListener(never); // not registered: nothing changes
  source->RemoveEventListener(twice);
  source->EventDisconnected();
  EXPECT_EQ(twice->disconnects, 1) << "one removal takes out one of the two entries";
  // Takes out the second entry. The connect event that follows finds no listener, so the count
  // stays at the 2 from the first event.
  source->RemoveEventListener(twice);
  source->EventConnected();
  EXPECT_EQ(twice->connects, 2);
  EXPECT_EQ(never->connects, 0);
}

TEST(SourceEvents, ListenerThatDetachesInsideTheEvent) {
  auto source = std::make_shared<BareSource>();
  auto detaching = std::make_shared<SelfRemovingListener>();
  auto other = std::make_shared<SourceEventLog>();
  source->AddEventListener(detaching);
  source->AddEventListener(other);
  source->EventDisconnected();
  EXPECT_EQ(detaching->disconnects, 1);
  EXPECT_EQ(other->disconnects, 1) << "the other listener of the same event is still called";
  // The second event reaches only the listener that stayed, which brings the counts to 1 and 2.
  source->EventDisconnected();
  EXPECT_EQ(detaching->disconnects, 1);
  EXPECT_EQ(other->disconnects, 2);
}

TEST(SourceMetadata, EqualRecordsChangeNothing) {
  auto source = std::make_shared<BareSource>();
  auto events = std::make_shared<SourceEventLog>();
  source->AddEventListener(events);

  source->SetMetadata(Record("A", 1, "xy"));
  EXPECT_EQ(events->metadata_changes, 1) << "a source without metadata takes any record";
  // Kept to show by pointer that an equal record does not even replace the stored one.
  auto first = source->GetMetadata();

  // Same texts, same number of tags and raw bytes: the same song, whatever the contents.
  source->SetMetadata(Record("A", 1, "zw"));
  EXPECT_EQ(events->metadata_changes, 1);
  EXPECT_EQ(source->GetMetadata(), first);

  // Each record is compared with the one stored just before it, not with the first. "a" differs
  // from "A" by case, the next by song and tag count, the last by tag count and raw size (1 byte
  // against 2). Three changes on top of the first make 4 events.
  for (const auto& different : {Record("a", 1, "xy"), Record("A", 2, "xy"), Record("A", 1, "x")}) {
    source->SetMetadata(different);
    EXPECT_EQ(source->GetMetadata(), different);
  }
  EXPECT_EQ(events->metadata_changes, 4);
  EXPECT_EQ(events->Songs(), (std::vector<std::string>{"A", "a", "A", "A"}));
}

TEST(SourceMetadata, RecordFromOutsideRidesOnTheNextPacket) {
  auto source = std::make_shared<BareSource>();
  // The 1600 bytes are enough for the three packets filled below, one for each FillBuffer call.
  auto buffer =
      std::make_shared<PacketBuffer>(std::make_shared<BytesReader>(std::string(1600, 'p')),
                                     PacketBuffer::kGenericPacketBufferLimit);
  source->UseBuffer(buffer);
  ASSERT_EQ(buffer->FillBuffer(), PacketBuffer::FillResult::PACKET);
  // Set between the first and the second packet, so the record must appear on the second and on no
  // other.
  auto update = Record("Update");
  source->SetMetadata(update);
  ASSERT_EQ(buffer->FillBuffer(), PacketBuffer::FillResult::PACKET);
  ASSERT_EQ(buffer->FillBuffer(), PacketBuffer::FillResult::PACKET);
  auto packets = buffer->GetBufferSnapShot();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_FALSE(packets[0]->metadata);
  EXPECT_EQ(packets[1]->metadata, update);
  EXPECT_FALSE(packets[2]->metadata) << "stamped once";
  EXPECT_FALSE(buffer->GetMetaData()) << "it does not become the buffer's current record";
}

TEST(SourceLifecycle, FreshSourceDescriptionAndStop) {
  BareSource source;
  const Source::Description d = source.GetDescription();
  // Before ProcessHeaders the texts are empty; the fallback "Unknown" comes only with the headers.
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.genre, "");
  EXPECT_EQ(d.spare1, "");
  EXPECT_EQ(d.spare2, "");
  EXPECT_FALSE(d.is_public);
  EXPECT_EQ(d.connect_time, 0);
  EXPECT_FALSE(source.GetUUID().empty());
  EXPECT_TRUE(source.GetPath().empty());
  EXPECT_FALSE(source.GetBuffer());
  EXPECT_FALSE(source.GetReader());
  EXPECT_TRUE(source.GetUser()) << "the anonymous user";

  EXPECT_FALSE(source.Stopped());
  source.WaitForStop(); // never started: only the flag
  EXPECT_TRUE(source.Stopped());
  source.WaitForStop();
  EXPECT_TRUE(source.Stopped());
  source.SetPath("/live");
  EXPECT_EQ(source.GetPath(), "/live");
  // The identifier is drawn on construction, so two fresh sources already differ.
  EXPECT_NE(BareSource().GetUUID(), source.GetUUID());
}

enum class ReaderKind { HTTP, ICY };
// NONE stands both for no buffer and, in KindOf, for a buffer of a type not listed here.
enum class BufferKind { NONE, GENERIC, AAC, MPEG, OGG };

// The defaults describe the result of a request without descriptive headers: generic buffer, plain
// HTTP reader, "Unknown" for name and genre. A case therefore sets only what its headers change.
struct HeaderCase {
  const char* name = "";
  std::string headers; // header lines, each ending in CR LF
  std::string expect_name = "Unknown";
  std::string expect_genre = "Unknown";
  bool expect_public = false;
  std::string expect_bitrate;
  std::string expect_url;
  std::string expect_description;
  std::string expect_audio_info;
  ReaderKind reader = ReaderKind::HTTP;
  // Checked only when the expected reader is ICY.
  unsigned int interval = 0;
  BufferKind buffer = BufferKind::GENERIC;
};

// Starts from the defaults and lets expect adjust them; without that argument the defaults are the
// whole expectation.
HeaderCase Case(const char* name, std::string headers,
                std::function<void(HeaderCase&)> expect = nullptr) {
  HeaderCase c;
  c.name = name;
  c.headers = std::move(headers);
  if (expect) {
    expect(c);
  }
  return c;
}

// Compares exact dynamic types. A cast to PacketBuffer would succeed for the special buffers too
// and could not tell them from the generic one.
BufferKind KindOf(const std::shared_ptr<PacketBuffer>& buffer) {
  if (!buffer) {
    return BufferKind::NONE;
  }
  const PacketBuffer& b = *buffer;
  if (typeid(b) == typeid(AacBuffer)) {
    return BufferKind::AAC;
  }
  if (typeid(b) == typeid(MpegBuffer)) {
    return BufferKind::MPEG;
  }
  if (typeid(b) == typeid(OggBuffer)) {
    return BufferKind::OGG;
  }
  // No case in the table expects NONE, so an unlisted type makes the comparison fail instead of
  // passing as generic.
  return typeid(b) == typeid(PacketBuffer) ? BufferKind::GENERIC : BufferKind::NONE;
}

TEST(SourceHeaders, DescriptionReaderAndBuffer) {
  const std::vector<HeaderCase> cases = {
      Case("no descriptive headers", ""),
      Case("icy- before ice-, description the other way round",
           "icy-name: Icy Name\r\nice-name: Ice Name\r\nice-genre: Ice Genre\r\n"
           "ice-bitrate: 128\r\nice-url: http://ice.example/\r\n"
           "ice-description: Ice Text\r\nicy-description: Icy Text\r\n"
           "ice-audio-info: channels=2;samplerate=44100\r\n",
           [](HeaderCase& c) {
             // Both name headers are sent and the icy- one wins, although for the description
             // below the ice- one does.
             c.expect_name = "Icy Name";
             // No icy-genre is sent, so the ice- header fills in.
             c.expect_genre = "Ice Genre";
             c.expect_bitrate = "128";
             c.expect_url = "http://ice.example/";
             c.expect_description = "Ice Text";
             c.expect_audio_info = "channels=2;samplerate=44100";
           }),
      Case("icy- values are kept as sent",
           "icy-genre: Jazz\r\nicy-br: 96 kbps\r\nicy-url: x\r\nicy-description: d\r\n",
           [](HeaderCase& c) {
             c.expect_genre = "Jazz";
             // The unit stays in the text; the bitrate is not turned into a number.
             c.expect_bitrate = "96 kbps";
             c.expect_url = "x";
             c.expect_description = "d";
           }),
      Case("icy-pub 1", "icy-pub: 1\r\n", [](HeaderCase& c) { c.expect_public = true; }),
      Case("icy-pub 0 hides ice-public 1", "icy-pub: 0\r\nice-public: 1\r\n"),
      Case("icy-pub true is not 1", "icy-pub: true\r\n"),
      Case("ice-public alone", "ice-public: 1\r\n", [](HeaderCase& c) { c.expect_public = true; }),
      Case("icy-metaint without transfer encoding", "icy-metaint: 8192\r\n",
           [](HeaderCase& c) {
             // The interval selects the ICY reader only while no chunked transfer is announced;
             // the next case sends the same interval with chunked transfer and keeps the HTTP
             // reader.
             c.reader = ReaderKind::ICY;
             c.interval = 8192;
           }),
      Case("icy-metaint with chunked transfer",
           "icy-metaint: 8192\r\nTransfer-Encoding: chunked\r\n"),
      Case("icy-metaint not a number", "icy-metaint: abc\r\n",
           [](HeaderCase& c) { c.reader = ReaderKind::ICY; }),
      Case("icy-metaint at its bound", "icy-metaint: 2147483647\r\n",
           [](HeaderCase& c) {
             c.reader = ReaderKind::ICY;
             // 2147483647 is 2^31 - 1, the largest interval taken. One more is refused, as a later
             // test shows.
             c.interval = 2147483647u;
           }),
      Case("icy-metaint with a plus sign", "icy-metaint: +16000\r\n",
           [](HeaderCase& c) {
             c.reader = ReaderKind::ICY;
             // A leading sign is accepted as long as the value is in range: "+16000" gives 16000
             // and "-0" gives 0. Text that is no number also ends as 0, still with the ICY reader.
             c.interval = 16000;
           }),
      Case("icy-metaint minus zero", "icy-metaint: -0\r\n",
           [](HeaderCase& c) { c.reader = ReaderKind::ICY; }),
      Case("audio/aacp", "Content-Type: audio/aacp\r\n",
           [](HeaderCase& c) { c.buffer = BufferKind::AAC; }),
      Case("aac tested before ultravox", "Content-Type: audio/aac+ultravox\r\n",
           [](HeaderCase& c) { c.buffer = BufferKind::AAC; }),
      Case("audio/mpeg", "Content-Type: audio/mpeg\r\n",
           [](HeaderCase& c) { c.buffer = BufferKind::MPEG; }),
      Case("video/mpeg", "Content-Type: video/mpeg\r\n",
           [](HeaderCase& c) { c.buffer = BufferKind::MPEG; }),
      Case("application/ogg", "Content-Type: application/ogg\r\n",
           [](HeaderCase& c) { c.buffer = BufferKind::OGG; }),
      Case("audio/ogg", "Content-Type: audio/ogg\r\n",
           [](HeaderCase& c) { c.buffer = BufferKind::OGG; }),
      Case("the search is case-sensitive", "Content-Type: audio/AAC\r\n"),
      Case("other types", "Content-Type: audio/wav\r\n"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection and source for each case, so no header or record carries over to the next.
    LoopbackPair pair;
    auto request =
        testsupport::ParseRequest(pair, "SOURCE /live HTTP/1.0\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(request);
    auto source = std::make_shared<BareSource>();
    source->Use(request);
    // Taken before the headers are processed, so the connect time must lie between this and the
    // time read after it.
    const time_t before = time(nullptr);
    source->ProcessHeaders();

    const Source::Description d = source->GetDescription();
    EXPECT_EQ(d.name, c.expect_name);
    EXPECT_EQ(d.genre, c.expect_genre);
    EXPECT_EQ(d.is_public, c.expect_public);
    EXPECT_EQ(d.bitrate, c.expect_bitrate);
    EXPECT_EQ(d.url, c.expect_url);
    EXPECT_EQ(d.description, c.expect_description);
    EXPECT_EQ(d.audio_info, c.expect_audio_info);
    // Compared with the request's own answer, so the table needs no column for it.
    EXPECT_EQ(d.content_type, request->GetHeader("Content-Type"));
    EXPECT_EQ(d.ip, "127.0.0.1");
    EXPECT_GE(d.connect_time, before);
    EXPECT_LE(d.connect_time, time(nullptr));
    EXPECT_EQ(source->GetName(), c.expect_name);

    auto reader = source->GetReader();
    // An assertion, because the reader is examined further below; a failure here ends the whole
    // table, not just this case.
    ASSERT_TRUE(reader);
    if (c.reader == ReaderKind::ICY) {
      auto icy = std::dynamic_pointer_cast<ICYReader>(reader);
      ASSERT_TRUE(icy);
      EXPECT_EQ(icy->MetaInterval(), c.interval);
    } else {
      // The chunked case with an icy-metaint comes here too.
      EXPECT_TRUE(std::dynamic_pointer_cast<HTTPReader>(reader));
    }
    EXPECT_EQ(KindOf(source->GetBuffer()), c.buffer);
    // Given no record before, the stream starts with one that names no title.
    ASSERT_TRUE(source->GetMetadata());
    EXPECT_TRUE(source->GetMetadata()->Compare(std::make_shared<METADATA>()));
  }
}

TEST(SourceHeaders, UltravoxIsRefused) {
  testsupport::EventLogTap log;
  LoopbackPair pair;
  auto request = testsupport::ParseRequest(
      pair, "SOURCE /live HTTP/1.0\r\nContent-Type: misc/ultravox\r\nicy-name: U\r\n\r\n");
  ASSERT_TRUE(request);
  auto source = std::make_shared<BareSource>();
  source->Use(request);
  source->ProcessHeaders();
  // The refusal comes after the description and the reader were made: these two exist, while the
  // buffer and the starting metadata record do not.
  EXPECT_FALSE(source->GetBuffer());
  EXPECT_TRUE(source->GetReader());
  EXPECT_FALSE(source->GetMetadata());
  EXPECT_EQ(source->GetDescription().name, "U");
  const std::string line = "<127.0.0.1> Ultravox Underlay Not supported (A: 127.0.0.1)";
  EXPECT_NE(log.WaitForLine(line, 3s), "");
  // Counted after the wait above, so the line has arrived; a second one would mean the refusal was
  // reported twice.
  EXPECT_EQ(log.Count("Ultravox Underlay Not supported"), 1);
}

// An interval the server would neither send nor take as MetaInterval refuses the stream, whatever
// its low 32 bits say, with a line that names it; no reader looks for blocks where none are.
TEST(SourceHeaders, AMetaIntervalBeyondItsBoundRefusesTheStream) {
  // 4294975488 is 2^32 + 8192 and 4294967304 is 2^32 + 8, so cut to 32 bits they would pass as
  // 8192 and 8. 2147483648 is one past the bound, and the last value does not fit in 64 bits.
  const char* const refused[] = {"4294975488", "4294967304", "2147483648",
                                 "-1",         "-8192",      "99999999999999999999999999999999"};
  for (const char* value : refused) {
    SCOPED_TRACE(value);
    testsupport::EventLogTap log;
    LoopbackPair pair;
    auto request = testsupport::ParseRequest(pair, std::string("SOURCE /live HTTP/1.0\r\n") +
                                                       "Content-Type: audio/mpeg\r\n" +
                                                       "icy-metaint: " + value + "\r\n\r\n");
    ASSERT_TRUE(request);
    auto source = std::make_shared<BareSource>();
    source->Use(request);
    source->ProcessHeaders();
    EXPECT_FALSE(source->GetBuffer());
    // Unlike the Ultravox refusal this one leaves no reader either, because the interval is needed
    // to make it.
    EXPECT_FALSE(source->GetReader());
    // The log line shows at most 24 characters of the value, then "..."; of the values above only
    // the last is long enough to be cut.
    const std::string shown = std::string(value).size() > 24
                                  ? std::string(value).substr(0, 24) + "..."
                                  : std::string(value);
    EXPECT_NE(log.WaitForLine("<127.0.0.1> Stream refused: its icy-metaint " + shown +
                                  " is not 0 to 2147483647 bytes between titles (A: 127.0.0.1)",
                              3s),
              "");
  }
}

// The headers' metadata record reaches the new buffer: a record set before the headers were
// processed rides on the first packet.
TEST(SourceHeaders, EarlierRecordGoesToTheNewBuffer) {
  LoopbackPair pair;
  auto request = testsupport::ParseRequest(pair, "SOURCE /live HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(request);
  auto source = std::make_shared<BareSource>();
  source->Use(request);
  auto early = Record("Early");
  // There is no buffer yet, so the source has to keep the record until ProcessHeaders makes one.
  source->SetMetadata(early);
  source->ProcessHeaders();
  auto buffer = source->GetBuffer();
  ASSERT_TRUE(buffer);
  // The client stays connected, so the bytes must be there before FillBuffer reads for its packet.
  pair.Send(std::string(8192, 'q'));
  ASSERT_EQ(buffer->FillBuffer(), PacketBuffer::FillResult::PACKET);
  auto packets = buffer->GetBufferSnapShot();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0]->metadata, early);
  // A source that already has a record keeps it; the untitled one that ProcessHeaders otherwise
  // starts with does not replace it.
  EXPECT_EQ(source->GetMetadata(), early);
}

} // namespace
