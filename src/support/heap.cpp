#include "support/heap.hpp"

#include <malloc.h>

namespace halvenor::support {

void keep_freed_heap_for_reuse() noexcept {
  // Blocks under 1 MiB come from the heap, and the heap keeps up to 4 MiB free at its top.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace halvenor::support
