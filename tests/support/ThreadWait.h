#pragma once
// What a test's own threads are doing, as /proc shows them: a test waits until a thread has gone
// to sleep on its condition variable (the event "asleep"), rather than for a fixed time.

#include <string>

namespace testsupport {

// Whether this process has a thread named `name` (as /proc shows it, cut to 15 characters) and
// every such thread is blocked in a futex wait now: a condition variable's wait, or a lock
// another thread holds for a moment.
bool ThreadsWaitOnFutex(const std::string& name);

} // namespace testsupport
