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

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "desktop_session.hpp"

namespace {

using namespace halvenor::bench;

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


// One side of a round: a program, and how it is started and measured.
struct Side {
  const char* name;
  fs::path program;
  // Paints on the processor without compositing, as the program does by itself without a GPU.
  bool paint_on_processor = false;
  // Measured at rest too (else only start and memory).
  bool at_rest = true;
};


std::optional<Figures> run_once(XScreen& screen, const Options& options, const Side& side, const fs::path& home,
                                KernelTotals& kernel, Profile* profile) {
  const fs::path& program = side.program;
  Figures figures;
  screen.wait_for_damage(0);  // what came before this start does not count
  const auto started = Clock::now();
  const pid_t pid = start_program(side.program, home, side.paint_on_processor);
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
