#pragma once
// Where the server's memory comes from. A build without sanitizers links jemalloc
// (QUILLMOOR_ALLOCATOR, see HACKING.md) with its settings compiled in: a background thread gives
// pages freed for a second back to the system, so the memory of a crowd that left goes back even
// when the server is idle and nothing else would make the allocator look. Sanitizer and fuzz
// builds use the sanitizer's allocator, QUILLMOOR_ALLOCATOR=system the C library's.
//
// Called on the main thread only.

namespace allocator {

// Starts the allocator's purging thread in a process that has none, as a fork leaves a daemon's
// child; asking again changes nothing. Answers whether this process now has one (false with the C
// library's allocator, or when the thread could not be made).
bool StartPurging();

} // namespace allocator
