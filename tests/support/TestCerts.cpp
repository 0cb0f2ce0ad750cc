/*
 * Makes short-lived certificates and keys for TLS tests with the openssl command line tool. The
 * makers write into the folder they are given and return the paths; the result of MakeCA goes into
 * MakeSignedBy, which reads the CA's files again. A failed openssl run is recorded as a test
 * failure, but the paths are returned all the same.
 */
#include "support/TestCerts.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace testsupport {
namespace {

// EC keys keep certificate generation quick.
constexpr const char* kKeyOptions = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
// With -nodes the key has no passphrase, so nothing prompts during a test.
constexpr const char* kRsaKeyOptions = "-newkey rsa:2048 -nodes";
constexpr const char* kDays = "-days 2";

// Keeps the text one shell argument, spaces included; it must not hold a single quote itself.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string SanText(const std::vector<std::string>& dns_names) {
  std::string san;
  for (const auto& name : dns_names) {
    // Two names a.test and b.test give "DNS:a.test,DNS:b.test".
    san += (san.empty() ? "DNS:" : ",DNS:") + name;
  }
  return san;
}

void RunOpenssl(const std::string& args) {
  int status = -1;
  std::string output = Run("openssl " + args + " 2>&1", &status);
  // EXPECT does not stop the caller. The error output was folded into `output`, so the message
  // shows it.
  EXPECT_EQ(status, 0) << "openssl " << args << "\n" << output;
}

} // namespace

CertFiles MakeSelfSigned(const std::string& dir, const std::string& name,
                         const std::string& subject, const std::vector<std::string>& dns_names,
                         bool rsa) {
  CertFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  std::string args = std::string("req -x509 ") + (rsa ? kRsaKeyOptions : kKeyOptions) + " " +
                     kDays + " -subj " + Quote(subject) + " -keyout " + Quote(files.key) +
                     " -out " + Quote(files.cert);
  if (!dns_names.empty()) {
    args += " -addext " + Quote("subjectAltName=" + SanText(dns_names));
  }
  RunOpenssl(args);
  return files;
}

CertFiles MakeCA(const std::string& dir, const std::string& name) {
  CertFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  // The critical extensions mark the certificate as one that may sign others; verifiers expect
  // that of an issuer.
  RunOpenssl(std::string("req -x509 ") + kKeyOptions + " " + kDays + " -subj " +
             Quote("/CN=" + name) + " -addext basicConstraints=critical,CA:TRUE" +
             " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " + Quote(files.key) +
             " -out " + Quote(files.cert));
  return files;
}

CertFiles MakeSignedBy(const CertFiles& ca, const std::string& dir, const std::string& name,
                       const std::string& cn) {
  CertFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  const std::string request = dir + "/" + name + ".csr";
  const std::string extensions = dir + "/" + name + ".ext";
  // openssl x509 -req does not take extensions over from the request by default, so the name is
  // supplied from this file when signing.
  WriteFile(extensions, "subjectAltName=DNS:" + cn + "\n");
  RunOpenssl(std::string("req -new ") + kKeyOptions + " -subj " + Quote("/CN=" + cn) + " -keyout " +
             Quote(files.key) + " -out " + Quote(request));
  // -CAcreateserial makes the CA's serial number file if there is none yet.
  RunOpenssl("x509 -req " + std::string(kDays) + " -in " + Quote(request) + " -CA " +
             Quote(ca.cert) + " -CAkey " + Quote(ca.key) + " -CAcreateserial -extfile " +
             Quote(extensions) + " -out " + Quote(files.cert));
  return files;
}

} // namespace testsupport
