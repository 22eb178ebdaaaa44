#pragma once

// Taking clients out of service from this computer: into the disconnect outbox, or, where the outbox
// cannot take them, straight to the service.

#include <span>

#include "connection/runtime_state.hpp"
#include "connection/stored_records.hpp"

namespace halvenor::connection {

// Puts `clients` into the outbox in one write, holding its permit for the read-modify-write; `mark`:
// for the flush, which only a client no longer stored may be. Blocking, for a job of the blocking pool.
[[nodiscard]] bool add_to_outbox(RuntimeState& runtime, std::span<const PendingRevocation> clients, bool mark);

// add_to_outbox, or, where the outbox refuses them (another version's text, a damaged one, a store that
// cannot be read or written), the service told of each at once: the outbox is there for a service that
// does not answer, not the only way out. Whether every client is queued or recorded; nothing to take out
// is true. Blocking, for a job of the blocking pool.
[[nodiscard]] bool queue_or_disconnect(RuntimeState& runtime, std::span<const PendingRevocation> clients, bool mark);

}  // namespace halvenor::connection
