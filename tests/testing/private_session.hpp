#pragma once
// A desktop session of one test process's own: temporary home and XDG folders, a session bus daemon and,
// when asked, an unlocked keyring on it. This process and every child it starts inherit them, so test
// processes running side by side never meet on a bus name, a keyring item or a folder. The bus activates
// only what a test puts into services() itself: nothing (no unlock prompt, no second and locked keyring)
// starts behind a test's back. A session belongs to the test file that makes it: it starts only when the
// run selects a test of that file (file_environment.hpp).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/file_environment.hpp"
#include "testing/polling.hpp"

namespace halvenor::testing {

// A child with this process's environment, `input` on its stdin and its output in `output` (inherited when
// empty); it dies with the test process and is ended with this object.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& output, std::string_view input = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[0], STDIN_FILENO);
      close(fds[0]);
      close(fds[1]);
      if (!output.empty()) {
        FILE* out = std::fopen(output.c_str(), "w");
        if (out != nullptr) {
          dup2(fileno(out), STDOUT_FILENO);
          dup2(fileno(out), STDERR_FILENO);
        }
      }
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[0]);
    if (!input.empty()) {
      [[maybe_unused]] const auto written = ::write(fds[1], input.data(), input.size());
    }
    close(fds[1]);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The exit status once it has ended by itself: the code, or 128 + the signal.
  std::optional<int> poll() {
    if (status_) return status_;
    int raw = 0;
    if (pid_ <= 0 || waitpid(pid_, &raw, WNOHANG) != pid_) return std::nullopt;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }
  bool running() { return pid_ > 0 && !poll(); }

  void stop() {
    if (pid_ <= 0 || poll()) return;
    kill(pid_, SIGTERM);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A call to the bus daemon itself on this process's session bus; null when it fails.
inline GVariant* bus_call(const char* method, GVariant* parameters, const char* reply_type) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                nullptr);
  g_object_unref(bus);
  return reply;
}

inline bool name_has_owner(const std::string& name) {
  GVariant* reply = bus_call("NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)");
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned == TRUE;
}

// The session as a gtest environment: set up once before the first test of the process, if that process
// runs a test of the file that made it. A session with more to set up overrides started().
class PrivateSession : public ::testing::Environment {
 public:
  enum class Keyring { none, unlocked };
  // The login collection's password, as a user would type it into the desktop's unlock prompt.
  static constexpr std::string_view kKeyringPassword = "halvenor-test";

  explicit PrivateSession(Keyring keyring = Keyring::none, std::source_location made_in = std::source_location::current())
      : keyring_wanted_(keyring), file_(made_in.file_name()) {}
  ~PrivateSession() override { stop(); }
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;

  void SetUp() final {
    if (!runs_tests_of(file_)) return;
    start();
    if (!::testing::Test::HasFatalFailure()) started();
  }

  void TearDown() final {
    if (!root_.empty()) stopping();
    stop();
  }

  // The temporary folder that holds the home and XDG folders.
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // The bus's service folder, empty at start; the bus reads it again on ReloadConfig.
  [[nodiscard]] std::filesystem::path services() const { return root_ / "services"; }
  // The bus's folder of added policies (*.conf), empty at start; the bus reads it again on ReloadConfig.
  [[nodiscard]] std::filesystem::path policies() const { return root_ / "bus.d"; }

 protected:
  // More set-up once the session runs, and its undoing before the session ends.
  virtual void started() {}
  virtual void stopping() {}

