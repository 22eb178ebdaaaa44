#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "support/files.hpp"

extern char** environ;

namespace halvenor::support {

Environment Environment::inherited() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.entries_.emplace_back(*entry);
  }
  return environment;
}

std::string_view Environment::name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const std::string& entry : entries_) {
    if (name_of(entry) == name && entry.size() > name.size()) {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
  remove(name);
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  entries_.push_back(std::move(entry));
}

void Environment::remove(std::string_view name) {
  remove_if([name](std::string_view candidate) { return candidate == name; });
}

bool is_python_variable(std::string_view name) { return name.starts_with("PYTHON"); }

namespace {

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// A pipe whose parent end we read; both ends are close-on-exec so that no other child started at the
// same time from another thread inherits them.
struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

std::expected<Pipe, int> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both captured streams as they fill, so that a child blocked on a full pipe is always drained.
// A stream that fails to read is abandoned; the child then sees a broken pipe rather than a stall.
void drain(FileDescriptor& output_fd, std::string& output, FileDescriptor& error_fd, std::string& error_output) {
  constexpr std::size_t chunk = 64 * 1024;
  std::array<FileDescriptor*, 2> fds{&output_fd, &error_fd};
  std::array<std::string*, 2> sinks{&output, &error_output};
  while (output_fd.valid() || error_fd.valid()) {
    std::array<pollfd, 2> polled{};
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll ignores negative descriptors.
      polled[i] = pollfd{fds[i]->get(), POLLIN, 0};
    }
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      output_fd.reset();
      error_fd.reset();
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i]->valid() || polled[i].revents == 0) {
        continue;
      }
      std::string& sink = *sinks[i];
      const std::size_t start = sink.size();
      sink.resize(start + chunk);
      const ssize_t got = ::read(fds[i]->get(), sink.data() + start, chunk);
      sink.resize(start + static_cast<std::size_t>(got > 0 ? got : 0));
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        fds[i]->reset();
      }
    }
  }
}

}  // namespace

std::expected<ProcessResult, ProcessError> run_process(const ProcessCommand& command) {
  const auto spawn_failure = [](int error) {
    return std::unexpected(ProcessError{ProcessError::Kind::spawn_failed, error});
  };

  // A relative path with a slash would otherwise be looked up from the child's working folder.
  std::filesystem::path program = command.program;
  const bool search_path = program.native().find('/') == std::string::npos;
  if (!search_path && program.is_relative()) {
    std::error_code ignored;
    program = std::filesystem::absolute(program, ignored);
  }

  std::vector<std::string> argument_texts;
  argument_texts.reserve(command.arguments.size() + 1);
  argument_texts.push_back(command.program.native());
  argument_texts.insert(argument_texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<std::string> environment_texts = command.environment.entries();
  std::vector<char*> argv = pointers_to(argument_texts);
  std::vector<char*> envp = pointers_to(environment_texts);

  SpawnActions actions;
  if (const int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      rc != 0) {
    return spawn_failure(rc);
  }
  // The write ends of the capture pipes: open until the child has its copies, then closed here so
  // that the child's exit ends the drain with end-of-file.
  std::vector<FileDescriptor> pending_write_ends;
  std::array<FileDescriptor, 2> read_ends;
  const std::array<std::pair<int, OutputMode>, 2> streams{
      std::pair{STDOUT_FILENO, command.output}, std::pair{STDERR_FILENO, command.error_output}};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto [child_fd, mode] = streams[i];
    if (mode == OutputMode::capture) {
      auto pipe = make_pipe();
      if (!pipe) {
        return spawn_failure(pipe.error());
      }
      if (const int rc = posix_spawn_file_actions_adddup2(actions.get(), pipe->write_end.get(), child_fd); rc != 0) {
        return spawn_failure(rc);
      }
      read_ends[i] = std::move(pipe->read_end);
      pending_write_ends.push_back(std::move(pipe->write_end));
    } else if (mode == OutputMode::discard) {
      if (const int rc = posix_spawn_file_actions_addopen(actions.get(), child_fd, "/dev/null", O_WRONLY, 0);
          rc != 0) {
        return spawn_failure(rc);
      }
    }
  }
  // Descriptors opened without close-on-exec by libraries must not leak into the child either.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1); rc != 0) {
    return spawn_failure(rc);
  }
  if (command.working_folder) {
    if (const int rc = posix_spawn_file_actions_addchdir_np(actions.get(), command.working_folder->c_str()); rc != 0) {
      return spawn_failure(rc);
    }
  }

  // The child starts with no blocked signals and default dispositions: a parent that ignores SIGPIPE
  // (as network libraries ask) must not hand that on.
  SpawnAttributes attributes;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(attributes.get(), &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(attributes.get(), &signals);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  const int rc = search_path ? posix_spawnp(&child, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                            envp.data())
                             : posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                           envp.data());
  pending_write_ends.clear();
  if (rc != 0) {
    return spawn_failure(rc);
  }

  ProcessResult result;
  drain(read_ends[0], result.output, read_ends[1], result.error_output);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(ProcessError{ProcessError::Kind::wait_failed, errno});
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace halvenor::support
