#pragma once

// Watching released memory for secrets. This header replaces the global operator new and delete, so a
// test program includes it in one file only: every block comes from malloc and goes back to free, and
// while a thread watches, each block that thread releases is searched for markers. Other threads (a
// loopback service, say) are not watched.

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string_view>

namespace halvenor::testing {

namespace released_blocks_detail {

inline thread_local const std::initializer_list<std::string_view>* t_markers = nullptr;
inline thread_local int t_marked_blocks = 0;

inline void inspect(void* block) noexcept {
  if (block == nullptr || t_markers == nullptr) return;
  const std::string_view bytes(static_cast<const char*>(block), malloc_usable_size(block));
  for (const std::string_view marker : *t_markers) {
    if (bytes.find(marker) != std::string_view::npos) {
      ++t_marked_blocks;
      return;
    }
  }
}

}  // namespace released_blocks_detail

// Runs `action` while the blocks this thread releases are searched; returns how many held any of
// `markers` (a marker that only the whole secret text contains).
template <class Action>
int marked_blocks_released_by(std::initializer_list<std::string_view> markers, Action action) {
  namespace detail = released_blocks_detail;
  detail::t_marked_blocks = 0;
  detail::t_markers = &markers;
  action();
  detail::t_markers = nullptr;
  return detail::t_marked_blocks;
}

}  // namespace halvenor::testing

// Kept out of line: the compiler must not match the free() below against the new-expressions of the tests.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
  halvenor::testing::released_blocks_detail::inspect(block);
  std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block) noexcept { ::operator delete(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }
[[gnu::noinline]] void operator delete(void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }
[[gnu::noinline]] void operator delete[](void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }
