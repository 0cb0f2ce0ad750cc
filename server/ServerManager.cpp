/*
 * Brings the process's listeners up and down and builds the certificate registry that TLS
 * connections consult. Start turns old port settings into Listen keys, loads the certificates and
 * then opens the listeners, in that order, because the TLS listener is started only when a default
 * context exists. A reload empties and refills the registry under the spin lock that the lookups
 * also take, so a lookup sees the old registry or the new one, not a half-filled mix. Replaced
 * contexts and messages for the console are carried out of the locked part and dealt with
 * afterwards.
 */
#include "server/ServerManager.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "core/Service.h"
#include "server/EncryptedServer.h"
#include "server/SSLContext.h"
#include "server/Server.h"

std::map<std::string, std::shared_ptr<SSLContext>> ServerManager::ssl_contexts;
std::map<std::string, std::shared_ptr<SSLContext>> ServerManager::domain_map;
std::map<SSL_CTX*, std::shared_ptr<SSLContext>> ServerManager::ssl_ctx_ptr_map;
spinlock ServerManager::ssl_ctx_lock;
std::shared_ptr<SSLContext> ServerManager::client_ssl_ctx;
std::shared_ptr<SSLContext> ServerManager::default_ssl_ctx;
std::shared_ptr<Server> ServerManager::server_instance;
std::shared_ptr<EncryptedServer> ServerManager::tls_server_instance;

namespace {

constexpr const char* kDefaultCipherKey = "DefaultTLSCipherList";
const std::string kCertificateCipherKey = "CertificateTLSCipherList";
// The listener's own words for a listener that opened nothing, also when none could start.
constexpr const char* kNoListener = "Error Initializing any client ports, unable to continue.";

} // namespace

void ServerManager::ReloadCertificates() {
  // Declared before the guard so that contexts not taken over (server, client and default
  // alike) are released after the lock: a library context may call back into the session cache
  // while it is freed.
  std::map<std::string, std::shared_ptr<SSLContext>> previous;
  std::shared_ptr<SSLContext> previous_client;
  std::shared_ptr<SSLContext> previous_default;
  // Told after the lock: the console may be slow, and lookups spin on the lock meanwhile.
  std::vector<std::string> mistakes;
  std::vector<std::string> failures;
  {
    std::lock_guard<spinlock> guard(ssl_ctx_lock);
    rebuild_registry(previous, previous_client, previous_default, mistakes, failures);
  }
  for (const auto& mistake : mistakes) {
    Config::ReportMistake(mistake);
  }
  // Logged already by the context; the console learns why a certificate is missing too.
  for (const auto& failure : failures) {
    Service::Notice(failure + "\n");
  }
}

