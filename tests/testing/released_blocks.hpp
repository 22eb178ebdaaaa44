#pragma once

// Watching released memory for secrets. This header replaces the global operator new and delete of the
// test program it is linked into, whole folder included: each only hands the call on to the definition it
// replaces (the sanitizer's or the C++ library's), so blocks are allocated and checked exactly as without
// it, and while a thread watches, each block that thread releases is searched for markers first. Other
// threads (a loopback service, say) are not watched. The replacements are weak, so that several files of
// one program may include the header. A thread may also have one allocation of a given size refused, as
// when memory runs short.

#include <dlfcn.h>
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

inline thread_local bool t_releasing = false;

// The size of the next allocation of this thread that fails; 0 for none.
inline thread_local std::size_t t_refused_size = 0;

inline void refuse_when_asked(std::size_t size) {
  if (size == 0 || size != t_refused_size) return;
  t_refused_size = 0;
  throw std::bad_alloc();
}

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

// The definition that `symbol` names after this program's own: the one a replacement stands in front of.
template <class Function>
Function* next_definition(const char* symbol) noexcept {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, symbol));
}

// Searches `block` and hands it on with `release`. The C++ library's other forms of delete call its plain
// one, which is this program's again: a block is searched once, by the outermost call.
template <class Release>
void search_and_release(void* block, Release release) noexcept {
  if (t_releasing) return release();
  inspect(block);
  t_releasing = true;
  release();
  t_releasing = false;
}

using Allocate = void*(std::size_t);
using AllocateNothrow = void*(std::size_t, const std::nothrow_t&) noexcept;
using Release = void(void*) noexcept;
using ReleaseSized = void(void*, std::size_t) noexcept;
using ReleaseNothrow = void(void*, const std::nothrow_t&) noexcept;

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

// Runs `action` while the next allocation of exactly `size` bytes this thread makes throws std::bad_alloc.
template <class Action>
void refusing_allocation_of(std::size_t size, Action action) {
  struct Disarm {
    ~Disarm() { released_blocks_detail::t_refused_size = 0; }
  } disarm;
  released_blocks_detail::t_refused_size = size;
  action();
}

}  // namespace halvenor::testing

// Kept out of line: the compiler must not match the replacements against the new-expressions of the tests.
[[gnu::weak, gnu::noinline]] void* operator new(std::size_t size) {
  namespace detail = halvenor::testing::released_blocks_detail;
  static auto* const next = detail::next_definition<detail::Allocate>("_Znwm");
  detail::refuse_when_asked(size);
  return next(size);
}
[[gnu::weak, gnu::noinline]] void* operator new[](std::size_t size) {
  namespace detail = halvenor::testing::released_blocks_detail;
  static auto* const next = detail::next_definition<detail::Allocate>("_Znam");
  return next(size);
}
[[gnu::weak, gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  namespace detail = halvenor::testing::released_blocks_detail;
  static auto* const next = detail::next_definition<detail::AllocateNothrow>("_ZnwmRKSt9nothrow_t");
  return next(size, tag);
}
[[gnu::weak, gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  namespace detail = halvenor::testing::released_blocks_detail;
  static auto* const next = detail::next_definition<detail::AllocateNothrow>("_ZnamRKSt9nothrow_t");
  return next(size, tag);
}
[[gnu::weak, gnu::noinline]] void operator delete(void* block) noexcept {
  namespace detail = halvenor::testing::released_blocks_detail;
  static auto* const next = detail::next_definition<detail::Release>("_ZdlPv");
  detail::search_and_release(block, [&] { next(block); });
}
[[gnu::weak, gnu::noinline]] void operator delete[](void* block) noexcept {
  namespace detail = halvenor::testing::released_blocks_detail;
  static auto* const next = detail::next_definition<detail::Release>("_ZdaPv");
  detail::search_and_release(block, [&] { next(block); });
}
[[gnu::weak, gnu::noinline]] void operator delete(void* block, std::size_t size) noexcept {
  namespace detail = halvenor::testing::released_blocks_detail;
  static auto* const next = detail::next_definition<detail::ReleaseSized>("_ZdlPvm");
  detail::search_and_release(block, [&] { next(block, size); });
}
[[gnu::weak, gnu::noinline]] void operator delete[](void* block, std::size_t size) noexcept {
  namespace detail = halvenor::testing::released_blocks_detail;
  static auto* const next = detail::next_definition<detail::ReleaseSized>("_ZdaPvm");
  detail::search_and_release(block, [&] { next(block, size); });
}
[[gnu::weak, gnu::noinline]] void operator delete(void* block, const std::nothrow_t& tag) noexcept {
  namespace detail = halvenor::testing::released_blocks_detail;
  static auto* const next = detail::next_definition<detail::ReleaseNothrow>("_ZdlPvRKSt9nothrow_t");
  detail::search_and_release(block, [&] { next(block, tag); });
}
[[gnu::weak, gnu::noinline]] void operator delete[](void* block, const std::nothrow_t& tag) noexcept {
  namespace detail = halvenor::testing::released_blocks_detail;
  static auto* const next = detail::next_definition<detail::ReleaseNothrow>("_ZdaPvRKSt9nothrow_t");
  detail::search_and_release(block, [&] { next(block, tag); });
}