 private:
  void start() {
    char pattern[] = "/tmp/halvenor-session.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* sub : {"home", "data", "config", "cache", "run", "services", "bus.d"}) {
      std::filesystem::create_directories(root_ / sub);
    }
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);

    const std::filesystem::path socket = root_ / "bus";
    std::ofstream(root_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string() << "</listen><servicedir>" << (root_ / "services").string()
        << "</servicedir><includedir>" << policies().string()
        << "</includedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + (root_ / "bus.conf").string()}, "");
    // The socket's file comes before the daemon listens on it: a keyring started in between, on a loaded
    // machine, would find no bus. Waits until the daemon answers.
    ASSERT_TRUE(wait_until([&] {
      if (!std::filesystem::exists(socket)) return false;
      GVariant* id = bus_call("GetId", nullptr, "(s)");
      if (id != nullptr) g_variant_unref(id);
      return id != nullptr;
    })) << "dbus-daemon did not start";
    if (keyring_wanted_ == Keyring::unlocked) start_keyring();
  }

  void stop() {
    keyring_.reset();
    bus_.reset();
    if (root_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    root_.clear();
  }

  void start_keyring() {
    // The keyring must own its name before libsecret's first call.
    keyring_ = std::make_unique<Child>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "",
        kKeyringPassword);
    ASSERT_TRUE(wait_until([] { return name_has_owner("org.freedesktop.secrets"); }))
        << "gnome-keyring-daemon did not start";
    ASSERT_TRUE(wait_until([] {
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
      if (service == nullptr) return false;
      SecretCollection* collection =
          secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
      const bool ready = collection != nullptr && !secret_collection_get_locked(collection);
      if (collection != nullptr) g_object_unref(collection);
      g_object_unref(service);
      return ready;
    })) << "the login collection was not unlocked";
  }

  Keyring keyring_wanted_;
  std::string_view file_;
  std::filesystem::path root_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> keyring_;
};

// The keyring's own calls, made to gnome-keyring over the session bus by object path: libsecret reaches a
// collection only through an alias ("default" and "session") or its unstable API.
namespace keyring_calls {

inline constexpr char kServicePath[] = "/org/freedesktop/secrets";
inline constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
// What gnome-keyring's prompt uses once the user has typed a keyring's password.
inline constexpr char kPasswordInterface[] = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// A call to the keyring; its reply, or null with the error added as a failure of the test.
inline GVariant* call(GDBusConnection* bus, const std::string& path, const char* interface, const char* method,
                      GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path.c_str(), interface, method,
                                                parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1,
                                                nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << method << " on " << path << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

inline void drop(GVariant* reply) {
  if (reply != nullptr) g_variant_unref(reply);
}

// Runs `act` with the session bus and the path of a plain session of the keyring on it, which the calls
// that carry a secret name.
inline void with_plain_session(const std::function<void(GDBusConnection*, const char*)>& act) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* opened = call(bus, kServicePath, kServiceInterface, "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (opened != nullptr) {
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    act(bus, session);
    g_variant_unref(output);
    g_variant_unref(opened);
  }
  g_object_unref(bus);
}

// `bytes` as a secret of the plain session `session`.
inline GVariant* plain_secret(const char* session, std::string_view bytes) {
  return g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1), "text/plain");
}

}  // namespace keyring_calls

// The object path of the collection of `alias` (SECRET_COLLECTION_DEFAULT or SECRET_COLLECTION_SESSION);
// empty when there is none.
inline std::string collection_path(const char* alias) {
  std::string path;
  keyring_calls::with_plain_session([&](GDBusConnection* bus, const char*) {
    GVariant* reply = keyring_calls::call(bus, keyring_calls::kServicePath, keyring_calls::kServiceInterface,
                                          "ReadAlias", g_variant_new("(s)", alias), "(o)");
    if (reply == nullptr) return;
    const char* found = nullptr;
    g_variant_get(reply, "(&o)", &found);
    if (std::string_view(found) != "/") path = found;
    g_variant_unref(reply);
  });
  return path;
}

// Locks the collection at `path`, as the desktop does when the user locks a keyring (or its time-out does).
inline void lock_collection(const std::string& path) {
  keyring_calls::with_plain_session([&](GDBusConnection* bus, const char*) {
    const char* objects[] = {path.c_str(), nullptr};
    GVariant* reply = keyring_calls::call(bus, keyring_calls::kServicePath, keyring_calls::kServiceInterface, "Lock",
                                          g_variant_new("(^ao)", objects), "(aoo)");
    if (reply == nullptr) return;
    GVariant* locked = g_variant_get_child_value(reply, 0);
    EXPECT_EQ(g_variant_n_children(locked), 1U) << path << " was not locked";
    g_variant_unref(locked);
    g_variant_unref(reply);
  });
}

// Unlocks the collection at `path` with its password, as the desktop's prompt does once the user typed it.
inline void unlock_collection(const std::string& path, std::string_view password) {
  keyring_calls::with_plain_session([&](GDBusConnection* bus, const char* session) {
    keyring_calls::drop(keyring_calls::call(
        bus, keyring_calls::kServicePath, keyring_calls::kPasswordInterface, "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", path.c_str(), keyring_calls::plain_secret(session, password)), "()"));
  });
}

// Locks the login collection, as the desktop does when the user locks the keyring.
inline void lock_login_collection() { lock_collection(collection_path(SECRET_COLLECTION_DEFAULT)); }

