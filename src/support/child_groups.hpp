#pragma once
// The process groups of the running children, and the reaper that ends them once this process has ended.
// Used by the process runner (process.cpp); start_child_reaper and end_running_children (process.hpp) are
// defined here.
//
// What may be killed, and why that is safe: a child's group has the child's own id as its number, and the
// kernel hands that number to no other process while anything still holds it, a child that has ended but
// is not yet reaped (a zombie) included. So:
// - This process signals a group only while its leader is unreaped: at a stop, a time limit or a quit
//   while the child runs, and once more when the leader has ended, so that nothing the run left behind in
//   its group outlives it (as a service manager ends what a finished unit left).
// - The reaper learns of each group twice, in order on one socket: "started" (sent by the child itself
//   before exec) and "ended". A leader is reaped only once the reaper has no record of its group, or has
//   its "ended" record queued, which it reads before it can see this process's end. A record the socket
//   cannot take (the reaper stopped or traced, its queue full, memory short) stays in this list with its
//   leader unreaped, and goes as soon as the socket takes it: the reaper's list never holds a number this
//   process has given back.
// - Once this process has ended, its leaders may be reaped by another (init) before the reaper acts; each
//   "started" record carries the leader's start time, and the reaper leaves alone a number that names a
//   process started at another time, or any process at all when that time could not be read.
// - A reaper that has ended is reaped and logged; from then on the children still end with the thread
//   that started them (their parent-death signal) and at a quit, but what they leave in their groups
//   outlives a kill of the program. No new reaper is made: it would be a copy of a process that now holds
//   secrets.

#include <sys/types.h>

#include <cstdint>
#include <list>

namespace halvenor::support::child_groups {

// What a child hands back through the memory it shares with its parent until exec.
struct StartedChild {
  // The child's own start time (clock ticks since boot, as /proc gives it); 0 when unknown.
  std::uint64_t start_time = 0;
  // The child queued its "started" record on the reaper's socket.
  bool reaper_told = false;
};

// The reaper's socket, for the child's own "started" record before exec; -1 while there is no reaper.
int reaper_socket() noexcept;
// Sends the "started" record of the calling child's group without waiting (system calls only: it runs in
// the child between its start and exec) and fills `started`.
void tell_reaper_started(int socket, StartedChild& started) noexcept;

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
  // Kills the group and the leader (which may have left it), while the leader is unreaped.
  void kill() noexcept;
  // Waits for the leader's end without reaping it, kills what is left in its group, and hands the leader
  // over to be reaped as soon as the reaper may forget its group. The leader's end, as waitid reports it
  // (si_code 0 when it could not be observed: `error` then holds the errno).
  struct End {
    int code = 0;    // CLD_EXITED, CLD_KILLED or CLD_DUMPED
    int status = 0;  // the exit code or the signal
    int error = 0;
    bool ended_by_quit = false;  // end_running_children killed the group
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
