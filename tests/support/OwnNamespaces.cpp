/*
 * Forks a test scenario into namespaces where /etc/resolv.conf and /etc/hosts are covered by files
 * written for it. The child writes the two files, unshares, mounts them, starts the name server
 * and only then calls the scenario. Its exit status and its captured output are all the parent
 * uses to skip, fail or pass the test.
 */
#include "support/OwnNamespaces.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "support/FakeNameServer.h"
#include "support/ForkedRun.h"
#include "support/TestSupport.h"

namespace testsupport {

bool EnterOwnNamespaces(bool network) {
  const int flags = CLONE_NEWNS | (network ? CLONE_NEWNET : 0);
  if (unshare(flags) != 0) {
    // The ids are read before the user namespace is entered, because until the maps are written
    // getuid() and getgid() there return the overflow ids.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | flags) != 0) {
      return false;
    }
    // The kernel refuses an unprivileged gid_map until setgroups is denied, so this write comes
    // first. With uid 1000 the map reads "0 1000 1": id 0 inside is 1000 outside, for one id.
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // The copied mount tree keeps its propagation, so without this a bind mount made here could
  // spread to the outside through a shared mount.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  // A new network namespace starts with its loopback down, and nothing could reach 127.0.0.1.
  return !network || std::system("ip link set lo up") == 0;
}

bool MountOver(const std::string& source, const std::string& target) {
  return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool EnterOwnNetworkWithNameServer(const std::string& folder, const std::string& hosts,
                                   const std::string& options) {
  const std::string resolv = folder + "/resolv.conf";
  const std::string hosts_file = folder + "/hosts";
  WriteFile(resolv,
            "nameserver 127.0.0.1\n" + (options.empty() ? "" : "options " + options + "\n"));
  WriteFile(hosts_file, "127.0.0.1 localhost\n" + hosts);
  // The order matters: a mount is tried only once the namespaces are entered, so a failure there
  // leaves the system's files uncovered.
  return EnterOwnNamespaces(true) && MountOver(resolv, "/etc/resolv.conf") &&
         MountOver(hosts_file, "/etc/hosts");
}

void RunWithOwnNameServer(const std::string& hosts, const std::string& options,
                          const std::function<int(FakeNameServer& names)>& scenario,
                          std::chrono::milliseconds timeout) {
  TempDir dir;
  const ForkedResult result = RunForked(
      [&] {
        if (!EnterOwnNetworkWithNameServer(dir.path(), hosts, options)) {
          return kNoNamespace;
        }
        FakeNameServer names(53);
        if (!names.Listening()) {
          return kNoNamespace;
        }
        const int status = scenario(names);
        // A check the scenario's helpers made (a server's clean stop, no sanitizer report in its
        // errors) is printed with what the scenario printed.
        if (status == 0 && ::testing::Test::HasFailure()) {
          std::cout << "a check within the scenario failed";
          return 1;
        }
        return status;
      },
      dir.path(), dir.file("out"), timeout);
  if (result.status == kNoNamespace) {
    GTEST_SKIP() << "no namespaces of the test's own can be made here";
  }
  const std::string out = ReadFile(dir.file("out"));
  std::cout << out;
  ASSERT_TRUE(result.finished) << out;
  EXPECT_EQ(result.status, 0) << out;
}

} // namespace testsupport
