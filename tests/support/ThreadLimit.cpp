/*
 * Lowers RLIMIT_NPROC for this process and hands back the old limit for restoring.
 */
#include "support/ThreadLimit.h"

#include <unistd.h>

namespace testsupport {

namespace {

// The user nobody.
constexpr uid_t kUnprivileged = 65534;

} // namespace

std::optional<rlimit> ForbidNewThreads() {
  // The group goes first: after setuid drops root, setgid would be refused.
  if (getuid() == 0 && (setgid(kUnprivileged) != 0 || setuid(kUnprivileged) != 0)) {
    return std::nullopt;
  }
  rlimit before{};
  getrlimit(RLIMIT_NPROC, &before);
  rlimit one = before;
  // An unprivileged process can raise its soft limit again, up to rlim_max.
  one.rlim_cur = 1;
  setrlimit(RLIMIT_NPROC, &one);
  return before;
}

void AllowThreads(const rlimit& before) { setrlimit(RLIMIT_NPROC, &before); }

} // namespace testsupport
