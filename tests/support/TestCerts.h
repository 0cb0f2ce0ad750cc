#pragma once
// Certificates made at test time with the openssl command line tool: self-signed server
// certificates with chosen subject and DNS alternative names, and a small CA that signs leaf
// certificates for tests of outgoing connections that verify their peer.

#include <string>
#include <vector>

namespace testsupport {

struct CertFiles {
  std::string cert; // PEM certificate (chain) file
  std::string key;  // PEM private key file
};

// Writes <dir>/<name>.crt and <dir>/<name>.key: a self-signed EC certificate whose subject is
// `subject` (an openssl -subj text such as "/CN=a.test", or "/O=NoName" for one without a common
// name) with the given DNS alternative names (none: no extension); an RSA key instead of an EC
// key when asked. Fails the current test when openssl fails.
CertFiles MakeSelfSigned(const std::string& dir, const std::string& name,
                         const std::string& subject, const std::vector<std::string>& dns_names = {},
                         bool rsa = false);

// A CA certificate and key in <dir>/<name>.crt and <dir>/<name>.key.
CertFiles MakeCA(const std::string& dir, const std::string& name);

// A leaf certificate for `cn` (also its one DNS alternative name) signed by `ca`.
CertFiles MakeSignedBy(const CertFiles& ca, const std::string& dir, const std::string& name,
                       const std::string& cn);

} // namespace testsupport
