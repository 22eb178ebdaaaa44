#pragma once

#include <chrono>
#include <optional>
#include <semaphore>
#include <utility>

namespace halvenor::support {

// A one-permit semaphore for work that must be serialised across waits (service requests,
// credential-store calls). Unlike a mutex, the permit is not tied to a thread and may be held while
// blocking for a long time; callers that only touch a few fields use a PoisonLock instead.
class Permit {
 public:
  // Holds the permit until destroyed; move-only.
  class Held {
   public:
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

   private:
    friend class Permit;
    explicit Held(Permit* owner) noexcept : owner_(owner) {}
    void release() noexcept {
      if (owner_ != nullptr) {
        std::exchange(owner_, nullptr)->semaphore_.release();
      }
    }

    Permit* owner_;
  };

  Permit() = default;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

  // Blocks until the permit is free.
  [[nodiscard]] Held acquire() {
    semaphore_.acquire();
    return Held(this);
  }

  [[nodiscard]] std::optional<Held> try_acquire() {
    if (!semaphore_.try_acquire()) {
      return std::nullopt;
    }
    return Held(this);
  }

  template <class Rep, class Period>
  [[nodiscard]] std::optional<Held> try_acquire_for(std::chrono::duration<Rep, Period> timeout) {
    if (!semaphore_.try_acquire_for(timeout)) {
      return std::nullopt;
    }
    return Held(this);
  }

 private:
  std::binary_semaphore semaphore_{1};
};

}  // namespace halvenor::support
