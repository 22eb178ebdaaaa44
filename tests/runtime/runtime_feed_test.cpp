/*
 * Tests verification of a signed runtime feed index. The entry for the target platform holds an
 * envelope made of a schema version, a key id, a manifest and a signature. The manifest is written
 * canonically, a fixed text and a NUL byte are put in front of it, and the result is checked
 * against an Ed25519 signature from a pinned key. The tests pin the order of the checks: envelope
 * shape and schema version, key lookup and key decoding, signature decoding, canonical form, the
 * signature itself, and finally the manifest's members and field rules. A golden fixture signed
 * outside the program anchors the byte format, while the Feed fixture signs manifests with a test
 * key to probe each rule.
 */
#include "runtime/runtime_feed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "connection/authorization_api.hpp"
#include "testing/build_paths.hpp"
#include "testing/runtime_feed_signing.hpp"
#include "testing/temporary_folder.hpp"

namespace halvenor::runtime {
namespace {

using support::Json;
// Error details below show this target as linux-x86_64.
constexpr std::string_view kTarget = connection::kRuntimeTarget;

// A parse failure is reported and yields a null Json, so the test still goes on to a verify that
// fails.
Json parse(std::string_view text) {
  auto value = support::parse_json(text, {.duplicate_keys = support::DuplicateKeys::keep_last});
  EXPECT_TRUE(value) << value.error();
  return value.value_or(Json());
}

// The detail defaults to empty, as in the errors expected with no detail, such as BadSignature.
RuntimeError error(RuntimeErrorKind kind, std::string detail = {}) { return {.kind = kind, .detail = std::move(detail)}; }

TEST(GoldenEnvelope, SignedOutsideTheProgramVerifies) {
  // The fixture carries its own key, the signed text and the envelope. The payload the program
  // builds is therefore compared with text signed elsewhere, rather than only round-tripped
  // through the program's own signer.
  const Json index = parse(testing::TemporaryFolder::contents(testing::source_dir() / "tests/runtime/fixtures/golden_runtime_index.json"));
  const std::string key_id = index["fixture"]["keyId"];
  const std::string public_key = index["fixture"]["publicKey"];
  const std::array<PinnedReleaseKey, 1> keys{{{key_id, public_key}}};

  const auto envelope = read_runtime_envelope(index["platforms"][std::string(kTarget)]["envelope"]);
  ASSERT_TRUE(envelope) << envelope.error();
  const auto payload = signing_payload(*envelope);
  ASSERT_TRUE(payload);
  // The char '\0' is appended separately because a NUL inside a string literal would end the
  // literal there.
  EXPECT_EQ(*payload, std::string("zentrik-client-runtime-v1") + '\0' + index["fixture"]["signedText"].get<std::string>());

  const auto verified = verify_runtime_index(index, keys, kTarget);
  ASSERT_TRUE(verified) << verified.error().detail;
  EXPECT_EQ(verified->manifest.archive, "runtime-20250110.tar.gz");
  // The backslashes are kept as they were signed, so the verifier does not rewrite path
  // separators.
  EXPECT_EQ(verified->manifest.executable, "python\\bin\\python3");
  // 268,435,456 is 2^28, the largest size the manifest checks accept (see
  // ManifestChecksInTheirOrder).
  EXPECT_EQ(verified->manifest.archive_size, 268'435'456u);
  // The path is /downloads/client-runtime/, then the runtime id, then the archive name, as the
  // Feed test below also shows.
  EXPECT_EQ(verified->archive_path, "/downloads/client-runtime/20250110-golden/runtime-20250110.tar.gz");

  // One byte of the signed manifest changed.
  Json changed = index;
  // Changing any signed member changes the canonical text, so the verify fails as BadSignature
  // with no detail.
  changed["platforms"][std::string(kTarget)]["envelope"]["manifest"]["pythonVersion"] = "3.11.3";
  EXPECT_EQ(verify_runtime_index(changed, keys, kTarget), std::unexpected(error(RuntimeErrorKind::BadSignature)));
}

// Each test gets a fresh signing key, pinned as the only key, and a manifest for kTarget built
// from the given runtime id and archive bytes.
class Feed : public ::testing::Test {
 protected:
  Json manifest_ = testing::runtime_manifest_for(kTarget, "20250110-a", "archive bytes");
  testing::FeedSigningKey key_;
  // key_ is declared above keys_, and members are initialized in declaration order, so key_
  // already exists when pin() is called.
  std::array<PinnedReleaseKey, 1> keys_{key_.pin()};

