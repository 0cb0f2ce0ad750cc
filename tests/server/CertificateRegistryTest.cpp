/*
 * Drives certificates from configuration to lookup: each test writes self-signed files into a
 * temporary directory, names them in numbered groups, calls ReloadCertificates and then asks for
 * contexts by domain, by library pointer or as the default. Changed keys or files are seen only at
 * a reload, so a test reloads before it checks them. The registry is reached through static calls
 * and outlives a single test, which is why the fixture clears the configuration before and after.
 * Where the contexts alone cannot show what a reload did, the log is checked as well.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "server/SSLContext.h"
#include "server/ServerManager.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"
#include "support/TlsTestSupport.h"

namespace {

using testsupport::CertFiles;
using testsupport::LogWatch;

class CertificateRegistryTest : public ::testing::Test {
protected:
  void SetUp() override { testsupport::ClearCertificateConfig(); }
  // The keys are cleared before the reload; in the other order the registry would load this test's
  // groups once more and hand them to the next test.
  void TearDown() override {
    testsupport::ClearCertificateConfig();
    ServerManager::ReloadCertificates();
  }

  // The common name is the given name with .test added, so Make("one") answers to one.test. A
  // second certificate made under the same name in this directory takes the same paths, which the
  // replacement test relies on.
  CertFiles Make(const std::string& name, const std::vector<std::string>& dns = {}) {
    return testsupport::MakeSelfSigned(dir.path(), name, "/CN=" + name + ".test", dns);
  }

  // The first name is the common name, even if the certificate lists others: the one made as
  // "second" below lists only shared.test and still gives second.test. A null context or one
  // without names gives an empty string, so a comparison fails instead of dereferencing null.
  static std::string DomainOf(const std::shared_ptr<SSLContext>& context) {
    return context && !context->GetDomains().empty() ? context->GetDomains().front() : "";
  }

  // Being a member, the directory is removed only after TearDown, so the files are still there
  // during the last reload.
  testsupport::TempDir dir;
};

TEST_F(CertificateRegistryTest, GroupsRunInTextOrderAndTheFirstValidIsTheDefault) {
  CertFiles one = Make("one");
  CertFiles two = Make("two");
  CertFiles ten = Make("ten");
  // Neither the order of these calls nor the order of the numbers gives the expected default: as
  // text, 1 comes before 10 and 10 before 2.
  testsupport::SetCertificateGroup("2", two.cert, two.key);
  testsupport::SetCertificateGroup("10", ten.cert, ten.key);
  testsupport::SetCertificateGroup("1", one.cert, one.key);
  ServerManager::ReloadCertificates();

  EXPECT_EQ(DomainOf(ServerManager::GetDefaultSSL()), "one.test");
  for (const char* name : {"one.test", "two.test", "ten.test"}) {
    auto context = ServerManager::GetSSLForDomain(name);
    ASSERT_TRUE(context) << name;
    EXPECT_EQ(DomainOf(context), name);
    // The library's own pointer has to lead back to the very same shared object, not just to one
    // with equal names.
    EXPECT_EQ(ServerManager::GetSSLContextPtr(context->GetContext()), context);
  }
  EXPECT_FALSE(ServerManager::GetSSLForDomain("ONE.test"));
  EXPECT_FALSE(ServerManager::GetSSLForDomain("*.test"));
  EXPECT_FALSE(ServerManager::GetSSLContextPtr(nullptr));
  ASSERT_TRUE(ServerManager::GetClientSSL());
  EXPECT_TRUE(ServerManager::GetClientSSL()->GetDomains().empty());

  // Group 1 now names a certificate without a common name: 10 comes next, not 2.
  CertFiles nameless = testsupport::MakeSelfSigned(dir.path(), "nameless", "/O=Nameless");
  testsupport::SetCertificateGroup("1", nameless.cert, nameless.key);
  ServerManager::ReloadCertificates();
  EXPECT_EQ(DomainOf(ServerManager::GetDefaultSSL()), "ten.test");
  // The name goes at the reload although the certificate now in group 1 was turned down: a failed
  // group does not keep what it held before.
  EXPECT_FALSE(ServerManager::GetSSLForDomain("one.test"));
}

TEST_F(CertificateRegistryTest, LaterCertificateTakesASharedNameAndTheEarlierKeepsItsOthers) {
  CertFiles first = Make("first", {"first.test", "shared.test"});
  CertFiles second = Make("second", {"shared.test"});
  testsupport::SetCertificateGroup("1", first.cert, first.key);
  testsupport::SetCertificateGroup("2", second.cert, second.key);
  ServerManager::ReloadCertificates();
  // Only the entry for the shared name moves to group 2; the earlier context stays reachable under
  // the name it alone holds.
  EXPECT_EQ(DomainOf(ServerManager::GetSSLForDomain("shared.test")), "second.test");
  EXPECT_EQ(DomainOf(ServerManager::GetSSLForDomain("first.test")), "first.test");
}

TEST_F(CertificateRegistryTest, UnchangedFilesKeepTheirContextsAndTheClientContextIsNew) {
  CertFiles one = Make("one");
  CertFiles two = Make("two");
  testsupport::SetCertificateGroup("1", one.cert, one.key);
  testsupport::SetCertificateGroup("2", two.cert, two.key);
  {
    LogWatch log;
    ServerManager::ReloadCertificates();
    // Group 2 loads after group 1, so once its message has arrived the message of group 1 can be
    // counted without a wait of its own.
    EXPECT_TRUE(log.WaitFor("Loaded certficiate two.test."));
    EXPECT_EQ(log.Count("Loaded certficiate one.test."), 1u);
  }
  auto before_one = ServerManager::GetSSLForDomain("one.test");
  auto before_client = ServerManager::GetClientSSL();

  // Changed option words alone do not make a new context.
  testsupport::SetCertificateGroup("1", "", "", "-tlsv1.3");
  // The empty paths in the call above leave the file keys of group 1 as they were. This second
  // watch starts after the first load, so the count of zero below speaks for this reload alone.
  LogWatch log;
  ServerManager::ReloadCertificates();
  EXPECT_TRUE(log.WaitFor("Certificate " + two.cert + " is the same, not changing."));
  EXPECT_EQ(log.Count("Certificate " + one.cert + " is the same, not changing."), 1u);
  EXPECT_EQ(log.Count("Loaded certficiate"), 0u);
  EXPECT_EQ(ServerManager::GetSSLForDomain("one.test"), before_one);
  EXPECT_EQ(ServerManager::GetDefaultSSL(), before_one);
  // The old client context is still held here, so its address cannot be used again and the two
  // pointers differ only if a new object was made.
  EXPECT_NE(ServerManager::GetClientSSL(), before_client);
}

TEST_F(CertificateRegistryTest, ReplacedFileIsLoadedAnewAndTheOldContextLivesOnForItsHolders) {
  CertFiles one = Make("one");
  testsupport::SetCertificateGroup("1", one.cert, one.key);
  ServerManager::ReloadCertificates();
  auto old_context = ServerManager::GetDefaultSSL();
  ASSERT_TRUE(old_context);
  // Holding old_context keeps this library pointer alive. Were it freed, the new context could get
  // the same address and the failed lookup below would prove nothing.
  SSL_CTX* old_library_context = old_context->GetContext();

  // Same paths, new certificate and key.
  testsupport::MakeSelfSigned(dir.path(), "one", "/CN=renamed.test");
  ServerManager::ReloadCertificates();

  auto current = ServerManager::GetDefaultSSL();
  ASSERT_TRUE(current);
  EXPECT_NE(current, old_context);
  EXPECT_EQ(DomainOf(current), "renamed.test");
  EXPECT_EQ(ServerManager::GetSSLForDomain("renamed.test"), current);
  EXPECT_FALSE(ServerManager::GetSSLForDomain("one.test"));
  EXPECT_FALSE(ServerManager::GetSSLContextPtr(old_library_context));
  // The holder's context is still whole.
  EXPECT_EQ(old_context->GetContext(), old_library_context);
  EXPECT_EQ(DomainOf(old_context), "one.test");
}

TEST_F(CertificateRegistryTest, GroupWithoutFileIsReportedAndSkipped) {
  CertFiles one = Make("one");
  CertFiles two = Make("two");
  // The group exists through its key file alone, so it is found and reported rather than passed
  // over as absent.
  testsupport::SetCertificateGroup("1", "", one.key);
  testsupport::SetCertificateGroup("2", two.cert, two.key);
  LogWatch log;
  ServerManager::ReloadCertificates();
  EXPECT_TRUE(log.WaitFor(
      "Configuration Error: Certificate with no CertificateFile1 definition.  Please define "
      "CertificateFile1."));
  EXPECT_EQ(DomainOf(ServerManager::GetDefaultSSL()), "two.test");
}

TEST_F(CertificateRegistryTest, UnreadableOnlyCertificateLeavesTheOldDefaultInPlace) {
  CertFiles one = Make("one");
  testsupport::SetCertificateGroup("1", one.cert, one.key);
  ServerManager::ReloadCertificates();
  auto old_default = ServerManager::GetDefaultSSL();
  ASSERT_TRUE(old_default);

  // The configuration still names the file; only the file is gone, so the reload has a group to
  // try and no certificate to put in its place.
  std::remove(one.cert.c_str());
  LogWatch log;
  ServerManager::ReloadCertificates();
  EXPECT_TRUE(log.WaitFor("ERROR: Unable to open certificate " + one.cert));
  // The old context leaves both lookups, by name and by library pointer, and stays only as the
  // default, since no other certificate could replace it.
  EXPECT_FALSE(ServerManager::GetSSLForDomain("one.test"));
  EXPECT_FALSE(ServerManager::GetSSLContextPtr(old_default->GetContext()));
  EXPECT_EQ(ServerManager::GetDefaultSSL(), old_default);
}

TEST_F(CertificateRegistryTest, DefaultTlsKeysApplyToCertificatesWithoutTheirOwn) {
  CertFiles one = Make("one");
  CertFiles two = Make("two");
  // The option words switch a version off: -tlsv1.3 shows up as SSL_OP_NO_TLSv1_3 in the context's
  // options.
  testsupport::SetDefaultTls("-tlsv1.3", "");
  testsupport::SetCertificateGroup("1", one.cert, one.key);
  testsupport::SetCertificateGroup("2", two.cert, two.key, "-tlsv1.2");
  ServerManager::ReloadCertificates();
  auto one_context = ServerManager::GetSSLForDomain("one.test");
  auto two_context = ServerManager::GetSSLForDomain("two.test");
  ASSERT_TRUE(one_context && two_context);
  EXPECT_TRUE(one_context->GetOptionsToSet() & SSL_OP_NO_TLSv1_3);
  EXPECT_FALSE(one_context->GetOptionsToSet() & SSL_OP_NO_TLSv1_2);
  // A group's own words replace the default rather than add to it: group 2 loses TLS 1.2 and keeps
  // TLS 1.3, although the default turns the latter off.
  EXPECT_TRUE(two_context->GetOptionsToSet() & SSL_OP_NO_TLSv1_2);
  EXPECT_FALSE(two_context->GetOptionsToSet() & SSL_OP_NO_TLSv1_3);
  EXPECT_TRUE(ServerManager::GetClientSSL()->GetOptionsToSet() & SSL_OP_NO_TLSv1_3);
}

// A cipher list the library cannot use is named with the key it came from, once per reload
// however many contexts take it (the client context and every certificate without a list of its
// own take the default), and the contexts get the library's default list instead.
TEST_F(CertificateRegistryTest, AnUnusableCipherListIsNamedByItsKeyOnce) {
  CertFiles one = Make("one");
  CertFiles two = Make("two");
  CertFiles three = Make("three");
  testsupport::SetDefaultTls("", "NOPE");
  testsupport::SetCertificateGroup("1", one.cert, one.key, "", "ALSO-NOPE");
  testsupport::SetCertificateGroup("2", two.cert, two.key);
  testsupport::SetCertificateGroup("3", three.cert, three.key);
  LogWatch log;
  ServerManager::ReloadCertificates();
  const std::string own = "Configuration Error: CertificateTLSCipherList1=ALSO-NOPE names no "
                          "cipher OpenSSL can use, its default cipher list is used instead.";
  const std::string shared = "Configuration Error: DefaultTLSCipherList=NOPE names no cipher "
                             "OpenSSL can use, its default cipher list is used instead.";
  EXPECT_TRUE(log.WaitFor(own));
  EXPECT_TRUE(log.WaitFor(shared));
  // Three contexts take this list, those of groups 2 and 3 and the client's, yet one message is
  // written.
  EXPECT_EQ(log.Count(shared), 1u);
  for (const char* name : {"one.test", "two.test", "three.test"}) {
    auto context = ServerManager::GetSSLForDomain(name);
    ASSERT_TRUE(context) << name;
    // The refusal is kept in each context, so it also shows on those whose message was not
    // repeated.
    EXPECT_TRUE(context->CipherListRefused()) << name;
  }
  EXPECT_TRUE(ServerManager::GetClientSSL()->CipherListRefused());
}

} // namespace
