/*
 * Runs the health check's three repairs in order. check_runtime_health resolves the profile's data
 * folder and first has repair_runtime test the current runtime under the RuntimeFolderLock. That
 * lock is released when repair_runtime returns, before the sync client's capabilities are read,
 * and the client's capabilities are read only when the runtime was kept. A leftover run marker is
 * then deleted under the sync lock. Every removal ignores its error code and nothing is returned.
 */
#include "runtime/runtime_health.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

#include "runtime/runtime_feed.hpp"
#include "runtime/runtime_folders.hpp"
#include "runtime/runtime_installation.hpp"
#include "runtime/sync_lock.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace halvenor::runtime {
namespace {

namespace fs = std::filesystem;

// stat follows links, so a link to a regular file counts, while a broken link or a folder gives
// false.
bool is_regular_file_followed(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

enum class InterpreterCheck { passed, failed, timed_out };

// A process that cannot be started is reported as failed and so leads to removal; a time-out is
// reported on its own so the caller can leave the runtime in place.
InterpreterCheck check_interpreter(const RuntimePointer& pointer) {
  support::ProcessCommand command;
  command.program = pointer.executable;
  command.arguments = {"-E", "-s", "-c", std::string(kRuntimeCheckScript)};
  command.environment = support::Environment::inherited();  // unchanged, unlike the self-test
  command.time_limit = kRuntimeCheckTimeLimit;
  const auto result = support::run_process(command);
  if (!result) return InterpreterCheck::failed;
  if (result->timed_out) return InterpreterCheck::timed_out;
  return result->exit_code == 0 ? InterpreterCheck::passed : InterpreterCheck::failed;
}

// Step 1; the pointer when it stays.
std::optional<RuntimePointer> repair_runtime(const fs::path& runtime_folder) {
  // Held until return, so no installation can switch current.json between reading it here and
  // deleting it below.
  const auto held = RuntimeFolderLock::acquire(runtime_folder);
  auto pointer = read_runtime_pointer(runtime_folder, kCurrentPointerFile);
  if (!pointer) return std::nullopt;
  switch (check_interpreter(*pointer)) {
    case InterpreterCheck::passed:
      return pointer;
    case InterpreterCheck::timed_out:
      return std::nullopt;
    case InterpreterCheck::failed:
      break;
  }
  std::error_code ignored;
  // current.json goes before the folder, so a removal cut short never leaves a pointer naming a
  // half-removed folder.
  fs::remove(runtime_folder / kCurrentPointerFile, ignored);
  // A pointer edited by hand could name any folder: only a runtime's own folder is removed.
  if (is_valid_runtime_id(pointer->runtime_id) && pointer->root == runtime_folder / pointer->runtime_id) {
    (void)remove_runtime_folder(pointer->root);
  }
  return std::nullopt;
}

}  // namespace

void check_runtime_health(const fs::path& profile_folder, bool legacy_takeover_pending,
                          const RuntimeCapabilitiesReader& read_capabilities) {
  const support::DataFolder data(profile_folder);
  const auto pointer = repair_runtime(data.runtime());

  const fs::path script = data.client() / "sync_client.py";
  if (pointer && !legacy_takeover_pending && is_regular_file_followed(script)) {
    const auto capabilities = read_capabilities(*pointer, script);
    // An empty list, which the reader gives when anything fails, also leads to deletion.
    if (std::ranges::find(capabilities, "schedulerCompanion") == capabilities.end()) {
      std::error_code ignored;
      fs::remove(script, ignored);
    }
  }

  const fs::path marker = data.client() / "current-run.json";
  if (is_regular_file_followed(marker)) {
    // Held while deleting, so a sync client starting now cannot lose the marker it writes.
    if (const auto hold = hold_sync_lock(profile_folder)) {
      std::error_code ignored;
      fs::remove(marker, ignored);
    }
  }
}

}  // namespace halvenor::runtime
