#pragma once
// ServerManager: process-wide owner of the listeners and of the TLS context registry.
//
// The registry keeps every valid server context (SSLContext) by certificate file, by each host
// name its certificate names and by its library context, plus the default server context that
// every accepted TLS connection starts with and the client context of outgoing TLS connections.
// All registry members are static and guarded by `ssl_ctx_lock`. ReloadCertificates runs on the
// main thread (start-up and configuration reload); the lookups run on any thread and hand out
// shared pointers, so a context outlives a reload for the connections that still hold it.

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

class SSLContext;

class ServerManager {
public:
  // Rebuilds the registry from the configuration tree, keeping contexts whose certificate and key
  // files are byte for byte unchanged. Main thread only.
  static void ReloadCertificates();

  // Copies of the registry's pointers; each takes ssl_ctx_lock briefly. Any thread.
  static std::shared_ptr<SSLContext> GetDefaultSSL();
  static std::shared_ptr<SSLContext> GetClientSSL();
  static std::shared_ptr<SSLContext> GetSSLForDomain(const std::string& name);
  static std::shared_ptr<SSLContext> GetSSLContextPtr(SSL_CTX* ctx);
};