  std::expected<VerifiedRuntime, RuntimeError> verify(const Json& index) const {
    return verify_runtime_index(index, keys_, kTarget);
  }
  // The index for an envelope edited after signing.
  Json with_envelope(const Json& envelope) const {
    // Only platforms.<target>.envelope is set, so the index contains no other platform or member.
    Json index;
    index["platforms"][std::string(kTarget)]["envelope"] = envelope;
    return index;
  }
  // The result for a manifest signed as it is.
  std::expected<VerifiedRuntime, RuntimeError> verify_manifest(const Json& manifest) const {
    // key_.index signs the manifest as given, so only the checks that come after the signature can
    // fail.
    return verify(key_.index(manifest, kTarget));
  }
};

TEST_F(Feed, AcceptsAManifestSignedWithThePinnedKey) {
  const auto verified = verify(key_.index(manifest_, kTarget));
  ASSERT_TRUE(verified) << verified.error().detail;
  EXPECT_EQ(verified->manifest.runtime_id, "20250110-a");
  EXPECT_EQ(verified->manifest.capabilities, std::vector<std::string>{"sync"});
  EXPECT_EQ(verified->archive_path, "/downloads/client-runtime/20250110-a/runtime.tar.gz");
}

TEST_F(Feed, TheIndexMustNameAnEnvelopeForTheTarget) {
  // The four indexes have no platforms, the wrong top-level type, platforms as an array, or only
  // another platform. All four get the same detail, which names the target.
  const RuntimeError no_runtime = error(RuntimeErrorKind::InvalidFeed, "no runtime for linux-x86_64");
  for (const auto* text : {R"({})", R"([])", R"({"platforms":[]})", R"({"platforms":{"windows-x86_64":{}}})"}) {
    EXPECT_EQ(verify(parse(text)), std::unexpected(no_runtime)) << text;
  }
  // An entry without an envelope (or that is no object) is read as a null envelope.
  for (const auto* text : {R"({"platforms":{"linux-x86_64":{}}})", R"({"platforms":{"linux-x86_64":null}})"}) {
    const auto missing_envelope = verify(parse(text));
    ASSERT_FALSE(missing_envelope);
    EXPECT_EQ(missing_envelope.error().kind, RuntimeErrorKind::InvalidFeed);
    EXPECT_EQ(missing_envelope.error().detail, "invalid type: null, expected struct RuntimeEnvelope");
  }
}

TEST_F(Feed, EnvelopeReadingAndOrderOfTheEarlyChecks) {
  const Json good = key_.envelope(manifest_);
  // A result is rendered as "ok" or as the numeric kind plus the detail, so both parts are
  // compared in one string.
  const auto kind_of = [&](const Json& envelope) {
    const auto result = verify(with_envelope(envelope));
    return result ? std::string("ok") : std::to_string(static_cast<int>(result.error().kind)) + " " + result.error().detail;
  };
  const auto is = [](RuntimeErrorKind kind, std::string detail = {}) {
    return std::to_string(static_cast<int>(kind)) + " " + detail;
  };

  Json version_two = good;
  version_two["schemaVersion"] = 2;
  version_two["keyId"] = "unknown";
  // A version of 2 combined with an unknown key id still reports the schema version, so the
  // version is checked before the key is looked up. A well-typed but wrong version is
  // InvalidManifest, not InvalidFeed.
  EXPECT_EQ(kind_of(version_two), is(RuntimeErrorKind::InvalidManifest, "schema version"));

  // Each value here has the wrong type or is out of range: text, a non-integer, a negative number,
  // and 2^32, which is one past the unsigned 32-bit range. The keyId is also given as a number and
  // the signature as null. Each fails while the envelope is read, so each is InvalidFeed.
  for (const auto& [member, value] : std::initializer_list<std::pair<std::string, Json>>{
           {"schemaVersion", "1"}, {"schemaVersion", 1.0}, {"schemaVersion", -1}, {"schemaVersion", 4294967296},
           {"keyId", 7}, {"signature", nullptr}}) {
    Json bad = good;
    bad[member] = value;
    const auto result = verify(with_envelope(bad));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, RuntimeErrorKind::InvalidFeed) << member << " " << value.dump();
  }
  // Adding a fifth member and removing one member both fail the reading, so the envelope must have
  // exactly its four members.
  Json fifth = good;
  fifth["extra"] = true;
  EXPECT_EQ(verify(with_envelope(fifth)).error().kind, RuntimeErrorKind::InvalidFeed);
  Json missing = good;
  missing.erase("signature");
  EXPECT_EQ(verify(with_envelope(missing)).error().kind, RuntimeErrorKind::InvalidFeed);
  // Scalars and null are refused with a detail that names struct RuntimeEnvelope.
  for (const auto& other : {Json(nullptr), Json(true), Json(1), Json("x")}) {
    const auto result = verify(with_envelope(other));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().detail.find("struct RuntimeEnvelope"), std::string::npos) << result.error().detail;
  }

