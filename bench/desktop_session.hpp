#pragma once
// What the desktop benchmarks share: the started program's process tree and what it costs (CPU time and
// context switches, from the kernel's per-process totals where it gives them), its window on the X
// server (found by its process, watched through the DAMAGE extension, closed as a user closes it), and
// ending the run's process group.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace halvenor::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string load_average() {
  std::istringstream in(read_file("/proc/loadavg"));
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Every process whose line of parents leads to `root`, `root` included.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> tree;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t at = pid; at > 1;) {
      if (at == root) {
        tree.push_back(pid);
        break;
      }
      const auto up = parent.find(at);
      if (up == parent.end()) break;
      at = up->second;
    }
  }
  return tree;
}

inline long kib_field(const std::string& text, const std::string& key) {
  std::string needle = "\n";
  needle += key;
  needle += ':';
  const auto at = text.find(needle);
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}

inline std::string command_name(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The process's part in the tree: the started program is the UI, the rest go by their name.
inline std::string process_label(pid_t pid, pid_t root) {
  if (pid == root) return "UI";
  std::string name = command_name(pid);
  if (name.starts_with("WebKit")) name.erase(0, 6);
  return name;
}

// CPU nanoseconds and context switches of every thread of the tree, keyed by thread.
struct ThreadUse {
  std::string process;
  std::string thread;
  double cpu_ns = 0;
  double voluntary = 0;
  double involuntary = 0;
};
inline std::map<pid_t, ThreadUse> thread_use(const std::vector<pid_t>& tree, pid_t root) {
  std::map<pid_t, ThreadUse> use;
  for (pid_t pid : tree) {
    const std::string process = process_label(pid, root);
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      ThreadUse one;
      one.process = process;
      one.thread = read_file(task.path() / "comm");
      if (!one.thread.empty() && one.thread.back() == '\n') one.thread.pop_back();
      std::istringstream schedstat(read_file(task.path() / "schedstat"));
      if (!(schedstat >> one.cpu_ns)) continue;  // ended between the listing and the reading
      std::string status = "\n";
      status += read_file(task.path() / "status");
      one.voluntary = static_cast<double>(kib_field(status, "voluntary_ctxt_switches"));
      one.involuntary = static_cast<double>(kib_field(status, "nonvoluntary_ctxt_switches"));
      use[std::stoi(task.path().filename())] = one;
    }
  }
  return use;
}

// CPU time and context switches of one whole process so far, its ended threads included.
struct ProcessUse {
  double cpu_ns = 0;
  double switches = 0;
};

