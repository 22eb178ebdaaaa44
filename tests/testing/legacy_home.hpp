#pragma once

// A profile folder holding the files of an installation made from a terminal, and scheduler operations
// that record what they are asked and answer as scripted.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/scheduler_ops.hpp"
#include "testing/temporary_folder.hpp"

namespace halvenor::testing {

class LegacyHome {
 public:
  [[nodiscard]] const std::filesystem::path& profile() const { return folder_.path(); }
  [[nodiscard]] std::filesystem::path client() const { return profile() / ".zentrik" / "client"; }
  [[nodiscard]] std::filesystem::path companion() const { return profile() / ".zentrik" / "companion"; }

  std::filesystem::path put_client(std::string_view name, std::string_view content = {}) const {
    return folder_.put(std::filesystem::path(".zentrik") / "client" / name, content);
  }
  std::filesystem::path put_companion(std::string_view name, std::string_view content = {}) const {
    return folder_.put(std::filesystem::path(".zentrik") / "companion" / name, content);
  }
  // symlink_status does not follow links, so a dangling link still counts as present. The error
  // code is discarded, so a missing or unreachable path reads as false rather than throwing.
  [[nodiscard]] bool client_has(std::string_view name) const {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(client() / name, ignored));
  }
  [[nodiscard]] static std::string contents(const std::filesystem::path& file) {
    return TemporaryFolder::contents(file);
  }

  // A complete installation started by wscript.exe through the task "Zentrik Sync (tester)".
  void wscript_installation(std::string_view client_id = "legacy-a", std::string_view api = "https://api.example") const {
    // Four files make the installation complete: a receipt naming wscript.exe as launcher, the
    // protected credential, the release trust and the launch script.
    put_client("scheduled-task.json", receipt("wscript.exe", "Zentrik Sync (tester)", client_id, api));
    put_client("credential.dpapi", "protected");
    put_client("release-trust.json", R"({"keys":[{"id":"k1"}],"channel":"stable"})");
    put_client("sync-client.ps1", "& python sync_client.py --update-policy manual");
  }

  [[nodiscard]] static std::string receipt(std::string_view launcher, std::string_view task_name,
                                           std::string_view client_id = "legacy-a",
                                           std::string_view api = "https://api.example") {
    // Arguments are pasted in as they are. For example, receipt("wscript.exe", "T") gives
    // {"version":1,"clientId":"legacy-a","providers":["codex","claude"],"launcher":"wscript.exe","taskName":"T",...}.
    return std::string(R"({"version":1,"clientId":")") + std::string(client_id) +
           R"(","providers":["codex","claude"],"launcher":")" + std::string(launcher) + R"(","taskName":")" +
           std::string(task_name) + R"(","displayName":"Desk","controlPlaneUrl":")" + std::string(api) + R"("})";
  }

  [[nodiscard]] static std::string terminal_config(std::string_view client_id, std::string_view policy = "manual") {
    return std::string(R"({"version":1,"clientId":")") + std::string(client_id) +
           R"(","displayName":"Desk","providers":["kimi"],"updatePolicy":")" + std::string(policy) +
           R"(","controlPlaneUrl":"https://api.example"})";
  }

 private:
  TemporaryFolder folder_{"halvenor-legacy"};
};

// Scheduler operations that answer as told and remember every call.
class ScriptedSchedulerOps final : public legacy::LegacySchedulerOps {
 public:
  struct Call {
    std::string operation;
    legacy::LegacyScheduler scheduler;
  };

  // The call is recorded before the hook runs. A hook that throws therefore still leaves the call
  // in `calls`, and the scripted answer is never returned.
  std::expected<void, legacy::LegacyError> disable_scheduler_entry(const legacy::LegacyScheduler& scheduler,
                                                                   const std::filesystem::path&) override {
    calls.push_back({"disable", scheduler});
    if (during_disable) during_disable();
    return answer(disable_error);
  }
  std::expected<void, legacy::LegacyError> enable_scheduler_entry(const legacy::LegacyScheduler& scheduler,
                                                                  const std::filesystem::path&) override {
    calls.push_back({"enable", scheduler});
    if (during_enable) during_enable();
    return answer(enable_error);
  }
  std::expected<void, legacy::LegacyError> delete_scheduler_entry(const legacy::LegacyScheduler& scheduler,
                                                                  const std::filesystem::path&) override {
    calls.push_back({"delete", scheduler});
    return answer(delete_error);
  }
  std::expected<support::SecretString, legacy::LegacyError> decrypt_credential_file(
      const std::filesystem::path&) override {
    // No task is involved in decrypting, so the call is recorded with NoScheduler.
    calls.push_back({"decrypt", legacy::NoScheduler{}});
    // `decrypted` starts out holding a value, so decryption succeeds unless a test resets it to
    // nullopt; only then is decrypt_error returned.
    if (decrypted) return support::SecretString::copy_of(*decrypted);
    return std::unexpected(decrypt_error);
  }

  // Names come back in call order; a disable followed by a decrypt gives {"disable", "decrypt"}.
  [[nodiscard]] std::vector<std::string> operations() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.operation);
    return names;
  }

  // Runs while the task is being switched off (a look at the stores meanwhile, or the process ending
  // there, as a throw).
  std::function<void()> during_disable;
  // The same while the task is being switched on again.
  std::function<void()> during_enable;
  // A nullopt error field means the matching operation succeeds.
  std::optional<legacy::LegacyError> disable_error;
  std::optional<legacy::LegacyError> enable_error;
  std::optional<legacy::LegacyError> delete_error;
  std::optional<std::string> decrypted = "legacy-token";
  legacy::LegacyError decrypt_error = legacy::LegacyError::host("credential decrypt: exit 1");
  std::vector<Call> calls;

 private:
  // Turns a set error into an unexpected result and an empty optional into success.
  static std::expected<void, legacy::LegacyError> answer(const std::optional<legacy::LegacyError>& error) {
    if (error) return std::unexpected(*error);
    return {};
  }
};

}  // namespace halvenor::testing
