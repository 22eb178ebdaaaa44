#pragma once

// An in-memory SecretStore for unit tests of the code around the credential store. It keeps the same
// size limit as the real stores, holds items as a keyring entry does (several when a test adds them), can be told to fail, to throw (a blocking job that does not complete)
// or to hold reads until a test lets them go, and counts what it is asked.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "connection/secret_store.hpp"
#include "support/secret.hpp"

namespace halvenor::testing {

class MemorySecretStore final : public connection::SecretStore {
 public:
  using Error = connection::SecretStoreError;

  MemorySecretStore() = default;
  explicit MemorySecretStore(std::string_view text) { items_.push_back(support::SecretString::copy_of(text)); }

  // --- what is stored
  // The entry's only item.
  void set(std::string_view text) {
    std::lock_guard held(mutex_);
    items_.clear();
    items_.push_back(support::SecretString::copy_of(text));
  }
  // One more item under the entry, as another tool or a restored keyring may leave.
  void add_item(std::string_view text) {
    std::lock_guard held(mutex_);
    items_.push_back(support::SecretString::copy_of(text));
  }
  void clear() {
    std::lock_guard held(mutex_);
    items_.clear();
  }
  // The first item's text.
  [[nodiscard]] std::optional<std::string> stored() const {
    std::lock_guard held(mutex_);
    if (items_.empty()) return std::nullopt;
    return std::string(items_.front().view());
  }
  [[nodiscard]] std::vector<std::string> items() const {
    std::lock_guard held(mutex_);
    std::vector<std::string> texts;
    for (const auto& item : items_) texts.emplace_back(item.view());
    return texts;
  }

  // --- injected failures, until changed again (nullopt: none)
  void fail_reads(std::optional<Error> error) { set_locked(read_error_, error); }
  void fail_writes(std::optional<Error> error) { set_locked(write_error_, error); }
  void fail_removes(std::optional<Error> error) { set_locked(remove_error_, error); }
  // A read that throws, as a job that ends without a result.
  void throw_on_read(bool enabled) { set_locked(throw_on_read_, enabled); }
  // request_unlock() ends an injected read failure, as if the user unlocked the keyring.
  void unlock_clears_read_failure(bool enabled) { set_locked(unlock_clears_, enabled); }
  // Runs inside request_unlock(), outside the store's own lock, as the user sitting at the prompt.
  void at_unlock_prompt(std::function<void()> prompt) {
    std::lock_guard held(mutex_);
    prompt_ = std::move(prompt);
  }

  // --- holding reads: while held, every read waits inside the store until release_reads().
  void hold_reads() { set_locked(hold_, true); }
  void release_reads() {
    set_locked(hold_, false);
    changed_.notify_all();
  }
  // Blocks until `count` reads in all have entered the store (held or not).
  void wait_for_reads(std::size_t count) const {
    std::unique_lock held(mutex_);
    changed_.wait(held, [&] { return reads_ >= count; });
  }

  // --- counts
  [[nodiscard]] std::size_t reads() const { return get_locked(reads_); }
  [[nodiscard]] std::size_t writes() const { return get_locked(writes_); }
  [[nodiscard]] std::size_t removes() const { return get_locked(removes_); }
  [[nodiscard]] std::size_t unlock_requests() const { return get_locked(unlocks_); }
  // The most reads that were inside the store at the same time.
  [[nodiscard]] std::size_t max_concurrent_reads() const { return get_locked(max_concurrent_reads_); }

  [[nodiscard]] connection::SecretStoreResult<std::optional<support::SecretString>> read() const override {
    std::unique_lock held(mutex_);
    ++reads_;
    ++concurrent_reads_;
    max_concurrent_reads_ = std::max(max_concurrent_reads_, concurrent_reads_);
    changed_.notify_all();
    changed_.wait(held, [&] { return !hold_; });
    --concurrent_reads_;
    if (throw_on_read_) throw std::runtime_error("store read interrupted");
    if (read_error_) return std::unexpected(*read_error_);
    if (items_.empty()) return std::optional<support::SecretString>();
    for (const auto& item : items_) {
      if (item.view() != items_.front().view()) return std::unexpected(Error::Invalid);
    }
    // As the keyring's: bytes that are no UTF-8 are no text.
    if (!connection::utf8::utf16_length(items_.front().view())) return std::unexpected(Error::Invalid);
    return std::optional(items_.front().clone());
  }

  [[nodiscard]] connection::SecretStoreResult<std::vector<support::SecretString>> read_items() const override {
    std::unique_lock held(mutex_);
    ++reads_;
    changed_.notify_all();
    changed_.wait(held, [&] { return !hold_; });
    if (throw_on_read_) throw std::runtime_error("store read interrupted");
    if (read_error_) {
      return std::unexpected(*read_error_ == Error::Invalid ? Error::StoreFailed : *read_error_);
    }
    std::vector<support::SecretString> copies;
    for (const auto& item : items_) copies.push_back(item.clone());
    return copies;
  }

  [[nodiscard]] connection::SecretStoreResult<void> write(std::string_view text) const override {
    std::lock_guard held(mutex_);
    ++writes_;
    if (write_error_) return std::unexpected(*write_error_);
    if (!connection::fits_secret_store(text)) return std::unexpected(Error::StoreFailed);
    items_.clear();
    items_.push_back(support::SecretString::copy_of(text));
    return {};
  }

  [[nodiscard]] connection::SecretStoreResult<void> remove() const override {
    std::lock_guard held(mutex_);
    ++removes_;
    if (remove_error_) return std::unexpected(*remove_error_);
    items_.clear();
    return {};
  }

  void request_unlock() const override {
    std::function<void()> prompt;
    {
      std::lock_guard held(mutex_);
      ++unlocks_;
      prompt = prompt_;
    }
    if (prompt) prompt();
    std::lock_guard held(mutex_);
    if (unlock_clears_) read_error_.reset();
  }

 private:
  template <class T>
  void set_locked(T& field, T value) {
    std::lock_guard held(mutex_);
    field = value;
  }
  template <class T>
  T get_locked(const T& field) const {
    std::lock_guard held(mutex_);
    return field;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<support::SecretString> items_;
  mutable std::optional<Error> read_error_;
  std::optional<Error> write_error_;
  std::optional<Error> remove_error_;
  bool throw_on_read_ = false;
  bool unlock_clears_ = false;
  std::function<void()> prompt_;
  bool hold_ = false;
  mutable std::size_t reads_ = 0;
  mutable std::size_t concurrent_reads_ = 0;
  mutable std::size_t max_concurrent_reads_ = 0;
  mutable std::size_t writes_ = 0;
  mutable std::size_t removes_ = 0;
  mutable std::size_t unlocks_ = 0;
};

}  // namespace halvenor::testing
