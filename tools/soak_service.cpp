// The fake service for tools/tray_soak.py: the tests' loopback HTTPS fake of Zentrik, with a computer
// already connected to it in this session's keyring and the test runtime installed in $HOME, run as a
// process of its own and driven over stdin. Run it inside the soak's session (scripts/with-session.sh).
//
// At start it prints one JSON line, {"env": {name: value}}: what the program must be started with to
// reach the fake and trust its certificate and release key. Then it reads one command per line and
// answers each with one line ("ok" or a JSON value):
//   notify N            the next claim hands over N new notifications
//   command             the next command poll finds a command waiting (the program then runs a sync)
//   fail ENDPOINT CODE  the next request of ENDPOINT gets that status with an empty body
//   hang ENDPOINT S     the next request of ENDPOINT waits S seconds, then is served normally
//   hits                {"endpoint": requests so far}
// ENDPOINT is identity, desired, command, first-use or claim. It ends at the end of its input.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/credential_entry.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "testing/fake_zentrik.hpp"
#include "testing/test_runtime.hpp"

namespace {

using halvenor::support::Json;
using halvenor::testing::FakeZentrik;
using Endpoint = FakeZentrik::Endpoint;
using Reply = FakeZentrik::Reply;
namespace fs = std::filesystem;

const std::map<std::string, Endpoint> kEndpoints{{"identity", Endpoint::identity},
                                                 {"desired", Endpoint::desired},
                                                 {"command", Endpoint::command_waiting},
                                                 {"first-use", Endpoint::first_use},
                                                 {"claim", Endpoint::notifications}};

constexpr const char* kKinds[] = {"assigned", "mentioned", "approval_requested"};

// The service's list of `count` notifications never handed over before.
std::string fresh_notifications(int count, int& serial) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    char id[48];
    std::snprintf(id, sizeof id, "outbound-%032x", ++serial);
    list.push_back({{"id", id},
                    {"kind", kKinds[serial % 3]},
                    {"path", "/work/T-" + std::to_string(serial)},
                    {"workItemTitle", "Задача " + std::to_string(serial)}});
  }
  return Json{{"enabled", true}, {"ownerKnown", true}, {"notifications", list}}.dump();
}

// Queues `reply` for the next request of `name` (the claim by its action).
void queue_reply(FakeZentrik& fake, const std::string& name, Reply reply) {
  if (name == "claim") {
    fake.reply_to_action_in_turn("claim", {std::move(reply)});
  } else {
    fake.reply_in_turn(kEndpoints.at(name), {std::move(reply)});
  }
}

}  // namespace

int main() {
  const char* home_variable = std::getenv("HOME");
  if (home_variable == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    std::cerr << "soak_service: run it inside scripts/with-session.sh\n";
    return 2;
  }
  const fs::path home(home_variable);
  halvenor::support::SystemClock clock;
  FakeZentrik fake(clock);
  halvenor::testing::TestRuntime runtime;
  runtime.serve(fake);
  runtime.install_into(home);
  // The check the client prints: two working applications, dated now at each run.
  runtime.edit_state([](Json& state) {
    state["connection_check"] = {{"write_file", true}};
  });

  const Json stored = {{"client",
                        {{"id", "client-soak"},
                         {"clientToken", "token-of-client-soak"},
                         {"displayName", "Soak computer"},
                         {"providers", {"codex"}},
                         {"updatePolicy", "automatic"},
                         {"organizationName", "Soak organisation"}}},
                       {"releaseTrust", fake.release_trust()}};
  if (!halvenor::platform::linux_impl::managed_client_entry()->write(stored.dump())) {
    std::cerr << "soak_service: the keyring refused the client\n";
    return 1;
  }
  const fs::path client_folder = home / ".zentrik" / "client";
  fs::create_directories(client_folder);
  std::ofstream(client_folder / "connection.json") << Json{{"clientId", "client-soak"}, {"version", 1}}.dump();
  // Notifications on for this computer, as the switch leaves them.
  fs::create_directories(home / ".zentrik" / "companion");
  std::ofstream(home / ".zentrik" / "companion" / "notifications.json") << R"({"onThisComputer":true,"version":1})";

  // The command poll asks again every 20 s.
  fake.reply_with(Endpoint::command_waiting, 200, R"({"waiting":false,"pollAfterSeconds":20})");

  halvenor::testing::TestRuntime::use_feed_of(fake);
  Json env = Json::object();
  env["ZENTRIK_API_ORIGIN"] = fake.api_origin();
  env["ZENTRIK_CONSOLE_ORIGIN"] = fake.console_origin();
  env["SSL_CERT_FILE"] = fake.ca_file().string();
  for (const char* name : {"HALVENOR_TEST_DOWNLOAD_ORIGIN", "HALVENOR_TEST_RELEASE_KEY"}) env[name] = std::getenv(name);
  std::cout << Json{{"env", env}}.dump() << std::endl;

  int serial = 0;
  int commands = 0;
  std::size_t holds = 0;
  std::vector<std::jthread> hangs;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string verb;
    std::string name;
    words >> verb >> name;
    if (verb == "notify") {
      fake.reply_to_action_in_turn("claim", {Reply::exactly(200, fresh_notifications(std::stoi(name), serial))});
    } else if (verb == "command") {
      const std::string id = "command-" + std::to_string(++commands);
      fake.reply_in_turn(Endpoint::command_waiting,
                         {Reply::exactly(200, Json{{"waiting", true}, {"commandId", id}, {"pollAfterSeconds", 20}}.dump())});
    } else if ((verb == "fail" || verb == "hang") && kEndpoints.contains(name)) {
      int number = 0;
      words >> number;
      if (verb == "fail") {
        queue_reply(fake, name, Reply::exactly(number));
      } else {
        queue_reply(fake, name, Reply::as(FakeZentrik::Script::hold));
        // Held requests are counted from the start; this one is released `number` seconds after it came.
        hangs.emplace_back([&fake, count = ++holds, number] {
          fake.wait_for_held(count);
          std::this_thread::sleep_for(std::chrono::seconds(number));
          fake.release_held();
        });
      }
    } else if (verb == "hits") {
      Json hits = Json::object();
      for (const auto& [label, endpoint] : kEndpoints) hits[label] = fake.hits(endpoint);
      hits["report"] = fake.action_requests("report").size();
      std::cout << hits.dump() << std::endl;
      continue;
    } else {
      std::cout << "unknown: " << line << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  // A hang may still wait for its request, which never comes now: the process ends without waiting for
  // it, leaving nothing behind but the runtime's own folder, removed here.
  for (auto& hang : hangs) hang.detach();
  std::error_code ignored;
  fs::remove_all(runtime.state_file().parent_path(), ignored);
  std::_Exit(0);
}
