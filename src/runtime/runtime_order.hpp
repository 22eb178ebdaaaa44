#pragma once

// The order of runtimes in time, so that the feed never replaces an installed runtime with an older
// one.

#include <optional>
#include <string_view>

#include "runtime/runtime_feed.hpp"
#include "runtime/runtime_pointer.hpp"
#include "support/time.hpp"

namespace halvenor::runtime {

// The runtime's instant: `created_at` when it reads as RFC 3339; otherwise midnight UTC of the day
// that an id of the form "YYYYMMDD-…" names (a day that does not exist gives none); otherwise none.
std::optional<support::UtcInstant> runtime_time_key(std::string_view runtime_id,
                                                    std::optional<std::string_view> created_at);

// True when both have a key and the manifest's is strictly earlier than the pointer's.
bool manifest_is_older(const RuntimeManifest& manifest, const RuntimePointer& pointer);

}  // namespace halvenor::runtime
