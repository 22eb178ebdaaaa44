/*
 * Checks the provider id filter: is_known_provider accepts five lower-case ids compared byte for
 * byte, and rejects case changes, whitespace, the empty string and near matches.
 * retain_known_providers filters a list through it, keeping order and duplicates.
 */
#include "connection/provider_ids.hpp"

#include <gtest/gtest.h>

namespace halvenor::connection {
namespace {

TEST(ProviderIds, OnlyTheFiveIdsByteForByte) {
  for (const char* id : {"kimi", "codex", "claude", "cursor", "opencode"}) EXPECT_TRUE(is_known_provider(id)) << id;
  for (const char* id : {"Codex", "CODEX", " codex", "codex ", "codex\n", "", "codexx", "open code", "gemini"}) {
    EXPECT_FALSE(is_known_provider(id)) << '"' << id << '"';
  }
}

TEST(ProviderIds, RetainKeepsOrderAndRepeatsAndDropsTheRest) {
  EXPECT_EQ(retain_known_providers({"cursor", "windsurf", "codex", "codex"}),
            (std::vector<std::string>{"cursor", "codex", "codex"}));
  EXPECT_EQ(retain_known_providers({}), std::vector<std::string>{});
  EXPECT_EQ(retain_known_providers({"Kimi", "x"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvenor::connection
