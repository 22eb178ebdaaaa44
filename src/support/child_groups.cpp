#include "support/child_groups.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "support/log.hpp"
#include "support/process.hpp"

namespace halvenor::support {
namespace child_groups {

struct ChildGroup::Entry {
  pid_t leader = 0;
  std::uint64_t start_time = 0;
  // Its "started" record is queued with the reaper, which will kill the group unless told it ended.
  bool reaper_knows = false;
  // The leader has ended (it is not yet reaped) and the group was killed.
  bool ended = false;
  bool ended_by_quit = false;
};

namespace {

using Entry = ChildGroup::Entry;

// One record on the reaper's socket.
struct Record {
  std::int32_t group = 0;  // positive: the group started; negative: it ended
  std::uint32_t unused = 0;
  std::uint64_t start_time = 0;  // of a started group's leader; 0 when unknown
};

// --- Without the C library: the child before exec and the reaper run only system calls ----------------

// Field 22 of a /proc/<id>/stat text (the start time), or field `wanted` in general; 0 when absent.
std::uint64_t stat_field(const char* path, int wanted) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::array<char, 1024> text{};
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // The name (field 2) is in parentheses and may hold anything: count from its last ')'.
  std::size_t at = size;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == ')') at = i;
  }
  int field = 2;
  std::uint64_t value = 0;
  for (std::size_t i = at + 1; i < size; ++i) {
    if (text[i] == ' ') {
      if (field == wanted) return value;
      ++field;
      value = 0;
    } else if (field == wanted && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
  }
  return field == wanted ? value : 0;
}

constexpr int kStartTimeField = 22;

// "/proc/<id>/stat" into `path`.
void stat_path(pid_t id, std::array<char, 32>& path) noexcept {
  std::array<char, 16> digits{};
  std::size_t count = 0;
  auto value = static_cast<std::uint32_t>(id);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < digits.size());
  std::size_t at = 0;
  for (const char c : std::string_view("/proc/")) path[at++] = c;
  while (count > 0) path[at++] = digits[--count];
  for (const char c : std::string_view("/stat")) path[at++] = c;
  path[at] = '\0';
}

std::uint64_t start_time_of(pid_t id) noexcept {
  std::array<char, 32> path{};
  stat_path(id, path);
  return stat_field(path.data(), kStartTimeField);
}

// Overwrites this process's arguments as the kernel shows them (fields 48 to 51 of its stat: where they
// and the environment after them lie in its memory) with `name`, the way setproctitle does: a non-zero
// last byte of the arguments tells the kernel to show them up to the first zero, which may lie in the
// environment (which the reaper never reads). Left as they were when even that has no room.
void rename_arguments(std::string_view name) noexcept {
  const std::uint64_t start = stat_field("/proc/self/stat", 48);
  const std::uint64_t end = stat_field("/proc/self/stat", 49);
  const std::uint64_t environment_start = stat_field("/proc/self/stat", 50);
  const std::uint64_t environment_end = stat_field("/proc/self/stat", 51);
  if (start == 0 || end <= start) return;
  const std::size_t size = end - start;
  const std::size_t room = environment_start == end && environment_end > end ? environment_end - start : size;
  if (name.size() + 2 > room) return;
  auto* arguments = reinterpret_cast<char*>(static_cast<std::uintptr_t>(start));
  if (name.size() + 2 <= size) {
    std::memset(arguments, 0, size);
    arguments[size - 1] = ' ';
  }
  std::memcpy(arguments, name.data(), name.size());
  arguments[name.size()] = '\0';
}

