/*
 * Pins the release key the sync client trusts and repairs a client that fails its self-check.
 * write_release_trust reduces the stored trust to the entry for the pinned key, writes it once as
 * release-trust.json, and afterwards only compares the file with it. restore_client_if_broken puts
 * back the previous copy when that copy passes, or deletes the script, and logs each outcome as a
 * launcher event.
 */
#include "sync/release_trust.hpp"

#include <limits>
#include <string>
#include <system_error>

#include "connection/utf8.hpp"
#include "runtime/runtime_capabilities.hpp"
#include "support/files.hpp"
#include "sync/client_launches.hpp"
#include "sync/status_files.hpp"

namespace halvenor::sync {

namespace {

using support::Json;

// Copies every "*.py" entry of `previous` into `client`, each through ".restore-<name>". False at the
// first listing, copy or rename error.
bool restore_from(const std::filesystem::path& previous, const std::filesystem::path& client) {
  std::error_code error;
  std::filesystem::directory_iterator entries(previous, error);
  if (error) return false;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    const auto name = entries->path().filename();
    if (name.extension() != ".py") continue;
    // Each file is copied under a staging name and then renamed, so the name in `client` only ever
    // changes to a complete copy. overwrite_existing reuses a staging file left by an interrupted
    // attempt. Files already renamed stay in place when a later one fails.
    const auto staging = client / (".restore-" + name.string());
    if (!std::filesystem::copy_file(entries->path(), staging, std::filesystem::copy_options::overwrite_existing,
                                    error)) {
      return false;
    }
    std::filesystem::rename(staging, client / name, error);
    if (error) return false;
  }
  return !error;
}

}  // namespace

std::expected<std::filesystem::path, ReleaseTrustError> write_release_trust(const std::filesystem::path& home,
                                                                            const Json& release_trust,
                                                                            const runtime::PinnedReleaseKey& pin) {
  const Json* keys = json_member(release_trust, "keys");
  if (keys == nullptr || !keys->is_object()) return std::unexpected(ReleaseTrustError::unknown);
  Json kept = Json::object();
  // Keeps only the entry under the pinned key id whose publicKey, with surrounding white space
  // trimmed, equals the pinned key. A missing or non-text publicKey compares as empty text. The
  // entry is copied whole and untrimmed, so `kept` holds at most that one member.
  for (const auto& [key_id, entry] : keys->items()) {
    const Json* public_key = json_member(entry, "publicKey");
    const std::string_view text = public_key != nullptr && public_key->is_string()
                                      ? std::string_view(public_key->get_ref<const std::string&>())
                                      : std::string_view();
    if (key_id == pin.key_id && connection::utf8::trim_white_space(text) == pin.public_key) kept[key_id] = entry;
  }
  if (kept.empty()) return std::unexpected(ReleaseTrustError::unknown);
  const Json document = {{"keys", std::move(kept)}, {"version", 1}};

  const auto client = support::DataFolder(home).client();
  const auto path = client / "release-trust.json";
  // An existing file is never rewritten. One that is unreadable, is not JSON or holds a different
  // value gives `changed`. One that is equal as a JSON value, even with other spacing or key
  // order, is accepted as it is.
  if (is_present_file(path)) {
    const auto text = support::read_bounded(path, std::numeric_limits<std::size_t>::max());
    if (!text) return std::unexpected(ReleaseTrustError::changed);
    const auto existing = support::parse_json(*text);
    if (!existing || !support::json_equal(*existing, document)) return std::unexpected(ReleaseTrustError::changed);
    return path;
  }
  std::error_code error;
  std::filesystem::create_directories(client, error);
  if (error) return std::unexpected(ReleaseTrustError::write_failed);
  if (!support::write_atomically(path, support::write_json(document), support::partial_sibling(path))) {
    return std::unexpected(ReleaseTrustError::write_failed);
  }
  return path;
}

void restore_client_if_broken(const runtime::RuntimePointer& pointer, const std::filesystem::path& home,
                              std::chrono::milliseconds time_limit) {
  const auto client = support::DataFolder(home).client();
  const auto script = client / "sync_client.py";
  // With no script the run installs one, so there is nothing to restore.
  if (!is_present_file(script) || runtime::run_self_check(pointer.executable, script, time_limit)) return;
  append_launcher_event(client, "self_check_failed");
  const auto previous = client / "previous";
  const auto previous_script = previous / "sync_client.py";
  // The previous copy is used only when its own script passes the self-check and every file is put
  // back. A restore that stops part way falls through to deleting the script.
  if (is_present_file(previous_script) && runtime::run_self_check(pointer.executable, previous_script, time_limit) &&
      restore_from(previous, client)) {
    append_launcher_event(client, "runtime_restored");
    return;
  }
  append_launcher_event(client, "restore_unavailable");
  std::error_code ignored;
  std::filesystem::remove(script, ignored);
}

}  // namespace halvenor::sync