  // The array form of four values in member order.
  const Json as_array = Json::array({1, good["keyId"], good["manifest"], good["signature"]});
  // The array of four values is accepted as if the members were named, while an array of three
  // values is refused.
  EXPECT_EQ(kind_of(as_array), "ok");
  EXPECT_EQ(verify(with_envelope(Json::array({1, good["keyId"], good["manifest"]}))).error().kind,
            RuntimeErrorKind::InvalidFeed);

  Json unknown_key = good;
  unknown_key["keyId"] = "another-key";
  // A key id that is not in the pinned list gives BadSignature with no detail, not a feed error.
  EXPECT_EQ(kind_of(unknown_key), is(RuntimeErrorKind::BadSignature));

  // A bad signature comes before a manifest that cannot be written canonically.
  Json float_manifest = good;
  float_manifest["manifest"]["archiveSize"] = 2.5;
  // The signature is still valid, so the non-integer size is caught while the manifest is written
  // canonically, before the signature is checked.
  EXPECT_EQ(kind_of(float_manifest), is(RuntimeErrorKind::InvalidManifest, "non-integer number"));
  float_manifest["signature"] = "AAAA";
  // "AAAA" decodes to 3 bytes rather than 64, so signature decoding fails before the manifest is
  // ever written.
  EXPECT_EQ(kind_of(float_manifest), is(RuntimeErrorKind::BadSignature));
}

