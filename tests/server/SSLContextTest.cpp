/*
 * Checks how an SSLContext turns option words, cipher lists, certificate files and trust files
 * into a library context, and how its static callbacks serve the session cache and chain
 * verification. Tests build contexts from temporary self-signed certificates and compare the
 * getters with what OpenSSL itself reports. The session tests call the callbacks directly with
 * hand-made sessions and a null connection, passing through MakeSession, Lookup and Cached. The
 * session cache outlives any one context, so its fixture empties it around each test. The trust
 * store is chosen through environment variables, which must be set before the contexts that read
 * them.
 */
#include "server/SSLContext.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/TestCerts.h"
#include "support/TestSupport.h"
#include "support/TlsTestSupport.h"

namespace {

using testsupport::CertFiles;
using testsupport::LogWatch;
using testsupport::TempDir;

TEST(SSLContextTest, OptionWordsChangeTheOptionBits) {
  struct Case {
    std::string words;
    uint64_t expected;
  };
  // A plus on a protocol word clears its SSL_OP_NO_ bit and a minus sets it, while -SORDER clears
  // the server preference bit. In the second case +TLSv1 and -SORDER each remove one bit from
  // 0x16420000 and the unknown word changes nothing. The third shows that case is ignored and that
  // tabs, newlines and repeated spaces all separate words.
  const Case cases[] = {
      {"", 0x16420000},
      {"+TLSv1 -SORDER whatever",
       0x16420000 & ~uint64_t{SSL_OP_NO_TLSv1} & ~uint64_t{SSL_OP_CIPHER_SERVER_PREFERENCE}},
      {"+tlsv1.1\t-TLSV1.2  -tlsv1.3\n+comp",
       (0x16420000 & ~uint64_t{SSL_OP_NO_TLSv1_1} & ~uint64_t{SSL_OP_NO_COMPRESSION}) |
           SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3},
  };
  for (const auto& c : cases) {
    SSLContext client(c.words, "");
    EXPECT_EQ(client.GetOptionsToSet(), c.expected) << c.words;
    ASSERT_NE(client.GetContext(), nullptr);
    const uint64_t in_library = SSL_CTX_get_options(client.GetContext());
    // Only these bits are compared with the library, because a new SSL_CTX can carry option bits
    // that OpenSSL turns on by itself.
    const uint64_t version_bits = SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 |
                                  SSL_OP_NO_TLSv1_3 | SSL_OP_CIPHER_SERVER_PREFERENCE;
    EXPECT_EQ(in_library & version_bits, c.expected & version_bits) << c.words;
  }
}

// A list the library cannot use, whether it cannot parse it or finds no cipher in it, leaves
// the library's default list (not the TLS 1.3 suites alone) and no queued error; only a list the
// configuration gave counts as refused.
TEST(SSLContextTest, UnusableCipherListsGiveTheLibraryDefaultAndSaySo) {
  SSL_CTX* plain = SSL_CTX_new(TLS_client_method());
  // The cipher stack belongs to the context, so it is counted before the context is freed.
  const int library_default = sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(plain));
  SSL_CTX_free(plain);
  struct Case {
    std::string list;
    bool refused;
    bool narrowed; // fewer ciphers than the library's default
  };
  const Case cases[] = {
      {"", false, false}, // the built-in text, which the library does not parse
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false, true},
      {"NOPE", true, false},
      {"[ECDHE-RSA-AES128-GCM-SHA256|", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // Starting from an empty queue means any error found after construction was left by the
    // constructor.
    ERR_clear_error();
    SSLContext client("", c.list);
    ASSERT_NE(client.GetContext(), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(client.CipherListRefused(), c.refused);
    const int count = sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(client.GetContext()));
    if (c.narrowed) {
      // The count is not compared with one, because the TLS 1.3 suites are configured separately
      // and stay in the stack beside the single listed cipher.
      EXPECT_LT(count, library_default);
    } else {
      EXPECT_EQ(count, library_default);
    }
  }
}

TEST(SSLContextTest, DomainsAreCommonNameThenNewAlternativeNames) {
  TempDir dir;
  // The common name a.test comes first, then b.test and c.test in certificate order; the
  // alternative a.test repeats the common name and the second b.test repeats an earlier entry, so
  // both are dropped.
  CertFiles cert = testsupport::MakeSelfSigned(dir.path(), "a", "/O=Test/CN=a.test",
                                               {"b.test", "a.test", "c.test", "b.test"});
  SSLContext context(cert.cert, cert.key, "", "");
  ASSERT_NE(context.GetContext(), nullptr);
  EXPECT_EQ(context.GetDomains(), (std::vector<std::string>{"a.test", "b.test", "c.test"}));

  CertFiles plain = testsupport::MakeSelfSigned(dir.path(), "p", "/CN=plain.test");
  EXPECT_EQ(SSLContext(plain.cert, plain.key, "", "").GetDomains(),
            std::vector<std::string>{"plain.test"});
}

