#include "support/child_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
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
  // A pidfd of the leader (-1 when none could be had): what the reaper is handed to signal the group through.
  int descriptor = -1;
  // Its "started" record is queued with the reaper, which will kill the group unless told it ended.
  bool reaper_knows = false;
  // The leader has ended (it is not yet reaped) and the group was killed.
  bool ended = false;
  // A quit killed the leader while it still ran.
  bool killed_by_quit = false;
};

namespace {

using Entry = ChildGroup::Entry;

// One record on the reaper's socket; a "started" record carries a pidfd of the leader beside it.
struct Record {
  std::int32_t group = 0;  // positive: the group started; negative: it ended
};

// The flag of pidfd_send_signal that reaches the pidfd's process group (PIDFD_SIGNAL_PROCESS_GROUP, Linux
// 6.9; missing from older headers).
constexpr unsigned kSignalProcessGroup = 1U << 2;

// --- Without the C library: the child before exec and the reaper run only system calls ----------------

// glibc 2.36 declares pidfd_open without C linkage in C++ and lacks pidfd_send_signal's group flag; the
// system calls are the same.
int open_pidfd(pid_t id) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, id, 0)); }

int signal_through(int pidfd, int signal, unsigned flags) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags));
}

// The process is not yet reaped (it may have ended): its id and its group's number are still its own.
bool unreaped(int pidfd) noexcept { return signal_through(pidfd, 0, 0) == 0; }

// Sends `record` without waiting, with `pidfd` beside it unless that is negative; the errno otherwise.
int send_record(int socket, const Record& record, int pidfd) noexcept {
  iovec data{const_cast<Record*>(&record), sizeof record};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (pidfd >= 0) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &pidfd, sizeof pidfd);
  }
  while (true) {
    if (::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof record) return 0;
    if (errno != EINTR) return errno;
  }
}

// The socket has no room now (or the kernel no memory, or too many descriptors are in flight): try again.
bool room_later(int error) noexcept {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM || error == ETOOMANYREFS;
}

// The socket's queue is full, and POLLOUT tells when it has room. Of the other waits nothing tells the end
// (the socket polls writable all along): they are looked at again after a while, never in a busy loop.
bool room_told_by_poll(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

// The text of /proc/<id>/stat after the process's name, which is in parentheses and may hold anything.
class StatText {
 public:
  explicit StatText(const char* path) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (size_ < text_.size()) {
      const ssize_t got = ::read(fd, text_.data() + size_, text_.size() - size_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      size_ += static_cast<std::size_t>(got);
    }
    ::close(fd);
    for (std::size_t i = 0; i < size_; ++i) {
      if (text_[i] == ')') after_name_ = i + 1;
    }
  }

  // Field 3: the state ('\0' when unread).
  [[nodiscard]] char state() const noexcept { return after_name_ + 1 < size_ ? text_[after_name_ + 1] : '\0'; }

  // A numeric field from 3 on; 0 when absent.
  [[nodiscard]] std::uint64_t number(int wanted) const noexcept {
    int field = 2;
    std::uint64_t value = 0;
    for (std::size_t i = after_name_; i < size_; ++i) {
      if (text_[i] == ' ') {
        if (field == wanted) return value;
        ++field;
        value = 0;
      } else if (field == wanted && text_[i] >= '0' && text_[i] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text_[i] - '0');
      }
    }
    return field == wanted ? value : 0;
  }

 private:
  std::array<char, 1024> text_{};
  std::size_t size_ = 0;
  std::size_t after_name_ = 0;
};

constexpr int kProcessGroupField = 5;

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

