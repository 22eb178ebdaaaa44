#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Secret-bearing texts (credential-store contents, the PKCE code verifier, the redemption reply) are
// overwritten with zero bytes over their whole buffer before the memory is released, on every path.
//
// A plain std::string cannot promise that: every growth copies the text to a new block and frees the
// old one with the text still in it, clear() and assignment leave old bytes behind the new end, and a
// short text lives in the object itself (the small-string buffer), so moving it away leaves a copy in
// the moved-from object. SecretString therefore keeps its text in a string whose allocator zeroes
// every block it frees — whatever path reallocates — and zeroes the in-object buffer on destruction,
// assignment and move. Copies exist only through an explicit clone().

namespace halvenor::support {

// Overwrites `size` bytes with zeros in a way the compiler may not elide.
void wipe_bytes(void* data, std::size_t size) noexcept;

// Zeroes the whole buffer of a string (its capacity, not only its length) and empties it.
void wipe(std::string& text) noexcept;

// Zeroes the whole buffer of a vector of plain bytes or characters and empties it.
template <class T, class A>
  requires std::is_trivially_copyable_v<T>
void wipe(std::vector<T, A>& bytes) noexcept {
  wipe_bytes(bytes.data(), bytes.capacity() * sizeof(T));
  bytes.clear();
}

// Hands blocks to `Upstream` but zeroes each block before giving it back.
template <class T, class Upstream = std::allocator<T>>
struct ZeroingAllocator : Upstream {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = ZeroingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
  };

  ZeroingAllocator() = default;
  template <class U, class UpstreamU>
  explicit(false) ZeroingAllocator(const ZeroingAllocator<U, UpstreamU>& other) noexcept
      : Upstream(static_cast<const UpstreamU&>(other)) {}

  void deallocate(T* block, std::size_t count) noexcept {
    wipe_bytes(block, count * sizeof(T));
    Upstream::deallocate(block, count);
  }

  template <class U, class UpstreamU>
  bool operator==(const ZeroingAllocator<U, UpstreamU>&) const noexcept {
    return true;
  }
};

// A move-only text whose memory is zeroed before it is released. `Upstream` exists for tests that
// inspect released blocks; the program uses SecretString.
template <class Upstream>
class BasicSecretString {
 public:
  using Buffer = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char, Upstream>>;

  BasicSecretString() noexcept = default;

  // Takes over `text`: its bytes are copied into zeroing memory and the whole of `text`'s buffer is
  // zeroed and emptied.
  explicit BasicSecretString(std::string&& text) : text_(text.data(), text.size()) { wipe(text); }

  // Copies bytes the caller will wipe (or that are not secret, such as a fixed test value).
  static BasicSecretString copy_of(std::string_view text) {
    BasicSecretString secret;
    secret.append(text);
    return secret;
  }

  BasicSecretString(BasicSecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe_buffer(); }
  BasicSecretString& operator=(BasicSecretString&& other) noexcept {
    if (this != &other) {
      wipe_buffer();
      text_ = std::move(other.text_);
      other.wipe_buffer();
    }
    return *this;
  }
  BasicSecretString(const BasicSecretString&) = delete;
  BasicSecretString& operator=(const BasicSecretString&) = delete;
  ~BasicSecretString() { wipe_buffer(); }

  [[nodiscard]] BasicSecretString clone() const { return copy_of(view()); }

  [[nodiscard]] std::string_view view() const noexcept { return {text_.data(), text_.size()}; }
  [[nodiscard]] const char* c_str() const noexcept { return text_.c_str(); }
  [[nodiscard]] char* data() noexcept { return text_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return text_.capacity(); }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

  void reserve(std::size_t capacity) { text_.reserve(capacity); }
  void append(std::string_view more) { text_.append(more.data(), more.size()); }
  void push_back(char c) { text_.push_back(c); }
  // Growing pads with zero bytes; shrinking zeroes the bytes cut off.
  void resize(std::size_t size) {
    if (size < text_.size()) {
      wipe_bytes(text_.data() + size, text_.size() - size);
    }
    text_.resize(size);
  }
  void clear() noexcept { wipe_buffer(); }

  friend bool operator==(const BasicSecretString& a, const BasicSecretString& b) noexcept {
    return a.view() == b.view();
  }

 private:
  // Zeroes the current block (heap or in-object) and empties the text; the capacity stays.
  void wipe_buffer() noexcept {
    wipe_bytes(text_.data(), text_.capacity());
    text_.clear();
  }

  Buffer text_;
};

using SecretString = BasicSecretString<std::allocator<char>>;

}  // namespace halvenor::support