TEST_F(Feed, StrictSignatureDecodingAndVerification) {
  const Json good = key_.envelope(manifest_);
  const std::string signature = good["signature"];
  // 64 bytes make 21 groups of three plus one leftover byte, which gives 22 groups of four
  // characters (88 in all) ending in "==".
  ASSERT_EQ(signature.size(), 88u);
  // The raw bytes are R in bytes 0 to 31 and S in bytes 32 to 63, and the cases below alter them.
  const std::string raw = *decode_strict_base64(signature);

  // Standard base64 written here by hand, so that the decoder is not checked against itself.
  const auto encode = [](std::string bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    // Each full 3-byte group becomes four 6-bit characters, highest bits first.
    for (; i + 3 <= bytes.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                         static_cast<unsigned char>(bytes[i + 2]);
      for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(v >> shift) & 63];
    }
    // One leftover byte gives two characters and "==", and two leftover bytes give three
    // characters and "=".
    if (bytes.size() - i == 1) {
      const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
      text += kAlphabet[(v >> 18) & 63], text += kAlphabet[(v >> 12) & 63], text += "==";
    } else if (bytes.size() - i == 2) {
      const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
      text += kAlphabet[(v >> 18) & 63], text += kAlphabet[(v >> 12) & 63], text += kAlphabet[(v >> 6) & 63], text += "=";
    }
    return text;
  };
  // The hand encoder must reproduce the signature exactly, which confirms the decoder's bytes
  // before they are used to build the bad cases.
  ASSERT_EQ(encode(raw), signature);

  std::string trailing_bits = signature;
  // Character 85 holds the last 2 bits of byte 63 followed by 4 bits that must be zero, so it can
  // only be A, Q, g or w. The change turns these into B, P, f or v, each with non-zero low bits,
  // which a strict decoder refuses.
  trailing_bits[85] = trailing_bits[85] == 'A' ? 'B' : static_cast<char>(trailing_bits[85] ^ 1);  // low bits of the last data character
  std::string flipped = raw;
  // The bit flip leaves a well-formed 64-byte signature that must still fail the Ed25519 check.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  // S + L: the same signature with its scalar half raised by the group order.
  std::string s_plus_l = raw;
  static constexpr std::array<unsigned char, 32> kOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // This adds the group order to S byte by byte in little-endian order, carrying into the next
  // byte. A verifier that accepted an S at or above the order would accept this altered copy.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(s_plus_l[32 + i]) + kOrder[i] + carry;
    s_plus_l[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // R of small order (the identity point).
  std::string small_r = raw;
  small_r.replace(0, 32, std::string("\x01") + std::string(31, '\0'));

  // Every case must fail as BadSignature with no detail, whether the text fails strict decoding or
  // the bytes fail the check.
  const std::string cases[] = {
      signature.substr(0, 86),          // no padding
      signature.substr(0, 86) + "=",    // half the padding
      trailing_bits,                    // non-zero trailing bits
      encode(raw.substr(0, 63)),        // 63 bytes
      encode(raw + "x"),                // 65 bytes
      signature + "\n",                 // nothing is ignored
      " " + signature,
      encode(flipped),
      encode(s_plus_l),
      encode(small_r),
      "",
  };
  for (const auto& bad : cases) {
    Json envelope = good;
    envelope["signature"] = bad;
    EXPECT_EQ(verify(with_envelope(envelope)), std::unexpected(error(RuntimeErrorKind::BadSignature))) << bad;
  }
}

// Every unusable pinned key fails as BadSignature, whether it lacks its padding, decodes to the
// wrong length, has text after the padding, is not a point, or is a small-order point.
TEST_F(Feed, PinnedKeysThatDoNotDecodeOrAreNotPointsRefuse) {
  const Json index = key_.index(manifest_, kTarget);
  const std::string id = key_.key_id();
  // y = 2 is not the y-coordinate of any curve point; the identity is a point but of small order.
  const std::string not_a_point = "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string identity = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  for (const std::string& key : {key_.public_key().substr(0, 43), std::string("AAAA"), not_a_point, identity,
                                 key_.public_key() + "AAAA"}) {
    const std::array<PinnedReleaseKey, 1> keys{{{id, key}}};
    EXPECT_EQ(verify_runtime_index(index, keys, kTarget), std::unexpected(error(RuntimeErrorKind::BadSignature))) << key;
  }
  // The first entry with the id is used.
  const std::array<PinnedReleaseKey, 2> twice{{{id, identity}, {id, key_.public_key()}}};
  EXPECT_FALSE(verify_runtime_index(index, twice, kTarget));
  const std::array<PinnedReleaseKey, 2> second{{{"other-key-id-000001", identity}, {id, key_.public_key()}}};
  EXPECT_TRUE(verify_runtime_index(index, second, kTarget));
}

