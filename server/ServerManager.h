#pragma once
// ServerManager: process-wide owner of the listeners and of the TLS context registry.
//
// The registry keeps every valid server context (SSLContext) by certificate file, by each host
// name its certificate names and by its library context, plus the default server context that
// every accepted TLS connection starts with and the client context of outgoing TLS connections.
// All registry members are static and guarded by `ssl_ctx_lock`, a spin lock held for a whole
// reload (file reads and context building included) and only for one pointer copy by a lookup.
// ReloadCertificates runs on the main thread (start-up and configuration reload); the lookups
// run on any thread and hand out shared pointers, so a context outlives a reload for the
// connections that still hold it. Lock order: ssl_ctx_lock before the configuration tree's node
// locks; no lookup and no session cache access while it is held.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/spinlock.h"

typedef struct ssl_ctx_st SSL_CTX;

class SSLContext;
class Server;
class EncryptedServer;

class ServerManager {
public:
  // Rebuilds the registry from the configuration tree (groups of "Certificate", keys of
  // "Default"), keeping contexts whose certificate and key files are byte for byte unchanged. A
  // cipher list the library cannot use is reported (Config::ReportMistake), and why a
  // certificate could not be loaded told on the console too, after the lock.
  // Main thread only.
  static void ReloadCertificates();

  // Copies of the registry's pointers; each takes ssl_ctx_lock briefly. Any thread.
  static std::shared_ptr<SSLContext> GetDefaultSSL();
  static std::shared_ptr<SSLContext> GetClientSSL();
  // Exact, case-sensitive host name match; no wildcards.
  static std::shared_ptr<SSLContext> GetSSLForDomain(const std::string& name);
  static std::shared_ptr<SSLContext> GetSSLContextPtr(SSL_CTX* ctx);

private:
  // The body of ReloadCertificates, under ssl_ctx_lock: the contexts it replaces go to the
  // three holders (freed by the caller after the lock), the settings' mistakes to `mistakes`
  // and the lines logged about certificates that could not be loaded to `failures`.
  static void rebuild_registry(std::map<std::string, std::shared_ptr<SSLContext>>& previous,
                               std::shared_ptr<SSLContext>& previous_client,
                               std::shared_ptr<SSLContext>& previous_default,
                               std::vector<std::string>& mistakes,
                               std::vector<std::string>& failures);

  static std::map<std::string, std::shared_ptr<SSLContext>> ssl_contexts;
  static std::map<std::string, std::shared_ptr<SSLContext>> domain_map;
  static std::map<SSL_CTX*, std::shared_ptr<SSLContext>> ssl_ctx_ptr_map;
  static spinlock ssl_ctx_lock;
  static std::shared_ptr<SSLContext> client_ssl_ctx;
  // First valid certificate of the latest reload that found one; never emptied again.
  static std::shared_ptr<SSLContext> default_ssl_ctx;

  // --- Start and stop of the listeners ---------------------------------------------------------
  // Called only by Quillmoor::Start and Quillmoor::Stop on the main thread; the two listener
  // instances are set by Start (also when they get no address) and live to the process's end.
public:
  // The port told while no plain listener has one.
  static constexpr const char* kDefaultPublicPort = "8000";
  // The port stream directories and notification peers are told: the value of PortBase when it
  // is set (start-up turns it into a Listen key, so only a value set while running), else the
  // port of the plain listener's first address, else 8000. Any thread.
  static std::string PublicPort();
  // Initialises the TLS library.
  static void Init();
  // PortBase migration, default address, certificates, both listeners. Connections accepted
  // wait for the thread pool, which the caller starts once accounts and mounts are loaded.
  // False, with the listeners' problems in `failure`, when no listener runs (none could open an
  // address, or a ListenTLS alone has no certificate); otherwise the problems met, if any, are
  // told on the console (Service::Notice).
  static bool Start(std::string& failure);
  // Asks both listeners to stop; returns at once.
  static void SignalStop();
  // Joins both listener threads (a stop wakes their waits), then drops the TLS library's
  // per-thread error state.
  static void WaitForStop();

private:
  static std::shared_ptr<Server> server_instance;
  static std::shared_ptr<EncryptedServer> tls_server_instance;
};