// The kernel's per-process totals (taskstats over generic netlink): CPU time to the nanosecond and the
// context switches of every thread the process has had. /proc gives the switches of live threads only
// (a thread's count goes with it), so this is the one exact source; it needs CAP_NET_ADMIN.
class KernelTotals {
 public:
  KernelTotals() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd_ < 0) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    timeval timeout{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string name = TASKSTATS_GENL_NAME;
    if (!ask(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, name.c_str(), name.size() + 1)) return;
    for_each_attribute(reply_, [&](const nlattr* attribute) {
      if (attribute->nla_type == CTRL_ATTR_FAMILY_ID) std::memcpy(&family_, payload(attribute), sizeof family_);
    });
    // Asking about itself tells whether the kernel answers this process at all.
    if (family_ != 0 && !of(getpid())) family_ = 0;
  }
  ~KernelTotals() {
    if (fd_ >= 0) ::close(fd_);
  }
  KernelTotals(const KernelTotals&) = delete;
  KernelTotals& operator=(const KernelTotals&) = delete;

  bool ok() const { return family_ != 0; }

  std::optional<ProcessUse> of(pid_t pid) {
    const auto tgid = static_cast<std::uint32_t>(pid);
    if (family_ == 0) return std::nullopt;
    if (!ask(family_, TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_TGID, &tgid, sizeof tgid)) return std::nullopt;
    std::optional<ProcessUse> use;
    for_each_attribute(reply_, [&](const nlattr* outer) {
      if (outer->nla_type != TASKSTATS_TYPE_AGGR_TGID) return;
      walk(static_cast<const char*>(payload(outer)), outer->nla_len - NLA_HDRLEN, [&](const nlattr* inner) {
        if (inner->nla_type != TASKSTATS_TYPE_STATS) return;
        taskstats stats{};
        std::memcpy(&stats, payload(inner), std::min<std::size_t>(sizeof stats, inner->nla_len - NLA_HDRLEN));
        use = ProcessUse{static_cast<double>(stats.cpu_run_virtual_total),
                         static_cast<double>(stats.nvcsw + stats.nivcsw)};
      });
    });
    return use;
  }

 private:
  static const void* payload(const nlattr* attribute) {
    return reinterpret_cast<const char*>(attribute) + NLA_HDRLEN;
  }
  template <typename Visit>
  static void walk(const char* at, long length, Visit visit) {
    while (length >= static_cast<long>(NLA_HDRLEN)) {
      const auto* attribute = reinterpret_cast<const nlattr*>(at);
      if (attribute->nla_len < NLA_HDRLEN || attribute->nla_len > length) return;
      visit(attribute);
      length -= NLA_ALIGN(attribute->nla_len);
      at += NLA_ALIGN(attribute->nla_len);
    }
  }
  template <typename Visit>
  static void for_each_attribute(const std::vector<char>& message, Visit visit) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
    const long length = static_cast<long>(header->nlmsg_len) - NLMSG_LENGTH(GENL_HDRLEN);
    walk(message.data() + NLMSG_HDRLEN + GENL_HDRLEN, length, visit);
  }
  // One request with one attribute; true when an answer that is not an error came back.
  bool ask(std::uint16_t type, std::uint8_t command, std::uint16_t attribute, const void* data, std::size_t size) {
    std::vector<char> request(NLMSG_SPACE(GENL_HDRLEN + NLA_HDRLEN + NLA_ALIGN(size)), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN + NLA_HDRLEN + size);
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST;
    header->nlmsg_seq = ++sequence_;
    auto* generic = reinterpret_cast<genlmsghdr*>(request.data() + NLMSG_HDRLEN);
    generic->cmd = command;
    generic->version = 1;
    auto* carried = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(generic) + GENL_HDRLEN);
    carried->nla_type = attribute;
    carried->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
    std::memcpy(reinterpret_cast<char*>(carried) + NLA_HDRLEN, data, size);
    if (send(fd_, request.data(), header->nlmsg_len, 0) < 0) return false;
    for (;;) {
      reply_.assign(16384, 0);
      const ssize_t got = recv(fd_, reply_.data(), reply_.size(), 0);
      if (got < static_cast<ssize_t>(NLMSG_HDRLEN)) return false;
      const auto* answer = reinterpret_cast<const nlmsghdr*>(reply_.data());
      if (answer->nlmsg_seq != sequence_) continue;  // a late answer to an earlier request
      return answer->nlmsg_type != NLMSG_ERROR && NLMSG_OK(answer, got);
    }
  }

  int fd_ = -1;
  std::uint16_t family_ = 0;
  std::uint32_t sequence_ = 0;
  std::vector<char> reply_;
};

// Without the kernel's totals: CPU time from /proc/PID/stat (the whole process, ended threads included,
// in clock ticks), switches from the threads' last readings.
inline std::optional<ProcessUse> proc_stat_use(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 0; i < 13 && rest >> field; ++i) {
    if (i == 11) utime = std::atof(field.c_str());
    if (i == 12) stime = std::atof(field.c_str());
  }
  return ProcessUse{(utime + stime) * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK)), 0};
}

// The tree's CPU time so far (processes that already ended and were reaped not included).
inline double tree_cpu_ms(pid_t root, KernelTotals& kernel) {
  double ns = 0;
  for (pid_t pid : process_tree(root)) {
    if (const auto use = kernel.ok() ? kernel.of(pid) : proc_stat_use(pid)) ns += use->cpu_ns;
  }
  return ns / 1e6;
}

// Use over a rest window, summed by process and thread name: milliseconds of CPU, voluntary and
// involuntary context switches.
using ThreadProfile = std::map<std::string, std::array<double, 3>>;

struct RestUse {
  double cpu_ms = 0;
  double switches = 0;
};

// The tree's use over `seconds`. The tree is read every half second: a process or thread that ends inside
// the window counts up to its last reading, one that starts inside it from zero. Between two readings
// `wait` passes the time (a sleep when none is given).
inline RestUse use_over(pid_t root, double seconds, KernelTotals& kernel, ThreadProfile* profile,
                        const std::function<void(double)>& wait = {}) {
  const auto process_use = [&](pid_t pid) { return kernel.ok() ? kernel.of(pid) : proc_stat_use(pid); };
  std::map<pid_t, ThreadUse> threads_before, threads_last;
  std::map<pid_t, ProcessUse> processes_before, processes_last;
  const auto read_tree = [&](std::map<pid_t, ThreadUse>& threads, std::map<pid_t, ProcessUse>& processes) {
    const auto tree = process_tree(root);
    for (pid_t pid : tree) {
      if (const auto use = process_use(pid)) processes[pid] = *use;
    }
    for (auto& [tid, use] : thread_use(tree, root)) threads[tid] = std::move(use);
  };
  read_tree(threads_before, processes_before);
  const auto started = Clock::now();
  for (;;) {
    const double left = seconds - seconds_since(started);
    if (left <= 0) break;
    const double pause = std::min(left, 0.5);
    if (wait) wait(pause);
    else std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    read_tree(threads_last, processes_last);
  }
  RestUse use;
  for (const auto& [pid, now] : processes_last) {
    const auto then = processes_before.find(pid);
    const ProcessUse was = then != processes_before.end() ? then->second : ProcessUse{};
    use.cpu_ms += (now.cpu_ns - was.cpu_ns) / 1e6;
    use.switches += now.switches - was.switches;
  }
  double thread_switches = 0;
  for (const auto& [tid, now] : threads_last) {
    const auto then = threads_before.find(tid);
    const ThreadUse zero;
    const ThreadUse& was = then != threads_before.end() ? then->second : zero;
    thread_switches += now.voluntary + now.involuntary - was.voluntary - was.involuntary;
    if (profile != nullptr) {
      auto& row = (*profile)[now.process + " / " + now.thread];
      row[0] += (now.cpu_ns - was.cpu_ns) / 1e6;
      row[1] += now.voluntary - was.voluntary;
      row[2] += now.involuntary - was.involuntary;
    }
  }
  if (!kernel.ok()) use.switches = thread_switches;
  return use;
}

