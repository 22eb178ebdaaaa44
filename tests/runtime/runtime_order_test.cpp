/*
 * Tests runtime_time_key, which turns a creation time, or failing that a date-shaped runtime id,
 * into a UTC instant that can be compared. It also tests manifest_is_older, which compares those
 * instants strictly, and the mapping from each RuntimeErrorKind to one of four RuntimeFailureCodes
 * and their command codes. The fallback to the id applies only when the creation time is absent or
 * does not parse.
 */
#include "runtime/runtime_order.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime_failure.hpp"

namespace halvenor::runtime {
namespace {

// Parses the expected text the same way as a real key, so each case compares instants and not
// spellings.
std::optional<support::UtcInstant> at(std::string_view text) { return support::parse_rfc3339(text); }

TEST(RuntimeTimeKey, Table) {
  // An offset of +03:00 moves the instant three hours earlier, here into the previous day. A
  // lowercase t or a space separator is accepted, and nanoseconds are kept. Without a usable
  // created_at, an id of eight digits and a dash gives midnight UTC of that day, even with nothing
  // after the dash. Days that do not exist in their year, a month or day out of range, a missing
  // dash or a non-digit all give no key.
  const struct {
    std::string_view id;
    std::optional<std::string_view> created_at;
    std::optional<std::string_view> key;  // as RFC 3339 text; none for no key
  } cases[] = {
      {"x", "2025-02-01T00:00:00+03:00", "2025-01-31T21:00:00Z"},
      {"x", "2025-02-01t10:00:00Z", "2025-02-01T10:00:00Z"},
      {"x", "2025-02-01 10:00:00Z", "2025-02-01T10:00:00Z"},
      {"x", "2025-02-01T10:00:00.123456789Z", "2025-02-01T10:00:00.123456789Z"},
      {"20250110-a", std::nullopt, "2025-01-10T00:00:00Z"},
      {"20250110-a", "not a time", "2025-01-10T00:00:00Z"},
      {"20250110-", std::nullopt, "2025-01-10T00:00:00Z"},
      {"20240229-leap", std::nullopt, "2024-02-29T00:00:00Z"},
      {"20250229-x", std::nullopt, std::nullopt},
      {"20251301-x", std::nullopt, std::nullopt},
      {"20250132-x", std::nullopt, std::nullopt},
      {"20250110", std::nullopt, std::nullopt},
      {"20250110_a", std::nullopt, std::nullopt},
      {"2025011a-a", std::nullopt, std::nullopt},
      {"release-a", "", std::nullopt},
  };
  for (const auto& [id, created_at, key] : cases) {
    // Compares optionals directly, so a case expecting no key fails if a key is produced.
    EXPECT_EQ(runtime_time_key(id, created_at), key ? at(*key) : std::nullopt) << id << " " << created_at.value_or("-");
  }
}

// Fills only the two fields ordering reads; the manifest's created_at is a plain string, while the
// pointer's is optional.
RuntimeManifest manifest(std::string id, std::string created_at) {
  RuntimeManifest m;
  m.runtime_id = std::move(id);
  m.created_at = std::move(created_at);
  return m;
}

RuntimePointer pointer(std::string id, std::optional<std::string> created_at) {
  RuntimePointer p;
  p.runtime_id = std::move(id);
  p.created_at = std::move(created_at);
  return p;
}

TEST(ManifestIsOlder, ComparesInstantsStrictly) {
  EXPECT_TRUE(manifest_is_older(manifest("a", "2025-01-01T00:00:00Z"), pointer("b", "2025-02-01T00:00:00+03:00")));
  EXPECT_FALSE(manifest_is_older(manifest("a", "2025-02-01T00:00:00Z"), pointer("b", "2025-01-01T00:00:00Z")));
  // The same instant written with different offsets is not older: the comparison is strict.
  EXPECT_FALSE(manifest_is_older(manifest("a", "2025-01-01T03:00:00+03:00"), pointer("b", "2025-01-01T00:00:00Z")))
      << "equal instants";
  EXPECT_TRUE(manifest_is_older(manifest("a", "2025-01-01T00:00:00.000000001Z"),
                                pointer("b", "2025-01-01T00:00:00.000000002Z")));
  // "?" does not parse and the pointer has no time, so both sides fall back to their ids.
  EXPECT_TRUE(manifest_is_older(manifest("20250110-a", "?"), pointer("20250111-b", std::nullopt)));
  // When either side lacks a key, the manifest is never treated as older.
  EXPECT_FALSE(manifest_is_older(manifest("feed-a", "?"), pointer("20250111-b", std::nullopt))) << "no key";
  EXPECT_FALSE(manifest_is_older(manifest("20250110-a", "?"), pointer("installed", std::nullopt))) << "no key";
}

TEST(RuntimeFailureCode, ClassifiesEveryKind) {
  using K = RuntimeErrorKind;
  using C = RuntimeFailureCode;
  // One row for each RuntimeErrorKind, so a kind added without a mapping shows up here.
  const std::pair<K, C> table[] = {
      {K::Transport, C::runtime_connection_unavailable}, {K::HttpStatus, C::runtime_server_error},
      {K::InvalidFeed, C::runtime_verification_failed},  {K::BadSignature, C::runtime_verification_failed},
      {K::InvalidManifest, C::runtime_verification_failed}, {K::TooLarge, C::runtime_verification_failed},
      {K::ArchiveMismatch, C::runtime_verification_failed}, {K::ArchiveRejected, C::runtime_installation_failed},
      {K::RuntimeCheckFailed, C::runtime_installation_failed}, {K::LocalFilesystem, C::runtime_installation_failed},
  };
  for (const auto& [kind, code] : table) {
    // The detail is left empty because classification depends on the kind alone.
    EXPECT_EQ(runtime_failure_code(RuntimeError{.kind = kind, .detail = {}}), code) << to_string(kind);
  }
  // Each command code is the enumerator's own name as text.
  EXPECT_EQ(runtime_command_failure(C::runtime_server_error).code, "runtime_server_error");
  EXPECT_EQ(runtime_command_failure(C::runtime_installation_failed).code, "runtime_installation_failed");
  EXPECT_EQ(runtime_command_failure(C::runtime_connection_unavailable).code, "runtime_connection_unavailable");
  EXPECT_EQ(runtime_command_failure(C::runtime_verification_failed).code, "runtime_verification_failed");
}

}  // namespace
}  // namespace halvenor::runtime
