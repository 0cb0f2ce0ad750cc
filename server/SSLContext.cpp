#include "server/SSLContext.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/Log.h"
#include "core/OSTools.h"
#include "core/spinlock.h"
#include "server/HelloCookie.h"
#include "server/ServerManager.h"

const char* const SSLContext::kDefaultCipherList =
    "[ECDHE-ECDSA-AES128-GCM-SHA256|ECDHE-ECDSA-CHACHA20-POLY1305|ECDHE-RSA-AES128-GCM-SHA256|"
    "ECDHE-RSA-CHACHA20-POLY1305]:ECDHE+AES128:RSA+AES128:ECDHE+AES256:RSA+AES256:ECDHE+3DES:"
    "RSA+3DES";

namespace {

// Wire form of the one protocol offered and accepted: length byte, then the name.
constexpr unsigned char kAlpnList[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

constexpr long kContextModes = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_AUTO_RETRY | SSL_MODE_ASYNC;
constexpr long kSessionCacheMode =
    SSL_SESS_CACHE_BOTH | SSL_SESS_CACHE_NO_AUTO_CLEAR | SSL_SESS_CACHE_NO_INTERNAL;
constexpr long kLibrarySessionCacheSize = 128;
constexpr int kMaxVerifyDepth = 5;
constexpr int kDebugVerifyDepthFrom = 3;
constexpr int kSubjectBufferSize = 256;
constexpr unsigned char kClientSessionIdContext[] = {'c', 'l', 'i', 'e', 'n', 't', '\0'};
// The library's own default cipher list, which a new context starts with.
constexpr const char* kLibraryCipherList = "DEFAULT";

// Earliest queued library error as text; empty when the library gives none.
std::string ReasonText() {
  const char* reason = ERR_reason_error_string(ERR_get_error());
  return reason ? reason : "";
}

bool SameBytes(const std::vector<char>& a, const std::vector<char>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// What tells a trust file or folder changed; all zero when it is missing.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) {
    return {};
  }
  return {st.st_dev, st.st_ino, st.st_size,
          std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// The library's default trust file or folder, or the one its environment variable names.
const char* TrustPath(const char* variable, const char* fallback) {
  const char* named = std::getenv(variable);
  return named != nullptr && *named != '\0' ? named : fallback;
}

// The system's trust store, parsed once for every context and again when its file or folder
// changes: parsed, it takes close to a megabyte, and every reload makes a client context anew.
void UseSystemTrustStore(SSL_CTX* context) {
  static std::mutex lock;
  static X509_STORE* shared = nullptr;
  static FileStamp file_stamp;
  static FileStamp folder_stamp;
  const FileStamp file =
      StampOf(TrustPath(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
  const FileStamp folder =
      StampOf(TrustPath(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
  std::lock_guard<std::mutex> guard(lock);
  if (shared != nullptr && file == file_stamp && folder == folder_stamp) {
    SSL_CTX_set1_cert_store(context, shared);
    return;
  }
  SSL_CTX_set_default_verify_paths(context);
  X509_STORE* loaded = SSL_CTX_get_cert_store(context);
  X509_STORE_up_ref(loaded);
  X509_STORE_free(shared);
  shared = loaded;
  file_stamp = file;
  folder_stamp = folder;
}

// The sessions of every context, in the order they were stored, found by id and dropped as
// their lifetimes pass: each call's work is a few look-ups of the tables, whatever their size,
// beside the sessions it drops. Every member takes the lock.
class SessionCache {
public:
  // Stores the encoded session under its id, in place of one with the same id. A session
  // without an id is never asked for.
  void Add(std::string id, std::string der, time_t expires) {
    std::lock_guard<spinlock> guard(lock);
    drop_expired();
    if (id.empty()) {
      return;
    }
    if (auto found = by_id.find(id); found != by_id.end()) {
      erase(found->second);
    }
    entries.push_back(Entry{std::move(id), std::move(der), {expires, ++stored}});
    const auto added = std::prev(entries.end());
    by_id.emplace(added->id, added);
    by_expiry.emplace(added->expiry, added);
    while (entries.size() > SSLContext::kMaxCachedSessions) {
      erase(entries.begin());
    }
  }
  // The encoded session of that id; empty when none is cached.
  std::string Find(const std::string_view id) {
    std::lock_guard<spinlock> guard(lock);
    drop_expired();
    const auto found = by_id.find(id);
    return found != by_id.end() ? found->second->der : std::string();
  }
  void Remove(const std::string_view id) {
    std::lock_guard<spinlock> guard(lock);
    drop_expired();
    if (auto found = by_id.find(id); found != by_id.end()) {
      erase(found->second);
    }
  }
  std::size_t Size() {
    std::lock_guard<spinlock> guard(lock);
    return entries.size();
  }
  void Clear() {
    std::lock_guard<spinlock> guard(lock);
    by_id.clear();
    by_expiry.clear();
    entries.clear();
  }

private:
  // When a session's lifetime ends, and the count of stores when it was stored, which tells
  // apart sessions of the same second.
  using Expiry = std::pair<time_t, std::uint64_t>;
  struct Entry {
    std::string id;
    std::string der;
    Expiry expiry;
  };
  using Place = std::list<Entry>::iterator;

  void erase(Place place) {
    by_id.erase(place->id);
    by_expiry.erase(place->expiry);
    entries.erase(place);
  }
  // A session is good until the second its lifetime ends.
  void drop_expired() {
    const time_t now = time(nullptr);
    while (!by_expiry.empty() && by_expiry.begin()->first.first < now) {
      erase(by_expiry.begin()->second);
    }
  }

  spinlock lock;
  std::list<Entry> entries;
  // Views of the entries' own ids, which stay where they are until the entry goes.
  std::unordered_map<std::string_view, Place> by_id;
  std::map<Expiry, Place> by_expiry;
  std::uint64_t stored = 0;
};

SessionCache& Sessions() {
  // Never destroyed: a connection freed by another static at exit still removes its session.
  static SessionCache* const cache = new SessionCache;
  return *cache;
}

std::string_view IdOf(const unsigned char* id, std::size_t length) {
  return {reinterpret_cast<const char*>(id), length};
}

} // namespace

SSLContext::SSLContext(std::string tls_options_text, std::string tls_cipher_list_text)
    : tls_options(std::move(tls_options_text)), tls_cipher_list(std::move(tls_cipher_list_text)) {
  parse_tls_settings();
  create_context(TLS_client_method());
  UseSystemTrustStore(ssl_context);
  SSL_CTX_set_verify(ssl_context, SSL_VERIFY_PEER, verify_callback);
  SSL_CTX_set_verify_depth(ssl_context, kMaxVerifyDepth);
  SSL_CTX_set_session_id_context(ssl_context, kClientSessionIdContext,
                                 sizeof(kClientSessionIdContext));
}

SSLContext::SSLContext(std::string certificate, std::string private_key,
                       std::string tls_options_text, std::string tls_cipher_list_text)
    : certificate_file(std::move(certificate)), private_key_file(std::move(private_key)),
      tls_options(std::move(tls_options_text)), tls_cipher_list(std::move(tls_cipher_list_text)) {
  certificate_bytes = get_file_contents(certificate_file);
  private_key_bytes = get_file_contents(private_key_file);
  if (certificate_bytes.empty()) {
    fail("ERROR: Unable to open certificate " + certificate_file);
    return;
  }
  if (private_key_bytes.empty()) {
    fail("ERROR: Unable to open private key " + private_key_file);
    return;
  }
  parse_tls_settings();
  create_context(TLS_server_method());
  UseSystemTrustStore(ssl_context);
  SSL_CTX_set1_groups_list(ssl_context, ServerGroupList().c_str());
  if (!load_certificates()) {
    return;
  }
  SSL_CTX_set_tlsext_servername_callback(ssl_context, server_name_callback);
  // A busy server asks a client for one answer before it works the client's key exchange
  // (EncryptedSocket); a context chosen by the server name checks the cookie as well.
  SSL_CTX_set_stateless_cookie_generate_cb(ssl_context, HelloCookie::Generate);
  SSL_CTX_set_stateless_cookie_verify_cb(ssl_context, HelloCookie::Verify);
  // The library refuses more than 32 bytes; such a context simply has no session id context.
  SSL_CTX_set_session_id_context(ssl_context,
                                 reinterpret_cast<const unsigned char*>(certificate_file.data()),
                                 static_cast<unsigned int>(certificate_file.size()));
  ERR_clear_error();
}

std::string SSLContext::ServerGroupList() {
  std::string list;
  for (const Group& group : kServerGroups) {
    list += (list.empty() ? "" : ":") + std::string(group.name);
  }
  return list;
}

bool SSLContext::AnswersTls13() const {
  if (ssl_context == nullptr || (SSL_CTX_get_options(ssl_context) & SSL_OP_NO_TLSv1_3) != 0) {
    return false;
  }
  const long highest = SSL_CTX_get_max_proto_version(ssl_context);
  return highest == 0 || highest >= TLS1_3_VERSION;
}

SSLContext::~SSLContext() {
  if (ssl_context) {
    SSL_CTX_free(ssl_context);
  }
}

std::vector<char> SSLContext::get_file_contents(std::string path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return {};
  }
  std::streamoff size = in.tellg();
  if (size <= 0) {
    return {};
  }
  std::vector<char> bytes(static_cast<size_t>(size));
  in.seekg(0);
  in.read(bytes.data(), size);
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

bool SSLContext::FilesModified() const {
  if (!SameBytes(get_file_contents(certificate_file), certificate_bytes)) {
    return true;
  }
  return !SameBytes(get_file_contents(private_key_file), private_key_bytes);
}

void SSLContext::parse_tls_settings() {
  options_to_set = kDefaultOptions;
  options_to_clear = 0;
  std::istringstream words(tls_options);
  std::string word;
  while (words >> word) {
    tolower(word);
    if (word == "+tlsv1") {
      options_to_set &= ~static_cast<uint64_t>(SSL_OP_NO_TLSv1);
    } else if (word == "+tlsv1.1") {
      options_to_set &= ~static_cast<uint64_t>(SSL_OP_NO_TLSv1_1);
    } else if (word == "-tlsv1.2") {
      options_to_set |= SSL_OP_NO_TLSv1_2;
    } else if (word == "-tlsv1.3") {
      options_to_set |= SSL_OP_NO_TLSv1_3;
    } else if (word == "+comp") {
      options_to_set &= ~static_cast<uint64_t>(SSL_OP_NO_COMPRESSION);
    } else if (word == "-sorder") {
      options_to_set &= ~static_cast<uint64_t>(SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
  }
}

void SSLContext::create_context(const SSL_METHOD* method) {
  ssl_context = SSL_CTX_new(method);
  if (!ssl_context) {
    LogWrite(Log::Level::NORMAL) << "FATAL ERROR: Failed to create SSL Context: " << ReasonText()
                                 << std::endl;
    std::abort();
  }
  const std::string ciphers = tls_cipher_list.empty() ? kDefaultCipherList : tls_cipher_list;
  if (SSL_CTX_set_cipher_list(ssl_context, ciphers.c_str()) <= 0) {
    // A list the library cannot parse leaves the context's own in place, but one that parses
    // to no cipher replaces it with nothing below TLS 1.3, and every older handshake would
    // fail: either way the context gets the library's default list.
    cipher_list_refused = !tls_cipher_list.empty();
    SSL_CTX_set_cipher_list(ssl_context, kLibraryCipherList);
    // Keep the refusal out of the reasons reported for later failures on this thread.
    ERR_clear_error();
  }
  SSL_CTX_set_options(ssl_context, options_to_set);
  SSL_CTX_clear_options(ssl_context, options_to_clear);
  // A peer that drops TCP without close-notify is an ordinary end of stream for a media server;
  // the library would otherwise report it as a protocol error.
  SSL_CTX_set_options(ssl_context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ssl_context, kContextModes);
  SSL_CTX_set_dh_auto(ssl_context, 1);
  SSL_CTX_set_alpn_protos(ssl_context, kAlpnList, sizeof(kAlpnList));
  SSL_CTX_set_alpn_select_cb(ssl_context, alpn_callback, nullptr);
  SSL_CTX_set_session_cache_mode(ssl_context, kSessionCacheMode);
  SSL_CTX_set_timeout(ssl_context, kSessionTimeoutSeconds);
  SSL_CTX_sess_set_cache_size(ssl_context, kLibrarySessionCacheSize);
  SSL_CTX_sess_set_new_cb(ssl_context, add_session);
  SSL_CTX_sess_set_get_cb(ssl_context, get_session);
  SSL_CTX_sess_set_remove_cb(ssl_context, del_session);
}

void SSLContext::fail(const std::string& message) {
  LogWrite(Log::Level::NORMAL) << message << std::endl;
  failure = message;
  SSL_CTX_free(ssl_context);
  ssl_context = nullptr;
  domains.clear();
}

bool SSLContext::load_certificates() {
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ssl_context, certificate_file.c_str()) <= 0) {
    fail("ERROR: Reading certificate " + certificate_file + " returned error: " + ReasonText());
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ssl_context, private_key_file.c_str(), SSL_FILETYPE_PEM) <= 0) {
    fail("ERROR: Reading private key " + private_key_file + " returned error: " + ReasonText());
    return false;
  }
  if (SSL_CTX_check_private_key(ssl_context) <= 0) {
    fail("ERROR: Certificate " + certificate_file + " does not match private key " +
         private_key_file + ", " + ReasonText());
    return false;
  }

  X509* leaf = SSL_CTX_get0_certificate(ssl_context);
  X509_NAME* subject = leaf ? X509_get_subject_name(leaf) : nullptr;
  int cn_index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  X509_NAME_ENTRY* cn_entry = cn_index >= 0 ? X509_NAME_get_entry(subject, cn_index) : nullptr;
  ASN1_STRING* cn_data = cn_entry ? X509_NAME_ENTRY_get_data(cn_entry) : nullptr;
  if (!cn_data) {
    fail("ERROR: Unable to get subject name from certificate " + certificate_file);
    return false;
  }
  const char* cn_text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_data));
  const int cn_length = ASN1_STRING_length(cn_data);
  if (!cn_text || std::strlen(cn_text) != static_cast<size_t>(cn_length)) {
    fail("ERROR: Malformed common name in certificate " + certificate_file);
    return false;
  }
  domains.emplace_back(cn_text, static_cast<size_t>(cn_length));

  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (!names) {
    return true;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) {
      continue;
    }
    const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName));
    const int length = ASN1_STRING_length(name->d.dNSName);
    if (!text || std::strlen(text) < static_cast<size_t>(length)) {
      LogWrite(Log::Level::NORMAL) << "WARNING: Malformed Subject Name Alternative in certificate "
                                   << certificate_file << std::endl;
      continue;
    }
    std::string dns(text, static_cast<size_t>(length));
    bool known = false;
    for (const auto& domain : domains) {
      known = known || domain == dns;
    }
    if (!known) {
      domains.push_back(dns);
    }
  }
  GENERAL_NAMES_free(names);
  return true;
}

