#pragma once
// The tray icon: our own StatusNotifierItem on the session bus with its menu exported over dbusmenu.
// A left click (`Activate`, on hosts that deliver it) shows the main window; the right click opens
// the menu, drawn by the tray host. Desktops without a tray host (plain GNOME) are normal: the
// program goes on without an icon, and the item registers as soon as a host appears.

#include <array>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_config.hpp"

namespace halvenor::host {

struct TrayMenuEntry {
  std::string_view id;
  std::string_view label;
};

// The menu, in its order; every item enabled and without an accelerator.
inline constexpr std::array<TrayMenuEntry, 3> kTrayMenu{{
    {"show", "Открыть Halvenor"},
    {"sync", "Синхронизировать сейчас"},
    {"quit", "Выйти (синхронизация остановится)"},
}};

// Where the item and its menu live on the bus connection; the item is registered under the
// connection's unique name, so the watcher finds it at the protocol's default path.
inline constexpr std::string_view kTrayItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kTrayMenuPath = "/StatusNotifierItem/Menu";

struct TrayHandlers {
  std::function<void()> show_main_window;
  // The sync entry with launch_client true; its overview or failure is dropped.
  std::function<void()> sync_now;
  // Ends the program with status 0.
  std::function<void()> quit;
};

// The action of one menu item, its id compared as whole text; an unknown id does nothing.
void on_tray_menu_event(const TrayHandlers& handlers, std::string_view item_id);

struct TrayOptions {
  std::string id = std::string(app::kIdentifier);
  // An icon of the theme: the application icon the desktop entry installs. The default window
  // icons, when the host has set them, are also sent as pixels for hosts that cannot find the name.
  std::string icon_name = std::string(app::kIdentifier);
  // A folder holding `hicolor/<size>/apps/<icon_name>.png`, for hosts that look only there; empty
  // for none.
  std::string icon_theme_path;
};

class Tray {
 public:
  // Exports the item and its menu on the session bus and registers with the StatusNotifierWatcher
  // whenever one is on the bus. No session bus or no watcher is not a failure: it is said once on
  // `diagnostics` and the program goes on. A failure to export the item (its path already taken on
  // the connection) is returned as text. Main thread only; the handlers run on the main loop.
  static std::expected<std::unique_ptr<Tray>, std::string> create(TrayHandlers handlers, TrayOptions options,
                                                                  std::ostream& diagnostics);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct State;

 private:
  explicit Tray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace halvenor::host
