// Installing a client runtime against plain tools: the same 100 MiB runtime archive, served by the
// loopback fake of the service, installed by provisioning (index, signature, streamed download,
// length and digest, extraction, two self-tests, pointer switch) and, for comparison, fetched with
// curl, hashed with sha256sum and unpacked with tar xzf. Each side runs in processes of its own, timed
// from start to exit, so that its peak resident memory (children included) is its own. Targets: at most 1.3 times the tools' time, and peak
// memory at most the archive's size plus 32 MiB.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/runtime_provisioning.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_zentrik.hpp"
#include "testing/runtime_feed_signing.hpp"
#include "testing/tar_builder.hpp"
#include "testing/temporary_folder.hpp"

namespace {

using namespace halvenor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kArchiveTarget = std::size_t{100} * 1024 * 1024;
constexpr std::size_t kFileSize = 256 * 1024;
constexpr int kRounds = 3;

// The child's side: one provisioning call.
int install_once(const char* origin, const char* ca_file, const char* key_id, const char* public_key,
                 const char* home) {
  support::HttpClientOptions options;
  options.total_timeout = support::long_request_timeout;
  options.extra_ca_file = ca_file;
  auto client = support::HttpClient::create(options);
  if (!client) return 2;
  const runtime::ProvisioningSettings settings{
      .download_origin = origin, .release_keys = {{key_id, public_key}}, .target = std::string(testing::kTestRuntimeTarget)};
  const auto pointer = runtime::ensure_client_runtime(settings, *client, home);
  if (!pointer) {
    std::fprintf(stderr, "installation failed: %s\n", std::string(to_string(pointer.error().kind)).c_str());
    return 3;
  }
  return 0;
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

// Starts programs for the parent and reports how they ran. It is forked before the parent builds
// the archive: a process's peak memory survives fork and exec, so children of the large parent would
// all report the parent's size.
class Spawner {
 public:
  Spawner() {
    int requests[2];
    int answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      close(requests[1]);
      close(answers[0]);
      serve(requests[0], answers[1]);
      _exit(0);
    }
    close(requests[0]);
    close(answers[1]);
    to_ = fdopen(requests[1], "w");
    from_ = fdopen(answers[0], "r");
  }
  ~Spawner() {
    std::fclose(to_);
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Runs `argv` with its output to `output`; adds its wall time and keeps the larger peak memory.
  bool run(const std::vector<std::string>& argv, Run& run, const std::string& output = "/dev/null") {
    std::string line = output;
    for (const auto& arg : argv) line += '\t' + arg;
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    int ok = 0;
    double seconds = 0;
    long peak = 0;
    if (std::fscanf(from_, "%d %lf %ld", &ok, &seconds, &peak) != 3 || ok != 1) {
      std::fprintf(stderr, "%s failed\n", argv[0].c_str());
      return false;
    }
    run.seconds += seconds;
    run.peak_kib = std::max(run.peak_kib, peak);
    return true;
  }

 private:
  static void serve(int requests, int answers) {
    FILE* in = fdopen(requests, "r");
    FILE* out = fdopen(answers, "w");
    char* buffer = nullptr;
    std::size_t capacity = 0;
    while (getline(&buffer, &capacity, in) > 0) {
      std::vector<std::string> fields;
      std::string line(buffer);
      if (line.ends_with('\n')) line.pop_back();
      for (std::size_t at = 0;;) {
        const auto tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      const auto start = Clock::now();
      const pid_t pid = fork();
      if (pid == 0) {
        if (!std::freopen(fields[0].c_str(), "w", stdout)) _exit(126);
        std::vector<char*> args;
        for (std::size_t i = 1; i < fields.size(); ++i) args.push_back(fields[i].data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
      }
      int status = 0;
      rusage usage{};
      const bool waited = pid > 0 && wait4(pid, &status, 0, &usage) == pid;
      const bool ok = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      std::fprintf(out, "%d %f %ld\n", ok ? 1 : 0, std::chrono::duration<double>(Clock::now() - start).count(),
                   usage.ru_maxrss);
      std::fflush(out);
    }
    std::free(buffer);
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

std::string runtime_archive() {
  testing::TarBuilder builder;
  builder.directory("python")
      .file("python/bin/python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n")
      .file("client/install.py", "print('install')\n");
  // Random bytes do not compress: the archive is as large as what it unpacks to.
  std::mt19937_64 random(7);
  std::string data(kFileSize, '\0');
  for (std::size_t i = 0; i * kFileSize < kArchiveTarget; ++i) {
    for (std::size_t at = 0; at < data.size(); at += 8) {
      const auto word = random();
      std::memcpy(data.data() + at, &word, 8);
    }
    builder.file("python/lib/blob-" + std::to_string(i), data);
  }
  return builder.tar_gz();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--install") return install_once(argv[2], argv[3], argv[4], argv[5], argv[6]);

  Spawner spawner;
  const testing::TemporaryFolder folder("halvenor-install-bench");
  const fs::path archive_file = folder.path() / "runtime.tar.gz";
  std::string archive = runtime_archive();
  const std::size_t archive_size = archive.size();
  {
    std::ofstream out(archive_file, std::ios::binary);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  }
  testing::ManualClock clock;
  testing::FakeZentrik zentrik(clock);
  const auto manifest = zentrik.serve_runtime("20250110-a", std::move(archive));
  const std::string url = zentrik.download_origin() + testing::FakeZentrik::runtime_archive_path(manifest);
  const std::string self = fs::canonical("/proc/self/exe");

  std::vector<double> ours;
  std::vector<double> tools;
  long ours_peak = 0;
  long tools_peak = 0;
  // Interleaved, so that a change in the machine's load touches both alike.
  for (int round = 0; round < kRounds; ++round) {
    const fs::path home = folder.path() / ("home-" + std::to_string(round));
    Run install;
    if (!spawner.run({self, "--install", zentrik.download_origin(), zentrik.ca_file().string(),
                      zentrik.release_key().key_id(), zentrik.release_key().public_key(), home.string()},
                     install)) {
      return 1;
    }
    ours.push_back(install.seconds);
    ours_peak = std::max(ours_peak, install.peak_kib);

    const fs::path fetched = folder.path() / ("fetched-" + std::to_string(round) + ".tar.gz");
    const fs::path unpacked = folder.path() / ("unpacked-" + std::to_string(round));
    fs::create_directories(unpacked);
    Run plain;
    if (!spawner.run({"curl", "-sSf", "--cacert", zentrik.ca_file().string(), "-o", fetched.string(), url}, plain) ||
        !spawner.run({"sha256sum", fetched.string()}, plain) ||
        !spawner.run({"tar", "xzf", fetched.string(), "-C", unpacked.string()}, plain)) {
      return 1;
    }
    tools.push_back(plain.seconds);
    tools_peak = std::max(tools_peak, plain.peak_kib);
    fs::remove_all(home);
    fs::remove_all(unpacked);
    fs::remove(fetched);
  }

  const double ours_median = median(ours);
  const double tools_median = median(tools);
  const double mib = 1024.0 * 1024.0;
  const double limit_mib = static_cast<double>(archive_size) / mib + 32.0;
  std::printf("Runtime installation of a %.1f MiB archive over loopback (median of %d rounds)\n",
              static_cast<double>(archive_size) / mib, kRounds);
  std::printf("  provisioning (index, download, checks, unpack, 2 self-tests): %7.3f s, peak %7.1f MiB\n",
              ours_median, static_cast<double>(ours_peak) / 1024.0);
  std::printf("  curl + sha256sum + tar xzf:                                     %7.3f s, peak %7.1f MiB\n",
              tools_median, static_cast<double>(tools_peak) / 1024.0);
  std::vector<double> ratios;
  for (std::size_t round = 0; round < ours.size() && round < tools.size(); ++round) {
    ratios.push_back(ours[round] / tools[round]);
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("  time ratio %.2f (rounds %.2f-%.2f; target <= 1.30): %s\n", ours_median / tools_median, *low, *high,
              ours_median <= 1.3 * tools_median ? "met" : "MISSED");
  std::printf("  peak memory %.1f MiB (target <= %.1f MiB): %s\n", static_cast<double>(ours_peak) / 1024.0, limit_mib,
              static_cast<double>(ours_peak) / 1024.0 <= limit_mib ? "met" : "MISSED");
  return 0;
}