int SSLContext::alpn_callback(SSL*, const unsigned char** out, unsigned char* outlen,
                              const unsigned char* in, unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  int result = SSL_select_next_proto(&chosen, outlen, kAlpnList, sizeof(kAlpnList), in, inlen);
  if (result != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int SSLContext::server_name_callback(SSL* ssl, int*, void*) {
  if (!ssl) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name || !*name) {
    return SSL_TLSEXT_ERR_OK;
  }
  std::shared_ptr<SSLContext> found = ServerManager::GetSSLForDomain(name);
  if (!found) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  if (found == ServerManager::GetDefaultSSL()) {
    return SSL_TLSEXT_ERR_OK;
  }
  SSL_CTX* library_context = found->GetContext();
  return SSL_set_SSL_CTX(ssl, library_context) == library_context ? SSL_TLSEXT_ERR_OK
                                                                  : SSL_TLSEXT_ERR_NOACK;
}

int SSLContext::verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  int error = X509_STORE_CTX_get_error(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  char subject[kSubjectBufferSize] = {0};
  if (cert) {
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
  }
  bool accepted = preverify_ok != 0;
  if (depth > kMaxVerifyDepth) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
    error = X509_V_ERR_CERT_CHAIN_TOO_LONG;
    accepted = false;
  }
  if (!accepted) {
    LogWrite(Log::Level::DEBUG) << "verify error:num=" << error << ":"
                                << X509_verify_cert_error_string(error) << ":depth=" << depth << ":"
                                << subject << std::endl;
    if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT && cert) {
      char issuer[kSubjectBufferSize] = {0};
      X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof(issuer));
      LogWrite(Log::Level::DEBUG) << "issuer= " << issuer << std::endl;
    }
    return 0;
  }
  if (depth >= kDebugVerifyDepthFrom) {
    LogWrite(Log::Level::DEBUG) << "depth=" << depth << ":" << subject << std::endl;
  }
  return 1;
}

