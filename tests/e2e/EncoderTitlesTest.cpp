// Unmodified encoders that set their titles with HTTP requests beside the stream: ezstream over
// its HTTP and ICY protocols and liquidsoap over its Icecast and ICY protocols, each playing two
// tagged MP3 files; a listener with ICY metadata hears each title. The one set-up the rules
// refuse, liquidsoap's ICY protocol with a separate user name, sends only the password in its
// update ("pass=secret"), which names no account: the stream plays without titles. An ICY
// encoder may send its first title while it still logs in: it is the stream's first title.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ReceiverE2E.h"
#include "support/StreamE2E.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ReadFile;
using testsupport::ReceiverServer;
using testsupport::StreamListener;
using testsupport::TempDir;

constexpr const char* kFirstTitle = "Quill Band - Song Number 1";
// The second song's title has an apostrophe, which listeners get as U+2019.
constexpr const char* kSecondTitle = "Quill Band - Song Number 2\xE2\x80\x99s End";
// A song longer than any test: an encoder playing it sends its title once.
constexpr const char* kLongTitle = "Quill Band - Long Song";
constexpr auto kTitleWait = 30s;
constexpr auto kEncoderStop = 10s;
constexpr const char* kUpdate = "/admin.cgi?mode=updinfo&pass=deejay:secret&song=";