void ServerManager::rebuild_registry(std::map<std::string, std::shared_ptr<SSLContext>>& previous,
                                     std::shared_ptr<SSLContext>& previous_client,
                                     std::shared_ptr<SSLContext>& previous_default,
                                     std::vector<std::string>& mistakes,
                                     std::vector<std::string>& failures) {
  // A list the library cannot use is named once per reload, with the key it came from.
  auto check_ciphers = [&mistakes](const SSLContext& context, const std::string& key,
                                   const std::string& list) {
    // The whole text serves as the key for spotting repeats: the client context and two
    // certificates that all fall back on the same refused default list produce one message, while
    // a certificate's own list gets its own.
    const std::string text = "Configuration Error: " + key + "=" + list +
                             " names no cipher OpenSSL can use, its default cipher list is "
                             "used instead.";
    if (context.CipherListRefused() &&
        std::find(mistakes.begin(), mistakes.end(), text) == mistakes.end()) {
      mistakes.push_back(text);
    }
  };

  // Sorted by key as text, so group 10 comes before group 2; the first valid one is the default.
  const auto groups = Config::Get("Certificate", false)->GetAllChildren(true);
  // Contexts not taken over live on in the connections that still hold them.
  previous = ssl_contexts;
  // `previous` shares ownership of each context by now, so emptying the maps frees none of them
  // under the lock.
  ssl_contexts.clear();
  domain_map.clear();
  ssl_ctx_ptr_map.clear();

  LogWrite(Log::Level::DEBUG) << "ReloadCertificates called" << std::endl;

  const auto defaults = Config::Get("Default", false);
  const std::string default_ciphers = defaults->GetChild("TLSCipherList", false)->GetValue("");
  const std::string default_options = defaults->GetChild("TLSOptions", false)->GetValue("");
  previous_client = std::move(client_ssl_ctx);
  // Built anew on each reload, unlike the certificate contexts, so changed default options and
  // ciphers reach new outgoing connections at once.
  client_ssl_ctx = std::make_shared<SSLContext>(default_options, default_ciphers);
  check_ciphers(*client_ssl_ctx, kDefaultCipherKey, default_ciphers);

  bool default_set = false;
  for (const auto& group : groups) {
    // Used in the log line below and nowhere else; a key that is not a number shows there as 0.
    const int number = std::atoi(group->GetKey(true).c_str());
    const std::string file = group->GetChild("File", false)->GetValue("");
    const std::string key = group->GetChild("Key", false)->GetValue("");
    if (file.empty()) {
      LogWrite(Log::Level::NORMAL)
          << "Configuration Error: Certificate with no CertificateFile" << number
          << " definition.  Please define CertificateFile" << number << "." << std::endl;
      continue;
    }

    std::shared_ptr<SSLContext> context;
    auto old = previous.find(file);
    // Only contexts that loaded ever enter `ssl_contexts`, so a certificate that failed at the
    // last reload is not found here and is tried again, even if its files are the same.
    if (old != previous.end() && !old->second->FilesModified()) {
      context = old->second;
      LogWrite(Log::Level::NORMAL)
          << "Certificate " << file << " is the same, not changing." << std::endl;
    } else {
      LogWrite(Log::Level::DEBUG) << "Loading new certificate." << std::endl;
      std::string ciphers = group->GetChild("TLSCipherList", false)->GetValue("");
      // Names the setting a refused list came from, so group 2 gives CertificateTLSCipherList2.
      // When the list falls back on the default one the name changes with it, and the message
      // points at the key to edit.
      std::string cipher_key = kCertificateCipherKey + group->GetKey(true);
      if (ciphers.empty()) {
        ciphers = default_ciphers;
        cipher_key = kDefaultCipherKey;
      }
      std::string options = group->GetChild("TLSOptions", false)->GetValue("");
      if (options.empty()) {
        options = default_options;
      }
      context = std::make_shared<SSLContext>(file, key, options, ciphers);
      check_ciphers(*context, cipher_key, ciphers);
      const auto names = context->GetDomains();
      if (!names.empty()) {
        LogWrite(Log::Level::NORMAL) << "Loaded certficiate " << names.front() << "." << std::endl;
      }
    }

    // A context without a library context enters none of the maps and cannot become the default;
    // the other groups are still loaded.
    if (!context->GetContext()) {
      failures.push_back(context->Failure());
      continue;
    }
    LogWrite(Log::Level::DEBUG) << "Setting new default SSL certificate." << std::endl;
    ssl_contexts[file] = context;
    // Taken by the first usable group alone, so `previous_default` is filled at most once. With no
    // usable group the old default stays in place although the three maps are now empty.
    if (!default_set) {
      previous_default = std::move(default_ssl_ctx);
      default_ssl_ctx = context;
      default_set = true;
    }
    for (const auto& name : context->GetDomains()) {
      // When two certificates name the same host the later group wins, whereas the default goes to
      // the earliest.
      domain_map[name] = context;
    }
    // The mapped pointer keeps the context alive for as long as its raw address serves as a key.
    ssl_ctx_ptr_map[context->GetContext()] = context;
  }
}

std::shared_ptr<SSLContext> ServerManager::GetDefaultSSL() {
  std::lock_guard<spinlock> guard(ssl_ctx_lock);
  // Null until a reload has found a usable certificate; Start relies on this to decide about the
  // TLS listener.
  return default_ssl_ctx;
}

std::shared_ptr<SSLContext> ServerManager::GetClientSSL() {
  std::lock_guard<spinlock> guard(ssl_ctx_lock);
  return client_ssl_ctx;
}

std::shared_ptr<SSLContext> ServerManager::GetSSLForDomain(const std::string& name) {
  std::lock_guard<spinlock> guard(ssl_ctx_lock);
  auto found = domain_map.find(name);
  // A name that no certificate carries gives null, not the default context; the choice of a
  // fallback is the caller's.
  return found == domain_map.end() ? nullptr : found->second;
}

