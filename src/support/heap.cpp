#include "support/heap.hpp"

#include <malloc.h>

namespace halvenor::support {

void keep_freed_heap_for_reuse() noexcept {
  // Blocks under 512 KiB come from the heap, and the heap keeps up to 1 MiB free at its top.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace halvenor::support
