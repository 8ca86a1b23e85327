#pragma once

#include <malloc.h>

#include <cstddef>

namespace ondrel {

// Bodies this large leave glibc's heap holding their freed pages: once the first large block
// is freed, glibc raises its threshold for giving blocks their own mapping, later large
// blocks come from the heap, and pages below its top are returned only on request.
inline constexpr std::size_t LARGE_MESSAGE_BYTES = std::size_t(128) << 10;

// Gives the pages the allocator holds free back to the system.
inline void return_free_memory() noexcept {
  ::malloc_trim(0);
}

}  // namespace ondrel
