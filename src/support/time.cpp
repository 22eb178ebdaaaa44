/*
 * Converts between system_clock time points, UTC text and UtcInstant, and backs the Clock and
 * Sleeper interfaces with the real clocks and a stop-aware wait. parse_rfc3339 first checks the
 * fixed-width date and time fields and their separators by position. It then walks a moving
 * position over the optional fraction and the zone, and only at the end subtracts the zone offset
 * to reach UTC. Nothing here keeps state between calls.
 */
#include "support/time.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace halvenor::support {

namespace {

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> read_digits(std::string_view text, std::size_t pos, std::size_t count) {
    // A field that would run past the end fails here, so a short text is never read out of range;
    // with at most four digits per field the int cannot overflow.
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool char_at_is(std::string_view text, std::size_t pos, std::string_view allowed) {
    return pos < text.size() && allowed.find(text[pos]) != std::string_view::npos;
}

}  // namespace

UtcInstant to_utc_instant(std::chrono::system_clock::time_point time) {
    // floor rather than a cast, so that times before the epoch keep a subsecond in [0, 1 s): minus
    // 0.25 s gives seconds of minus 1 and a subsecond of 750 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    return {seconds, std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds)};
}

std::string format_utc(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    // Flooring to days likewise keeps the time of day non-negative before the epoch.
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss clock{seconds - days};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::optional<UtcInstant> parse_rfc3339(std::string_view text) {
    const auto year = read_digits(text, 0, 4);
    const auto month = read_digits(text, 5, 2);
    const auto day = read_digits(text, 8, 2);
    const auto hour = read_digits(text, 11, 2);
    const auto minute = read_digits(text, 14, 2);
    const auto second = read_digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !char_at_is(text, 4, "-") ||
        !char_at_is(text, 7, "-") || !char_at_is(text, 10, "Tt ") || !char_at_is(text, 13, ":") ||
        !char_at_is(text, 16, ":")) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // date.ok() rejects a day past the month's end, leap years included; a second of 60 passes for
    // a leap second, which is handled below.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }

    std::size_t pos = 19;
    std::int64_t nanoseconds = 0;
    if (char_at_is(text, pos, ".")) {
        ++pos;
        const std::size_t first_digit = pos;
        // Each digit is worth a tenth of the one before, so ".5" adds 500,000,000 ns; after the
        // ninth digit scale reaches 0, and further digits are read but add nothing.
        std::int64_t scale = 100'000'000;
        while (char_at_is(text, pos, "0123456789")) {
            nanoseconds += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == first_digit) {
            return std::nullopt;
        }
    }

    std::chrono::minutes offset{0};
    if (char_at_is(text, pos, "Zz")) {
        ++pos;
    } else if (char_at_is(text, pos, "+-")) {
        // The offset is a sign, two digits at pos + 1, a colon at pos + 3 and two digits at pos +
        // 4, six bytes in all.
        const auto offset_hour = read_digits(text, pos + 1, 2);
        const auto offset_minute = read_digits(text, pos + 4, 2);
        if (!offset_hour || !offset_minute || !char_at_is(text, pos + 3, ":") || *offset_hour > 23 ||
            *offset_minute > 59) {
            return std::nullopt;
        }
        offset = std::chrono::hours{*offset_hour} + std::chrono::minutes{*offset_minute};
        if (text[pos] == '-') {
            offset = -offset;
        }
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) {
        return std::nullopt;
    }

    int whole_seconds = *second;
    if (whole_seconds == 60) {
        whole_seconds = 59;
        nanoseconds = 999'999'999;
    }
    const auto local = std::chrono::sys_days{date} + std::chrono::hours{*hour} +
                       std::chrono::minutes{*minute} + std::chrono::seconds{whole_seconds};
    // Subtracting the offset turns local time into UTC: "10:00:00+02:00" becomes 08:00:00 UTC, and
    // a "-05:30" offset adds five and a half hours.
    return UtcInstant{local - offset, std::chrono::nanoseconds{nanoseconds}};
}

std::chrono::system_clock::time_point SystemClock::now() const {
    return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const {
    return std::chrono::steady_clock::now();
}

SleepOutcome SystemSleeper::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing but a stop request ends the wait early: the predicate never holds by itself.
    wake.wait_for(lock, stop, duration, [] { return false; });
    // The outcome is read from the token after the wait, so a stop requested just as the duration
    // runs out reports stopped.
    return stop.stop_requested() ? SleepOutcome::stopped : SleepOutcome::elapsed;
}

}  // namespace halvenor::support