// The reaper: a copy of the program made at its start, in a session of its own. It keeps the list of
// groups the socket names and, once the program's end closes the socket (and every record queued before
// was read), kills each group still listed whose leader is still the process that started it, or gone.
[[noreturn]] void reap(int socket) {
  // Deaf to the signals that end a program's group or terminal: it stays until the end it waits for.
  (void)::setsid();
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)::sigaction(signal, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A process list shows it as what it is, not as a second copy of the program.
  (void)::prctl(PR_SET_NAME, "halvenor-reaper", 0, 0, 0);
  rename_arguments("halvenor-reaper");
  if (socket > 0) (void)::close_range(0, static_cast<unsigned>(socket) - 1, 0);
  (void)::close_range(static_cast<unsigned>(socket) + 1, ~0U, 0);

  // Far above the runs the program makes at once; a group past it is only not ended by the reaper.
  constexpr std::size_t kMaxGroups = 4096;
  std::array<Record, kMaxGroups> groups{};
  std::size_t count = 0;
  while (true) {
    Record record;
    const ssize_t got = ::recv(socket, &record, sizeof record, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (got != sizeof record || record.group == 0) continue;
    if (record.group > 0) {
      if (count < kMaxGroups) groups[count++] = record;
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (groups[i].group == -record.group) {
        groups[i] = groups[--count];
        break;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    // The program kept each leader unreaped until this list forgot it; but after the program's end
    // another may reap it: a number now held by a process started at another time, or by one whose
    // leader's start time was never known, may not be this group's.
    const std::uint64_t now = start_time_of(groups[i].group);
    if (now != 0 && (groups[i].start_time == 0 || now != groups[i].start_time)) continue;
    (void)::kill(-groups[i].group, SIGKILL);
  }
  ::_exit(0);
}

// --- The list of running groups ---------------------------------------------------------------------------

enum class Sent { queued, later, reaper_gone };

Sent send_record(int socket, const Record& record) noexcept {
  while (true) {
    if (::send(socket, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof record) return Sent::queued;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ENOMEM) return Sent::later;
    return Sent::reaper_gone;
  }
}

struct Registry {
  std::mutex mutex;
  // Every child's group from its start until its leader is reaped.
  std::list<Entry> groups;
  int socket = -1;  // the program's end of the reaper's socket; kept open for the life of the process
  bool reaper_gone = false;
  int wake = -1;  // an eventfd that tells the watch of the reaper that a record waits for room
};

Registry& registry() {
  static Registry* const kept = new Registry();  // never destroyed: children may end during exit
  return *kept;
}

std::atomic<int> reaper_socket_for_children{-1};

void wake_watch(const Registry& state) noexcept {
  if (state.wake < 0) return;
  const std::uint64_t one = 1;
  (void)::write(state.wake, &one, sizeof one);
}

// Tells the reaper what it has yet to learn of `entry`, and reaps the leader of an ended group once the
// reaper has no record of it left to act on. False when a record must wait for room. Under the lock.
bool settle(Registry& state, std::list<Entry>::iterator entry) noexcept {
  if (state.socket >= 0 && !state.reaper_gone) {
    Sent sent = Sent::queued;
    if (!entry->ended && !entry->reaper_knows) {
      sent = send_record(state.socket, Record{entry->leader, 0, entry->start_time});
      if (sent == Sent::queued) entry->reaper_knows = true;
    } else if (entry->ended && entry->reaper_knows) {
      sent = send_record(state.socket, Record{-entry->leader, 0, 0});
      if (sent == Sent::queued) entry->reaper_knows = false;
    }
    if (sent == Sent::later) return false;
    if (sent == Sent::reaper_gone) state.reaper_gone = true;
  }
  if (state.reaper_gone) entry->reaper_knows = false;
  if (entry->ended && !entry->reaper_knows) {
    // A zombie by now (never waited for under the lock); from here on its number may name another process.
    while (::waitpid(entry->leader, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    state.groups.erase(entry);
  }
  return true;
}

// Settles every entry; false when the socket is full (the rest waits too). Under the lock.
bool settle_all(Registry& state) noexcept {
  for (auto entry = state.groups.begin(); entry != state.groups.end();) {
    const auto next = std::next(entry);
    if (!settle(state, entry)) return false;
    entry = next;
  }
  return true;
}

// Sends the records that had to wait as soon as the socket has room, and notices the reaper's end: it is
// reaped and logged, and the leaders it no longer needs are reaped.
void watch_reaper(pid_t reaper) {
  Registry& state = registry();
  while (true) {
    bool waiting = false;
    {
      const std::lock_guard held(state.mutex);
      waiting = !settle_all(state);
      if (state.reaper_gone) break;
    }
    std::array<pollfd, 2> polled{pollfd{state.socket, static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0},
                                 pollfd{state.wake, POLLIN, 0}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno != EINTR) ::poll(nullptr, 0, 100);
      continue;
    }
    if ((polled[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)::read(state.wake, &count, sizeof count);
    }
    // The reaper never writes: a readable or hung-up socket is its end.
    if ((polled[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const std::lock_guard held(state.mutex);
      state.reaper_gone = true;
      (void)settle_all(state);
      break;
    }
  }
  int status = 0;
  while (::waitpid(reaper, &status, 0) < 0 && errno == EINTR) {
  }
  log_line("the reaper of child processes has ended; what a child leaves in its process group now ends "
           "with the program only at a quit");
}

}  // namespace

void wait_for_the_programs_end() noexcept {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  while (true) ::sigsuspend(&mask);
}

int reaper_socket() noexcept { return reaper_socket_for_children.load(); }

void tell_reaper_started(int socket, StartedChild& started) noexcept {
  started.start_time = stat_field("/proc/self/stat", kStartTimeField);
  const Record record{static_cast<std::int32_t>(::getpid()), 0, started.start_time};
  // Told until known otherwise: a child killed in between must leave its parent sending "ended" (which a
  // reaper that never listed the group ignores), never reaping a group the reaper lists.
  started.reaper_told = true;
  if (::send(socket, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT) != sizeof record) started.reaper_told = false;
}

ChildGroup::ChildGroup() : entry_(1) {}

ChildGroup::~ChildGroup() {
  bool running = false;
  {
    const std::lock_guard held(registry().mutex);
    running = started_ && !ended_;
  }
  if (running) {
    kill();
    (void)end();
  }
}

void ChildGroup::started(pid_t leader, const StartedChild& child) noexcept {
  Registry& state = registry();
  const std::lock_guard held(state.mutex);
  Entry& entry = entry_.front();
  entry.leader = leader;
  entry.start_time = child.start_time;
  entry.reaper_knows = child.reaper_told && !state.reaper_gone;
  state.groups.splice(state.groups.end(), entry_);
  listed_ = std::prev(state.groups.end());
  started_ = true;
  if (state.socket >= 0 && !entry.reaper_knows) wake_watch(state);
}

void ChildGroup::kill() noexcept {
  const std::lock_guard held(registry().mutex);
  if (!started_ || ended_) return;
  ::kill(-listed_->leader, SIGKILL);
  ::kill(listed_->leader, SIGKILL);
}

ChildGroup::End ChildGroup::end() noexcept {
  Registry& state = registry();
  pid_t leader = 0;
  {
    const std::lock_guard held(state.mutex);
    if (!started_ || ended_) return End{0, 0, ECHILD};
    leader = listed_->leader;
  }
  End result;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      result.error = errno;
      break;
    }
  }
  if (result.error == 0) {
    result.code = info.si_code;
    result.status = info.si_status;
  }
  const std::lock_guard held(state.mutex);
  ended_ = true;
  listed_->ended = true;
  result.ended_by_quit = listed_->ended_by_quit;
  // The leader is not reaped, so the number is still this group's: what the run left in it ends now.
  if (result.error == 0) ::kill(-leader, SIGKILL);
  if (!settle(state, listed_)) wake_watch(state);
  return result;
}

}  // namespace child_groups

bool start_child_reaper() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) return;
    // Above the standard three, which a child overwrites with its own streams.
    const int ours = ::fcntl(ends[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(ends[0]);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ours < 0 || wake < 0) {
      for (const int fd : {ours, wake, ends[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    const pid_t reaper = ::fork();
    if (reaper == 0) child_groups::reap(ends[1]);
    ::close(ends[1]);
    if (reaper < 0) {
      ::close(ours);
      ::close(wake);
      return;
    }
    auto& state = child_groups::registry();
    {
      const std::lock_guard held(state.mutex);
      state.socket = ours;
      state.wake = wake;
    }
    try {
      std::thread(child_groups::watch_reaper, reaper).detach();
    } catch (const std::system_error&) {
      // Without its watch a record that had to wait would never go: no reaper, then. Its list is
      // empty, so ending it now kills nothing.
      const std::lock_guard held(state.mutex);
      state.reaper_gone = true;
      ::kill(reaper, SIGKILL);
      while (::waitpid(reaper, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    child_groups::reaper_socket_for_children.store(ours);
    started = true;
  });
  return started;
}

void end_running_children() {
  auto& state = child_groups::registry();
  const std::lock_guard held(state.mutex);
  for (child_groups::Entry& entry : state.groups) {
    if (entry.ended) continue;
    entry.ended_by_quit = true;
    ::kill(-entry.leader, SIGKILL);
    ::kill(entry.leader, SIGKILL);
  }
}

}  // namespace halvenor::support