// Overwrites this process's arguments as the kernel shows them (fields 48 to 51 of its stat: where they
// and the environment after them lie in its memory) with `name`, the way setproctitle does: a non-zero
// last byte of the arguments tells the kernel to show them up to the first zero, which may lie in the
// environment (which the reaper never reads). Left as they were when even that has no room.
void rename_arguments(std::string_view name) noexcept {
  const StatText stat("/proc/self/stat");
  const std::uint64_t start = stat.number(48);
  const std::uint64_t end = stat.number(49);
  const std::uint64_t environment_start = stat.number(50);
  const std::uint64_t environment_end = stat.number(51);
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

// A group the reaper lists: its number and a pidfd of its leader.
struct Listed {
  std::int32_t group = 0;
  int leader = -1;
};

// Receives one record and the pidfd a "started" record carries (-1 when none came); false at the socket's
// end.
bool receive(int socket, Record& record, int& pidfd) noexcept {
  pidfd = -1;
  while (true) {
    iovec data{&record, sizeof record};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        if (pidfd < 0) {
          pidfd = fd;
        } else {
          ::close(fd);
        }
      }
    }
    if (got == sizeof record) return true;
    if (pidfd >= 0) ::close(pidfd);
    pidfd = -1;
    record = Record{};
    return true;
  }
}

// Kills `id` when it is a member of the listed group: seen there while the group's leader was unreaped
// before and after the look, so that the number was the group's throughout. Through a pidfd of its own,
// still unreaped after the look, so that what was read was about it. True when it was a live member.
bool end_if_member(pid_t id, const Listed& listed) noexcept {
  const int process = open_pidfd(id);
  if (process < 0) return false;
  std::array<char, 32> path{};
  stat_path(id, path);
  const StatText stat(path.data());
  const char state = stat.state();
  const bool member = stat.number(kProcessGroupField) == static_cast<std::uint64_t>(listed.group) &&
                      state != 'Z' && state != 'X' && state != '\0' && unreaped(process) && unreaped(listed.leader);
  if (member) (void)signal_through(process, SIGKILL, 0);
  ::close(process);
  return member;
}

// Without the kernel's group signal: the group's live members, one by one, for as long as its leader is
// unreaped (see child_groups.hpp); a few more looks catch what a member started meanwhile.
void end_members(const Listed& listed) noexcept {
  for (int look = 0; look < 8 && unreaped(listed.leader); ++look) {
    const int folder = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    bool found = false;
    alignas(dirent64) std::array<char, 8192> entries{};
    while (true) {
      const long got = ::syscall(SYS_getdents64, folder, entries.data(), entries.size());
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries.data() + at);
        at += entry->d_reclen;
        std::int64_t id = 0;
        const char* digit = entry->d_name;
        for (; *digit >= '0' && *digit <= '9' && id < (std::int64_t{1} << 31); ++digit) id = id * 10 + (*digit - '0');
        if (*digit != '\0' || id <= 0 || id >= (std::int64_t{1} << 31)) continue;
        if (end_if_member(static_cast<pid_t>(id), listed)) found = true;
      }
    }
    ::close(folder);
    if (!found) return;
  }
}

// The reaper: a copy of the program made at its start, in a session of its own. It keeps the list of
// groups the socket names and, once the program's end closes the socket (and every record queued before
// was read), ends each group still listed through its leader's pidfd (child_groups.hpp says why that is
// safe).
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
  // It holds a descriptor for each group it lists.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }

  // Far above the runs the program makes at once; a group past it is only not ended by the reaper.
  constexpr std::size_t kMaxGroups = 4096;
  std::array<Listed, kMaxGroups> groups{};
  std::size_t count = 0;
  Record record;
  int pidfd = -1;
  while (receive(socket, record, pidfd)) {
    if (record.group > 0 && pidfd >= 0 && count < kMaxGroups) {
      groups[count++] = Listed{record.group, pidfd};
      continue;
    }
    if (pidfd >= 0) ::close(pidfd);
    if (record.group >= 0) continue;
    for (std::size_t i = 0; i < count; ++i) {
      if (groups[i].group == -record.group) {
        ::close(groups[i].leader);
        groups[i] = groups[--count];
        break;
      }
    }
  }
  bool whole_groups = true;
  for (std::size_t i = 0; i < count; ++i) {
    if (whole_groups && (signal_through(groups[i].leader, SIGKILL, kSignalProcessGroup) == 0 || errno != EINVAL)) {
      continue;
    }
    // A kernel before 6.9.
    whole_groups = false;
    end_members(groups[i]);
  }
  ::_exit(0);
}