// Each message carries the library's reason for this very failure, not an earlier queued one
// (such as the refused default cipher text).
TEST(SSLContextTest, BadFilesGiveNoLibraryContextAndSayWhy) {
  TempDir dir;
  CertFiles good = testsupport::MakeSelfSigned(dir.path(), "good", "/CN=good.test");
  CertFiles other = testsupport::MakeSelfSigned(dir.path(), "other", "/CN=other.test");
  // The last argument asks for a key of another kind than the other certificates have, which the
  // pairing case below depends on.
  CertFiles rsa = testsupport::MakeSelfSigned(dir.path(), "rsa", "/CN=rsa.test", {}, true);
  CertFiles nameless = testsupport::MakeSelfSigned(dir.path(), "nameless", "/O=No Name");
  const std::string garbage = dir.file("garbage.crt");
  testsupport::WriteFile(garbage, "not a certificate\n");
  const std::string missing = dir.file("missing.crt");

  struct Case {
    std::string cert;
    std::string key;
    std::string message;
  };
  // Each row breaks one thing, so the message can be pinned to one step. The same garbage file
  // gives a different reason in each role: "no start line" when read as a certificate,
  // "unsupported" when read as a key.
  const Case cases[] = {
      {missing, good.key, "ERROR: Unable to open certificate " + missing},
      {good.cert, missing, "ERROR: Unable to open private key " + missing},
      {garbage, good.key,
       "ERROR: Reading certificate " + garbage + " returned error: no start line"},
      {good.cert, garbage,
       "ERROR: Reading private key " + garbage + " returned error: unsupported"},
      // A key of the same kind is refused as soon as it is read ...
      {good.cert, other.key,
       "ERROR: Reading private key " + other.key + " returned error: key values mismatch"},
      // ... one of another kind only by the pairing check.
      {good.cert, rsa.key,
       "ERROR: Certificate " + good.cert + " does not match private key " + rsa.key +
           ", no certificate assigned"},
      {nameless.cert, nameless.key,
       "ERROR: Unable to get subject name from certificate " + nameless.cert},
  };
  for (const auto& c : cases) {
    LogWatch log;
    SSLContext context(c.cert, c.key, "", "");
    EXPECT_EQ(context.GetContext(), nullptr) << c.message;
    EXPECT_TRUE(context.GetDomains().empty()) << c.message;
    EXPECT_TRUE(log.WaitFor(c.message)) << c.message << "\n"
                                        << ::testing::PrintToString(log.Settle());
  }
}

// The common names of the certificates a trust store holds.
std::vector<std::string> TrustedNames(SSL_CTX* context) {
  std::vector<std::string> names;
  // The get0 calls only lend the store's objects and certificates, so nothing here is freed.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    char name[256] = {};
    // A store can also hold revocation lists, for which the certificate pointer is null;
    // certificates without a common name are skipped as well.
    if (cert != nullptr && X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName,
                                                     name, sizeof(name)) > 0) {
      names.emplace_back(name);
    }
  }
  return names;
}

