// The whole program against the bare window (bare_window.cpp): started in turn, in rounds whose order
// alternates, each with a fresh home, on the display of scripts/with-session.sh. Each round starts the
// program, the bare window as shipped (WebKit's default painting) and the bare window painting as the
// program does without a GPU: on the processor, without compositing (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1,
// WEBKIT_DISABLE_COMPOSITING_MODE=1). For each start it measures
// - start -> visually complete: the time from the start to the last change of the window's pixels, once
//   they have stayed the same for a while (the X server's damage reports say when to look; the same
//   signal for both);
// - the process tree's RSS and PSS a while after the window maps (the web processes included);
// - for the program and the bare window as shipped: CPU time and context switches of the whole tree at
//   rest, first with the window shown, then hidden (closed the way a user closes it, which both hide).
//   Whole processes count, threads that start and end inside the window included: the kernel's
//   per-process totals (taskstats, which needs CAP_NET_ADMIN) where it gives them, else each thread's
//   last reading, taken every half second, live or ended.
// It prints the medians of each, the median of the ratios of the rounds and their spread (min-max), with
// the machine's load.
//
// Options: --pairs N (8), --rest-seconds S (150: each at-rest window; the script engine's first full
// collection comes about 125 s after start and must fall inside), --settle-seconds S (8: after the
// window maps, before memory and the rest windows), --program PATH, --bare PATH, --profile DIR (every
// round: each process's PSS by kind of mapping, and each thread's CPU and context switches from the start
// and at rest shown and hidden, written to DIR/round-N for each side; their means over the rounds are
// printed as the largest differences, since one round can miss what another catches).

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
#include <cmath>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int pairs = 8;
  double rest_seconds = 150;
  double settle_seconds = 8;
  // Pixels unchanged this long make the last change the visually complete moment.
  double still_seconds = 3;
  fs::path program;
  fs::path bare;
  fs::path profile;
};

constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();

