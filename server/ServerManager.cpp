#include "server/ServerManager.h"

#include <cstdlib>
#include <mutex>

#include "core/Config.h"
#include "core/Log.h"
#include "server/SSLContext.h"

std::map<std::string, std::shared_ptr<SSLContext>> ServerManager::ssl_contexts;
std::map<std::string, std::shared_ptr<SSLContext>> ServerManager::domain_map;
std::map<SSL_CTX*, std::shared_ptr<SSLContext>> ServerManager::ssl_ctx_ptr_map;
spinlock ServerManager::ssl_ctx_lock;
std::shared_ptr<SSLContext> ServerManager::client_ssl_ctx;
std::shared_ptr<SSLContext> ServerManager::default_ssl_ctx;

void ServerManager::ReloadCertificates() {
  // Declared before the guard so that contexts not taken over (server, client and default
  // alike) are released after the lock: a library context may call back into the session cache
  // while it is freed.
  std::map<std::string, std::shared_ptr<SSLContext>> previous;
  std::shared_ptr<SSLContext> previous_client;
  std::shared_ptr<SSLContext> previous_default;
  std::lock_guard<spinlock> guard(ssl_ctx_lock);

  // Sorted by key as text, so group 10 comes before group 2; the first valid one is the default.
  const auto groups = Config::Get("Certificate", false)->GetAllChildren(true);
  // Contexts not taken over live on in the connections that still hold them.
  previous = ssl_contexts;
  ssl_contexts.clear();
  domain_map.clear();
  ssl_ctx_ptr_map.clear();

  LogWrite(Log::Level::DEBUG) << "ReloadCertificates called" << std::endl;

  const auto defaults = Config::Get("Default", false);
  const std::string default_ciphers = defaults->GetChild("TLSCipherList", false)->GetValue("");
  const std::string default_options = defaults->GetChild("TLSOptions", false)->GetValue("");
  previous_client = std::move(client_ssl_ctx);
  client_ssl_ctx = std::make_shared<SSLContext>(default_options, default_ciphers);

  bool default_set = false;
  for (const auto& group : groups) {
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
    if (old != previous.end() && !old->second->FilesModified()) {
      context = old->second;
      LogWrite(Log::Level::NORMAL)
          << "Certificate " << file << " is the same, not changing." << std::endl;
    } else {
      LogWrite(Log::Level::DEBUG) << "Loading new certificate." << std::endl;
      std::string ciphers = group->GetChild("TLSCipherList", false)->GetValue("");
      if (ciphers.empty()) {
        ciphers = default_ciphers;
      }
      std::string options = group->GetChild("TLSOptions", false)->GetValue("");
      if (options.empty()) {
        options = default_options;
      }
      context = std::make_shared<SSLContext>(file, key, options, ciphers);
      const auto names = context->GetDomains();
      if (!names.empty()) {
        LogWrite(Log::Level::NORMAL) << "Loaded certficiate " << names.front() << "." << std::endl;
      }
    }

    if (!context->GetContext()) {
      continue;
    }
    LogWrite(Log::Level::DEBUG) << "Setting new default SSL certificate." << std::endl;
    ssl_contexts[file] = context;
    if (!default_set) {
      previous_default = std::move(default_ssl_ctx);
      default_ssl_ctx = context;
      default_set = true;
    }
    for (const auto& name : context->GetDomains()) {
      domain_map[name] = context;
    }
    ssl_ctx_ptr_map[context->GetContext()] = context;
  }
}

std::shared_ptr<SSLContext> ServerManager::GetDefaultSSL() {
  std::lock_guard<spinlock> guard(ssl_ctx_lock);
  return default_ssl_ctx;
}

std::shared_ptr<SSLContext> ServerManager::GetClientSSL() {
  std::lock_guard<spinlock> guard(ssl_ctx_lock);
  return client_ssl_ctx;
}

std::shared_ptr<SSLContext> ServerManager::GetSSLForDomain(const std::string& name) {
  std::lock_guard<spinlock> guard(ssl_ctx_lock);
  auto found = domain_map.find(name);
  return found == domain_map.end() ? nullptr : found->second;
}

std::shared_ptr<SSLContext> ServerManager::GetSSLContextPtr(SSL_CTX* ctx) {
  std::lock_guard<spinlock> guard(ssl_ctx_lock);
  auto found = ssl_ctx_ptr_map.find(ctx);
  return found == ssl_ctx_ptr_map.end() ? nullptr : found->second;
}
