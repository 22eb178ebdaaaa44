#pragma once
// A profile folder of the fuzz target's own, for readers that take their input from the files of a
// home: made once per process and removed when the process exits. It lies in memory (/dev/shm) where
// the machine has that: rewriting a file on a disk file system costs a flush per input.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "support/files.hpp"

namespace halvenor::fuzzing {

class FuzzHome {
 public:
  FuzzHome() {
    const std::filesystem::path memory = "/dev/shm";
    const auto base = ::access(memory.c_str(), W_OK) == 0 ? memory : std::filesystem::temp_directory_path();
    std::string pattern = (base / "halvenor-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    const support::DataFolder data(path_);
    for (const auto& folder : {data.client(), data.companion(), data.runtime()}) {
      std::filesystem::create_directories(folder);
    }
  }
  ~FuzzHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FuzzHome(const FuzzHome&) = delete;
  FuzzHome& operator=(const FuzzHome&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

inline const std::filesystem::path& fuzz_home() {
  static const FuzzHome home;
  return home.path();
}

inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) std::abort();
}

// Gone or not, the file is absent afterwards.
inline void remove_file(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// Writes the parts of `input` split at NUL bytes to `files` in their order; the files beyond the last
// part are removed.
inline void write_parts(std::string_view input, std::span<const std::filesystem::path> files) {
  bool more = true;
  for (const auto& file : files) {
    if (!more) {
      remove_file(file);
      continue;
    }
    const auto end = input.find('\0');
    write_file(file, input.substr(0, end));
    more = end != std::string_view::npos;
    if (more) input.remove_prefix(end + 1);
  }
}

}  // namespace halvenor::fuzzing
