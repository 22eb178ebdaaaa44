#pragma once
// The notifications' managed state: the loop's wake-up and the fields kept under one plain lock.

#include <optional>

#include "support/poison_lock.hpp"
#include "support/wake_signal.hpp"

namespace halvenor::notifications {

// The notification fields kept under one lock; notifications add the recent list and cached credentials.
struct NotificationFields {
  bool owner_known = true;
  std::optional<bool> enabled;  // the service's setting; unknown until first read
};

struct NotificationState {
  support::WakeSignal wake;
  support::PoisonLock<NotificationFields> fields;
};

}  // namespace halvenor::notifications
