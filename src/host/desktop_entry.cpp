/*
 * Installs the program's icons and desktop entry in the user's data folder, taking them from
 * Brotli-packed embedded resources. Each icon is written only when its file is absent. The entry
 * template then gets its "@EXEC@" marker replaced by the quoted executable path, and it is written
 * unless the existing entry already runs this executable. Files are written through a temporary
 * sibling path, and the first failure ends the call with its error code.
 */
#include "host/desktop_entry.hpp"

#include "host/asset_protocol.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "support/files.hpp"

namespace halvenor::host {

namespace {

constexpr std::string_view kTemplateKey = "/com.halvenor.zentrik.desktop.in";
// A desktop entry is a few hundred bytes; a far larger file is not one to look into.
constexpr std::size_t kMaxEntryBytes = 65'536;

// A resource key and the name of the hicolor size folder that its image goes into.
struct IconFile {
  std::string_view key;
  std::string_view size;
};
constexpr IconFile kIcons[] = {{"/icons/16x16.png", "16x16"},
                               {"/icons/32x32.png", "32x32"},
                               {"/icons/128x128.png", "128x128"},
                               {"/icons/256x256.png", "256x256"}};

std::expected<void, std::error_code> write_if_missing(const std::filesystem::path& target, std::string_view content) {
  std::error_code ec;
  // An existing file is never overwritten. If exists itself fails it gives false, and the write is
  // attempted.
  if (std::filesystem::exists(target, ec)) return {};
  // This succeeds also when the folders already exist.
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  return support::write_atomically(target, content, support::temporary_sibling(target));
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  return platform::linux_impl::desktop_exec_argument(argument);
}

std::string desktop_entry_text(std::string_view template_text, const std::filesystem::path& executable) {
  std::string text(template_text);
  constexpr std::string_view marker = "@EXEC@";
  // Only the first "@EXEC@" is replaced; a template without the marker is returned as it is.
  if (const auto at = text.find(marker); at != std::string::npos) {
    text.replace(at, marker.size(), quote_exec_argument(executable.string()));
  }
  return text;
}

std::expected<void, std::error_code> install_desktop_entry(const app::AssetTable& resources,
                                                           const std::filesystem::path& data_home,
                                                           const std::filesystem::path& executable) {
  // A missing key and a damaged stream both give nothing, which is reported below as
  // no_such_file_or_directory.
  const auto unpack = [&](std::string_view key) -> std::optional<std::string> {
    const app::Asset* asset = resources.find(key);
    return asset != nullptr ? unpack_brotli(asset->brotli) : std::nullopt;
  };
  // Icons go first, so a missing icon stops the call before the entry is touched. For example,
  // 32x32 is written to <data home>/icons/hicolor/32x32/apps/<id>.png.
  for (const auto& icon : kIcons) {
    const auto image = unpack(icon.key);
    if (!image) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    const auto target = data_home / "icons" / "hicolor" / icon.size / "apps" /
                        (std::string(app::kIdentifier) + ".png");
    // The first failed write is returned unchanged, and the remaining icons are not written.
    if (auto written = write_if_missing(target, *image); !written) return written;
  }
  const auto entry_template = unpack(kTemplateKey);
  if (!entry_template) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  const auto entry = data_home / "applications" / (std::string(app::kIdentifier) + ".desktop");
  // An entry that starts this program is left as it is (the user may have changed it); one that names
  // another program (the program moved, or an older copy wrote it) would start that one for every link.
  if (const auto existing = support::read_bounded(entry, kMaxEntryBytes)) {
    // A missing or unreadable Exec value, or an entry that cannot be read within the size bound,
    // leads to a rewrite.
    const auto exec = platform::linux_impl::desktop_entry_value(*existing, "Exec");
    const auto program = exec ? platform::linux_impl::desktop_exec_program(*exec) : std::nullopt;
    // Paths are compared as strings, so the same program reached by another spelling of its path
    // counts as another program and the entry is rewritten.
    if (program && *program == executable.string()) return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  return support::write_atomically(entry, desktop_entry_text(*entry_template, executable),
                                   support::temporary_sibling(entry));
}

}  // namespace halvenor::host
