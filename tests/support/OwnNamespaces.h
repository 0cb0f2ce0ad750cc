#pragma once
// Namespaces of a forked scenario's own: a user namespace (unless the superuser runs the test), a
// mount namespace whose mounts nothing outside sees and, when asked, a network namespace with its
// loopback up. What is mounted over the system's files there (a resolv.conf, a hosts file, a
// trust store) and what listens there (a name server on port 53) touches nothing outside. Only in
// a forked scenario whose process has one thread, and which ends with kNoNamespace when they
// cannot be made here.

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

class FakeNameServer;

constexpr int kNoNamespace = 77;

// Whether the namespaces were entered.
bool EnterOwnNamespaces(bool network);
// Mounts `source` (a file or a folder) over `target`; whether it did.
bool MountOver(const std::string& source, const std::string& target);
// Enters namespaces with a network of the scenario's own whose resolv.conf names one name server,
// on its loopback at port 53 (where a FakeNameServer(53) of the scenario listens), with the
// resolver's `options` line when given ("timeout:30 attempts:1"), and whose hosts file names
// localhost and the `hosts` lines ("127.0.0.1 healthy.test\n"). Both files are written into
// `folder`. Whether it did.
bool EnterOwnNetworkWithNameServer(const std::string& folder, const std::string& hosts,
                                   const std::string& options = "");
// Runs `scenario` forked (RunForked) in such namespaces, handed the name server listening there;
// what it prints is printed once it has ended. Skips the test when no such namespaces (or no
// name server on port 53) can be made here, else fails it when the scenario did not end within
// `timeout`, answered other than 0 or failed a check of its own (a server's clean stop).
void RunWithOwnNameServer(const std::string& hosts, const std::string& options,
                          const std::function<int(FakeNameServer& names)>& scenario,
                          std::chrono::milliseconds timeout);

} // namespace testsupport
