/*
 * Answers the host queries with plain POSIX lookups and keeps no state between calls. The host
 * name comes from gethostname. The login name comes from the real user's passwd entry, read into a
 * buffer that grows when too small. The home folder is $HOME when that is absolute, and the passwd
 * entry's folder otherwise.
 */
#include "platform/host_info.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace halvenor::platform {

namespace {

// The passwd entry of the real user; `buffer` holds its strings.
std::optional<passwd> own_passwd_entry(std::vector<char>& buffer) {
  // sysconf answers -1 when it knows no limit, and 1024 bytes are tried then.
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.resize(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the strings did not fit: the buffer doubles (1024, 2048, …) until it reaches 1
    // MiB, after which the error ends the lookup as nullopt.
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // With no entry for the uid, getpwuid_r returns 0 but leaves `found` null.
    if (error != 0 || found == nullptr) return std::nullopt;
    // The entry's pointers point into `buffer`, so the caller must keep that buffer alive while
    // reading them.
    return entry;
  }
}

}  // namespace

std::optional<std::string> SystemHostInfo::host_name() const {
  // POSIX leaves truncation unspecified: an extra byte that stays zero guarantees termination.
  std::vector<char> name(HOST_NAME_MAX + 2, '\0');
  if (gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  return std::string(name.data());
}

std::optional<std::string> SystemHostInfo::user_name() const {
  std::vector<char> buffer;
  const auto entry = own_passwd_entry(buffer);
  if (!entry || entry->pw_name == nullptr) return std::nullopt;
  return std::string(entry->pw_name);
}

std::optional<std::filesystem::path> SystemHostInfo::profile_folder() const {
  // An empty or relative HOME is passed over for the passwd folder.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  std::vector<char> buffer;
  const auto entry = own_passwd_entry(buffer);
  if (!entry || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(entry->pw_dir);
}

}  // namespace halvenor::platform
