#pragma once
// The configuration compiled into the program: identity, the one window, the security policy, the
// deep-link scheme, the update feed and the embedded web interface. Nothing here is read at run time.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::app {

inline constexpr std::string_view kIdentifier = "com.halvenor.zentrik";
inline constexpr std::string_view kProductName = "Halvenor";
// One version source: the CMake project version.
inline constexpr std::string_view kVersion = HALVENOR_VERSION;

// The service's built-in origins. The API origin is a constant of its own: it never follows a console
// origin that was set through the environment. The update feed always stays on the built-in origin.
inline constexpr std::string_view kBuiltInConsoleOrigin = "https://console.zentrik.example";
inline constexpr std::string_view kBuiltInApiOrigin = "https://console.zentrik.example/agent-api";
static_assert(kBuiltInApiOrigin.starts_with(kBuiltInConsoleOrigin) &&
              kBuiltInApiOrigin.substr(kBuiltInConsoleOrigin.size()) == "/agent-api");

// The custom URI scheme under which the window's local origin serves the embedded interface.
inline constexpr std::string_view kLocalScheme = "halvenor";
inline constexpr std::string_view kLocalOrigin = "halvenor://localhost";
static_assert(kLocalOrigin.starts_with(kLocalScheme) && kLocalOrigin.substr(kLocalScheme.size()) == "://localhost");

// One policy for every page. Scripts fall back to the page's own origin; serving a page adds the
// script hashes. Connections: the page talks to the program through script messages, which no policy
// governs, so no network endpoint is allowed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:";

inline constexpr std::string_view kDeepLinkScheme = "zentrik";

// One embedded file: its request path ("/index.html", "/assets/…") and its content as one Brotli stream.
struct Asset {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// The embedded web interface, generated at build time from the web build's output.
struct AssetTable {
  std::span<const Asset> assets;  // sorted by key
  // Content-security-policy sources ("'sha256-…'") of every script file; they apply to every page.
  std::span<const std::string_view> global_script_hashes;
  std::span<const PageScriptHashes> page_script_hashes;

  const Asset* find(std::string_view key) const;
  // The global hashes followed by the page's own.
  std::vector<std::string_view> hashes_for_page(std::string_view page) const;
};

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = kProductName;
  int width = 900;  // content area, logical pixels
  int height = 640;
  int min_width = 680;
  int min_height = 520;
  bool resizable = true;
  bool centered = true;  // on creation only
  bool visible = true;
};

struct UpdaterConfig {
  std::string endpoint;
  std::string_view pubkey;
  std::string_view windows_install_mode = "passive";
};

struct PackageInfo {
  std::string_view name = kProductName;
  std::string_view version = kVersion;
  std::string_view authors = kProductName;
  std::string_view description = "Native Halvenor companion";
  std::string_view package_name = "zentrik-desktop-companion";
};

// The default icon of the program's windows and of the tray: 16 × 16 pixels of RGBA, four bytes a pixel
// (red first), rows from the top, alpha not premultiplied. Larger theme icons stand beside it.
inline constexpr int kDefaultIconSize = 16;
extern const std::array<unsigned char, 1024> kDefaultWindowIcon;

// The application context: everything the host needs to create the window and serve the interface.
struct AppContext {
  std::string_view identifier = kIdentifier;
  std::string_view product_name = kProductName;
  WindowConfig window;
  std::string_view content_security_policy = kContentSecurityPolicy;
  std::vector<std::string_view> deep_link_schemes;
  UpdaterConfig updater;
  PackageInfo package;
  const AssetTable* assets = nullptr;
};

// Builds the context from the compiled settings and the embedded assets; it reads no file and no
// environment variable, and cannot fail with these fixed values.
AppContext build_application_context(const AssetTable& assets);

}  // namespace halvenor::app
