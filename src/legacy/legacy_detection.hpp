#pragma once

// Recognises an installation made from a terminal by its files in the data folder's client part.
// Detection only reads.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/legacy_error.hpp"
#include "support/json.hpp"

namespace halvenor::legacy {

// The legacy installer's launchd labels all begin with this; any other label names a job of another
// program.
inline constexpr std::string_view kLaunchdLabelPrefix = "com.zentrik.zentrik-sync.";

inline constexpr std::size_t kMaxTerminalConfigBytes = 65'536;
inline constexpr std::size_t kMaxReceiptFieldBytes = 300;

// The content of terminal.json (its version is checked, not kept).
struct TerminalConfig {
  std::string client_id;
  std::string display_name;
  std::vector<std::string> providers;
  std::string update_policy;
  std::string control_plane_url;
  friend bool operator==(const TerminalConfig&, const TerminalConfig&) = default;
};

// NotFound when there is no installation; any other error when one is present but unusable. The
// checks run in a fixed order and the first fault is the answer.
[[nodiscard]] std::expected<LegacyInstallation, LegacyError> detect_legacy_installation(
    const std::filesystem::path& profile_folder);

// Whether detection could have given `scheduler` for this profile folder: a task name of 1 to 300
// bytes; a launchd label of 1 to 300 bytes with the legacy prefix, naming no other folder, whose plist
// is the one detection computes for it. A record read back is held to the same rules before anything
// it names is deleted.
[[nodiscard]] bool is_detectable_scheduler(const std::filesystem::path& profile_folder,
                                           const LegacyScheduler& scheduler);

// terminal.json, or terminal.json.partial when terminal.json gives none.
[[nodiscard]] std::optional<TerminalConfig> read_terminal_config(const std::filesystem::path& profile_folder);
[[nodiscard]] std::optional<TerminalConfig> parse_terminal_config(const std::filesystem::path& file);

// True when the terminal configuration names `client_id` while another client is stored.
[[nodiscard]] bool terminal_config_names_client(const std::filesystem::path& profile_folder,
                                                std::string_view client_id,
                                                const std::optional<std::string>& other_client_id);

// "manual" when the script's first "--update-policy" is followed by "manual"; "automatic" otherwise.
[[nodiscard]] std::string launcher_update_policy(const std::filesystem::path& script);
// The tokens of a launcher script: runs of characters other than white space and quotes.
[[nodiscard]] std::vector<std::string_view> launcher_tokens(std::string_view script);

// A receipt string of 1 to 300 bytes, as it stands; else Invalid "receipt field".
[[nodiscard]] std::expected<std::string, LegacyError> receipt_string_field(const support::Json& receipt,
                                                                           std::string_view key);

// The legacy files are peers' documents: read leniently, a repeated key's last value counts.
[[nodiscard]] std::optional<support::Json> read_legacy_json(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace halvenor::legacy
