#pragma once
// The program's log: one line at a time on standard error, written at once from any thread.

#include <cstdio>
#include <string>
#include <string_view>

namespace halvenor::support {

inline void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace halvenor::support