// The X side: finding the started program's window, watching its pixels, closing it.
class XScreen {
 public:
  XScreen() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    int error_base = 0;
    if (!XDamageQueryExtension(display_, &damage_event_, &error_base)) {
      XCloseDisplay(display_);
      display_ = nullptr;
      return;
    }
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window gone between two calls
    root_ = DefaultRootWindow(display_);
    damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
    pid_atom_ = XInternAtom(display_, "_NET_WM_PID", False);
  }
  ~XScreen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // The mapped top-level window of process `pid`, if there is one.
  std::optional<Window> window_of(pid_t pid) {
    Window root_back = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display_, root_, &root_back, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, left = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left,
                             &data) == Success &&
          data != nullptr && items == 1) {
        XWindowAttributes attributes;
        if (*reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid) &&
            XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable) {
          found = children[i];
        }
      }
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  bool viewable(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }

  // A digest of the window's pixels, or nothing while it cannot be read.
  std::optional<std::uint64_t> digest(Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
    XImage* image = XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    std::uint64_t hash = 1469598103934665603ULL ^ (static_cast<std::uint64_t>(attributes.width) << 32) ^
                         static_cast<std::uint64_t>(attributes.height);
    const auto* bytes = reinterpret_cast<const std::uint64_t*>(image->data);
    const std::size_t words = static_cast<std::size_t>(image->bytes_per_line) * image->height / 8;
    for (std::size_t i = 0; i < words; ++i) hash = (hash ^ bytes[i]) * 1099511628211ULL;
    XDestroyImage(image);
    return hash;
  }

  // Waits up to `seconds` for the server to report damage; true when it did. Reports are collected.
  bool wait_for_damage(double seconds) {
    bool damaged = drain();
    if (damaged) return true;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(seconds * 1000)) > 0) damaged = drain();
    return damaged;
  }

  // How many times the watched window's pixels were updated within `seconds`: reports closer together
  // than 4 ms count as one update (one paint reaches the server as several rectangles).
  int count_updates(double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    int updates = 0;
    auto last = Clock::time_point{};
    for (;;) {
      if (drain()) {
        if (Clock::now() - last > std::chrono::milliseconds(4)) ++updates;
        last = Clock::now();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return updates;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  // From now on, damage reports come from `window` (drawing into a window does not damage the root).
  void watch(Window window) {
    XDamageDestroy(display_, damage_);
    damage_ = XDamageCreate(display_, window, XDamageReportNonEmpty);
    XFlush(display_);
  }

  void watch_root() { watch(root_); }

  // Closes the window the way a user does: the window manager's delete request.
  void close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  bool drain() {
    bool damaged = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == damage_event_ + XDamageNotify) damaged = true;
    }
    if (damaged) XDamageSubtract(display_, damage_, None, None);
    XFlush(display_);
    return damaged;
  }

  Display* display_;
  Window root_ = 0;
  Damage damage_ = 0;
  Atom pid_atom_ = 0;
  int damage_event_ = 0;
};

// Starts `program` in a process group of its own, with a home and XDG folders of its own under `home`;
// with `paint_on_processor`, WebKit paints on the processor without compositing, as the program does by
// itself without a GPU.
inline pid_t start_program(const fs::path& program, const fs::path& home, bool paint_on_processor) {
  for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(home / sub);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("HOME", (home / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    if (paint_on_processor) {
      setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
      setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    }
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Ends the run's process group and waits until none of its processes is left.
inline void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  const auto asked = Clock::now();
  for (;;) {
    waitpid(pid, nullptr, WNOHANG);
    if (kill(-pid, 0) != 0) return;
    if (seconds_since(asked) > 10) kill(-pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline fs::path beside_me(const std::string& relative) {
  return fs::canonical("/proc/self/exe").parent_path() / relative;
}

}  // namespace halvenor::bench
