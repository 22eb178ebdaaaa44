/*
 * Zeroes secret bytes with libsodium's sodium_memzero, and wipes a string's whole buffer before
 * emptying it.
 */
#include "support/secret.hpp"

#include <sodium.h>

namespace halvenor::support {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) {
    sodium_memzero(data, size);
  }
}

void wipe(std::string& text) noexcept {
  // Capacity, not size: bytes left past the end by longer earlier contents are zeroed too.
  wipe_bytes(text.data(), text.capacity());
  text.clear();
}

}  // namespace halvenor::support
