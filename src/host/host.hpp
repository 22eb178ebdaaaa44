#pragma once
// The desktop host: a GtkApplication with the main window, the embedded interface and the desktop
// entry. Start-up builds it through the `Framework` interface and hands it the managed states.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "host/main_window.hpp"

typedef struct _GtkApplication GtkApplication;

namespace halvenor::host {

// The generated tables: the web interface and the desktop resources (icons, desktop entry template).
const app::AssetTable& embedded_web_assets();
const app::AssetTable& embedded_desktop_resources();

inline constexpr std::string_view kAutomationSwitch = "--automation";

struct HostOptions {
  bool developer_tools = false;
  bool automation = false;
};

// The per-user folders the host uses, from the XDG base directories.
struct HostFolders {
  std::filesystem::path data_home;  // $XDG_DATA_HOME
  std::filesystem::path web_data;   // the web view's storage, kept between runs
  std::filesystem::path web_cache;
  static HostFolders from_environment();
};

class DesktopHost final : public app::Framework {
 public:
  DesktopHost(std::vector<std::string> args, HostOptions options);
  ~DesktopHost() override;
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  // Opens the display, registers the application, writes the desktop entry when missing and creates
  // the main window, visible (in automation mode the WebDriver session creates it).
  std::expected<void, std::string> build(app::Application application) override;
  // The GTK main loop; returns the exit status the program asked for.
  int run() override;

  // Ends the main loop with `status` (the tray's "quit").
  void quit(int status);

  [[nodiscard]] const app::Application& application() const { return application_; }
  [[nodiscard]] MainWindow& main_window() { return *window_; }
  [[nodiscard]] GtkApplication* gtk_application() const { return gtk_application_; }

 private:
  std::vector<std::string> args_;
  HostOptions options_;
  app::Application application_;
  GtkApplication* gtk_application_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  int exit_status_ = 0;
};

}  // namespace halvenor::host
