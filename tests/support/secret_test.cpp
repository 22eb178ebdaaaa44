/*
 * These tests check that secret strings zero their memory before they give it up. A custom
 * allocator sends every deallocation through BlockInspector, which counts the freed blocks and
 * those with any non-zero byte left. BasicSecretString is then driven through growth, moves, clone
 * and clear. Short texts never reach the allocator, so another test builds the object in raw
 * storage and reads those bytes after it is destroyed, moved from or assigned over. The last tests
 * require that taking a std::string, and wipe, zero the whole capacity, not only the part in use.
 */
#include "support/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::support {
namespace {

// Looks at every block just before it is freed (while it is still ours to read) and remembers
// whether any byte was left non-zero.
struct BlockInspector {
  // These are static, so every copy and rebind of the allocator adds to the same counts. They
  // outlive each test, so reset must run before each measurement.
  static inline std::size_t freed = 0;
  static inline std::size_t freed_dirty = 0;

  static void reset() { freed = freed_dirty = 0; }
  // size is in bytes, and any single non-zero byte marks the whole block as dirty.
  static void inspect(const unsigned char* block, std::size_t size) {
    ++freed;
    if (std::any_of(block, block + size, [](unsigned char byte) { return byte != 0; })) {
      ++freed_dirty;
    }
  }
};

// Only deallocate is replaced; allocation is inherited from std::allocator.
template <class T>
struct InspectingAllocator : std::allocator<T> {
  using value_type = T;
  // rebind makes a container that needs an allocator for another type still get an inspecting one,
  // so no block is freed without inspection.
  template <class U>
  struct rebind {
    using other = InspectingAllocator<U>;
  };
  InspectingAllocator() = default;
  // The allocator is stateless, so this converting constructor copies nothing. It must be implicit
  // because rebound allocators are built from one another by conversion.
  template <class U>
  explicit(false) InspectingAllocator(const InspectingAllocator<U>&) noexcept {}

  void deallocate(T* block, std::size_t count) {
    // The block is read before it is handed back, because after that its bytes may no longer be
    // read.
    BlockInspector::inspect(reinterpret_cast<const unsigned char*>(block), count * sizeof(T));
    std::allocator<T>::deallocate(block, count);
  }
};

using InspectedSecret = BasicSecretString<InspectingAllocator<char>>;

bool holds(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The bytes of the storage an object lives (or lived) in.
template <class Storage>
std::string_view bytes_of(const Storage& storage) {
  // The raw array outlives the object placed in it, so this can still read the bytes after the
  // destructor has run.
  return {reinterpret_cast<const char*>(&storage), sizeof(storage)};
}

TEST(SecretString, EveryBlockItReleasesIsZeroedFirst) {
  const std::string part = "token-0123456789abcdef-";
  BlockInspector::reset();
  {
    InspectedSecret secret = InspectedSecret::copy_of(part);
    // 41 copies of the 23-character part make 943 characters, and '!' makes 944. The reserve then
    // asks for 3776, so several heap blocks are released along the way.
    for (int i = 0; i < 40; ++i) {
      secret.append(part);  // grows through several reallocations
    }
    secret.push_back('!');
    secret.reserve(secret.size() * 4);
    secret.resize(10);

    InspectedSecret other = InspectedSecret::copy_of(std::string(200, 'x'));
    other = std::move(secret);  // the assigned-over block goes
    InspectedSecret copy = other.clone();
    EXPECT_EQ(copy.view(), other.view());
    InspectedSecret taken(std::string(300, 'y'));
    taken.clear();
    taken.append(part);
  }
  EXPECT_GT(BlockInspector::freed, 5u);
  // At least six blocks must have been freed, and every one of them must have been all zero when
  // it was.
  EXPECT_EQ(BlockInspector::freed_dirty, 0u);
}

TEST(SecretString, ShortTextsInsideTheObjectAreZeroedToo) {
  // The text fits the in-object buffer and never reaches an allocator, so the only way to see it
  // is to read the object's own storage.
  constexpr std::string_view short_secret = "pkce-verifier";  // fits the in-object buffer
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];

  auto* secret = new (storage) SecretString(SecretString::copy_of(short_secret));
  // Seeing the text first shows that its later absence comes from zeroing, not from where the
  // object stores it.
  ASSERT_TRUE(holds(bytes_of(storage), short_secret));
  secret->~SecretString();
  EXPECT_FALSE(holds(bytes_of(storage), short_secret)) << "destruction";

  secret = new (storage) SecretString(SecretString::copy_of(short_secret));
  SecretString moved_to = std::move(*secret);
  EXPECT_EQ(moved_to.view(), short_secret);
  EXPECT_FALSE(holds(bytes_of(storage), short_secret)) << "the moved-from object";

  *secret = std::move(moved_to);
  *secret = SecretString::copy_of("other");
  EXPECT_FALSE(holds(bytes_of(storage), short_secret)) << "assignment";
  // The assignments left a live object in the storage, so it is destroyed here before the array
  // goes.
  secret->~SecretString();
}

TEST(SecretString, TakingAStringZeroesTheWholeBufferOfTheSource) {
  for (std::size_t length : {5u, 100u}) {  // in-object and heap buffers
    SCOPED_TRACE(length);
    std::string source(length, 's');
    // The reserve leaves spare capacity past the text, so the check below also covers bytes that
    // were never part of the value.
    source.reserve(400);
    const std::string expected = source;
    const SecretString secret(std::move(source));
    EXPECT_EQ(secret.view(), expected);
    EXPECT_TRUE(source.empty());
    // The moved-from source must be empty, and every byte up to its capacity must be zero.
    EXPECT_TRUE(std::all_of(source.data(), source.data() + source.capacity(), [](char c) { return c == 0; }));
  }
}

TEST(Wipe, ZeroesTheCapacityBehindTheEndOfTheText) {
  std::string text(64, 'k');
  text.resize(3);  // 61 bytes of the secret stay behind the end
  wipe(text);
  EXPECT_TRUE(text.empty());
  // wipe keeps the capacity, so the zeroing must reach past the end of the text, not just clear
  // it.
  EXPECT_GE(text.capacity(), 64u);
  EXPECT_TRUE(std::all_of(text.data(), text.data() + text.capacity(), [](char c) { return c == 0; }));

  std::vector<unsigned char> bytes(32, 0xAB);
  // The 31 bytes of 0xAB behind the new end must be zeroed as well.
  bytes.resize(1);
  wipe(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(std::all_of(bytes.data(), bytes.data() + bytes.capacity(), [](unsigned char b) { return b == 0; }));
}

}  // namespace
}  // namespace halvenor::support
