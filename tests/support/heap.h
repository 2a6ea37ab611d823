#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface, whose header this compiler lacks.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velkin::testing {

// Heap bytes allocated and not freed.
inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

}  // namespace velkin::testing
