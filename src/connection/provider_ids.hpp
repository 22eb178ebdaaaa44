#pragma once

// The AI applications whose work the sync client records: a closed list of ids, compared byte for byte.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::connection {

inline constexpr std::array<std::string_view, 5> kProviderIds = {"kimi", "codex", "claude", "cursor", "opencode"};

// True exactly for one of the five ids; case, surrounding blanks and any other text make it false.
[[nodiscard]] bool is_known_provider(std::string_view id) noexcept;

// The provider ids of `ids` in their order, duplicates kept; anything else is dropped silently.
[[nodiscard]] std::vector<std::string> retain_known_providers(const std::vector<std::string>& ids);

}  // namespace halvenor::connection