// Unlocks the login collection with the keyring's password, as the desktop's prompt would after the
// user typed it.
inline void unlock_login_collection() {
  unlock_collection(collection_path(SECRET_COLLECTION_DEFAULT), PrivateSession::kKeyringPassword);
}

// Puts an item of the program's schema for `account` into the collection at `path` behind the program's back,
// as another tool or a restored keyring might: `bytes` as its secret, and with `beside` a second item next
// to one the collection holds already.
inline void plant_keyring_item_at(const std::string& path, std::string_view account, std::string_view bytes,
                                  bool beside) {
  keyring_calls::with_plain_session([&](GDBusConnection* bus, const char* session) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", "com.halvenor.zentrik");
    g_variant_builder_add(&attributes, "{ss}", "account", std::string(account).c_str());
    // What libsecret adds for the schema, and looks for in a search with it.
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "com.halvenor.zentrik");
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string("planted"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attributes));
    GVariant* reply = keyring_calls::call(
        bus, path, "org.freedesktop.Secret.Collection", "CreateItem",
        g_variant_new("(a{sv}@(oayays)b)", &properties, keyring_calls::plain_secret(session, bytes), !beside), "(oo)");
    EXPECT_NE(reply, nullptr) << "cannot plant an item in " << path;
    keyring_calls::drop(reply);
  });
}

// The same into the collection of `alias` (SECRET_COLLECTION_DEFAULT or SECRET_COLLECTION_SESSION).
inline void plant_keyring_item(std::string_view account, std::string_view bytes, const char* alias, bool beside) {
  const std::string path = collection_path(alias);
  ASSERT_FALSE(path.empty()) << "no collection " << alias;
  plant_keyring_item_at(path, account, bytes, beside);
}

// A second keyring of the session beside the login one, as a keyring manager makes it: a collection with a
// password of its own, unlocked at first. It goes with this object, unlocked first, with its items.
class SecondKeyring {
 public:
  static constexpr std::string_view kPassword = "second-keyring";

  SecondKeyring() {
    static int count = 0;
    const std::string label = "Second keyring " + std::to_string(++count);
    keyring_calls::with_plain_session([&](GDBusConnection* bus, const char* session) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                            g_variant_new_string(label.c_str()));
      // Without the desktop's prompt, which the test session has not, only this call makes one.
      GVariant* reply = keyring_calls::call(
          bus, keyring_calls::kServicePath, keyring_calls::kPasswordInterface, "CreateWithMasterPassword",
          g_variant_new("(a{sv}@(oayays))", &properties, keyring_calls::plain_secret(session, kPassword)), "(o)");
      if (reply == nullptr) return;
      const char* made = nullptr;
      g_variant_get(reply, "(&o)", &made);
      path_ = made;
      g_variant_unref(reply);
    });
    EXPECT_FALSE(path_.empty()) << "no second keyring";
  }
  ~SecondKeyring() {
    if (path_.empty()) return;
    unlock();
    keyring_calls::with_plain_session([&](GDBusConnection* bus, const char*) {
      keyring_calls::drop(
          keyring_calls::call(bus, path_, "org.freedesktop.Secret.Collection", "Delete", nullptr, "(o)"));
    });
  }
  SecondKeyring(const SecondKeyring&) = delete;
  SecondKeyring& operator=(const SecondKeyring&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  void plant(std::string_view account, std::string_view bytes) const {
    plant_keyring_item_at(path_, account, bytes, true);
  }
  void lock() const { lock_collection(path_); }
  void unlock() const { unlock_collection(path_, kPassword); }

 private:
  std::string path_;
};

// A private session with GSettings kept in the process's memory (set before the first GSettings call).
class MemorySettingsSession : public PrivateSession {
 public:
  explicit MemorySettingsSession(std::source_location made_in = std::source_location::current())
      : PrivateSession(Keyring::none, made_in) {}

 protected:
  void started() override { setenv("GSETTINGS_BACKEND", "memory", 1); }
};

// One private session with settings in memory for the calling file's tests, registered as a gtest
// environment (call it at static initialization).
inline PrivateSession* session_with_memory_settings(std::source_location made_in = std::source_location::current()) {
  auto* session = new MemorySettingsSession(made_in);
  ::testing::AddGlobalTestEnvironment(session);
  return session;
}

}  // namespace halvenor::testing