class EncoderTitlesE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::HaveProgram("ffmpeg"));
    media = new TempDir();
    // Two tagged songs, five seconds each, and a playlist of them.
    for (int n : {1, 2}) {
      int status = -1;
      const std::string out =
          testsupport::Run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" +
                               std::to_string(330 * n) +
                               ":duration=5 -c:a libmp3lame -b:a 128k -metadata "
                               "'title=Song Number " +
                               std::to_string(n) + (n == 2 ? "'\\''s End" : "") +
                               "' -metadata 'artist=Quill Band' '" +
                               media->file("song" + std::to_string(n) + ".mp3") + "' 2>&1",
                           &status);
      ASSERT_EQ(status, 0) << out;
    }
    testsupport::WriteFile(media->file("playlist.m3u"),
                           media->file("song1.mp3") + "\n" + media->file("song2.mp3") + "\n");
    int status = -1;
    const std::string out = testsupport::Run(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=120 -c:a "
        "libmp3lame -b:a 128k -metadata 'title=Long Song' -metadata 'artist=Quill Band' '" +
            media->file("long.mp3") + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    testsupport::WriteFile(media->file("long.m3u"), media->file("long.mp3") + "\n");
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }
  void SetUp() override {
    // ICY encoders given a port send their stream to the port above it.
    server = std::make_unique<ReceiverServer>(
        "SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n", "", true);
    ASSERT_TRUE(server->Ready()) << ReadFile(server->dir().file("stderr.txt"));
    ASSERT_TRUE(testsupport::WaitForMount(server->port(), "/live", 20s));
  }
  void TearDown() override {
    if (encoder) {
      encoder->Signal(SIGTERM);
      if (!encoder->Wait(kEncoderStop)) {
        encoder->Signal(SIGKILL);
        encoder->Wait(kEncoderStop);
      }
    }
  }

  // ezstream with the protocol and credentials given, playing the two songs once; without a
  // title format it sends each song's artist and title apart.
  // `tls` is the <tls> element's value; empty leaves it out, for libshout's default mode.
  void StartEzstream(const std::string& protocol, const std::string& user,
                     const std::string& password, const std::string& format = "@a@ - @t@",
                     const std::string& tls = "none") {
    ASSERT_TRUE(testsupport::HaveProgram("ezstream")) << "run scripts/install-deps.sh";
    const std::string config = dir.file("ezstream.xml");
    testsupport::WriteFile(
        config,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ezstream>\n"
        "<servers><server><protocol>" +
            protocol + "</protocol><hostname>127.0.0.1</hostname><port>" +
            std::to_string(server->port()) + "</port>" +
            (user.empty() ? "" : "<user>" + user + "</user>") + "<password>" + password +
            "</password>" + (tls.empty() ? std::string() : "<tls>" + tls + "</tls>") +
            "</server></servers>\n"
            "<streams><stream><mountpoint>/live</mountpoint><format>MP3</format>"
            "<stream_name>Ez Live</stream_name></stream></streams>\n"
            "<intakes><intake><type>playlist</type><filename>" +
            media->file("playlist.m3u") +
            "</filename><stream_once>Yes</stream_once></intake></intakes>\n" +
            (format.empty() ? std::string()
                            : "<metadata><format_str>" + format + "</format_str></metadata>\n") +
            "</ezstream>\n");
    // ezstream refuses a configuration file that others may read.
    testsupport::Run("chmod 600 '" + config + "'");
    encoder =
        std::make_unique<Child>(std::vector<std::string>{"ezstream", "-v", "-c", config},
                                dir.path(), dir.file("encoder.txt"), dir.file("encoder.txt"), true);
  }

  // liquidsoap's `output` (with the protocol and credentials in `arguments`) sending the songs
  // of `playlist` (the two songs unless given) in a loop.
  void StartLiquidsoap(const std::string& output, const std::string& arguments,
                       const std::string& playlist = "") {
    ASSERT_TRUE(testsupport::HaveProgram("liquidsoap")) << "run scripts/install-deps.sh";
    const std::string script = dir.file("encoder.liq");
    testsupport::WriteFile(
        script,
        "settings.init.allow_root.set(true)\n"
        "settings.log.stdout.set(true)\n"
        "s = mksafe(playlist(mode=\"normal\", reload_mode=\"never\", \"" +
            (playlist.empty() ? media->file("playlist.m3u") : playlist) + "\"))\n" + output +
            "(%mp3(bitrate=128), host=\"127.0.0.1\", port=" + std::to_string(server->port()) +
            ", " + arguments + ", mount=\"/live\", name=\"Liq Live\", s)\n");
    encoder = std::make_unique<Child>(std::vector<std::string>{"liquidsoap", script}, dir.path(),
                                      dir.file("encoder.txt"), dir.file("encoder.txt"), true);
  }

  // A listener that joins once the encoder is on the air; its titles after `wait`, or as soon
  // as the second song's title came.
  std::vector<std::string> Titles(std::chrono::milliseconds wait) {
    if (!testsupport::WaitForLive(server->port(), "/live", 20s)) {
      ADD_FAILURE() << "the encoder did not come on the air\n"
                    << ReadFile(dir.file("encoder.txt")) << server->EventLog();
      return {};
    }
    StreamListener listener(server->port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
    if (!listener.ReadHeader(5s)) {
      ADD_FAILURE() << "no answer to the listener";
      return {};
    }
    const std::size_t metaint = std::stoul(listener.Header("icy-metaint"));
    testsupport::WaitForText(listener, kSecondTitle, wait);
    return testsupport::IcyTitles(listener.body, metaint);
  }

  // Whether the public statistics show `title` as the mount's song within `timeout`.
  bool Shown(const std::string& title, std::chrono::milliseconds timeout) {
    return testsupport::WaitFor(
        [&] {
          return server->Curl("", "/status.json").find("\"meta_song\":\"" + title + "\"") !=
                 std::string::npos;
        },
        timeout);
  }

  static bool Heard(const std::vector<std::string>& titles, const std::string& title) {
    for (const std::string& heard : titles) {
      if (heard == title) {
        return true;
      }
    }
    return false;
  }

  static TempDir* media;
  TempDir dir;
  std::unique_ptr<ReceiverServer> server;
  std::unique_ptr<Child> encoder;
};

TempDir* EncoderTitlesE2E::media = nullptr;

TEST_F(EncoderTitlesE2E, EzstreamOverHttp) {
  // GET /admin/metadata?mode=updinfo&mount=/live&song=... with the source's Basic credentials.
  StartEzstream("HTTP", "deejay", "secret");
  const auto titles = Titles(kTitleWait);
  EXPECT_TRUE(Heard(titles, kSecondTitle))
      << ReadFile(dir.file("encoder.txt")) << server->EventLog();
  EXPECT_TRUE(server->WaitForLog("WEB REQ: 127.0.0.1:" + std::to_string(server->port()) +
                                     "/admin/metadata {UA: libshout",
                                 1s));
}

TEST_F(EncoderTitlesE2E, EzstreamOverHttpWithArtistAndTitleApart) {
  // libshout's own form: "...&charset=UTF%2d8&artist=Quill%20Band&title=Song%20Number%202...",
  // no "song".
  StartEzstream("HTTP", "deejay", "secret", "");
  const auto titles = Titles(kTitleWait);
  EXPECT_TRUE(Heard(titles, kSecondTitle))
      << ReadFile(dir.file("encoder.txt")) << server->EventLog();
}

