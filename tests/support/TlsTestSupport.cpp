#include "support/TlsTestSupport.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <thread>

#include "core/Config.h"
#include "core/Log.h"
#include "support/TestAcceptor.h"
#include "support/TestSupport.h"

namespace testsupport {
namespace {

// How long Settle waits for the log thread to write what is queued (it passes every 10 ms).
constexpr auto kSettleTime = std::chrono::milliseconds(150);

// The log thread is process-wide and starts once: share the start with the event log helper of
// the test acceptor, so tests may use both.
void StartLogOnce() {
  static const bool started = [] {
    Config::Get("ScreenLog", true)->SetValue(false);
    Config::Get("RealtimeLog", true)->SetValue(false);
    EventLogText();
    return true;
  }();
  (void)started;
}

void SetKey(const std::shared_ptr<ConfigNode>& group, const std::string& key,
            const std::string& value) {
  if (!value.empty()) {
    group->GetChild(key, true)->SetValue(value);
  }
}

} // namespace

LogWatch::LogWatch() {
  StartLogOnce();
  id_ = Log::AddLogReceiver(Log::LogType::EVENT_LOG);
  // Messages queued before the watch (also before the log thread started) are written with a
  // delay: skip everything up to a mark of our own.
  static std::atomic<int> marks{0};
  const std::string mark = "log watch mark " + std::to_string(++marks);
  Log::WriteString(mark);
  WaitFor(mark, std::chrono::milliseconds(5000));
  lines_.clear();
}

LogWatch::~LogWatch() { Log::RemoveLogReceiver(id_, Log::LogType::EVENT_LOG); }

void LogWatch::Drain() {
  for (auto& line : Log::QueryLog(id_, Log::LogType::EVENT_LOG)) {
    lines_.push_back(std::move(line));
  }
}

bool LogWatch::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  return testsupport::WaitFor(
      [&] {
        Drain();
        return Count(text) > 0;
      },
      timeout);
}

std::vector<std::string> LogWatch::Settle() {
  std::this_thread::sleep_for(kSettleTime);
  Drain();
  return lines_;
}

size_t LogWatch::Count(const std::string& text) {
  size_t count = 0;
  for (const auto& line : lines_) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

DebugLevel::DebugLevel() { Log::SetLevel(Log::Level::DEBUG); }
DebugLevel::~DebugLevel() { Log::SetLevel(Log::Level::NORMAL); }

void ClearCertificateConfig() {
  auto certificates = Config::Get("Certificate", true);
  for (const auto& group : certificates->GetAllChildren(false)) {
    certificates->RemoveChild(group);
  }
  auto defaults = Config::Get("Default", true);
  for (const char* key : {"TLSOptions", "TLSCipherList"}) {
    for (const auto& node : defaults->GetChildren(key)) {
      defaults->RemoveChild(node);
    }
  }
}

void SetCertificateGroup(const std::string& number, const std::string& file, const std::string& key,
                         const std::string& options, const std::string& ciphers) {
  auto group = Config::Get("Certificate", true)->GetChild(number, true);
  SetKey(group, "File", file);
  SetKey(group, "Key", key);
  SetKey(group, "TLSOptions", options);
  SetKey(group, "TLSCipherList", ciphers);
}

void SetDefaultTls(const std::string& options, const std::string& ciphers) {
  auto defaults = Config::Get("Default", true);
  SetKey(defaults, "TLSOptions", options);
  SetKey(defaults, "TLSCipherList", ciphers);
}

std::string SClient(int port, const std::string& args, const std::string& input, int timeout) {
  TempDir dir;
  WriteFile(dir.file("input"), input);
  return Run("timeout " + std::to_string(timeout) + " openssl s_client -connect 127.0.0.1:" +
             std::to_string(port) + " " + args + " < " + dir.file("input") + " 2>&1");
}

std::string ClientHelloRecord(bool tls12_only, const char* groups) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (groups != nullptr) {
    SSL_CTX_set1_groups_list(ctx, groups);
  }
  if (tls12_only) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  }
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);
  std::string hello(static_cast<std::size_t>(BIO_pending(out)), '\0');
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

} // namespace testsupport
