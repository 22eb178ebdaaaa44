#pragma once
// The process groups of the running children, and the reaper that ends them once this process has ended.
// Used by the process runner (process.cpp); start_child_reaper and end_running_children (process.hpp) are
// defined here.
//
// What may be signalled, and why that is safe:
// - This process signals a group by its number (the leader's id) only while the leader is its own unreaped
//   child: the kernel gives that number to no other process while anything holds it, a zombie included,
//   and a leader is reaped only under the list's lock. It does so at a stop, a time limit or a quit while
//   the leader runs, and once the leader has ended, so that nothing the run left in its group outlives it
//   (as a service manager ends what a finished unit left).
// - The reaper never signals a number. Each "started" record carries a pidfd of the group's leader
//   (SCM_RIGHTS): a handle on the kernel's own identity of that process, which is never handed to another,
//   whatever later gets its number. Once this process has ended, the reaper signals each group it still
//   lists through that handle with PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9): the kernel delivers it to the
//   processes whose group is that identity and to nothing else, so a group that has since emptied is
//   reached no more, even when its number now names another process or another's group.
// - On an older kernel (the flag refused with EINVAL) the reaper cannot act on a group as a whole. It can
//   tell that a leader is not yet reaped (a signal 0 through its pidfd), but, not being its parent, cannot
//   keep it so: after this process's end the leader is reaped by whoever inherits it. So it kills the
//   members one by one, each through a pidfd of its own and only when found in the group (in /proc) while
//   the leader was unreaped both before and after the look: the number was the group's throughout. What
//   this misses outlives a kill of the program there: the members of a group whose leader was already
//   reaped when the reaper came to it (usually so, since a leader dies with the program), of every group
//   when /proc cannot be read, and what a member starts during the look.
// - The reaper learns of each group twice, in order on one socket: "started" and "ended". The child sends
//   "started" itself before exec, and does not exec until the socket has taken it (within the run's time
//   limit and its start's own, a minute by default): while the reaper is stopped and its queue full, a new
//   run waits at its start rather than run unknown to it. A stop of the run or the program's quit ends
//   that wait, and the program never runs (the child polls a descriptor of each, so nothing spins
//   meanwhile). Only while the kernel refuses the user more descriptors in flight (ETOOMANYREFS: a
//   limit all the user's programs share, which the reaper's reading may never lift) does the run start at
//   once, its record held in this list and sent as soon as the kernel takes it. "ended" is sent once the
//   leader has ended, and the leader is reaped only once the reaper has no record of its group, or has its
//   "ended" record queued, which it reads before it can see this process's end; a record the socket cannot
//   take (the reaper stopped or traced, its queue full, memory short) stays in this list with its leader
//   unreaped and goes as soon as the socket takes it (looked at again after a while where nothing tells
//   when that is, never in a busy loop). The reaper matches an "ended" record to its group by number,
//   which that order makes unambiguous.
// - A reaper that has ended is reaped and logged; from then on the children still end with the thread
//   that started them (their parent-death signal) and at a quit, but what they leave in their groups
//   outlives a kill of the program. No new reaper is made: it would be a copy of a process that now holds
//   secrets. Without pidfds at all (before Linux 5.3) the reaper is told of no group.

#include <sys/types.h>

#include <cstdint>
#include <list>

namespace halvenor::support::child_groups {

// What a child hands back through the memory it shares with its parent until exec.
struct StartedChild {
  // The child queued its "started" record on the reaper's socket.
  bool reaper_told = false;
};

// The reaper's socket, for the child's own "started" record before exec; -1 while there is no reaper.
int reaper_socket() noexcept;
// Readable from the program's quit on (end_running_children): a child that waits then for room on the
// reaper's socket gives up. -1 while there is no reaper.
int quit_signal() noexcept;

// What ends a child's wait for room on the reaper's socket, besides the room.
struct StartWait {
  std::int64_t give_up_at = -1;  // the end of the start's wait (CLOCK_MONOTONIC nanoseconds); -1: none
  int stop = -1;                 // readable once the run's owner asks it to stop; -1: no stop
  int quit = -1;                 // quit_signal()
};
// How the child's start went on: it may exec, or what ended its wait first (it must not exec then).
enum class StartWaited { go, timed_out, stopped, quit };

// Sends the "started" record of the calling child's group, with a pidfd of the child, and fills `started`
// (system calls only: it runs in the child between its start and exec). While the socket has no room it
// waits, until one of `wait`'s ends comes first (the quit before a stop before the time limit).
StartWaited tell_reaper_started(int socket, const StartWait& wait, StartedChild& started) noexcept;

// Blocks the calling thread for good: the program is ending, and a run its quit ended returns to no one,
// so that its owner does not take the kill for the run's own failure (a runtime's check would remove the
// runtime, a sync would record a failure) in the moments before the end.
[[noreturn]] void wait_for_the_programs_end() noexcept;

// One child's group, from before the child starts until its leader is handed over to be reaped.
class ChildGroup {
 public:
  // Takes the memory of its entry now, before any child exists: nothing after the start allocates.
  ChildGroup();
  // A run left before its end (an exception): kills the group and ends it as `end` does.
  ~ChildGroup();
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  // The child has started (it may already have ended again).
  void started(pid_t leader, const StartedChild& child) noexcept;
  // A pidfd of the leader, readable once it has ended; -1 when none could be had. Valid until `end`.
  [[nodiscard]] int leader_descriptor() const noexcept;
  // Kills the group and the leader (which may have left it), while the leader is unreaped.
  void kill() noexcept;
  // Waits for the leader's end without reaping it, kills what is left in its group, and hands the leader
  // over to be reaped as soon as the reaper may forget its group. The leader's end, as waitid reports it
  // (si_code 0 when it could not be observed: `error` then holds the errno).
  struct End {
    int code = 0;    // CLD_EXITED, CLD_KILLED or CLD_DUMPED
    int status = 0;  // the exit code or the signal
    int error = 0;
    bool ended_by_quit = false;  // end_running_children killed the leader while it ran
  };
  End end() noexcept;

  // An entry of the list of running groups (child_groups.cpp).
  struct Entry;

 private:
  std::list<Entry> entry_;  // one element until `started` moves it into the list of running groups
  bool started_ = false;
  std::list<Entry>::iterator listed_{};
  bool ended_ = false;  // the entry is no longer this object's to touch
};

}  // namespace halvenor::support::child_groups