TEST_F(EncoderTitlesE2E, EzstreamPostsItsTitlesAsAForm) {
  // In its default TLS mode libshout first asks "OPTIONS *", whose answer allows POST: it then
  // posts "mode=updinfo&mount=%2flive&charset=UTF%2d8&song=..." to /admin/metadata, first
  // without its credentials (answered 401) and then with them.
  StartEzstream("HTTP", "deejay", "secret", "@a@ - @t@", "");
  const auto titles = Titles(kTitleWait);
  EXPECT_TRUE(Heard(titles, kSecondTitle))
      << ReadFile(dir.file("encoder.txt")) << server->EventLog();
  EXPECT_TRUE(server->WaitForLog("/admin/metadata {UA: libshout", 1s));
}

// A title update posted as a form is held to the rules of one in the query: the account's own
// credentials, and no form sent from another site. Each refused update is followed by two ICY
// blocks, so a title it had set would have reached the listener.
TEST_F(EncoderTitlesE2E, TitleUpdatesPostedAsAFormKeepTheLoginRules) {
  encoder = testsupport::PushMp3(server->port(), "/live", "deejay", "secret", false, 60);
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 20s)) << server->EventLog();
  StreamListener listener(server->port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  const std::size_t metaint = std::stoul(listener.Header("icy-metaint"));

  struct Case {
    const char* what;
    const char* options;
    const char* target;
    const char* form; // sent with --data (a POST) when not empty
    const char* status;
    const char* title; // the title the update sets; "" for a refused one
  };
  const char* kPosted = "/admin/metadata";
  const Case cases[] = {
      {"the account's own form", "-u deejay:secret", kPosted,
       "mode=updinfo&mount=%2flive&song=Posted", "200", "Posted"},
      // As many HTTP libraries send it: the media type with a charset.
      {"a form whose type names its charset",
       "-u deejay:secret -H 'Content-Type: application/x-www-form-urlencoded; charset=UTF-8'",
       kPosted, "mode=updinfo&mount=%2flive&song=With%20Charset", "200", "With Charset"},
      {"without credentials", "", kPosted, "mode=updinfo&mount=%2flive&song=Anonymous", "401", ""},
      {"a wrong password", "-u deejay:wrong", kPosted, "mode=updinfo&mount=%2flive&song=Guessed",
       "401", ""},
      {"a form from another site", "-u deejay:secret -H 'Origin: http://elsewhere.example'",
       kPosted, "mode=updinfo&mount=%2flive&song=Forged", "", ""},
      {"a form that names another mount", "-u deejay:secret", kPosted,
       "mode=updinfo&mount=%2fother&song=Elsewhere", "404", ""},
      {"the values in the query of a POST", "-u deejay:secret -X POST",
       "/admin/metadata?mode=updinfo&mount=/live&song=Queried", "", "200", "Queried"},
      // A form's type may say its charset: Latin-1 is turned into UTF-8 even where its bytes
      // would read as UTF-8 ("\xC3\xA9" is two Latin-1 characters), and a Latin-1 title that says
      // nothing is read as Latin-1, as the pages read it.
      {"a form whose type says Latin-1",
       "-u deejay:secret -H 'Content-Type: application/x-www-form-urlencoded; "
       "charset=\"ISO-8859-1\"'",
       kPosted, "mode=updinfo&mount=%2flive&song=Caf%C3%A9+d%27Or", "200",
       "Caf\xC3\x83\xC2\xA9 d\xE2\x80\x99Or"},
      {"a Latin-1 form that says nothing", "-u deejay:secret", kPosted,
       "mode=updinfo&mount=%2flive&song=Cr%E8me", "200", "Cr\xC3\xA8me"},
      // Any other set iconv knows is turned into UTF-8 from that set, not read as Latin-1.
      {"a form whose type says Windows-1251",
       "-u deejay:secret -H 'Content-Type: application/x-www-form-urlencoded; "
       "charset=windows-1251'",
       kPosted, "mode=updinfo&mount=%2flive&song=%CF%F0%E8%E2%E5%F2+%EC%E8%F0", "200",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80"},
      {"the query of a GET", "-u deejay:secret",
       "/admin/metadata?mode=updinfo&mount=/live&song=Final", "", "200", "Final"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string form = c.form;
    const std::string answer = server->Curl(
        std::string(c.options) + (form.empty() ? "" : " --data '" + form + "'"), c.target);
    if (*c.status != '\0') {
      EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << answer;
    }
    if (*c.title != '\0') {
      expected.push_back(c.title);
      EXPECT_TRUE(testsupport::WaitForText(listener, std::string("StreamTitle='") + c.title, 10s))
          << server->EventLog();
      // The pages show the text the listener heard.
      EXPECT_TRUE(Shown(c.title, 10s)) << server->Curl("", "/status.json");
    }
    // Three more blocks: a title set by the update would be in one of them.
    listener.ReadBody(listener.body.size() + 3 * (metaint + 1 + 255 * 16), 10s);
  }
  EXPECT_EQ(testsupport::IcyTitles(listener.body, metaint), expected);
}

// An ICY source login names no mount: its source's title is set by the update that names the
// account, and the logged-in update for the mount finds no source of the account there.
TEST_F(EncoderTitlesE2E, AnIcySourcesTitleComesFromTheCredentialUpdate) {
  const std::string audio = testsupport::Mp3Frames(2);
  auto raw = testsupport::IcyLogin(server->port(), "/live", "deejay:secret");
  ASSERT_TRUE(raw && raw->accepted());
  ASSERT_TRUE(raw->Send("icy-name:Icy\r\ncontent-type:audio/mpeg\r\n\r\n" + audio));
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 20s)) << server->EventLog();

  const std::string logged_in =
      server->Curl("-u deejay:secret", "/admin/metadata?mode=updinfo&mount=/live&song=Mounted");
  EXPECT_EQ(logged_in.rfind("HTTP/1.1 404", 0), 0u) << logged_in;
  EXPECT_NE(logged_in.find("Metadata update failed"), std::string::npos) << logged_in;
  const std::string named = server->Curl("", std::string(kUpdate) + "Named");
  EXPECT_EQ(named.rfind("HTTP/1.1 200", 0), 0u) << named;
  // The next packet carries the title.
  ASSERT_TRUE(raw->Send(audio));
  EXPECT_TRUE(Shown("Named", 10s)) << server->Curl("", "/status.json");
  EXPECT_EQ(server->Curl("", "/status.json").find("Mounted"), std::string::npos);
}

