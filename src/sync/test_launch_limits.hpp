#pragma once

// The sync engine's bounds that only a test build lets the environment shorten, each variable beside
// its reader: a whole-program test can then end a run cut by its bound within the test.

#include <chrono>
#include <optional>
#include <string_view>

#include "connection/test_settings.hpp"

namespace halvenor::sync {

inline constexpr std::string_view kTestDisconnectTimeLimitVariable = "HALVENOR_TEST_DISCONNECT_TIME_LIMIT";

// The bound of the sync client's disconnect run from HALVENOR_TEST_DISCONNECT_TIME_LIMIT: whole seconds
// from 1 to kDisconnectRunTimeLimit, written in decimal digits alone (no sign, blank or leading zero).
// Nothing in a build that is not an automation build (the variable is not read), nor when it is unset
// or holds anything else.
[[nodiscard]] std::optional<std::chrono::seconds> read_test_disconnect_time_limit(
    const connection::EnvironmentLookup& environment, bool automation_build);

}  // namespace halvenor::sync