// --- The list of running groups ---------------------------------------------------------------------------

// What became of a record: queued, held back (until the queue has room, or for a while), or the reaper
// has ended.
enum class Sent { queued, when_room, after_a_while, reaper_gone };

Sent send_to_reaper(int socket, const Record& record, int pidfd) noexcept {
  const int error = send_record(socket, record, pidfd);
  if (error == 0) return Sent::queued;
  if (!room_later(error)) return Sent::reaper_gone;
  return room_told_by_poll(error) ? Sent::when_room : Sent::after_a_while;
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
// An eventfd, written at every quit and never read: readable for good from the first quit on.
std::atomic<int> quit_signal_for_children{-1};

void wake_watch(const Registry& state) noexcept {
  if (state.wake < 0) return;
  const std::uint64_t one = 1;
  (void)::write(state.wake, &one, sizeof one);
}

// Tells the reaper what it has yet to learn of `entry`, and reaps the leader of an ended group once the
// reaper has no record of it left to act on. What holds a record back (queued: nothing). Under the lock.
Sent settle(Registry& state, std::list<Entry>::iterator entry) noexcept {
  if (state.socket >= 0 && !state.reaper_gone) {
    Sent sent = Sent::queued;
    if (!entry->ended && !entry->reaper_knows && entry->descriptor >= 0) {
      // The child could not send it itself (no pidfd to be had then).
      sent = send_to_reaper(state.socket, Record{entry->leader}, entry->descriptor);
      if (sent == Sent::queued) entry->reaper_knows = true;
    } else if (entry->ended && entry->reaper_knows) {
      sent = send_to_reaper(state.socket, Record{-entry->leader}, -1);
      if (sent == Sent::queued) entry->reaper_knows = false;
    }
    if (sent == Sent::when_room || sent == Sent::after_a_while) return sent;
    if (sent == Sent::reaper_gone) state.reaper_gone = true;
  }
  if (state.reaper_gone) entry->reaper_knows = false;
  if (entry->ended && !entry->reaper_knows) {
    // A zombie by now (never waited for under the lock); from here on its number may name another process.
    while (::waitpid(entry->leader, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    if (entry->descriptor >= 0) ::close(entry->descriptor);
    state.groups.erase(entry);
  }
  return Sent::queued;
}

// Settles every entry; what holds a record back (the rest waits too). Under the lock.
Sent settle_all(Registry& state) noexcept {
  for (auto entry = state.groups.begin(); entry != state.groups.end();) {
    const auto next = std::next(entry);
    if (const Sent sent = settle(state, entry); sent != Sent::queued) return sent;
    entry = next;
  }
  return Sent::queued;
}

// Sends the records that had to wait as soon as the socket has room, and notices the reaper's end: it is
// reaped and logged, and the leaders it no longer needs are reaped.
void watch_reaper(pid_t reaper) {
  Registry& state = registry();
  while (true) {
    Sent held_back = Sent::queued;
    {
      const std::lock_guard held(state.mutex);
      held_back = settle_all(state);
      if (state.reaper_gone) break;
    }
    const bool for_room = held_back == Sent::when_room;
    std::array<pollfd, 2> polled{pollfd{state.socket, static_cast<short>(POLLIN | (for_room ? POLLOUT : 0)), 0},
                                 pollfd{state.wake, POLLIN, 0}};
    // A queue that stays full while the reaper is held up is looked at again now and then as well.
    if (::poll(polled.data(), polled.size(), held_back == Sent::queued ? -1 : 1000) < 0) {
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

int quit_signal() noexcept { return quit_signal_for_children.load(); }

StartWaited tell_reaper_started(int socket, const StartWait& wait, StartedChild& started) noexcept {
  // Told until known otherwise: a child killed in between must leave its parent sending "ended" (which a
  // reaper that never listed the group ignores), never reaping a group the reaper lists.
  started.reaper_told = true;
  const int self = open_pidfd(::getpid());
  if (self < 0) {
    // Its parent tries with a pidfd of its own.
    started.reaper_told = false;
    return StartWaited::go;
  }
  const Record record{static_cast<std::int32_t>(::getpid())};
  StartWaited waited = StartWaited::go;
  while (true) {
    const int error = send_record(socket, record, self);
    if (error == 0) break;
    // The reaper has ended; or the kernel refuses this user more descriptors in flight, a limit that all
    // the user's programs share and the reaper's reading may never lift: a run must not wait on another
    // program. Its parent sends the record once the kernel takes it.
    if (!room_later(error) || error == ETOOMANYREFS) {
      started.reaper_told = false;
      break;
    }
    // Memory short: nothing tells when it is back, so a short sleep.
    int timeout = room_told_by_poll(error) ? 1000 : 50;
    if (wait.give_up_at >= 0) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::int64_t left = wait.give_up_at - (std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
      if (left <= 0) {
        waited = StartWaited::timed_out;
        break;
      }
      timeout = static_cast<int>(std::min<std::int64_t>(timeout, left / 1'000'000 + 1));
    }
    // poll passes over a negative descriptor.
    std::array<pollfd, 3> polled{pollfd{room_told_by_poll(error) ? socket : -1, POLLOUT, 0},
                                 pollfd{wait.quit, POLLIN, 0}, pollfd{wait.stop, POLLIN, 0}};
    (void)::poll(polled.data(), polled.size(), timeout);
    if ((polled[1].revents & POLLIN) != 0) {
      waited = StartWaited::quit;
      break;
    }
    if ((polled[2].revents & POLLIN) != 0) {
      waited = StartWaited::stopped;
      break;
    }
  }
  if (waited != StartWaited::go) started.reaper_told = false;
  ::close(self);
  return waited;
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
  // The leader is this process's unreaped child: its id names it still.
  entry.descriptor = open_pidfd(leader);
  entry.reaper_knows = child.reaper_told && !state.reaper_gone;
  state.groups.splice(state.groups.end(), entry_);
  listed_ = std::prev(state.groups.end());
  started_ = true;
  if (state.socket >= 0 && !entry.reaper_knows && entry.descriptor >= 0) wake_watch(state);
}

int ChildGroup::leader_descriptor() const noexcept { return started_ && !ended_ ? listed_->descriptor : -1; }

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
  // Held back only when the quit's kill is what ended it: a leader that ended by itself just before the
  // quit returns its result.
  result.ended_by_quit = listed_->killed_by_quit &&
                         (result.error != 0 || (result.code == CLD_KILLED && result.status == SIGKILL));
  // The leader is not reaped, so the number is still this group's: what the run left in it ends now.
  if (result.error == 0) ::kill(-leader, SIGKILL);
  if (settle(state, listed_) != Sent::queued) wake_watch(state);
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
    const int quit = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ours < 0 || wake < 0 || quit < 0) {
      for (const int fd : {ours, wake, quit, ends[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    const pid_t reaper = ::fork();
    if (reaper == 0) child_groups::reap(ends[1]);
    ::close(ends[1]);
    if (reaper < 0) {
      for (const int fd : {ours, wake, quit}) ::close(fd);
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
    child_groups::quit_signal_for_children.store(quit);
    child_groups::reaper_socket_for_children.store(ours);
    started = true;
  });
  return started;
}

void end_running_children() {
  // A child still waiting at its start for the reaper is in no list yet: it hears of the quit here, and
  // its program never runs.
  if (const int quit = child_groups::quit_signal(); quit >= 0) {
    const std::uint64_t one = 1;
    (void)::write(quit, &one, sizeof one);
  }
  auto& state = child_groups::registry();
  const std::lock_guard held(state.mutex);
  for (child_groups::Entry& entry : state.groups) {
    if (entry.ended) continue;
    // A leader that has already ended by itself (its run has yet to see it) is not the quit's to hold back.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(entry.leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
      entry.killed_by_quit = true;
    }
    ::kill(-entry.leader, SIGKILL);
    ::kill(entry.leader, SIGKILL);
  }
}

}  // namespace halvenor::support
