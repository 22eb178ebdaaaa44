// The whole program against the bare window (bare_window.cpp): both started in turn, in pairs whose order
// alternates, each with a fresh home, on the display of scripts/with-session.sh. For each start it measures
// - start -> visually complete: the time from the start to the last change of the window's pixels, once
//   they have stayed the same for a while (the X server's damage reports say when to look; the same
//   signal for both);
// - the process tree's RSS and PSS a while after the window maps (the web processes included);
// - CPU time and context switches of the tree at rest, first with the window shown, then hidden (closed
//   the way a user closes it, which both hide).
// It prints the medians of each and the median of the ratios of the pairs, with the machine's load.
//
// Options: --pairs N (8), --rest-seconds S (120: each at-rest window), --settle-seconds S (8: after the
// window maps, before memory and the rest windows), --program PATH, --bare PATH, --profile DIR (for the
// last pair: each process's PSS by kind of mapping, and each thread's CPU and context switches shown and
// hidden, written to DIR for both and printed as the largest differences).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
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
#include <filesystem>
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
  double rest_seconds = 120;
  double settle_seconds = 8;
  // Pixels unchanged this long make the last change the visually complete moment.
  double still_seconds = 3;
  fs::path program;
  fs::path bare;
  fs::path profile;
};

struct Figures {
  double visually_complete_ms = 0;
  double tree_rss_mib = 0;
  double tree_pss_mib = 0;
  double web_rss_mib = 0;
  double shown_cpu_ms = 0;
  double shown_switches = 0;
  double hidden_cpu_ms = 0;
  double hidden_switches = 0;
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

// CPU nanoseconds and context switches of every thread of the tree, keyed by thread, so that threads
// that come or go between two readings count only while they lived.
struct ThreadUse {
  std::string process;
  std::string thread;
  double cpu_ns = 0;
  double voluntary = 0;
  double involuntary = 0;
};
std::map<pid_t, ThreadUse> thread_use(pid_t root) {
  std::map<pid_t, ThreadUse> use;
  for (pid_t pid : process_tree(root)) {
    const std::string process = process_label(pid, root);
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      ThreadUse one;
      one.process = process;
      one.thread = read_file(task.path() / "comm");
      if (!one.thread.empty() && one.thread.back() == '\n') one.thread.pop_back();
      std::istringstream schedstat(read_file(task.path() / "schedstat"));
      schedstat >> one.cpu_ns;
      std::string status = "\n";
      status += read_file(task.path() / "status");
      one.voluntary = static_cast<double>(kib_field(status, "voluntary_ctxt_switches"));
      one.involuntary = static_cast<double>(kib_field(status, "nonvoluntary_ctxt_switches"));
      use[std::stoi(task.path().filename())] = one;
    }
  }
  return use;
}

// Use over a rest window, summed by process and thread name: milliseconds of CPU, voluntary and
// involuntary context switches.
using ThreadProfile = std::map<std::string, std::array<double, 3>>;

