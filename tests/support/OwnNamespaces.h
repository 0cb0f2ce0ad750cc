#pragma once
// Namespaces of a forked scenario's own: a user namespace (unless the superuser runs the test), a
// mount namespace whose mounts nothing outside sees and, when asked, a network namespace with its
// loopback up. What is mounted over the system's files there (a resolv.conf, a hosts file, a
// trust store) and what listens there (a name server on port 53) touches nothing outside. Only in
// a forked scenario whose process has one thread, and which ends with kNoNamespace when they
// cannot be made here.

#include <string>

namespace testsupport {

constexpr int kNoNamespace = 77;

// Whether the namespaces were entered.
bool EnterOwnNamespaces(bool network);
// Mounts `source` (a file or a folder) over `target`; whether it did.
bool MountOver(const std::string& source, const std::string& target);

} // namespace testsupport
