#pragma once
// The release key the sync client is to trust, pinned before every sync run, and the restore of a
// sync client that fails its self-check.

#include <chrono>
#include <expected>
#include <filesystem>

#include "runtime/release_key.hpp"
#include "runtime/runtime_capabilities.hpp"
#include "runtime/runtime_pointer.hpp"
#include "support/json.hpp"

namespace halvenor::sync {

enum class ReleaseTrustError {
  changed,      // an existing release-trust.json cannot be read or differs
  unknown,      // the stored release trust holds no entry for the pinned key
  write_failed  // the document could not be written
};

// The path of release-trust.json in the client folder, written once (compact, keys in byte order)
// from the stored trust's entry for `pin` and afterwards only compared as JSON values.
[[nodiscard]] std::expected<std::filesystem::path, ReleaseTrustError> write_release_trust(
    const std::filesystem::path& home, const support::Json& release_trust,
    const runtime::PinnedReleaseKey& pin = runtime::kReleaseKey);

// When the installed sync_client.py fails its self-check: puts back the "*.py" files of `previous`
// when that copy passes, otherwise deletes the script so the run installs it afresh. Logs its events. A
// self-check still running at `time_limit` fails.
void restore_client_if_broken(const runtime::RuntimePointer& pointer, const std::filesystem::path& home,
                              std::chrono::milliseconds time_limit = runtime::kSelfCheckTimeLimit);

}  // namespace halvenor::sync
