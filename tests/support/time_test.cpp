/*
 * These tests check RFC 3339 text reading and UTC text writing, sleeping that a stop request can
 * end, and the manual clock and fake sleeper from the testing helpers. parse_rfc3339 turns text
 * into a UtcInstant, a whole-second time point plus a nanosecond fraction, or gives nullopt.
 * format_utc writes whole seconds, and a round trip recovers the input floored to the second.
 * Sleepers report whether the full time elapsed or a stop token ended the wait. The fake sleeper
 * moves a ManualClock instead of waiting and records each request, so a loop that would otherwise
 * wait for minutes ends at once in a test.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "testing/fake_clock.hpp"

namespace halvenor::support {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// Builds the instant in the parser's own shape, a seconds time point and a separate fraction, so
// equality compares both parts.
UtcInstant at(sys_days day, std::chrono::seconds time_of_day, std::chrono::nanoseconds fraction = 0ns) {
    return {day + time_of_day, fraction};
}

TEST(Rfc3339Test, AcceptedForms) {
    const sys_days march_1{year{2025} / 3 / 1};
    const UtcInstant quarter_past_eight = at(march_1, 8h + 15min);
    // Each text must read as this instant. Offsets are subtracted: 11:15+03:00 and 06:45-01:30
    // both become 08:15 UTC, and 00:30+01:00 falls back to 23:30 of the previous day. Lower-case t
    // and z, a space for T, and -00:00 are all accepted.
    struct Case {
        std::string text;
        UtcInstant instant;
    };
    // Fraction digits past nine are dropped, not rounded. Year 0 is a leap year, as 2000 is. A
    // -23:59 offset can carry 9999-12-31 into the year 10000 even though that year is refused as
    // text. A leap second reads as the last nanosecond of the second before it.
    const Case cases[] = {
        {"2025-03-01T08:15:00Z", quarter_past_eight},
        {"2025-03-01t08:15:00z", quarter_past_eight},
        {"2025-03-01 08:15:00Z", quarter_past_eight},
        {"2025-03-01T11:15:00+03:00", quarter_past_eight},
        {"2025-03-01T06:45:00-01:30", quarter_past_eight},
        {"2025-03-01T08:15:00-00:00", quarter_past_eight},
        {"2025-03-01T00:30:00+01:00", at(march_1 - std::chrono::days{1}, 23h + 30min)},
        {"2025-03-01T08:15:00.5Z", at(march_1, 8h + 15min, 500ms)},
        {"2025-03-01T08:15:00.000000001Z", at(march_1, 8h + 15min, 1ns)},
        {"2025-03-01T08:15:00.123456789987Z", at(march_1, 8h + 15min, 123456789ns)},
        {"2024-02-29T00:00:00Z", at(sys_days{year{2024} / 2 / 29}, 0s)},
        {"2000-02-29T00:00:00Z", at(sys_days{year{2000} / 2 / 29}, 0s)},
        {"0001-01-01T00:00:00Z", at(sys_days{year{1} / 1 / 1}, 0s)},
        {"0000-02-29T00:00:00Z", at(sys_days{year{0} / 2 / 29}, 0s)},
        {"9999-12-31T23:59:59Z", at(sys_days{year{9999} / 12 / 31}, 23h + 59min + 59s)},
        {"9999-12-31T23:59:59-23:59", at(sys_days{year{10000} / 1 / 1}, 23h + 58min + 59s)},
        {"2016-12-31T23:59:60Z", at(sys_days{year{2016} / 12 / 31}, 23h + 59min + 59s, 999999999ns)},
    };
    for (const auto& [text, instant] : cases) {
        EXPECT_EQ(parse_rfc3339(text), instant) << text;
    }
}

// Refused forms include text with no offset, a minute-less or colon-less offset, an offset of 24
// hours or 60 minutes, impossible dates (1900 is not a leap year), surrounding spaces (so nothing
// is trimmed), and years that are signed or not exactly four digits.
TEST(Rfc3339Test, RefusedForms) {
    const std::string cases[] = {
        "",
        "2025-03-01T08:15:00",         // no offset
        "2025-03-01T08:15:00.5",       // no offset after a fraction
        "2025-03-01",                  // date only
        "2025-03-01T08:15Z",           // no seconds
        "2025-03-01T08:15:00.Z",       // empty fraction
        "2025-03-01T08:15:00,5Z",      // comma fraction
        "2025-02-29T00:00:00Z",        // not a leap year
        "1900-02-29T00:00:00Z",        // century, not a leap year
        "2025-02-30T00:00:00Z",
        "2025-04-31T00:00:00Z",
        "2025-00-01T00:00:00Z",
        "2025-13-01T00:00:00Z",
        "2025-03-00T00:00:00Z",
        "2025-03-01T24:00:00Z",
        "2025-03-01T08:60:00Z",
        "2025-03-01T08:15:61Z",
        "2025-03-01T08:15:00+24:00",
        "2025-03-01T08:15:00+03:60",
        "2025-03-01T08:15:00+0300",
        "2025-03-01T08:15:00+03",
        "2025-03-01T08:15:00UTC",
        "2025-03-01T08:15:00Z ",       // trailing space
        " 2025-03-01T08:15:00Z",       // leading space
        "2025-03-01_08:15:00Z",
        "2025-3-01T08:15:00Z",
        "25-03-01T08:15:00Z",
        "10000-01-01T00:00:00Z",
        "+2025-03-01T08:15:00Z",
        "2025-03-01T08:15:0aZ",
        "2025-03-01T08:15:00ZZ",
    };
    for (const auto& text : cases) {
        // A refused text gives nullopt rather than an error, and each failing case is printed with
        // its text.
        EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
    }
}

// Because the leap second maps to 23:59:59.999999999 plus nothing more, its .5 still sorts after
// 23:59:59.999 and before midnight, while a +03:00 text for that midnight compares equal.
TEST(Rfc3339Test, InstantsOrderAcrossOffsetsAndLeapSeconds) {
    const auto leap = parse_rfc3339("2016-12-31T23:59:60.5Z");
    const auto before = parse_rfc3339("2016-12-31T23:59:59.999Z");
    const auto after = parse_rfc3339("2017-01-01T00:00:00Z");
    const auto same_in_moscow = parse_rfc3339("2017-01-01T03:00:00+03:00");
    ASSERT_TRUE(leap && before && after && same_in_moscow);
    EXPECT_LT(*before, *leap);
    EXPECT_LT(*leap, *after);
    EXPECT_EQ(*after, *same_in_moscow);
}

// The 999 ms is dropped rather than rounded up.
TEST(UtcTextTest, WritesWholeSecondsInUtc) {
    const sys_days march_1{year{2025} / 3 / 1};
    EXPECT_EQ(format_utc(march_1 + 8h + 15min + 999ms), "2025-03-01T08:15:00Z");
    EXPECT_EQ(format_utc(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
    // Before the epoch the fraction must be floored, not truncated toward zero.
    EXPECT_EQ(format_utc(sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + 500ms),
              "1969-12-31T23:59:59Z");
}

TEST(UtcTextTest, WrittenTextReadsBackAsTheSameWholeSecond) {
    const auto now = std::chrono::system_clock::now();
    const auto read = parse_rfc3339(format_utc(now));
    ASSERT_TRUE(read);
    // now almost always carries a fraction, so the read-back must equal it floored to seconds and
    // can never be later than it.
    EXPECT_EQ(*read, to_utc_instant(std::chrono::floor<std::chrono::seconds>(now)));
    EXPECT_LE(*read, to_utc_instant(now));
}

// Three cases are checked. A token stopped in advance returns stopped without waiting the hour. A
// stop sent during a 24-hour wait ends it. A default token has no stop source, so a 1 ms sleep
// runs to elapsed.
TEST(SystemSleeperTest, StopEndsTheWait) {
    SystemSleeper sleeper;
    std::stop_source already;
    already.request_stop();
    EXPECT_EQ(sleeper.sleep_for(1h, already.get_token()), SleepOutcome::stopped);

    std::optional<SleepOutcome> outcome;
    // The jthread passes its own stop token, and its request_stop below reaches this wait.
    std::jthread sleeping([&](std::stop_token stop) { outcome = sleeper.sleep_for(24h, stop); });
    // Most likely the thread is waiting by now; a stop that comes earlier must end it just the same.
    std::this_thread::sleep_for(20ms);
    sleeping.request_stop();
    // Joining before reading outcome makes the thread's write visible here.
    sleeping.join();
    EXPECT_EQ(outcome, SleepOutcome::stopped);

    EXPECT_EQ(sleeper.sleep_for(1ms, std::stop_token{}), SleepOutcome::elapsed);
}

// The hook runs on each sleep. On the third call it stops the source, so that sleep is recorded
// but returns stopped. The clock therefore moves only by the first two sleeps: 60 s plus 120 s
// makes 180 s.
TEST(FakeClockTest, SleepsMoveTheClockAndAreRecordedUntilStopped) {
    halvenor::testing::ManualClock clock;
    halvenor::testing::FakeSleeper sleeper(clock);
    const auto wall_start = clock.now();
    const auto monotonic_start = clock.monotonic_now();

    std::stop_source stop;
    int sleeps = 0;
    sleeper.on_sleep([&](std::chrono::nanoseconds) {
        if (++sleeps == 3) {
            stop.request_stop();
        }
    });
    // A loop that would run forever in real time ends on its third sleep.
    int rounds = 0;
    while (sleeper.sleep_for(std::chrono::seconds{60 * (rounds + 1)}, stop.get_token()) ==
           SleepOutcome::elapsed) {
        ++rounds;
    }
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(sleeper.requested(), (std::vector<std::chrono::nanoseconds>{60s, 120s, 180s}));
    EXPECT_EQ(clock.now() - wall_start, 180s);
    EXPECT_EQ(clock.monotonic_now() - monotonic_start, 180s);
    // A sleep on a token that is already stopped is not recorded, so the count stays at three.
    EXPECT_EQ(sleeper.sleep_for(1s, stop.get_token()), SleepOutcome::stopped);
    EXPECT_EQ(sleeper.requested().size(), 3U);

    // A wall-clock jump leaves the monotonic clock alone.
    clock.set_now(wall_start - 1h);
    // Setting the wall clock back an hour leaves the monotonic reading where the sleeps put it.
    EXPECT_EQ(clock.monotonic_now() - monotonic_start, 180s);
}

}  // namespace
}  // namespace halvenor::support
