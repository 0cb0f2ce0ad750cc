#pragma once
// The source registry: every connected source (pushed by an encoder or pulled as a relay),
// keyed by identifier. Static members only; guarded by the spin lock `list_lock`. The count is
// an atomic read without a lock (status line, statistics).

#include <cstddef>

class SourceList {
public:
  // The number of sources in the registry.
  static std::size_t Count();
};