std::pair<double, double> use_over(pid_t root, double seconds, ThreadProfile* profile) {
  const auto before = thread_use(root);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = thread_use(root);
  double cpu_ns = 0, switches = 0;
  for (const auto& [tid, now] : after) {
    const auto then = before.find(tid);
    const ThreadUse zero;
    const ThreadUse& was = then != before.end() ? then->second : zero;
    cpu_ns += now.cpu_ns - was.cpu_ns;
    switches += now.voluntary + now.involuntary - was.voluntary - was.involuntary;
    if (profile != nullptr) {
      auto& row = (*profile)[now.process + " / " + now.thread];
      row[0] += (now.cpu_ns - was.cpu_ns) / 1e6;
      row[1] += now.voluntary - was.voluntary;
      row[2] += now.involuntary - was.involuntary;
    }
  }
  return {cpu_ns / 1e6, switches};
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

pid_t start(const fs::path& program, const fs::path& home) {
  for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(home / sub);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("HOME", (home / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    const std::string path = program.string();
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

std::optional<Figures> run_once(XScreen& screen, const Options& options, const fs::path& program, const fs::path& home,
                                Profile* profile) {
  Figures figures;
  screen.wait_for_damage(0);  // what came before this start does not count
  const auto started = Clock::now();
  const pid_t pid = start(program, home);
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
  screen.watch_root();

  const double settle = mapped_at + options.settle_seconds - seconds_since(started);
  if (settle > 0) std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  measure_memory(pid, figures);
  if (profile != nullptr) profile->memory = memory_profile(pid);
  std::tie(figures.shown_cpu_ms, figures.shown_switches) =
      use_over(pid, options.rest_seconds, profile != nullptr ? &profile->shown : nullptr);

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
  std::tie(figures.hidden_cpu_ms, figures.hidden_switches) =
      use_over(pid, options.rest_seconds, profile != nullptr ? &profile->hidden : nullptr);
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

void report_profile(const fs::path& folder, const Profile& program, const Profile& bare) {
  fs::create_directories(folder);
  for (const auto& [side, profile] : {std::pair{"program", &program}, std::pair{"bare", &bare}}) {
    const std::string prefix = side;
    write_rows(folder / (prefix + "-pss.tsv"), "process / mapping kind\tPSS KiB", profile->memory);
    write_rows(folder / (prefix + "-threads-shown.tsv"), "process / thread\tCPU ms\tvoluntary cs\tinvoluntary cs",
               profile->shown);
    write_rows(folder / (prefix + "-threads-hidden.tsv"), "process / thread\tCPU ms\tvoluntary cs\tinvoluntary cs",
               profile->hidden);
  }
  std::printf("Profile of the last pair (all rows in %s)\n", folder.c_str());
  MemoryProfile program_mib, bare_mib;
  for (const auto& [name, kib] : program.memory) program_mib[name] = kib / 1024;
  for (const auto& [name, kib] : bare.memory) bare_mib[name] = kib / 1024;
  print_differences("PSS by process and mapping (MiB)", "diff", program_mib, bare_mib, 16);
  print_differences("Threads at rest, shown (CPU ms)", "diff", program.shown, bare.shown, 10);
  print_differences("Threads at rest, hidden (CPU ms)", "diff", program.hidden, bare.hidden, 10);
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
  char pattern[] = "/tmp/halvenor-pair-bench.XXXXXX";
  const fs::path scratch = mkdtemp(pattern);
  const std::string load_before = load_average();
  std::printf("Program against the bare window: %d pairs, order alternating, %.0f s at rest shown and hidden\n",
              options.pairs, options.rest_seconds);
  std::fflush(stdout);

  std::vector<Figures> program_runs, bare_runs;
  Profile program_profile, bare_profile;
  for (int pair = 0; pair < options.pairs; ++pair) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool program_turn = (pair % 2 == 0) == (turn == 0);
      const fs::path home = scratch / (std::to_string(pair) + (program_turn ? "-program" : "-bare"));
      Profile* profile = nullptr;
      if (!options.profile.empty() && pair + 1 == options.pairs) profile = program_turn ? &program_profile : &bare_profile;
      const auto figures = run_once(screen, options, program_turn ? options.program : options.bare, home, profile);
      if (!figures) return 1;
      (program_turn ? program_runs : bare_runs).push_back(*figures);
      std::fprintf(stderr, "    %-7s complete %7.0f ms  PSS %6.1f MiB  shown %6.1f ms %5.0f cs  hidden %6.1f ms %5.0f cs\n",
                   program_turn ? "program" : "bare", figures->visually_complete_ms, figures->tree_pss_mib,
                   figures->shown_cpu_ms, figures->shown_switches, figures->hidden_cpu_ms, figures->hidden_switches);
      fs::remove_all(home);
    }
    std::printf("  pair %d/%d done (load %s)\n", pair + 1, options.pairs, load_average().c_str());
    std::fflush(stdout);
  }
  fs::remove_all(scratch);

  struct Row {
    const char* name;
    double Figures::*field;
  };
  const Row rows[] = {
      {"start -> visually complete (ms)", &Figures::visually_complete_ms},
      {"tree RSS after settling (MiB)", &Figures::tree_rss_mib},
      {"tree PSS after settling (MiB)", &Figures::tree_pss_mib},
      {"web process RSS (MiB)", &Figures::web_rss_mib},
      {"CPU at rest, shown (ms)", &Figures::shown_cpu_ms},
      {"context switches at rest, shown", &Figures::shown_switches},
      {"CPU at rest, hidden (ms)", &Figures::hidden_cpu_ms},
      {"context switches at rest, hidden", &Figures::hidden_switches},
  };
  std::printf("%-36s %12s %12s %10s\n", "figure (median)", "program", "bare", "ratio");
  for (const Row& row : rows) {
    std::vector<double> mine, bare, ratios;
    for (int i = 0; i < options.pairs; ++i) {
      mine.push_back(program_runs[i].*row.field);
      bare.push_back(bare_runs[i].*row.field);
      if (bare.back() > 0) ratios.push_back(mine.back() / bare.back());
    }
    std::printf("%-36s %12.1f %12.1f %9.2fx\n", row.name, median(mine), median(bare),
                ratios.empty() ? 0.0 : median(ratios));
  }
  std::printf("ratio: median of the pairs' ratios; load average before %s, after %s\n", load_before.c_str(),
              load_average().c_str());
  if (!options.profile.empty()) report_profile(options.profile, program_profile, bare_profile);
  return 0;
}