// The event log names the mount and the account each encoder reached, over HTTP (ffmpeg) and
// over an ICY login, and each new title the mount's listeners get, once: an update that repeats
// the title adds no line.
TEST_F(EncoderTitlesE2E, TheEventLogNamesTheMountTheAccountAndEachNewTitle) {
  encoder = testsupport::PushMp3(server->port(), "/live", "deejay", "secret", false, 60);
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 20s)) << server->EventLog();
  const std::string arrived = "<127.0.0.1> Source accepted on /live, account deejay";
  EXPECT_TRUE(server->WaitForLog(arrived, 1s)) << server->EventLog();
  for (const char* title : {"First", "First", "Second"}) {
    server->Curl("-u deejay:secret",
                 std::string("/admin/metadata?mode=updinfo&mount=/live&song=") + title);
    EXPECT_TRUE(Shown(title, 10s)) << server->Curl("", "/status.json");
  }
  ASSERT_TRUE(server->WaitForLog("Title on /live: Second", 10s)) << server->EventLog();
  EXPECT_EQ(testsupport::Occurrences(server->EventLog(), "Title on /live: First"), 1)
      << server->EventLog();

  encoder->Signal(SIGTERM);
  ASSERT_TRUE(encoder->Wait(kEncoderStop));
  encoder.reset();
  auto raw = testsupport::IcyLogin(server->port(), "/live", "deejay:secret");
  ASSERT_TRUE(raw && raw->accepted());
  ASSERT_TRUE(raw->Send("content-type:audio/mpeg\r\n\r\n" + testsupport::Mp3Frames(1)));
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::Occurrences(server->EventLog(), arrived) == 2; }, 10s))
      << server->EventLog();
}

TEST_F(EncoderTitlesE2E, EzstreamOverIcy) {
  // The ICY login line is the password, so the password names the account: "deejay:secret";
  // the update sends it as "pass" to /admin.cgi.
  StartEzstream("ICY", "", "deejay:secret");
  const auto titles = Titles(kTitleWait);
  EXPECT_TRUE(Heard(titles, kSecondTitle))
      << ReadFile(dir.file("encoder.txt")) << server->EventLog();
  EXPECT_TRUE(server->WaitForLog("/admin.cgi {UA: libshout", 1s));
}

