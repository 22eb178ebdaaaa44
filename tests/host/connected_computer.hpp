#pragma once
// A computer that is already connected when the real program starts: the client identity written into
// the session's keyring as a redemption would leave it, the sync client's `connection.json` naming it,
// and the program's downloads pointed at the fake service. Shared by the whole-program tests of
// disconnecting, the background loops and the sync client's commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "connection/secret_store.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "platform/linux/credential_entry.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace halvenor::host::program_session {

struct ConnectedClient {
  std::string id;
  std::string token;

  friend bool operator==(const ConnectedClient&, const ConnectedClient&) = default;
  friend void PrintTo(const ConnectedClient& client, std::ostream* out) { *out << client.id << " / " << client.token; }
};

// The text of one keyring entry; empty when nothing is stored or it cannot be read.
inline std::string keyring_text(const connection::SecretStore& entry) {
  const auto text = entry.read();
  return text && *text ? std::string((**text).view()) : std::string();
}

inline const connection::SecretStore& managed_client() {
  static const auto entry = platform::linux_impl::managed_client_entry();
  return *entry;
}

inline const connection::SecretStore& pending_revocations() {
  static const auto entry = platform::linux_impl::pending_revocations_entry();
  return *entry;
}

inline fs::path home_folder() { return fs::path(std::getenv("HOME")); }
inline fs::path client_folder() { return support::DataFolder(home_folder()).client(); }

// Nothing stored, no outbox, no data folder: a computer that was never connected.
inline void forget_everything() {
  ASSERT_TRUE(managed_client().remove().has_value());
  ASSERT_TRUE(pending_revocations().remove().has_value());
  std::error_code ignored;
  fs::remove_all(support::DataFolder(home_folder()).root(), ignored);
}

// A client of the test's own making, with the token "token-of-<id>".
inline ConnectedClient client_named(const std::string& id) { return {.id = id, .token = "token-of-" + id}; }

// The clients `fake` issued that no disconnection has ended yet.
inline std::vector<std::string> active_clients(const testing::FakeZentrik& fake) {
  std::vector<std::string> active;
  for (const auto& client : fake.clients()) {
    if (!client.revoked) active.push_back(client.id);
  }
  return active;
}

// The text a redemption of `fake` leaves in the keyring for `client`.
inline std::string stored_record(const testing::FakeZentrik& fake, const ConnectedClient& client) {
  return Json{{"client",
               {{"id", client.id},
                {"clientToken", client.token},
                {"displayName", "Test computer"},
                {"providers", {"codex"}},
                {"updatePolicy", "automatic"},
                {"organizationName", "Test organisation"}}},
              {"releaseTrust", fake.release_trust()}}
      .dump();
}

// Stores a client as the redemption of `fake` would have, and the sync client's record of it.
inline ConnectedClient connect_computer(const testing::FakeZentrik& fake, const std::string& id) {
  const ConnectedClient client = client_named(id);
  EXPECT_TRUE(managed_client().write(stored_record(fake, client)).has_value());
  fs::create_directories(client_folder());
  std::ofstream(client_folder() / "connection.json") << Json{{"clientId", client.id}, {"version", 1}}.dump();
  return client;
}

// The last sync as the sync client left it: succeeded for `client` at `completed_at`.
inline void write_last_sync(const ConnectedClient& client, const std::string& completed_at) {
  std::ofstream(client_folder() / "last-run.json")
      << Json({{"version", 1}, {"status", "succeeded"}, {"clientId", client.id}, {"completedAt", completed_at}}).dump();
}

// An application that the connection check found working, as the check's record lists it.
inline Json working_app(const std::string& provider) {
  return {{"provider", provider}, {"status", "ok"}, {"services", Json::array({{{"service", "collaboration"}, {"status", "ok"}}})}};
}

// The credentials a request to the service carried, or nothing when its body is not such a record.
inline std::optional<ConnectedClient> credentials_sent(const testing::RecordedRequest& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("clientId") || !body["clientId"].is_string() ||
      !body.contains("clientToken") || !body["clientToken"].is_string()) {
    return std::nullopt;
  }
  return ConnectedClient{.id = body["clientId"].get<std::string>(), .token = body["clientToken"].get<std::string>()};
}

// The credentials each request carried, in order: an empty client for a body that names none.
inline std::vector<ConnectedClient> clients_sent(const std::vector<testing::RecordedRequest>& requests) {
  std::vector<ConnectedClient> clients;
  for (const auto& request : requests) clients.push_back(credentials_sent(request).value_or(ConnectedClient{}));
  return clients;
}

// The disconnect outbox's text holding exactly `client`'s credentials.
inline std::string outbox_of(const ConnectedClient& client) {
  return Json::array({Json{{"clientId", client.id}, {"clientToken", client.token}}}).dump();
}

// Every payload of `event` the page hears from now on, in window[`store`].
inline Json listen_in_page(WebDriver& driver, const std::string& event, const std::string& store) {
  return driver.run(R"js(
    const [event, store, done] = arguments;
    window[store] = [];
    window.__HALVENOR__.listen(event, (payload) => window[store].push(payload))
      .then(() => done(true), (error) => done(String(error)));
  )js", Json::array({event, store}));
}

inline Json page_value(WebDriver& driver, const std::string& expression) {
  return driver.run("arguments[0](" + expression + ")");
}

// What the page reads, for a failure message.
inline std::string page_text(WebDriver& driver) { return page_value(driver, "document.body.innerText").dump(); }

// The window in Russian once it shows the connected view.
inline void open_connected_in_russian(WebDriver& driver) {
  reload_in_russian(driver);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".connected-account"); }))
      << page_value(driver, "document.body.innerText").dump();
}

}  // namespace halvenor::host::program_session
