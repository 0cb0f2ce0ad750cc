#pragma once
// A forked scenario's process made unable to start a thread: it becomes an unprivileged user's
// (when the superuser runs the test: the limit of threads does not bind the superuser) and its
// soft limit of threads goes below what that user runs. Only in a forked scenario, since the
// user is not changed back.

#include <sys/resource.h>

#include <optional>

namespace testsupport {

// The limit before, for AllowThreads; nothing when the user could not be changed.
std::optional<rlimit> ForbidNewThreads();
void AllowThreads(const rlimit& before);

} // namespace testsupport