TEST_F(EncoderTitlesE2E, LiquidsoapOverIcecastProtocol) {
  StartLiquidsoap("output.icecast", "protocol=\"http\", user=\"deejay\", password=\"secret\"");
  const auto titles = Titles(kTitleWait);
  EXPECT_TRUE(Heard(titles, kFirstTitle) || Heard(titles, kSecondTitle))
      << ReadFile(dir.file("encoder.txt")) << server->EventLog();
  EXPECT_TRUE(Heard(titles, kSecondTitle));
  EXPECT_TRUE(server->WaitForLog("/admin/metadata {UA: Liquidsoap", 1s));
}

TEST_F(EncoderTitlesE2E, LiquidsoapOverIcyWithTheAccountInThePassword) {
  // Login line "deejay:secret"; update "GET /admin.cgi?mode=updinfo&pass=deejay:secret&...".
  StartLiquidsoap("output.icecast", "protocol=\"icy\", password=\"deejay:secret\"");
  const auto titles = Titles(kTitleWait);
  EXPECT_TRUE(Heard(titles, kSecondTitle))
      << ReadFile(dir.file("encoder.txt")) << server->EventLog();
  EXPECT_TRUE(server->WaitForLog("/admin.cgi {UA: ocaml-cry", 1s));
}

// liquidsoap's ICY protocol sends its titles in Latin-1 and says nothing of it: the listener
// hears the same UTF-8 text the pages show.
TEST_F(EncoderTitlesE2E, LiquidsoapOverIcySendsLatin1TitlesThatListenersGetAsUtf8) {
  int status = -1;
  const std::string made = testsupport::Run(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=550:duration=120 -c:a "
      "libmp3lame -b:a 128k -metadata 'title=Caf\xC3\xA9 Cr\xC3\xA8me' -metadata 'artist=Quill "
      "Band' '" +
          dir.file("latin.mp3") + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0) << made;
  testsupport::WriteFile(dir.file("latin.m3u"), dir.file("latin.mp3") + "\n");
  StartLiquidsoap("output.icecast", "protocol=\"icy\", password=\"deejay:secret\"",
                  dir.file("latin.m3u"));
  const std::string title = "Quill Band - Caf\xC3\xA9 Cr\xC3\xA8me";
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 20s))
      << ReadFile(dir.file("encoder.txt")) << server->EventLog();
  EXPECT_TRUE(Shown(title, 20s)) << ReadFile(dir.file("encoder.txt"))
                                 << server->Curl("", "/status.json");
  StreamListener listener(server->port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  const std::size_t metaint = std::stoul(listener.Header("icy-metaint"));
  EXPECT_TRUE(testsupport::WaitForText(listener, "StreamTitle='" + title + "';", 10s))
      << server->EventLog();
  EXPECT_EQ(testsupport::IcyTitles(listener.body, metaint), std::vector<std::string>{title});
  EXPECT_TRUE(server->WaitForLog("/admin.cgi {UA: ocaml-cry", 1s));
}

TEST_F(EncoderTitlesE2E, LiquidsoapOverIcyWithAUserNameSendsNoAccountInItsUpdate) {
  // Login line "deejay:secret" (accepted); update "GET /admin.cgi?mode=updinfo&pass=secret&..."
  // names no account, so it goes on into the administration area and is asked to log in.
  StartLiquidsoap("output.icecast", "protocol=\"icy\", user=\"deejay\", password=\"secret\"");
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 20s))
      << ReadFile(dir.file("encoder.txt")) << server->EventLog();
  ASSERT_TRUE(server->WaitForLog("/admin.cgi {UA: ocaml-cry", 20s)) << server->EventLog();
  const auto titles = Titles(8s);
  EXPECT_EQ(titles, std::vector<std::string>{}) << "the stream plays without titles";
}