TEST(SSLContextTest, ContextsShareOneTrustStoreUntilItsFileChanges) {
  TempDir dir;
  CertFiles first = testsupport::MakeSelfSigned(dir.path(), "one", "/CN=one.test");
  CertFiles second = testsupport::MakeSelfSigned(dir.path(), "two", "/CN=two.test");
  const std::string trust = dir.file("trust.pem");
  testsupport::WriteFile(trust, testsupport::ReadFile(first.cert));
  // OpenSSL takes its default trust locations from these two variables. Pointing the directory at
  // the temporary one as well keeps the machine's own certificates out of the result.
  setenv("SSL_CERT_FILE", trust.c_str(), 1);
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);

  SSLContext client("", "");
  SSLContext again("", "");
  SSLContext server(second.cert, second.key, "", "");
  ASSERT_NE(server.GetContext(), nullptr);
  // This pointer is borrowed from client, which lives to the end of the test. The old store
  // therefore cannot be freed and its address reused, so the later inequality really proves a new
  // store.
  X509_STORE* store = SSL_CTX_get_cert_store(client.GetContext());
  EXPECT_EQ(SSL_CTX_get_cert_store(again.GetContext()), store);
  EXPECT_EQ(SSL_CTX_get_cert_store(server.GetContext()), store);
  EXPECT_EQ(TrustedNames(client.GetContext()), std::vector<std::string>{"one.test"});

  // A changed trust file is read for the next context; the earlier ones keep what they had.
  testsupport::WriteFile(trust, testsupport::ReadFile(second.cert));
  SSLContext after("", "");
  EXPECT_NE(SSL_CTX_get_cert_store(after.GetContext()), store);
  EXPECT_EQ(TrustedNames(after.GetContext()), std::vector<std::string>{"two.test"});
  EXPECT_EQ(TrustedNames(again.GetContext()), std::vector<std::string>{"one.test"});

  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST(SSLContextTest, FilesModifiedSeesEveryChangeOfEitherFile) {
  TempDir dir;
  CertFiles cert = testsupport::MakeSelfSigned(dir.path(), "a", "/CN=a.test");
  const std::string cert_text = testsupport::ReadFile(cert.cert);
  const std::string key_text = testsupport::ReadFile(cert.key);
  SSLContext context(cert.cert, cert.key, "", "");
  ASSERT_NE(context.GetContext(), nullptr);
  EXPECT_FALSE(context.FilesModified());

  struct Case {
    const char* name;
    std::string file;
    std::string content; // empty: delete the file
  };
  // The one-byte case keeps the length, so comparing sizes alone would miss it.
  const Case cases[] = {
      {"appended", cert.cert, cert_text + "\n"},
      {"shortened", cert.cert, cert_text.substr(0, cert_text.size() - 1)},
      {"same length, one byte", cert.cert, "X" + cert_text.substr(1)},
      {"deleted", cert.cert, ""},
      {"key changed", cert.key, key_text + "\n"},
  };
  for (const auto& c : cases) {
    if (c.content.empty()) {
      std::remove(c.file.c_str());
    } else {
      testsupport::WriteFile(c.file, c.content);
    }
    EXPECT_TRUE(context.FilesModified()) << c.name;
    // Both files get their original text back, and the context must then report no change. The
    // comparison is thus with what was loaded at construction, not with the previous call, and a
    // newer write time alone must not count.
    testsupport::WriteFile(cert.cert, cert_text);
    testsupport::WriteFile(cert.key, key_text);
    EXPECT_FALSE(context.FilesModified()) << c.name;
  }
}

// A session object as the library hands them to the cache callbacks.
SSL_SESSION* MakeSession(unsigned int serial, time_t created, long lifetime) {
  static SSL_CTX* cipher_source = SSL_CTX_new(TLS_server_method());
  static const unsigned char master_key[48] = {1};
  SSL_SESSION* session = SSL_SESSION_new();
  SSL_SESSION_set_protocol_version(session, TLS1_2_VERSION);
  SSL_SESSION_set_cipher(session, sk_SSL_CIPHER_value(SSL_CTX_get_ciphers(cipher_source), 0));
  SSL_SESSION_set1_master_key(session, master_key, sizeof(master_key));
  unsigned char id[32] = {0};
  // The serial goes into the id lowest byte first and the rest stays zero, so different serials
  // give different ids: 258 becomes 2, 1, 0, 0 and so on.
  for (size_t i = 0; i < sizeof(serial); ++i) {
    id[i] = static_cast<unsigned char>(serial >> (8 * i));
  }
  SSL_SESSION_set1_id(session, id, sizeof(id));
  SSL_SESSION_set_time(session, static_cast<long>(created));
  SSL_SESSION_set_timeout(session, lifetime);
  // The caller owns the returned reference and must free it.
  return session;
}

SSL_SESSION* Lookup(unsigned int serial) {
  // The probe only supplies the id bytes, so its time and lifetime do not matter. It must live
  // until get_session returns, since id points into it.
  SSL_SESSION* probe = MakeSession(serial, 0, 0);
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(probe, &length);
  // Starting at 1 proves that the callback writes the flag itself. Zero tells the library not to
  // take another reference, so the one returned belongs to the caller, who must free it.
  int copy = 1;
  SSL_SESSION* found = SSLContext::get_session(nullptr, id, static_cast<int>(length), &copy);
  EXPECT_EQ(copy, 0);
  SSL_SESSION_free(probe);
  return found;
}

bool Cached(unsigned int serial) {
  SSL_SESSION* found = Lookup(serial);
  // SSL_SESSION_free accepts null, so a miss needs no branch.
  SSL_SESSION_free(found);
  return found != nullptr;
}

