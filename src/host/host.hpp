#pragma once
// The desktop host: a GApplication (the single instance) with the main window, the embedded interface
// and the desktop entry. Start-up builds it through the `Framework` interface and hands it the managed
// states.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "host/main_window.hpp"

typedef struct _GApplication GApplication;

namespace halvenor::host {

// The generated tables: the web interface and the desktop resources (icons, desktop entry template).
const app::AssetTable& embedded_web_assets();
const app::AssetTable& embedded_desktop_resources();

// The program's own file, for the desktop entry's `Exec` and the updater; its path also after an update
// was renamed over it.
std::filesystem::path executable_path();

// Gives every window, and the tray, the default icons: the 16 × 16 image first, the larger ones (decoded
// from PNG) after it unless `with_larger` is false.
void set_default_icons(bool with_larger = true);

inline constexpr std::string_view kAutomationSwitch = "--automation";

struct HostOptions {
  bool developer_tools = false;
  bool automation = false;
  // The name on the session bus under which later starts find this one. Tests that share a bus give
  // each program its own.
  std::string application_id = std::string(app::kIdentifier);
  // How long the setup waits for the main window's first map. A window manager may leave the window
  // unmapped (started iconified, or on a workspace not shown), and the tray and the background loops
  // must not wait for the user to find it.
  std::chrono::milliseconds setup_map_bound = std::chrono::seconds(2);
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
  // Runs on the main thread after the main window object exists and before its view loads anything:
  // where the page bridge is attached (see MainWindow::on_view_created).
  using WindowPreparation = std::function<void(DesktopHost&, MainWindow&)>;
  // The setup hook: runs once on the main loop after the main window has mapped, or once the window has
  // waited `setup_map_bound` for that (in automation mode, once the loop is ready), so that its work does
  // not hold the first frame.
  // An error stops the program with "Failed to setup app: " and the error, exit status 101.
  using SetupHook = std::function<std::expected<void, std::string>(DesktopHost&)>;
  // A later start of the program handed its command line (its program path first, the options the
  // host knows taken out) to this one; runs on the main loop.
  using SecondInstanceHandler = std::function<void(std::vector<std::string> args)>;

  // `err` receives the stop text of a failed setup.
  DesktopHost(std::vector<std::string> args, HostOptions options, std::ostream& err);
  ~DesktopHost() override;
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  // Opens the display and registers the application on the session bus. When another start of the
  // program is already running, that is all: `run` hands the command line over to it and ends.
  // Otherwise it creates the main window, visible (in automation mode the WebDriver session creates it),
  // and, once the window has mapped, writes the desktop entry when missing and sets the default icons
  // before the setup hook runs. Without a session bus this start runs alone.
  std::expected<void, std::string> build(app::Application application) override;
  // The GTK main loop; returns the exit status the program asked for (a start that only hands over
  // returns the running instance's answer).
  int run() override;

  // Ends every child process that runs now (support::end_running_children), then the main loop with
  // `status` (the tray's "quit"); a second call only changes the status.
  void quit(int status);

  // Re-executes `program` in this process (see restart_program), releasing the single-instance name
  // first; returns only when that failed, with the name taken back. When another start took the name
  // meanwhile, this one hands over to it like a later start and quits. `installed`: asked when the exec
  // is tried, whether this process installed `program`, so that a failed exec rolls that install back.
  [[nodiscard]] std::expected<void, std::string> restart(const std::filesystem::path& program,
                                                         std::function<bool()> installed);

  // Both are set before `build`.
  void set_window_preparation(WindowPreparation preparation) { window_preparation_ = std::move(preparation); }
  void set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
  void set_second_instance_handler(SecondInstanceHandler handler) { second_instance_ = std::move(handler); }

  [[nodiscard]] const app::Application& application() const { return application_; }
  [[nodiscard]] MainWindow& main_window() { return *window_; }

 private:
  // Queues the work that waits for the window's first map, the setup hook last.
  void schedule_setup();
  // The window mapped, or waited long enough for it: the setup is queued, once.
  void end_waiting_for_map();

  std::vector<std::string> args_;
  HostOptions options_;
  std::ostream& err_;
  WindowPreparation window_preparation_;
  SetupHook setup_hook_;
  SecondInstanceHandler second_instance_;
  app::Application application_;
  GApplication* application_object_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  unsigned setup_source_ = 0;    // the pending setup run, until the loop reaches it
  unsigned mapped_handler_ = 0;  // waits for the window's first map to schedule that run
  unsigned map_bound_source_ = 0;  // or schedules it when the window has not mapped by then
  bool held_ = false;          // the hold that keeps the program resident while its window is hidden
  int exit_status_ = 0;
};

}  // namespace halvenor::host