TEST_F(EncoderTitlesE2E, LiquidsoapShoutcastOutputShowsItsFirstTitle) {
  // output.shoutcast sends the first song's title a few milliseconds after its login is
  // accepted, before its header block has been read, and reports a refusal; the song outlasts
  // the test.
  StartLiquidsoap("output.shoutcast", "password=\"deejay:secret\"", media->file("long.m3u"));
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 20s))
      << ReadFile(dir.file("encoder.txt")) << server->EventLog();
  EXPECT_TRUE(Shown(kLongTitle, 20s))
      << ReadFile(dir.file("encoder.txt")) << server->Curl("", "/status.json");
  StreamListener listener(server->port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  EXPECT_TRUE(testsupport::WaitForText(listener, std::string("StreamTitle='") + kLongTitle, 10s))
      << ReadFile(dir.file("encoder.txt")) << server->EventLog();
  // Nor was any of its updates refused, the one sent while it logged in included.
  EXPECT_EQ(ReadFile(dir.file("encoder.txt")).find("Metadata update may have failed"),
            std::string::npos)
      << ReadFile(dir.file("encoder.txt"));
}

TEST_F(EncoderTitlesE2E, ATitleSentWhileTheEncoderLogsInIsItsFirst) {
  // A login that ends before its header block takes the title that waited for it along: the
  // account has no source and no login any more, so updates go unanswered as updates.
  auto left = testsupport::IcyLogin(server->port(), "/live", "deejay:secret");
  ASSERT_TRUE(left && left->accepted());
  left->Close();
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return server->Curl("", std::string(kUpdate) + "Stale").rfind("HTTP/1.1 200", 0) != 0;
      },
      10s));

  // The update comes after the login was accepted and before the header block: it is answered
  // at once, and its title is the first of the stream.
  // The audio is made first: the header block must come within the login's time limit.
  const std::string audio = testsupport::Mp3Frames(4);
  auto raw = testsupport::IcyLogin(server->port(), "/live", "deejay:secret");
  ASSERT_TRUE(raw && raw->accepted());
  const std::string update = server->Curl("", std::string(kUpdate) + "Early+Bird%27s+Song");
  EXPECT_EQ(update.rfind("HTTP/1.1 200", 0), 0u) << update;
  ASSERT_TRUE(raw->Send("icy-name:Early\r\ncontent-type:audio/mpeg\r\n\r\n" + audio));
  ASSERT_TRUE(testsupport::WaitForLive(server->port(), "/live", 20s)) << server->EventLog();
  const std::string title = "Early Bird\xE2\x80\x99s Song";
  StreamListener listener(server->port(), "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
  ASSERT_TRUE(listener.ReadHeader(5s));
  const std::size_t metaint = std::stoul(listener.Header("icy-metaint"));
  EXPECT_TRUE(testsupport::WaitForText(listener, "StreamTitle='" + title + "';", 20s));
  EXPECT_EQ(testsupport::IcyTitles(listener.body, metaint), std::vector<std::string>{title});
  EXPECT_TRUE(Shown(title, 20s)) << server->Curl("", "/status.json") << server->EventLog();
}

// A title update with an account's right password while the account has no live source is
// answered as one with a wrong password (the request goes on into the administration area), and
// the event log says why, without the password; the wrong password leaves no such line.
TEST(EncoderTitles, AnUpdateWithoutALiveSourceSaysWhyInTheLog) {
  if (!testsupport::HaveProgram("curl")) {
    GTEST_SKIP() << "curl is missing";
  }
  ReceiverServer server("SourceMount1=/live\nSourceUser1=deejay\nSourcePass1=secret\n");
  ASSERT_TRUE(server.Ready()) << ReadFile(server.dir().file("stderr.txt"));
  ASSERT_TRUE(testsupport::WaitForMount(server.port(), "/live", 20s));
  const auto answer = [&](const std::string& pass) {
    const std::string whole = server.Curl("", "/admin.cgi?mode=updinfo&pass=" + pass + "&song=X");
    // The status line and the body; the headers carry a session of each request's own.
    return whole.substr(0, whole.find("\r\n")) + whole.substr(whole.find("\r\n\r\n"));
  };
  const std::string right = answer("deejay:secret");
  const std::string why =
      "<127.0.0.1> Title update for the account deejay ignored: the account has no live source";
  EXPECT_TRUE(server.WaitForLog(why, 10s)) << server.EventLog();
  EXPECT_EQ(answer("deejay:wrong"), right);
  EXPECT_EQ(testsupport::Occurrences(server.EventLog(), "Title update for the account"), 1)
      << server.EventLog();
  EXPECT_EQ(server.EventLog().find("secret"), std::string::npos) << server.EventLog();
}

} // namespace
