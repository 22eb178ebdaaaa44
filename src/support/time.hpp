#pragma once

// Times: the UTC text the program writes, a strict RFC 3339 reader, and injectable clocks and a
// sleeper so that schedules can run in simulated time under test (see tests/testing/fake_clock.hpp).

#include <chrono>
#include <compare>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace halvenor::support {

// An instant in UTC to the nanosecond. Not a system_clock::time_point, whose nanosecond count only
// spans the years 1677 to 2262, while RFC 3339 texts range over 0000 to 9999.
struct UtcInstant {
    std::chrono::sys_seconds seconds{};
    std::chrono::nanoseconds subsecond{};  // always within [0, 1 s)

    friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

[[nodiscard]] UtcInstant to_utc_instant(std::chrono::system_clock::time_point time);

// "%Y-%m-%dT%H:%M:%SZ" in UTC; the fraction of a second is dropped.
[[nodiscard]] std::string format_utc(std::chrono::system_clock::time_point time);

// Reads an RFC 3339 date-time: "YYYY-MM-DD", a separator ("T", "t" or a space, as the service's
// and the sync client's times are read), "hh:mm:ss", an optional fraction of any length (digits past
// the ninth are dropped), then "Z", "z" or "+hh:mm"/"-hh:mm". Real calendar dates only (leap years
// included); nothing before or after. A leap second ("23:59:60") is accepted as the grammar allows
// and read as the last nanosecond of its minute, so it still sorts after every time of that minute
// and before the next one.
[[nodiscard]] std::optional<UtcInstant> parse_rfc3339(std::string_view text);

// The wall clock and the monotonic clock, injectable.
class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] std::chrono::system_clock::time_point now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override;
};

enum class SleepOutcome { elapsed, stopped };

// Waits that a stop request cuts short.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Returns `stopped` at once when stop is already requested, or as soon as it is requested
    // during the wait; otherwise `elapsed` after the duration.
    virtual SleepOutcome sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) = 0;
};

class SystemSleeper final : public Sleeper {
public:
    SleepOutcome sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override;
};

}  // namespace halvenor::support