int SSLContext::add_session(SSL*, SSL_SESSION* session) {
  unsigned int id_length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &id_length);
  const int der_length = i2d_SSL_SESSION(session, nullptr);
  if (der_length <= 0) {
    return 0;
  }
  std::string der(static_cast<std::size_t>(der_length), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_SSL_SESSION(session, &cursor) != der_length) {
    return 0;
  }
  const auto expires = static_cast<time_t>(SSL_SESSION_get_time(session)) +
                       static_cast<time_t>(SSL_SESSION_get_timeout(session));
  Sessions().Add(std::string(IdOf(id, id_length)), std::move(der), expires);
  // The library keeps sole ownership of its session object.
  return 0;
}

SSL_SESSION* SSLContext::get_session(SSL*, const unsigned char* id, int length, int* copy) {
  *copy = 0;
  if (length < 0) {
    return nullptr;
  }
  const std::string der = Sessions().Find(IdOf(id, static_cast<std::size_t>(length)));
  if (der.empty()) {
    return nullptr;
  }
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_SSL_SESSION(nullptr, &cursor, static_cast<long>(der.size()));
}

void SSLContext::del_session(SSL_CTX*, SSL_SESSION* session) {
  // The library names the session it gives up on (a connection that ended without a goodbye
  // after its handshake, a reset): it is no longer to be resumed.
  unsigned int id_length = 0;
  const unsigned char* id = session ? SSL_SESSION_get_id(session, &id_length) : nullptr;
  Sessions().Remove(id != nullptr ? IdOf(id, id_length) : std::string_view());
}

size_t SSLContext::CachedSessionCount() { return Sessions().Size(); }

void SSLContext::ForgetSessions() { Sessions().Clear(); }