TEST_F(Feed, NotAPointFailsBeforeTheCanonicalForm) {
  Json manifest = manifest_;
  manifest["archiveSize"] = 1.5;
  const std::array<PinnedReleaseKey, 1> keys{{{key_.key_id(), "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}};
  // A key that is not a point fails when the key is decoded, before the non-integer size is
  // reached.
  EXPECT_EQ(verify_runtime_index(key_.index(manifest, kTarget), keys, kTarget),
            std::unexpected(error(RuntimeErrorKind::BadSignature)));
  // A small-order key decodes as a point, so the canonical form is judged first.
  const std::array<PinnedReleaseKey, 1> small{{{key_.key_id(), "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}};
  EXPECT_EQ(verify_runtime_index(key_.index(manifest, kTarget), small, kTarget),
            std::unexpected(error(RuntimeErrorKind::InvalidManifest, "non-integer number")));
}

TEST_F(Feed, ManifestChecksInTheirOrder) {
  // Members of the fixture manifest are overridden and the result is signed as it is, so every
  // outcome here comes from the manifest checks.
  const auto with = [&](std::initializer_list<std::pair<std::string, Json>> members) {
    Json manifest = manifest_;
    for (const auto& [name, value] : members) manifest[name] = value;
    return manifest;
  };
  // Each row with two faults shows which check runs first: platform before names, names before
  // entry points, entry points before digest, and digest before size. The non-ASCII id is refused
  // earlier still, by the canonical form.
  const struct {
    Json manifest;
    std::string detail;  // "" for accepted
  } cases[] = {
      {with({{"platform", "windows-x86_64"}, {"runtimeId", ".hidden"}}), "platform"},
      {with({{"runtimeId", ".hidden"}, {"executable", "../x"}}), "names"},
      {with({{"runtimeId", "a/b"}}), "names"},
      {with({{"runtimeId", std::string(201, 'a')}}), "names"},
      {with({{"runtimeId", "r\xc3\xa9"}}), "non-printable or non-ASCII text"},  // refused by the signed form
      {with({{"archive", ""}}), "names"},
      {with({{"runtimeId", std::string(200, 'a')}, {"archive", "a..b"}}), ""},
      {with({{"executable", "./python.exe"}}), "entry points"},
      {with({{"executable", "\\python.exe"}}), "entry points"},
      {with({{"executable", "C:python.exe"}}), "entry points"},
      {with({{"installer", "..\\install.py"}, {"archiveSha256", "g"}}), "entry points"},
      {with({{"executable", "python\\python.exe"}, {"installer", "python/install.py"}}), ""},
      {with({{"archiveSha256", std::string(63, 'a')}}), "digest"},
      {with({{"archiveSha256", std::string(65, 'a')}}), "digest"},
      {with({{"archiveSha256", std::string(63, 'a') + "g"}, {"archiveSize", 0}}), "digest"},
      {with({{"archiveSha256", std::string(64, 'F')}}), ""},
      {with({{"archiveSize", 0}}), "size"},
      {with({{"archiveSize", 268435457}}), "size"},
      {with({{"archiveSize", 268435456}}), ""},
  };
  // Runtime ids of up to 200 characters pass, and "a..b" passes as an archive name. Entry points
  // may not start with "./", a backslash or a drive prefix, and may not climb with "..". The
  // digest must be 64 hex characters, and uppercase is accepted. Sizes from 1 to 2^28 pass.
  for (const auto& [manifest, detail] : cases) {
    const auto result = verify_manifest(manifest);
    if (detail.empty()) {
      EXPECT_TRUE(result) << manifest.dump() << " " << result.error().detail;
    } else {
      EXPECT_EQ(result, std::unexpected(error(RuntimeErrorKind::InvalidManifest, detail))) << manifest.dump();
    }
  }
}

TEST_F(Feed, ManifestReadingAfterTheSignature) {
  Json thirteen = manifest_;
  // The extra member makes thirteen members, one more than the twelve the array form below lists.
  // It is signed too, so the failure comes from reading the manifest and its detail names the
  // member.
  thirteen["extra"] = "signed too";
  auto result = verify_manifest(thirteen);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RuntimeErrorKind::InvalidManifest);
  EXPECT_NE(result.error().detail.find("extra"), std::string::npos);

  // A negative or textual size, a non-text capability, a null createdAt and a numeric id all pass
  // the signature but fail the reading as InvalidManifest.
  for (const auto& [member, value] : std::initializer_list<std::pair<std::string, Json>>{
           {"archiveSize", -1}, {"archiveSize", "5"}, {"capabilities", Json::array({1})}, {"createdAt", nullptr},
           {"runtimeId", 5}}) {
    Json manifest = manifest_;
    manifest[member] = value;
    result = verify_manifest(manifest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, RuntimeErrorKind::InvalidManifest) << member;
  }
  Json missing = manifest_;
  missing.erase("createdAt");
  EXPECT_EQ(verify_manifest(missing).error().kind, RuntimeErrorKind::InvalidManifest);
  EXPECT_EQ(verify_manifest(Json("text")).error().kind, RuntimeErrorKind::InvalidManifest);

  // The array form of the twelve values in member order.
  Json as_array = Json::array();
  // The twelve values must appear in this order, and the array form must read to the same manifest
  // as the object form.
  for (const auto* name : {"runtimeId", "platform", "zentrikSha", "pythonVersion", "pythonSha256", "archive",
                           "archiveSha256", "archiveSize", "executable", "installer", "capabilities", "createdAt"}) {
    as_array.push_back(manifest_[name]);
  }
  const auto verified = verify_manifest(as_array);
  ASSERT_TRUE(verified) << verified.error().detail;
  EXPECT_EQ(verified->manifest, *read_runtime_manifest(manifest_));
}

TEST_F(Feed, RepeatedNamesKeepTheLastValueInsideTheSignedManifest) {
  // The signature covers the manifest as read: a repeated name counts once, with its last value.
  Json manifest = manifest_;
  manifest["runtimeId"] = "20250111-b";
  // The signature covers the manifest with only the later runtimeId.
  const std::string signature = key_.sign_manifest(manifest);
  std::string manifest_text = support::write_json(manifest);
  // The inserted member goes right after the opening brace, so it appears earlier in the text than
  // the signed runtimeId. The reader keeps the later value, and the canonical text then matches
  // what was signed.
  manifest_text.insert(1, R"("runtimeId":"first-value",)");
  // schemaVersion is also repeated in the envelope, and that is accepted.
  const std::string text = R"({"platforms":{"linux-x86_64":{"envelope":{"schemaVersion":1,"schemaVersion":1,"keyId":")" +
                           key_.key_id() + R"(","manifest":)" + manifest_text + R"(,"signature":")" + signature + R"("}}}})";
  const auto verified = verify(parse(text));
  ASSERT_TRUE(verified) << verified.error().detail;
  EXPECT_EQ(verified->manifest.runtime_id, "20250111-b");
}