// Empties the static session cache before and after each test, so that counts and evictions depend
// only on the sessions a test adds.
class SessionCacheTest : public ::testing::Test {
protected:
  void SetUp() override { Empty(); }
  void TearDown() override { Empty(); }

  static void Empty() { SSLContext::ForgetSessions(); }

  static void Add(unsigned int serial, time_t created, long lifetime) {
    SSL_SESSION* session = MakeSession(serial, created, lifetime);
    // Returning 0 tells the library that the callback kept no reference to the session. The test
    // therefore still owns it and frees it, and later lookups must work without this object.
    EXPECT_EQ(SSLContext::add_session(nullptr, session), 0);
    SSL_SESSION_free(session);
  }
};

TEST_F(SessionCacheTest, StoresFindsAndDropsTheOldestBeyondTheLimit) {
  const time_t now = time(nullptr);
  // One session more than the limit is added, so serial 1 must go while 2 up to the limit plus one
  // remain. All carry the same creation time, so the oldest is the one added first.
  for (unsigned int serial = 1; serial <= SSLContext::kMaxCachedSessions + 1; ++serial) {
    Add(serial, now, SSLContext::kSessionTimeoutSeconds);
  }
  EXPECT_EQ(SSLContext::CachedSessionCount(), SSLContext::kMaxCachedSessions);
  EXPECT_FALSE(Cached(1));
  EXPECT_TRUE(Cached(2));
  EXPECT_TRUE(Cached(SSLContext::kMaxCachedSessions + 1));

  SSL_SESSION* found = Lookup(7);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(SSL_SESSION_get_time(found), static_cast<long>(now));
  SSL_SESSION_free(found);
}

TEST_F(SessionCacheTest, RemovalDropsTheNamedSessionAndEveryExpiredOne) {
  const time_t now = time(nullptr);
  // Serial 2 is 301 seconds old and past its lifetime, while serial 4 at 100 seconds is still
  // within it. The live serial 1 was added before the expired one, so a sweep that stopped at the
  // first live entry would miss serial 2. Adding serial 3 twice must leave nothing behind after
  // one removal: only 1 and 4 are counted.
  Add(1, now, SSLContext::kSessionTimeoutSeconds);
  Add(2, now - 301, SSLContext::kSessionTimeoutSeconds);
  Add(3, now, SSLContext::kSessionTimeoutSeconds);
  Add(4, now - 100, SSLContext::kSessionTimeoutSeconds);
  Add(3, now, SSLContext::kSessionTimeoutSeconds);

  // A separate object with the same id is passed, so removal has to match by id and not by
  // pointer.
  SSL_SESSION* named = MakeSession(3, now, SSLContext::kSessionTimeoutSeconds);
  SSLContext::del_session(nullptr, named);
  SSL_SESSION_free(named);

  EXPECT_TRUE(Cached(1));
  EXPECT_FALSE(Cached(2));
  EXPECT_FALSE(Cached(3));
  EXPECT_TRUE(Cached(4));
  EXPECT_EQ(SSLContext::CachedSessionCount(), 2u);
}

TEST(SSLContextTest, VerificationRefusesChainsDeeperThanFive) {
  TempDir dir;
  CertFiles cert = testsupport::MakeSelfSigned(dir.path(), "a", "/CN=a.test");
  BIO* bio = BIO_new_file(cert.cert.c_str(), "r");
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x509, nullptr);
  // The store stays empty because no verification is run; the test sets the state by hand and
  // calls the callback itself.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* verify = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(verify, store, x509, nullptr), 1);
  X509_STORE_CTX_set_current_cert(verify, x509);

  struct Case {
    int depth;
    int preverify;
    int expected;
  };
  // Depth 5 is the last one accepted and 6 the first refused. At depth 2 the library has already
  // refused the certificate, and the callback must not overturn that.
  const Case cases[] = {{0, 1, 1}, {5, 1, 1}, {2, 0, 0}, {6, 1, 0}};
  for (const auto& c : cases) {
    // Resetting the error for each case means the chain-too-long code found afterwards was set by
    // this very call.
    X509_STORE_CTX_set_error(verify, X509_V_OK);
    X509_STORE_CTX_set_error_depth(verify, c.depth);
    EXPECT_EQ(SSLContext::verify_callback(c.preverify, verify), c.expected) << c.depth;
    if (c.depth > 5) {
      EXPECT_EQ(X509_STORE_CTX_get_error(verify), X509_V_ERR_CERT_CHAIN_TOO_LONG);
    }
  }
  // The verify context only borrows the store and the certificate, so it is freed before them.
  X509_STORE_CTX_free(verify);
  X509_STORE_free(store);
  X509_free(x509);
}

} // namespace
