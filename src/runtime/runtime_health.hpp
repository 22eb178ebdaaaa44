#pragma once

// Repairs before a restored sync: a runtime whose Python fails the interpreter check, a sync-client
// script that cannot be scheduled by Halvenor, and a run marker left by a crashed sync client are
// deleted, so that the next sync run rebuilds them. Blocking; reports nothing.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime_pointer.hpp"

namespace halvenor::runtime {

// The sync client's self-check: the capability names the script reports for this runtime, empty
// when anything fails.
using RuntimeCapabilitiesReader =
    std::function<std::vector<std::string>(const RuntimePointer& pointer, const std::filesystem::path& script)>;

// 1. Runtime: current.json's interpreter runs the check script (environment unchanged, 120 s at
//    most); when it cannot start or fails, current.json is deleted and its runtime folder removed
//    (only when `root` is the runtime folder joined with a valid runtime id). A time-out removes
//    nothing.
// 2. Sync client: with the runtime kept, no legacy takeover pending and client/sync_client.py
//    present, the script is deleted unless `read_capabilities` reports "schedulerCompanion".
// 3. Run marker: client/current-run.json is deleted while sync.lock is held by us.
void check_runtime_health(const std::filesystem::path& profile_folder, bool legacy_takeover_pending,
                          const RuntimeCapabilitiesReader& read_capabilities);

}  // namespace halvenor::runtime
