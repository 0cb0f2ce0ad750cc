#include "stream/SourceList.h"

#include <atomic>

namespace {

// Kept by SourceList::Add and SourceList::Remove under the registry's lock.
std::atomic<std::size_t> source_count{0};

}  // namespace

std::size_t SourceList::Count() { return source_count.load(); }
