#pragma once
// SSLContext: one TLS library context together with the settings it was made from.
//
// A server context is made per configured certificate (chain file, key file, option words,
// cipher list) and knows the host names its certificate names; one client context serves every
// outgoing TLS connection and verifies the servers it reaches. Contexts are made with
// std::make_shared on the main thread while the certificate registry (ServerManager) holds its
// lock, shared by the registry and by the connections that use them, and never changed after
// construction, so any thread may read them. Every context verifies with one shared parse of
// the system's trust store, made again when its file or folder has changed.
//
// Every context keeps its TLS sessions outside the library, in one process-wide cache under a
// lock of its own: the library's own cache is off and the static callbacks below store, find
// and remove sessions, each in time that does not grow with the sessions cached (a crowd's
// resets each remove one). The callbacks run on whichever thread drives a handshake.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

class SSLContext {
public:
  // Client context for outgoing connections: system trust store, peer verification.
  SSLContext(std::string tls_options, std::string tls_cipher_list);
  // Server context for one certificate. Note the order: option words before cipher list.
  SSLContext(std::string certificate_file, std::string private_key_file, std::string tls_options,
             std::string tls_cipher_list);
  ~SSLContext();
  SSLContext(const SSLContext&) = delete;
  SSLContext& operator=(const SSLContext&) = delete;

  // The library context, or null when the files could not be read or the certificate failed.
  SSL_CTX* GetContext() const { return ssl_context; }
  std::vector<std::string> GetDomains() const { return domains; }
  // Whether the certificate or key file now differs from the bytes read at construction (an
  // unreadable file counts as changed).
  bool FilesModified() const;

  // Why there is no library context: the line logged when the files could not be read or the
  // certificate failed ("" when there is one).
  const std::string& Failure() const { return failure; }
  // Whether the configured cipher list named no cipher the library could use; the context then
  // has the library's default list, as with no list at all.
  bool CipherListRefused() const { return cipher_list_refused; }

  // Option bits as composed from the option words (for inspection).
  uint64_t GetOptionsToSet() const { return options_to_set; }
  // Whether a handshake on this context answers a client that offers TLS 1.3 with TLS 1.3 (its
  // options do not leave it out). Any thread.
  bool AnswersTls13() const;

  // A key exchange group: its number in a hello and the library's name for it.
  struct Group {
    uint16_t id;
    const char* name;
  };
  // The key exchange groups a server context takes, cheapest first (its order of preference):
  // each costs about what X25519 does, a few tenths of a millisecond beside the signature. A
  // client chooses the group from those the server offers, and the library's defaults add the
  // finite-field groups, up to 8,192 bits: a hello that shared only that one cost the server
  // about 120 ms. A hello answered with TLS 1.3 that lists none of these is refused at once
  // (EncryptedSocket); below TLS 1.3 the library serves it as it does any hello (the cipher list
  // has a key exchange for it), within the handshakes' share of the workers.
  static constexpr Group kServerGroups[] = {
      {29, "X25519"}, {23, "P-256"}, {30, "X448"}, {25, "P-521"}, {24, "P-384"},
  };
  // The same as the library's list ("X25519:P-256:...").
  static std::string ServerGroupList();

  // Initial option bits: TLS 1.2 and 1.3 only, the server's cipher order, no compression.
  static constexpr uint64_t kDefaultOptions = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                              SSL_OP_NO_TLSv1_1 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                              SSL_OP_NO_COMPRESSION;
  // The cache holds at most this many sessions; past it the oldest stored goes.
  static constexpr size_t kMaxCachedSessions = 2048;
  static constexpr long kSessionTimeoutSeconds = 300;
  static const char* const kDefaultCipherList;

  // Number of cached sessions. Any thread.
  static size_t CachedSessionCount();
  // Empties the cache. Any thread.
  static void ForgetSessions();

  // Library callbacks.
  static int alpn_callback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                           const unsigned char* in, unsigned int inlen, void* arg);
  static int server_name_callback(SSL* ssl, int* alert, void* arg);
  static int verify_callback(int preverify_ok, X509_STORE_CTX* store);
  // Store a copy of the session (one of the same id is replaced), find one by its id, remove
  // the one named; each also drops every session whose lifetime has passed.
  static int add_session(SSL* ssl, SSL_SESSION* session);
  static SSL_SESSION* get_session(SSL* ssl, const unsigned char* id, int length, int* copy);
  static void del_session(SSL_CTX* ctx, SSL_SESSION* session);

private:
  void parse_tls_settings();
  void create_context(const SSL_METHOD* method);
  bool load_certificates();
  static std::vector<char> get_file_contents(std::string path);
  void fail(const std::string& message);

  std::string certificate_file;
  std::string private_key_file;
  std::vector<char> certificate_bytes;
  std::vector<char> private_key_bytes;
  SSL_CTX* ssl_context = nullptr;
  std::string tls_options;
  std::string tls_cipher_list;
  uint64_t options_to_set = kDefaultOptions;
  // No option word fills it; kept so that the set/clear pair stays explicit.
  uint64_t options_to_clear = 0;
  std::vector<std::string> domains;
  bool cipher_list_refused = false;
  std::string failure;
};