struct Figures {
  double visually_complete_ms = 0;
  // The tree's CPU time from the start until the pixels have stood still (the still wait included): what
  // the start costs, which a loaded machine stretches far less than the wall-clock time.
  double start_cpu_ms = 0;
  double tree_rss_mib = 0;
  double tree_pss_mib = 0;
  double web_rss_mib = 0;
  double shown_cpu_ms = kNotMeasured;
  double shown_switches = kNotMeasured;
  double hidden_cpu_ms = kNotMeasured;
  double hidden_switches = kNotMeasured;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string load_average() {
  std::istringstream in(read_file("/proc/loadavg"));
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Every process whose line of parents leads to `root`, `root` included.
std::vector<pid_t> process_tree(pid_t root) {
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

long kib_field(const std::string& text, const std::string& key) {
  std::string needle = "\n";
  needle += key;
  needle += ':';
  const auto at = text.find(needle);
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}

std::string command_name(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void measure_memory(pid_t root, Figures& figures) {
  long rss = 0, pss = 0, web = 0;
  for (pid_t pid : process_tree(root)) {
    std::string rollup = "\n";
    rollup += read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    rss += kib_field(rollup, "Rss");
    pss += kib_field(rollup, "Pss");
    if (command_name(pid).starts_with("WebKitWebProces")) web += kib_field(rollup, "Rss");
  }
  figures.tree_rss_mib = static_cast<double>(rss) / 1024;
  figures.tree_pss_mib = static_cast<double>(pss) / 1024;
  figures.web_rss_mib = static_cast<double>(web) / 1024;
}

// The process's part in the tree: the started program is the UI, the rest go by their name.
std::string process_label(pid_t pid, pid_t root) {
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
std::map<pid_t, ThreadUse> thread_use(const std::vector<pid_t>& tree, pid_t root) {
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
std::optional<ProcessUse> proc_stat_use(pid_t pid) {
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
double tree_cpu_ms(pid_t root, KernelTotals& kernel) {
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
// the window counts up to its last reading, one that starts inside it from zero.
RestUse use_over(pid_t root, double seconds, KernelTotals& kernel, ThreadProfile* profile) {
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
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.5)));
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

// What kind of memory a mapping of /proc/<pid>/smaps holds, by its name and permissions.
std::string mapping_kind(std::string name, const std::string& permissions) {
  if (name.ends_with(" (deleted)")) name.erase(name.size() - 10);
  const auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
  if (name.empty()) return permissions.find('x') != std::string::npos ? "anon executable (JIT)" : "anon";
  if (name == "[heap]") return "heap (malloc)";
  if (name.starts_with("[")) return "stack and kernel";
  if (name.starts_with("/memfd:")) return "memfd " + name.substr(7);
  if (has("/dev/dri") || has("libLLVM") || has("libgallium") || has("_dri.so") || has("libGL") || has("libEGL") ||
      has("libgbm") || has("libglapi") || has("mesa"))
    return "GPU/Mesa/llvmpipe";
  if (has("font") || name.ends_with(".ttf") || name.ends_with(".otf") || name.ends_with(".ttc")) return "fonts";
  const std::string base = fs::path(name).filename();
  if (has(".so")) return "lib " + base.substr(0, base.find(".so"));
  return "file " + base;
}

// PSS in KiB by process and kind of mapping.
using MemoryProfile = std::map<std::string, double>;

MemoryProfile memory_profile(pid_t root) {
  MemoryProfile profile;
  for (pid_t pid : process_tree(root)) {
    const std::string process = process_label(pid, root);
    std::istringstream smaps(read_file("/proc/" + std::to_string(pid) + "/smaps"));
    std::string line, kind;
    while (std::getline(smaps, line)) {
      if (line.starts_with("Pss:")) {
        profile[process + " / " + kind] += std::strtod(line.c_str() + 4, nullptr);
        profile[process + " / (all)"] += std::strtod(line.c_str() + 4, nullptr);
      } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16 &&
                 line.find(':') > line.find(' ')) {
        // "start-end perms offset dev inode   name"
        std::istringstream header(line);
        std::string range, permissions, offset, device, inode, name;
        header >> range >> permissions >> offset >> device >> inode;
        std::getline(header >> std::ws, name);
        kind = mapping_kind(name, permissions);
      }
    }
  }
  return profile;
}

struct Profile {
  MemoryProfile memory;
  // Each live thread's CPU time and switches from the start until the pixels stood still.
  ThreadProfile start;
  ThreadProfile shown;
  ThreadProfile hidden;
};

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

// One side of a round: a program, and how it is started and measured.
struct Side {
  const char* name;
  fs::path program;
  // Paints on the processor without compositing, as the program does by itself without a GPU.
  bool paint_on_processor = false;
  // Measured at rest too (else only start and memory).
  bool at_rest = true;
};

pid_t start(const Side& side, const fs::path& home) {
  for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(home / sub);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("HOME", (home / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    if (side.paint_on_processor) {
      setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
      setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    }
    const std::string path = side.program.string();
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Ends the run's process group and waits until none of its processes is left.
void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  const auto asked = Clock::now();
  for (;;) {
    waitpid(pid, nullptr, WNOHANG);
    if (kill(-pid, 0) != 0) return;
    if (seconds_since(asked) > 10) kill(-pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<Figures> run_once(XScreen& screen, const Options& options, const Side& side, const fs::path& home,
                                KernelTotals& kernel, Profile* profile) {
  const fs::path& program = side.program;
  Figures figures;
  screen.wait_for_damage(0);  // what came before this start does not count
  const auto started = Clock::now();
  const pid_t pid = start(side, home);
  std::optional<Window> window;
  while (!(window = screen.window_of(pid))) {
    if (seconds_since(started) > 60) {
      std::fprintf(stderr, "%s: no window within 60 s\n", program.c_str());
      stop(pid);
      return std::nullopt;
    }
    screen.wait_for_damage(0.01);
  }
  const double mapped_at = seconds_since(started);
  screen.watch(*window);

  // The last change of the pixels, once they have stayed the same for `still_seconds`. Damage says when
  // to look; the window is looked at every 100 ms anyway, in case a change comes unreported.
  std::optional<std::uint64_t> shown = screen.digest(*window);
  double changed_at = mapped_at;
  for (;;) {
    if (seconds_since(started) - changed_at >= options.still_seconds) break;
    if (seconds_since(started) > 60) {
      std::fprintf(stderr, "%s: the window never stood still within 60 s\n", program.c_str());
      break;
    }
    screen.wait_for_damage(0.1);
    const double looked_at = seconds_since(started);
    const auto digest = screen.digest(*window);
    if (digest != shown) {
      shown = digest;
      changed_at = looked_at;
      if (std::getenv("HALVENOR_BENCH_TRACE") != nullptr) {
        std::fprintf(stderr, "      pixels changed at %.0f ms (mapped at %.0f ms)\n", changed_at * 1000, mapped_at * 1000);
      }
    }
  }
  figures.visually_complete_ms = changed_at * 1000;
  figures.start_cpu_ms = tree_cpu_ms(pid, kernel);
  if (profile != nullptr) {
    for (const auto& [tid, use] : thread_use(process_tree(pid), pid)) {
      auto& row = profile->start[use.process + " / " + use.thread];
      row[0] += use.cpu_ns / 1e6;
      row[1] += use.voluntary;
      row[2] += use.involuntary;
    }
  }
  screen.watch_root();

  const double settle = mapped_at + options.settle_seconds - seconds_since(started);
  if (settle > 0) std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  measure_memory(pid, figures);
  if (profile != nullptr) profile->memory = memory_profile(pid);
  if (!side.at_rest) {
    stop(pid);
    return figures;
  }
  const RestUse while_shown =
      use_over(pid, options.rest_seconds, kernel, profile != nullptr ? &profile->shown : nullptr);
  figures.shown_cpu_ms = while_shown.cpu_ms;
  figures.shown_switches = while_shown.switches;

  screen.close(*window);
  const auto asked = Clock::now();
  while (screen.viewable(*window)) {
    if (seconds_since(asked) > 10) {
      std::fprintf(stderr, "%s: the window did not hide\n", program.c_str());
      stop(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the page learns that it is hidden
  const RestUse hidden = use_over(pid, options.rest_seconds, kernel, profile != nullptr ? &profile->hidden : nullptr);
  figures.hidden_cpu_ms = hidden.cpu_ms;
  figures.hidden_switches = hidden.switches;
  stop(pid);
  return figures;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

fs::path beside_me(const std::string& relative) {
  return fs::canonical("/proc/self/exe").parent_path() / relative;
}

// Writes one side's rows to `path`: name, then its values.
template <typename Rows>
void write_rows(const fs::path& path, const char* header, const Rows& rows) {
  std::ofstream out(path);
  out << header << '\n';
  for (const auto& [name, values] : rows) {
    out << name;
    if constexpr (std::is_same_v<std::decay_t<decltype(values)>, double>) {
      out << '\t' << values;
    } else {
      for (double value : values) out << '\t' << value;
    }
    out << '\n';
  }
}

// The rows where the program and the bare window differ most, by their first value; the other values
// follow as program-bare pairs.
template <typename Value>
void print_differences(const char* title, const char* unit, const std::map<std::string, Value>& program,
                       const std::map<std::string, Value>& bare, std::size_t count) {
  const auto values = [](const std::map<std::string, Value>& rows, const std::string& name) {
    std::vector<double> out;
    const auto at = rows.find(name);
    if constexpr (std::is_same_v<Value, double>) {
      out.push_back(at != rows.end() ? at->second : 0);
    } else {
      for (std::size_t i = 0; i < std::tuple_size_v<Value>; ++i) out.push_back(at != rows.end() ? at->second[i] : 0);
    }
    return out;
  };
  std::set<std::string> names;
  for (const auto& row : program) names.insert(row.first);
  for (const auto& row : bare) names.insert(row.first);
  std::vector<std::pair<double, std::string>> order;
  for (const auto& name : names) order.emplace_back(-std::abs(values(program, name)[0] - values(bare, name)[0]), name);
  std::ranges::sort(order);
  std::printf("%s\n  %-46s %10s %10s %10s\n", title, "process / part", "program", "bare", unit);
  for (std::size_t i = 0; i < order.size() && i < count; ++i) {
    const auto mine = values(program, order[i].second);
    const auto theirs = values(bare, order[i].second);
    std::printf("  %-46.46s %10.1f %10.1f %+10.1f", order[i].second.c_str(), mine[0], theirs[0], mine[0] - theirs[0]);
    if (mine.size() > 1) std::printf("   cs vol %.0f/%.0f  invol %.0f/%.0f", mine[1], theirs[1], mine[2], theirs[2]);
    std::printf("\n");
  }
}

// Adds `rows` times `weight` into `sum`.
template <typename Value>
void add_rows(std::map<std::string, Value>& sum, const std::map<std::string, Value>& rows, double weight) {
  for (const auto& [name, value] : rows) {
    if constexpr (std::is_same_v<Value, double>) {
      sum[name] += value * weight;
    } else {
      for (std::size_t i = 0; i < value.size(); ++i) sum[name][i] += value[i] * weight;
    }
  }
}

// `rounds[side]` holds each round's profile of a side, in order: the program, the bare window as shipped,
// the bare window painting on the processor.
void report_profile(const fs::path& folder, const std::array<std::vector<Profile>, 3>& rounds) {
  const char* names[] = {"program", "bare", "bare-cpu"};
  std::array<Profile, 3> sides;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    for (std::size_t round = 0; round < rounds[i].size(); ++round) {
      const Profile& profile = rounds[i][round];
      const fs::path into = folder / ("round-" + std::to_string(round + 1));
      fs::create_directories(into);
      const std::string prefix = names[i];
      const char* thread_header = "process / thread\tCPU ms\tvoluntary cs\tinvoluntary cs";
      write_rows(into / (prefix + "-pss.tsv"), "process / mapping kind\tPSS KiB", profile.memory);
      write_rows(into / (prefix + "-threads-start.tsv"), thread_header, profile.start);
      if (!profile.shown.empty()) {
        write_rows(into / (prefix + "-threads-shown.tsv"), thread_header, profile.shown);
        write_rows(into / (prefix + "-threads-hidden.tsv"), thread_header, profile.hidden);
      }
      const double weight = 1.0 / static_cast<double>(rounds[i].size());
      add_rows(sides[i].memory, profile.memory, weight);
      add_rows(sides[i].start, profile.start, weight);
      add_rows(sides[i].shown, profile.shown, weight);
      add_rows(sides[i].hidden, profile.hidden, weight);
    }
  }
  std::printf("Profile: means over the rounds (each round's rows in %s/round-N)\n", folder.c_str());
  const auto in_mib = [](const MemoryProfile& kib) {
    MemoryProfile mib;
    for (const auto& [name, value] : kib) mib[name] = value / 1024;
    return mib;
  };
  print_differences("PSS by process and mapping (MiB), against the bare window painting on the processor", "diff",
                    in_mib(sides[0].memory), in_mib(sides[2].memory), 16);
  print_differences("Threads from the start to visually complete (CPU ms), against the bare window painting on the "
                    "processor",
                    "diff", sides[0].start, sides[2].start, 12);
  print_differences("Threads at rest, shown (CPU ms), against the bare window", "diff", sides[0].shown, sides[1].shown,
                    10);
  print_differences("Threads at rest, hidden (CPU ms), against the bare window", "diff", sides[0].hidden,
                    sides[1].hidden, 10);
}

// The median of the measured values, "-" without any.
std::string median_text(const std::vector<double>& all) {
  std::vector<double> measured;
  for (double value : all) {
    if (!std::isnan(value)) measured.push_back(value);
  }
  if (measured.empty()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", median(measured));
  return text;
}

// "1.28x (1.06-1.71)": the median of the rounds' ratios and their least and greatest; "-" without values.
std::string ratio_text(const std::vector<double>& mine, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
    if (!std::isnan(mine[i]) && !std::isnan(theirs[i]) && theirs[i] > 0) ratios.push_back(mine[i] / theirs[i]);
  }
  if (ratios.empty()) return "-";
  const auto [low, high] = std::ranges::minmax(ratios);
  char text[64];
  std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", median(ratios), low, high);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.program = beside_me("../src/host/halvenor");
  options.bare = beside_me("bare_window");
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--pairs") options.pairs = std::max(1, std::atoi(value));
    else if (name == "--rest-seconds") options.rest_seconds = std::atof(value);
    else if (name == "--settle-seconds") options.settle_seconds = std::atof(value);
    else if (name == "--program") options.program = value;
    else if (name == "--bare") options.bare = value;
    else if (name == "--profile") options.profile = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  XScreen screen;
  if (!screen.ok()) {
    std::fprintf(stderr, "no display with the DAMAGE extension: run inside scripts/with-session.sh\n");
    return 1;
  }
  KernelTotals kernel;
  char pattern[] = "/tmp/halvenor-pair-bench.XXXXXX";
  const fs::path scratch = mkdtemp(pattern);
  const std::string load_before = load_average();
  std::printf("Program against the bare window: %d rounds, order alternating, %.0f s at rest shown and hidden\n",
              options.pairs, options.rest_seconds);
  std::printf("At rest: %s\n", kernel.ok() ? "whole processes from the kernel's totals (taskstats)"
                                           : "no taskstats here (needs CAP_NET_ADMIN): CPU from /proc/PID/stat, "
                                             "switches from each thread's last reading every 0.5 s");
  std::fflush(stdout);

  const std::array<Side, 3> sides = {Side{"program", options.program, false, true},
                                     Side{"bare", options.bare, false, true},
                                     Side{"bare-cpu", options.bare, true, false}};
  std::array<std::vector<Figures>, 3> runs;
  std::array<std::vector<Profile>, 3> profiles;
  for (int pair = 0; pair < options.pairs; ++pair) {
    for (int turn = 0; turn < 3; ++turn) {
      // Even rounds start the program first, odd ones last.
      const std::size_t at = pair % 2 == 0 ? static_cast<std::size_t>(turn) : static_cast<std::size_t>(2 - turn);
      const Side& side = sides[at];
      const fs::path home = scratch / (std::to_string(pair) + "-" + side.name);
      Profile* profile = nullptr;
      if (!options.profile.empty()) profile = &profiles[at].emplace_back();
      const auto figures = run_once(screen, options, side, home, kernel, profile);
      if (!figures) return 1;
      runs[at].push_back(*figures);
      std::fprintf(stderr, "    %-8s complete %7.0f ms  CPU %6.0f ms  PSS %6.1f MiB", side.name,
                   figures->visually_complete_ms, figures->start_cpu_ms, figures->tree_pss_mib);
      if (side.at_rest) {
        std::fprintf(stderr, "  shown %6.1f ms %5.0f cs  hidden %6.1f ms %5.0f cs", figures->shown_cpu_ms,
                     figures->shown_switches, figures->hidden_cpu_ms, figures->hidden_switches);
      }
      std::fprintf(stderr, "\n");
      fs::remove_all(home);
    }
    std::printf("  round %d/%d done (load %s)\n", pair + 1, options.pairs, load_average().c_str());
    std::fflush(stdout);
  }
  fs::remove_all(scratch);

  struct Row {
    const char* name;
    double Figures::*field;
  };
  const Row rows[] = {
      {"start -> visually complete (ms)", &Figures::visually_complete_ms},
      {"CPU until visually complete (ms)", &Figures::start_cpu_ms},
      {"tree RSS after settling (MiB)", &Figures::tree_rss_mib},
      {"tree PSS after settling (MiB)", &Figures::tree_pss_mib},
      {"web process RSS (MiB)", &Figures::web_rss_mib},
      {"CPU at rest, shown (ms)", &Figures::shown_cpu_ms},
      {"context switches at rest, shown", &Figures::shown_switches},
      {"CPU at rest, hidden (ms)", &Figures::hidden_cpu_ms},
      {"context switches at rest, hidden", &Figures::hidden_switches},
  };
  std::printf("%-34s %9s %9s %-20s %9s %-20s\n", "figure (median)", "program", "bare", "  ratio (min-max)",
              "bare-cpu", "  ratio (min-max)");
  for (const Row& row : rows) {
    std::array<std::vector<double>, 3> values;
    for (std::size_t side = 0; side < 3; ++side) {
      for (const Figures& figures : runs[side]) values[side].push_back(figures.*row.field);
    }
    std::printf("%-34s %9s %9s   %-18s %9s   %-18s\n", row.name, median_text(values[0]).c_str(), median_text(values[1]).c_str(),
                ratio_text(values[0], values[1]).c_str(), median_text(values[2]).c_str(),
                ratio_text(values[0], values[2]).c_str());
  }
  std::printf("ratio: median of the rounds' ratios (least-greatest); bare-cpu: the bare window painting on the "
              "processor without compositing like the program, measured for start and memory only; load average "
              "before %s, after %s\n",
              load_before.c_str(), load_average().c_str());
  if (!options.profile.empty()) report_profile(options.profile, profiles);
  return 0;
}
