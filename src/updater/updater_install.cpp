/*
 * Replaces the program's file with an update package and can undo that. install_update_package
 * writes the bytes to a hidden sibling in the same folder and runs that file's self-test. It then
 * hard-links the current file to "<name>.previous" and renames the new file over the target, so
 * the path always names a whole program. StagingGuard removes the new file on any failure before
 * that rename. remove_stale_update_files clears what a cut-short install left, and
 * roll_back_update renames ".previous" back over the target.
 */
#include "updater/updater_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace halvenor::updater {

namespace {

// Takes the error number as an argument instead of reading errno, so a caller can save it before a
// cleanup call, as keep_previous does.
std::string failure(std::string_view what, int error_number) {
  std::string text(what);
  text += ": ";
  text += std::strerror(error_number);
  return text;
}

// Removes the temporary file unless the install got as far as renaming it.
class StagingGuard {
 public:
  explicit StagingGuard(std::filesystem::path path) : path_(std::move(path)) {}
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

std::expected<void, std::string> write_staging(const std::filesystem::path& staging, std::string_view bytes) {
  // A stale file of an install that was cut short is replaced; a planted link is never followed.
  ::unlink(staging.c_str());
  // O_CREAT with O_EXCL fails on any existing name, a symbolic link included, so a name recreated
  // after the unlink makes the open fail instead of writing through it. The file starts as 0600.
  support::FileDescriptor fd(
      ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!fd.valid()) return std::unexpected(failure("cannot create the new program file", errno));
  std::size_t written = 0;
  // write may store fewer bytes than asked; the loop resumes at `written` and retries a call cut
  // short by a signal.
  while (written < bytes.size()) {
    const auto count = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::unexpected(failure("cannot write the new program file", errno));
    written += static_cast<std::size_t>(count);
  }
  // The file becomes executable only after every byte is written, and is flushed before it is
  // closed, so the later rename moves a complete file.
  if (::fchmod(fd.get(), 0755) != 0) return std::unexpected(failure("cannot make the new program executable", errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(failure("cannot flush the new program file", errno));
  if (const int error = fd.close(); error != 0) return std::unexpected(failure("cannot close the new program file", error));
  return {};
}

std::expected<void, std::string> self_test(const std::filesystem::path& program, std::string_view offered_version,
                                           std::chrono::milliseconds limit) {
  support::ProcessCommand command;
  command.program = program;
  command.arguments = {std::string(kSelfTestSwitch)};
  command.environment = support::Environment::inherited();
  command.output = support::OutputMode::capture;
  command.capture_limit = 64 * 1024;
  command.time_limit = limit;
  auto result = support::run_process(command);
  // A child another thread forked while the file was still open for writing holds it until its own
  // exec; the kernel refuses to run the file meanwhile.
  for (int attempt = 0; attempt < 20 && !result && result.error().error_number == ETXTBSY; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    result = support::run_process(command);
  }
  // The checks run in this order: no start, time-out, non-zero exit, output past the 64 KiB
  // capture, then the line itself.
  if (!result) return std::unexpected(failure("the new program does not start", result.error().error_number));
  if (result->timed_out) return std::unexpected("the new program's self-test did not end in time");
  if (result->exit_code != 0) return std::unexpected("the new program's self-test failed");
  if (result->output_cut) return std::unexpected("the new program's self-test said too much");
  return check_self_test_line(result->output, offered_version);
}

// "folder/halvenor" -> "folder/halvenor.previous.partial": where the current file is linked before it
// becomes ".previous".
std::filesystem::path previous_link_sibling(const std::filesystem::path& target) {
  auto linking = previous_sibling(target);
  linking += ".partial";
  return linking;
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  support::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return std::unexpected(failure("cannot flush the program's folder", errno));
  return {};
}

// Keeps the current file as "<name>.previous": linked under a temporary name first, then renamed, so an
// older ".previous" is replaced in one step.
std::expected<void, std::string> keep_previous(const std::filesystem::path& target) {
  const auto previous = previous_sibling(target);
  const auto linking = previous_link_sibling(target);
  ::unlink(linking.c_str());
  if (::link(target.c_str(), linking.c_str()) != 0) return std::unexpected(failure("cannot keep the current program", errno));
  // rename replaces an older ".previous" in one step; on failure errno is saved before the extra
  // link is removed.
  if (::rename(linking.c_str(), previous.c_str()) != 0) {
    const int error = errno;
    ::unlink(linking.c_str());
    return std::unexpected(failure("cannot keep the current program", error));
  }
  return {};
}

}  // namespace

std::filesystem::path previous_sibling(const std::filesystem::path& target) {
  auto previous = target;
  previous += ".previous";
  return previous;
}

std::filesystem::path update_staging_sibling(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".update");
}

// The output must be one newline-terminated JSON object whose "version" string equals the offered
// text byte for byte: offered "1.4.0" passes {"version":"1.4.0"}, while "1.4.0+7" fails.
std::expected<void, std::string> check_self_test_line(std::string_view output, std::string_view offered_version) {
  if (!output.ends_with('\n')) return std::unexpected("the new program's self-test gave no line");
  output.remove_suffix(1);
  if (output.find('\n') != std::string_view::npos) {
    return std::unexpected("the new program's self-test gave more than one line");
  }
  const auto line = support::parse_json(output);
  if (!line || !line->is_object()) return std::unexpected("the new program's self-test did not give a JSON object");
  const auto version = line->find("version");
  if (version == line->end() || !version->is_string()) {
    return std::unexpected("the new program's self-test does not name its version");
  }
  const auto& named = version->get_ref<const std::string&>();
  if (named != offered_version) {
    return std::unexpected("the new program is version " + named + ", not the offered " + std::string(offered_version));
  }
  return {};
}

std::expected<void, std::string> install_update_package(const VerifiedPackage& package,
                                                        std::string_view offered_version,
                                                        const std::filesystem::path& target,
                                                        std::chrono::milliseconds self_test_limit) {
  if (target.empty() || !target.is_absolute()) return std::unexpected("the program's own path is unknown");
  const auto staging = update_staging_sibling(target);
  // From here every early return removes the staging file, whether the write, the self-test or
  // keeping the current file failed.
  StagingGuard guard(staging);
  if (auto written = write_staging(staging, package.bytes()); !written) return written;
  if (auto tested = self_test(staging, offered_version, self_test_limit); !tested) return tested;
  if (auto kept = keep_previous(target); !kept) return kept;
  // The staging file is in the target's folder, so this rename swaps the path in one step. If it
  // fails, ".previous" already links the unchanged current file.
  if (::rename(staging.c_str(), target.c_str()) != 0) return std::unexpected(failure("cannot replace the program", errno));
  guard.release();
  // The new program is in place: a folder that cannot be flushed now only makes the rename less
  // durable, and reporting a failure would have the window offer an install that has happened.
  (void)sync_folder(target.parent_path());
  return {};
}

void remove_stale_update_files(const std::filesystem::path& target) {
  // Leaves ".previous" alone, since roll_back_update needs it.
  if (target.empty() || !target.is_absolute()) return;
  ::unlink(update_staging_sibling(target).c_str());
  ::unlink(previous_link_sibling(target).c_str());
}

std::expected<void, std::string> roll_back_update(const std::filesystem::path& target) {
  const auto previous = previous_sibling(target);
  // A missing ".previous" leaves nothing to restore and counts as success; after a rollback that
  // name is gone, so a second call does nothing.
  if (::access(previous.c_str(), F_OK) != 0) return {};
  if (::rename(previous.c_str(), target.c_str()) != 0) return std::unexpected(failure("cannot restore the program", errno));
  // Unlike after an install, a folder that cannot be flushed is reported here.
  return sync_folder(target.parent_path());
}

}  // namespace halvenor::updater