// Names of up to 200 characters pass, while an empty name, a leading dot, a space, either slash, a
// colon or non-ASCII bytes are refused.
TEST(RuntimeNames, Table) {
  EXPECT_TRUE(is_valid_runtime_name("20250110-a_b.c"));
  EXPECT_TRUE(is_valid_runtime_name(std::string(200, 'z')));
  EXPECT_FALSE(is_valid_runtime_name(std::string(201, 'z')));
  for (const auto* bad : {"", ".x", "a b", "a/b", "a\\b", "a:b", "\xd0\xb0"}) EXPECT_FALSE(is_valid_runtime_name(bad)) << bad;
}

// A runtime id names a folder beside the pointer files and the staging folders: the names of those are
// refused, whatever is one character away from them is not.
TEST(RuntimeIds, TheRuntimeFoldersOwnNamesAreRefusedAtTheEdgeOfTheRule) {
  // An id is refused when it equals current.json or previous.json, or ends in .partial, even at
  // the full 200 characters. Any one-character change makes it acceptable, and the comparison is
  // case-sensitive. The ".partial" and ".download-" ids also start with a dot.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"current.json", false},
      {"previous.json", false},
      {"x.partial", false},
      {"20250110-a.partial", false},
      {"current.json.partial", false},
      {std::string(192, 'z') + ".partial", false},
      {".partial", false},
      {".download-0123456789abcdef", false},
      {"current.jso", true},
      {"current.json5", true},
      {"xcurrent.json", true},
      {"previous.json.x", true},
      {"Current.json", true},  // file names here tell capitals apart
      {"partial", true},
      {"x.partia", true},
      {"x.partial.y", true},
      {"x_partial", true},
      {"download-1", true},
      {"20250110-a", true},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_runtime_id(id), valid) << id;
}

TEST_F(Feed, AManifestWhoseIdTakesAPointerOrStagingNameIsRefused) {
  for (const auto* id : {"current.json", "previous.json", "x.partial"}) {
    Json manifest = manifest_;
    manifest["runtimeId"] = id;
    EXPECT_EQ(verify_manifest(manifest), std::unexpected(error(RuntimeErrorKind::InvalidManifest, "names"))) << id;
    // The archive's name never names anything on disk: only the name rule applies to it.
    manifest = manifest_;
    manifest["archive"] = id;
    EXPECT_TRUE(verify_manifest(manifest)) << "archive " << id;
  }
}

}  // namespace
}  // namespace halvenor::runtime
