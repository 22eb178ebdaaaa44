#pragma once

// A temporary profile folder for one test, removed at the end, with helpers that place files below its
// data folder `.zentrik`.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvenor::testing {

class TemporaryHome {
 public:
  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvenor-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = pattern;
  }
  ~TemporaryHome() {
    std::error_code ignored;
    std::filesystem::permissions(data(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(home_, ignored);
  }
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return home_; }
  [[nodiscard]] std::filesystem::path data() const { return home_ / ".zentrik"; }
  [[nodiscard]] std::filesystem::path client() const { return data() / "client"; }

  // Writes `content` to `relative` below the data folder, creating its folders.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
    const auto file = data() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

  // The whole file below the data folder; empty when it cannot be read.
  [[nodiscard]] std::string read(const std::filesystem::path& relative) const {
    std::ifstream in(data() / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  [[nodiscard]] bool exists(const std::filesystem::path& relative) const {
    std::error_code ignored;
    return std::filesystem::exists(data() / relative, ignored);
  }

 private:
  std::filesystem::path home_;
};

}  // namespace halvenor::testing