std::shared_ptr<SSLContext> ServerManager::GetSSLContextPtr(SSL_CTX* ctx) {
  std::lock_guard<spinlock> guard(ssl_ctx_lock);
  auto found = ssl_ctx_ptr_map.find(ctx);
  return found == ssl_ctx_ptr_map.end() ? nullptr : found->second;
}

void ServerManager::Init() {
  // Repeated calls do no harm, since OpenSSL carries out each part of its initialisation once.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
}

std::string ServerManager::PublicPort() {
  std::string port = Config::Text("PortBase");
  if (!port.empty()) {
    return port;
  }
  const unsigned short listening = Server::ListeningPort();
  // 0 means that no plain listener has published a port, for instance when only ListenTLS is set.
  return listening != 0 ? std::to_string(listening) : std::string(kDefaultPublicPort);
}

bool ServerManager::Start(std::string& failure) {
  auto root = Config::GetRoot();
  // Has to run before the Listen keys are collected below, so that a migrated PortBase=8010 is
  // opened by this very start. An empty PortBase is removed without leaving a Listen behind.
  for (const auto& old : Config::GetAll("PortBase")) {
    const std::string value = old->GetValue("");
    root->RemoveChild(old);
    old->Delete();
    if (value.empty()) {
      continue;
    }
    auto listen = root->AddChild(std::make_shared<ConfigNode>("Listen"));
    listen->SetValue(value);
    LogWrite(Log::Level::NORMAL) << "Upgraded PortBase=" << value << " to Listen=" << value
                                 << std::endl;
  }

  std::vector<std::shared_ptr<ConfigNode>> plain = Config::GetAll("Listen");
  std::vector<std::shared_ptr<ConfigNode>> secure = Config::GetAll("ListenTLS");
  // The default address is for a configuration that names no listener at all; a ListenTLS alone
  // gets no plain port added.
  if (plain.empty() && secure.empty()) {
    auto listen = Config::Get("Listen", true);
    listen->SetValue(Config::Text("Listen"));
    plain.push_back(listen);
  }

  ReloadCertificates();

  // Both instances are made even when their address lists are empty, so the checks of problems and
  // running state below need no test for null.
  server_instance = std::make_shared<Server>(plain);
  tls_server_instance = std::make_shared<EncryptedServer>(secure);

  bool tried = false;
  if (!plain.empty()) {
    tried = true;
    server_instance->Start();
    // Waited for before the opening problems and the running state are read, because the addresses
    // are opened on the listener's own thread.
    server_instance->WaitForReady();
  }
  std::string problems = server_instance->OpeningProblems();
  if (!secure.empty()) {
    if (!GetDefaultSSL()) {
      const std::string text =
          "Configuration Error: ListenTLS defined, but we have no Certificates, ignoring.";
      LogWrite(Log::Level::NORMAL) << text << std::endl;
      problems += text + "\n";
    } else {
      tried = true;
      tls_server_instance->Start();
      tls_server_instance->WaitForReady();
      problems += tls_server_instance->OpeningProblems();
    }
  }
  // A server that listens nowhere would otherwise run on, unreachable, while its operator
  // believes it started.
  if (!server_instance->IsRunning() && !tls_server_instance->IsRunning()) {
    // Reached with nothing tried only when ListenTLS is set without a usable certificate and no
    // Listen exists; no listener ran that could have logged this line.
    if (!tried) {
      LogWrite(Log::Level::NORMAL) << kNoListener << std::endl;
      problems += std::string(kNoListener) + "\n";
    }
    // Written on this path alone; after a successful start the caller's string is as it was.
    failure = problems;
    return false;
  }
  // What could not be opened is told on the console too, where the operator looks.
  if (!problems.empty()) {
    Service::Notice(problems);
  }
  return true;
}

void ServerManager::SignalStop() {
  // Null when a stop comes before Start has made the listeners. Both are signalled before
  // WaitForStop joins either, so they wind down side by side.
  if (server_instance) {
    server_instance->SignalStop();
  }
  if (tls_server_instance) {
    tls_server_instance->SignalStop();
  }
}

void ServerManager::WaitForStop() {
  if (server_instance) {
    server_instance->WaitForStop();
  }
  if (tls_server_instance) {
    tls_server_instance->WaitForStop();
  }
  OPENSSL_thread_stop();
}
