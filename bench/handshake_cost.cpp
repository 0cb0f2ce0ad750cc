// What a client's choice of key exchange group costs a TLS server: the server's CPU time per
// whole handshake (its key exchange and its RSA-2048 signature), for each group the server takes
// (SSLContext::kServerGroups) and for the finite-field groups the library would take by default.
// Client and server talk over memory, on one thread, and only the server's steps are timed (the
// thread's CPU clock).
//
// Usage: handshake_cost [handshakes]    (default 200; a tenth of that for the groups of 6,144
// bits and more)
// Prints one line per group: its name, whether the server takes it, and the milliseconds.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "server/SSLContext.h"

namespace {

constexpr int kDefaultHandshakes = 200;
constexpr int kDearGroupShare = 10;
constexpr int kMaxSteps = 10;
constexpr long kCertificateSeconds = 86400;

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A server context with a fresh self-signed RSA-2048 certificate and the library's groups.
SSL_CTX* ServerContext() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), kCertificateSeconds);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(context, cert);
  SSL_CTX_use_PrivateKey(context, key);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  X509_free(cert);
  EVP_PKEY_free(key);
  return context;
}

// The server's CPU milliseconds per handshake with a client that offers `group` alone; -1 when
// a handshake failed.
double ServerMs(SSL_CTX* server_context, const std::string& group, int handshakes) {
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set1_groups_list(client_context, group.c_str());
  double seconds = 0;
  bool failed = false;
  for (int i = 0; i < handshakes && !failed; ++i) {
    SSL* client = SSL_new(client_context);
    SSL* server = SSL_new(server_context);
    BIO* to_server = BIO_new(BIO_s_mem());
    BIO* to_client = BIO_new(BIO_s_mem());
    BIO_up_ref(to_server);
    BIO_up_ref(to_client);
    SSL_set_bio(client, to_client, to_server);
    SSL_set_bio(server, to_server, to_client);
    int client_done = 0;
    int server_done = 0;
    for (int step = 0; step < kMaxSteps && (client_done != 1 || server_done != 1); ++step) {
      if (client_done != 1) {
        client_done = SSL_connect(client);
      }
      if (server_done != 1) {
        const double before = ThreadCpuSeconds();
        server_done = SSL_accept(server);
        seconds += ThreadCpuSeconds() - before;
      }
    }
    failed = client_done != 1 || server_done != 1;
    SSL_free(client);
    SSL_free(server);
  }
  SSL_CTX_free(client_context);
  return failed ? -1 : seconds * 1000 / handshakes;
}

} // namespace

int main(int argc, char** argv) {
  const int handshakes = argc > 1 ? std::atoi(argv[1]) : kDefaultHandshakes;
  if (handshakes < kDearGroupShare) {
    std::fprintf(stderr, "handshakes: %d or more\n", kDearGroupShare);
    return 2;
  }
  SSL_CTX* server_context = ServerContext();
  std::vector<std::pair<std::string, bool>> groups;
  for (const SSLContext::Group& group : SSLContext::kServerGroups) {
    groups.emplace_back(group.name, true);
  }
  for (const char* group : {"ffdhe2048", "ffdhe3072", "ffdhe4096", "ffdhe6144", "ffdhe8192"}) {
    groups.emplace_back(group, false);
  }
  std::printf("group      taken  server ms per handshake\n");
  for (const auto& [group, taken] : groups) {
    const bool dear = group == "ffdhe6144" || group == "ffdhe8192";
    const double ms =
        ServerMs(server_context, group, dear ? handshakes / kDearGroupShare : handshakes);
    std::printf("%-10s %-6s %.3f\n", group.c_str(), taken ? "yes" : "no", ms);
  }
  SSL_CTX_free(server_context);
  return 0;
}
