#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sanitizer/asan_interface.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "support/child_groups.hpp"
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

// --- Starting a child -----------------------------------------------------------------------------------

// Everything the child needs between its start and exec, made ready by the parent: the child shares the
// parent's memory until exec and may only make system calls.
struct ChildSetup {
  const char* program = nullptr;  // the resolved path
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_folder = nullptr;
  std::array<int, 3> standard{-1, -1, -1};  // what becomes 0, 1 and 2; -1: this process's own
  int error_report = -1;                    // where a failure before exec is written (its errno)
  int reaper = -1;
  child_groups::StartWait wait{};  // what ends the wait for room on the reaper's socket
  child_groups::StartedChild started{};  // filled in by the child
  pid_t parent = 0;
  int highest_descriptor = 0;  // for closing descriptors where close_range is missing
};

// What a child reports, in place of an errno, when the program's quit ended its wait for the reaper.
constexpr int kQuitBeforeTheStart = -1;

[[noreturn]] void fail_in_child(const ChildSetup& setup, int error) {
  while (::write(setup.error_report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

int child_main(void* argument) {
  ChildSetup& setup = *static_cast<ChildSetup*>(argument);
  // A group of its own, whose id is the child's: killing it reaches every descendant that stayed in it.
  if (::setpgid(0, 0) != 0) fail_in_child(setup, errno);
  // The child ends with the thread that started it, which waits for it as long as it runs. A parent
  // already gone before this took effect is seen below.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail_in_child(setup, errno);
  if (::getppid() != setup.parent) ::_exit(127);
  // Listed with the reaper before exec, so that no moment of the run is outside its care: while its queue
  // is full, the run waits here, within its time limit and until a stop or the quit.
  if (setup.reaper >= 0) {
    switch (child_groups::tell_reaper_started(setup.reaper, setup.wait, setup.started)) {
      case child_groups::StartWaited::go: break;
      case child_groups::StartWaited::timed_out: fail_in_child(setup, ETIMEDOUT);
      case child_groups::StartWaited::stopped: fail_in_child(setup, ECANCELED);
      case child_groups::StartWaited::quit: fail_in_child(setup, kQuitBeforeTheStart);
    }
  }
  for (int target = 0; target < 3; ++target) {
    // Every source is above 2, so each is copied onto its place without close-on-exec.
    if (setup.standard[target] >= 0 && ::dup2(setup.standard[target], target) < 0) fail_in_child(setup, errno);
  }
  if (setup.working_folder != nullptr && ::chdir(setup.working_folder) != 0) fail_in_child(setup, errno);
  // Descriptors opened without close-on-exec by libraries must not leak into the child either. The
  // error report closes itself at exec.
  const auto close_from = [&](int first, int last) {
    if (first > last) return;
    if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    for (int fd = first; fd <= last && fd <= setup.highest_descriptor; ++fd) (void)::close(fd);
  };
  close_from(STDERR_FILENO + 1, setup.error_report - 1);
  close_from(setup.error_report + 1, setup.highest_descriptor);
  if (setup.error_report + 1 <= setup.highest_descriptor) {
    (void)::close_range(static_cast<unsigned>(setup.highest_descriptor) + 1, ~0U, 0);
  }
  // No blocked signals and default dispositions: a parent that ignores SIGPIPE (as network libraries ask)
  // must not hand that on. The parent blocked every signal before the start, so no handler of its runs
  // here in the memory both share.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) (void)::sigaction(signal, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.program, setup.argv, setup.envp);
  fail_in_child(setup, errno);
}

// The path exec is given: as written when it holds a slash, else the first executable regular file of
// that name along this process's PATH (as posix_spawnp looks it up).
std::expected<std::string, int> resolve_program(const std::filesystem::path& program) {
  const std::string& name = program.native();
  if (name.empty()) return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos) {
    if (program.is_relative()) {
      std::error_code ignored;
      return std::filesystem::absolute(program, ignored).native();
    }
    return name;
  }
  const char* path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  int error = ENOENT;
  std::size_t begin = 0;
  while (begin <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', begin), folders.size());
    const std::string_view folder = folders.substr(begin, end - begin);
    std::string candidate = folder.empty() ? std::string(".") : std::string(folder);
    candidate += '/';
    candidate += name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    begin = end + 1;
  }
  return std::unexpected(error);
}

// Moves a descriptor above the standard three, so that the child's copies onto 0, 1 and 2 never
// overwrite one still to copy (a process started with a standard stream closed hands out those numbers).
std::expected<FileDescriptor, int> above_standard(FileDescriptor fd) {
  if (!fd.valid()) return std::unexpected(errno);
  if (fd.get() > STDERR_FILENO) return fd;
  FileDescriptor moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved.valid()) return std::unexpected(errno);
  return moved;
}

// The child's stack until exec: 64 KiB with an unmapped page below, so that an overflow faults instead of
// writing into this process's memory, which the child shares.
class ChildStack {
 public:
  static constexpr std::size_t kBytes = 64 * 1024;

  ChildStack() : guard_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    void* mapping = ::mmap(nullptr, guard_ + kBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    if (::mprotect(static_cast<char*>(mapping) + guard_, kBytes, PROT_READ | PROT_WRITE) != 0) {
      ::munmap(mapping, guard_ + kBytes);
      return;
    }
    mapping_ = static_cast<char*>(mapping);
  }
  ~ChildStack() {
    if (mapping_ == nullptr) return;
    // The child's frames, left behind when it exec'd or exited, stay poisoned in AddressSanitizer's
    // shadow; the next mapping at the same address would otherwise inherit them.
    ASAN_UNPOISON_MEMORY_REGION(mapping_ + guard_, kBytes);
    ::munmap(mapping_, guard_ + kBytes);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  [[nodiscard]] bool valid() const noexcept { return mapping_ != nullptr; }
  // The stack grows down from here.
  [[nodiscard]] char* top() const noexcept { return mapping_ + guard_ + kBytes; }

 private:
  std::size_t guard_;
  char* mapping_ = nullptr;
};

// Starts the child on a stack of its own that shares this thread's memory until exec (as posix_spawn
// does); this thread waits meanwhile. The child is listed in `group` from its start on. Its id, or the
// errno of why it could not start.
std::expected<pid_t, int> start_child(ChildSetup& setup, child_groups::ChildGroup& group) {
  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  auto read_end = above_standard(FileDescriptor(report[0]));
  auto write_end = above_standard(FileDescriptor(report[1]));
  if (!read_end || !write_end) return std::unexpected(!read_end ? read_end.error() : write_end.error());
  setup.error_report = write_end->get();
  setup.parent = ::getpid();
  setup.reaper = child_groups::reaper_socket();
  setup.wait.quit = child_groups::quit_signal();

  pid_t child = -1;
  int clone_error = 0;
  {
    const ChildStack stack;
    if (!stack.valid()) return std::unexpected(errno);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    child = ::clone(child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (child < 0) return std::unexpected(clone_error);
  group.started(child, setup.started);

  write_end->reset();
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(read_end->get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got == sizeof error) {
    (void)group.end();
    return std::unexpected(error);
  }
  return child;
}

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

// The leader has ended (it is not reaped: its id is still its own). An end that cannot be observed counts
// as one, which the run's end then reports.
bool leader_has_ended(pid_t leader) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == leader;
}

// Reads both captured streams as they fill, so that a child blocked on a full pipe is always drained, and
// waits for the leader's end without reaping it. Once the leader has ended, what it left in its group is
// killed, so that a leftover holding a stream open cannot keep the run waiting, and the streams are read
// to their end. Bytes past `limit` are read and dropped; a stream that fails to read is abandoned (the
// child then sees a broken pipe rather than a stall). False when the deadline passed first: the leader
// still ran, or a process that left its group still held a stream.
template <class Text>
bool follow(std::array<Capture<Text>, 2>& streams, std::size_t limit, Deadline deadline, pid_t leader,
            child_groups::ChildGroup& group) {
  constexpr std::size_t chunk = 64 * 1024;
  // Output may be secret: the bytes read pass through zeroing memory only.
  std::vector<char, ZeroingAllocator<char>> buffer(chunk);
  const int pidfd = group.leader_descriptor();
  bool ended = false;
  while (!ended || streams[0].fd.valid() || streams[1].fd.valid()) {
    std::array<pollfd, 3> polled{};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // poll ignores negative descriptors.
      polled[i] = pollfd{streams[i].fd.get(), POLLIN, 0};
    }
    polled[2] = pollfd{ended ? -1 : pidfd, POLLIN, 0};
    int timeout = poll_timeout(deadline);
    // Without a pidfd (old kernels, strict seccomp filters), look at the leader every few milliseconds.
    if (!ended && pidfd < 0) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (passed(deadline)) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Nothing can be waited on: give the streams up and look at the leader every few milliseconds.
      streams[0].fd.reset();
      streams[1].fd.reset();
      ::poll(nullptr, 0, 20);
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
    if (!ended && (pidfd < 0 || ready < 0 || polled[2].revents != 0) && leader_has_ended(leader)) {
      ended = true;
      group.kill();
    }
  }
  return true;
}

template <class Text>
std::expected<BasicProcessResult<Text>, ProcessError> run(const ProcessCommand& command) {
  const auto spawn_failure = [](int error) {
    return std::unexpected(ProcessError{ProcessError::Kind::spawn_failed, error});
  };

  const auto resolved = resolve_program(command.program);
  if (!resolved) return spawn_failure(resolved.error());

  std::vector<std::string> argument_texts;
  argument_texts.reserve(command.arguments.size() + 1);
  argument_texts.push_back(command.program.native());
  argument_texts.insert(argument_texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv = pointers_to(argument_texts);
  // Straight from the zeroing entries: no plain copy of a secret value is made on the way to exec.
  std::vector<char*> envp = command.environment.exec_pointers();

  BasicProcessResult<Text> result;
  auto null_device = above_standard(FileDescriptor(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_device) return spawn_failure(null_device.error());
  ChildSetup setup;
  setup.program = resolved->c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.working_folder = command.working_folder ? command.working_folder->c_str() : nullptr;
  setup.standard[STDIN_FILENO] = null_device->get();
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
      auto read_end = above_standard(std::move(pipe->read_end));
      auto write_end = above_standard(std::move(pipe->write_end));
      if (!read_end || !write_end) return spawn_failure(!read_end ? read_end.error() : write_end.error());
      setup.standard[child_fd] = write_end->get();
      captures[i].fd = std::move(*read_end);
      pending_write_ends.push_back(std::move(*write_end));
    } else if (mode == OutputMode::discard) {
      setup.standard[child_fd] = null_device->get();
    }
  }
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  setup.highest_descriptor = static_cast<int>(std::clamp<long>(open_max, 1024, 65536)) - 1;

  const Deadline deadline = command.time_limit ? Clock::now() + *command.time_limit : no_deadline;
  // The steady clock is CLOCK_MONOTONIC, which the child reads.
  const Deadline start_by = std::min(deadline, Clock::now() + command.start_wait_limit);
  setup.wait.give_up_at = std::chrono::duration_cast<std::chrono::nanoseconds>(start_by.time_since_epoch()).count();
  // A child waiting at its start for the reaper is in no list a stop could kill it through yet: it hears of
  // the stop through this.
  FileDescriptor stop_signal;
  if (command.stop.stop_possible() && child_groups::reaper_socket() >= 0) {
    stop_signal = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_signal.valid()) return spawn_failure(errno);
    setup.wait.stop = stop_signal.get();
  }
  // Made before the start: every way out of this function from here on kills the group and reaps the child.
  child_groups::ChildGroup group;
  const auto started = [&] {
    const std::stop_callback ends_the_wait(command.stop, [&stop_signal] {
      const std::uint64_t one = 1;
      if (stop_signal.valid()) (void)::write(stop_signal.get(), &one, sizeof one);
    });
    return start_child(setup, group);
  }();
  pending_write_ends.clear();
  null_device->reset();
  if (!started) {
    // Found waiting for the reaper by the quit: the run returns to no one, as one whose child it killed.
    if (started.error() == kQuitBeforeTheStart) child_groups::wait_for_the_programs_end();
    return spawn_failure(started.error());
  }
  const pid_t child = *started;
  const std::stop_callback on_stop(command.stop, [&group] { group.kill(); });

  // Waited for without reaping, also without a deadline: while the child is not reaped, a stop can still
  // reach its group.
  if (!follow(captures, command.capture_limit, deadline, child, group)) {
    result.timed_out = true;
    group.kill();
  }
  result.stopped = command.stop.stop_requested();
  // A descendant that left the group may still hold a pipe: stop reading; it sees a broken pipe.
  captures[0].fd.reset();
  captures[1].fd.reset();

  const auto end = group.end();
  if (end.ended_by_quit) child_groups::wait_for_the_programs_end();
  if (end.error != 0) return std::unexpected(ProcessError{ProcessError::Kind::wait_failed, end.error});
  if (end.code == CLD_EXITED) {
    result.exit_code = end.status;
  } else {
    result.signal = end.status;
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
