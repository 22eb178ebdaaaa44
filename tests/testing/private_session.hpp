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

// Runs `act` on the session keyring's service and its login collection.
inline void with_login_collection(const std::function<void(SecretService*, SecretCollection*)>& act) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  if (collection != nullptr) act(service, collection);
  EXPECT_NE(collection, nullptr);
  if (collection != nullptr) g_object_unref(collection);
  g_object_unref(service);
}

// Locks the login collection, as the desktop does when the user locks the keyring.
inline void lock_login_collection() {
  with_login_collection([](SecretService* service, SecretCollection* collection) {
    GList* objects = g_list_append(nullptr, collection);
    EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr), 1);
    g_list_free(objects);
  });
}

// Unlocks the login collection with the keyring's password, as the desktop's prompt would after the
// user typed it.
inline void unlock_login_collection() {
  with_login_collection([](SecretService* service, SecretCollection* collection) {
    const std::string_view password = PrivateSession::kKeyringPassword;
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    ASSERT_NE(opened, nullptr);
    GVariant* output = nullptr;
    const char* session_path = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session_path);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_EQ(error, nullptr) << error->message;
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) g_error_free(error);
    g_variant_unref(output);
    g_variant_unref(opened);
  });
}

// Puts an item of the program's schema for `account` into the collection of `alias` (SECRET_COLLECTION_DEFAULT
// or SECRET_COLLECTION_SESSION) behind the program's back, as another tool or a restored keyring might:
// `bytes` as its secret, and with `beside` a second item next to one the collection holds already.
inline void plant_keyring_item(std::string_view account, std::string_view bytes, const char* alias, bool beside) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, alias, SECRET_COLLECTION_NONE, nullptr, nullptr);
  SecretSchema* schema = secret_schema_new("com.halvenor.zentrik", SECRET_SCHEMA_NONE, "service",
                                           SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                           nullptr);
  GHashTable* attributes = secret_attributes_build(schema, "service", "com.halvenor.zentrik", "account",
                                                   std::string(account).c_str(), nullptr);
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  SecretItem* item = nullptr;
  if (collection != nullptr) {
    item = secret_item_create_sync(collection, schema, attributes, "planted", value,
                                   beside ? SECRET_ITEM_CREATE_NONE : SECRET_ITEM_CREATE_REPLACE, nullptr, nullptr);
  }
  EXPECT_NE(item, nullptr) << "cannot plant an item in " << alias;
  if (item != nullptr) g_object_unref(item);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  secret_schema_unref(schema);
  if (collection != nullptr) g_object_unref(collection);
  g_object_unref(service);
}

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
