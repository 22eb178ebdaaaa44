#pragma once

// A temporary profile folder for one test, with helpers that place and read files below its data
// folder `.zentrik`.

#include <filesystem>
#include <string>
#include <string_view>

#include "testing/temporary_folder.hpp"

namespace halvenor::testing {

class TemporaryHome {
 public:
  TemporaryHome() : folder_("halvenor-home") {}

  [[nodiscard]] const std::filesystem::path& path() const { return folder_.path(); }
  [[nodiscard]] std::filesystem::path data() const { return path() / ".zentrik"; }
  [[nodiscard]] std::filesystem::path client() const { return data() / "client"; }

  // Writes `content` to `relative` below the data folder, creating its folders.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
    return folder_.put(std::filesystem::path(".zentrik") / relative, content);
  }
  // The whole file below the data folder; empty when it cannot be read.
  [[nodiscard]] std::string read(const std::filesystem::path& relative) const {
    return TemporaryFolder::contents(data() / relative);
  }
  [[nodiscard]] bool exists(const std::filesystem::path& relative) const {
    std::error_code ignored;
    return std::filesystem::exists(data() / relative, ignored);
  }

 private:
  TemporaryFolder folder_;
};

}  // namespace halvenor::testing
