#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "support/files.hpp"

extern char** environ;

namespace halvenor::support {

Environment::Environment(const Environment& other) {
  entries_.reserve(other.entries_.size());
  for (const SecretString& entry : other.entries_) {
    entries_.push_back(entry.clone());
  }
}

Environment& Environment::operator=(const Environment& other) {
  if (this != &other) {
    Environment copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Environment Environment::inherited() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.entries_.push_back(SecretString::copy_of(*entry));
  }
  return environment;
}

std::string_view Environment::name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const SecretString& entry : entries_) {
    const std::string_view text = entry.view();
    if (name_of(text) == name && text.size() > name.size()) {
      return text.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
  remove(name);
  SecretString entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name);
  entry.push_back('=');
  entry.append(value);
  entries_.push_back(std::move(entry));
}

void Environment::remove(std::string_view name) {
  remove_if([name](std::string_view candidate) { return candidate == name; });
}

std::vector<char*> Environment::exec_pointers() const {
  std::vector<char*> pointers;
  pointers.reserve(entries_.size() + 1);
  for (const SecretString& entry : entries_) {
    // exec only reads them.
    pointers.push_back(const_cast<char*>(entry.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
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

using Clock = std::chrono::steady_clock;

// One captured stream: where its bytes go and whether some had to be dropped.
template <class Text>
struct Capture {
  FileDescriptor fd;
  Text* sink = nullptr;
  bool* cut = nullptr;
};

// The end of the time limit; the latest time point stands for none.
using Deadline = Clock::time_point;
constexpr Deadline no_deadline = Deadline::max();

// Milliseconds for poll(): none (-1) without a deadline, else what is left of it, rounded up.
int poll_timeout(Deadline deadline) {
  if (deadline == no_deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

bool passed(Deadline deadline) { return deadline != no_deadline && Clock::now() >= deadline; }

// Reads both captured streams as they fill, so that a child blocked on a full pipe is always drained;
// bytes past `limit` are read and dropped. A stream that fails to read is abandoned; the child then sees
// a broken pipe rather than a stall. Returns false when the deadline passed first.
template <class Text>
bool drain(std::array<Capture<Text>, 2>& streams, std::size_t limit, Deadline deadline) {
  constexpr std::size_t chunk = 64 * 1024;
  // Output may be secret: the bytes read pass through zeroing memory only.
  std::vector<char, ZeroingAllocator<char>> buffer(chunk);
  while (streams[0].fd.valid() || streams[1].fd.valid()) {
    std::array<pollfd, 2> polled{};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // poll ignores negative descriptors.
      polled[i] = pollfd{streams[i].fd.get(), POLLIN, 0};
    }
    const int ready = ::poll(polled.data(), polled.size(), poll_timeout(deadline));
    if (passed(deadline)) {
      return false;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      streams[0].fd.reset();
      streams[1].fd.reset();
      return true;
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      Capture<Text>& stream = streams[i];
      if (!stream.fd.valid() || polled[i].revents == 0) {
        continue;
      }
      const ssize_t got = ::read(stream.fd.get(), buffer.data(), chunk);
      if (got > 0) {
        const auto count = static_cast<std::size_t>(got);
        const std::size_t room = limit - std::min(limit, stream.sink->size());
        stream.sink->append(std::string_view(buffer.data(), std::min(count, room)));
        if (count > room) {
          *stream.cut = true;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        stream.fd.reset();
      }
    }
  }
  return true;
}

// Waits without reaping until the child has ended or the deadline passed; false when the deadline came
// first. The child stays a zombie, so its id (and its process group's) cannot be reused meanwhile.
bool await_end(pid_t child, const FileDescriptor& pidfd, Deadline deadline) {
  while (true) {
    if (pidfd.valid()) {
      pollfd polled{pidfd.get(), POLLIN, 0};
      const int ready = ::poll(&polled, 1, poll_timeout(deadline));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // fall through to the plain wait
    } else {
      // Without process descriptors (old kernels, strict seccomp filters), look every few milliseconds.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) {
        return true;
      }
      if (info.si_pid == child) return true;
      const int slice = std::min(poll_timeout(deadline), 20);
      ::poll(nullptr, 0, slice);
    }
    if (passed(deadline)) return false;
  }
}

template <class Text>
std::expected<BasicProcessResult<Text>, ProcessError> run(const ProcessCommand& command) {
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
  std::vector<char*> argv = pointers_to(argument_texts);
  // Straight from the zeroing entries: no plain copy of a secret value is made on the way to exec.
  std::vector<char*> envp = command.environment.exec_pointers();

  BasicProcessResult<Text> result;
  SpawnActions actions;
  if (const int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      rc != 0) {
    return spawn_failure(rc);
  }
  // The write ends of the capture pipes: open until the child has its copies, then closed here so
  // that the child's exit ends the drain with end-of-file.
  std::vector<FileDescriptor> pending_write_ends;
  std::array<Capture<Text>, 2> captures{Capture<Text>{{}, &result.output, &result.output_cut},
                                        Capture<Text>{{}, &result.error_output, &result.error_output_cut}};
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
      captures[i].fd = std::move(pipe->read_end);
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
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.time_limit) {
    // A group of its own, whose id is the child's: killing it reaches every descendant that stayed in it.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attributes.get(), flags);

  const Deadline deadline = command.time_limit ? Clock::now() + *command.time_limit : no_deadline;
  pid_t child = 0;
  const int rc = search_path ? posix_spawnp(&child, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                            envp.data())
                             : posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                           envp.data());
  pending_write_ends.clear();
  if (rc != 0) {
    return spawn_failure(rc);
  }

  bool in_time = drain(captures, command.capture_limit, deadline);
  if (in_time && deadline != no_deadline) {
    // glibc 2.36 declares pidfd_open without C linkage in C++; the system call is the same.
    const FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    in_time = await_end(child, pidfd, deadline);
  }
  if (!in_time) {
    result.timed_out = true;
    // The child is not reaped yet, so neither id can name another process.
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
  // A descendant that left the group may still hold a pipe: stop reading; it sees a broken pipe.
  captures[0].fd.reset();
  captures[1].fd.reset();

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

}  // namespace

std::expected<ProcessResult, ProcessError> run_process(const ProcessCommand& command) {
  return run<std::string>(command);
}

std::expected<SecretProcessResult, ProcessError> run_process_secret(const ProcessCommand& command) {
  return run<SecretString>(command);
}

}  // namespace halvenor::support
