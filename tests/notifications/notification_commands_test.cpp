// The notification commands, the credentials for background requests, and opening an attention item.

#include "notifications/notification_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/notification_harness.hpp"

namespace halvenor::notifications {
namespace {

using namespace std::chrono_literals;
using Permission = NotificationPermission;
using Service = testing::ScriptedNotificationService;
using app::CommandFailure;

// Both ids are "outbound-" followed by 32 characters; a 20-character prefix of kA is used later as
// an id that is not accepted.
const std::string kA = "outbound-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "outbound-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class NotificationCommands : public ::testing::Test {
 protected:
  // Reads the switch file raw, giving nullopt when it is absent, so tests can tell a file that was
  // never written from its content.
  [[nodiscard]] std::optional<std::string> switch_text() const {
    std::ifstream in(h_.switch_file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Whether a wake-up is waiting for the loop (and uses it up).
  [[nodiscard]] bool woken() const { return h_.state->wake.wait_for(0ms); }

  // Gives each test fresh app state, a scripted service, a toast backend, a switch file and a
  // recorder for settings events.
  testing::NotificationHarness h_;
};

// With no toast backend, the service's word enabled is still unknown (null) and permission is
// unavailable. Only reading the settings sends no event and wakes nothing.
TEST_F(NotificationCommands, AFreshProfileReadsOffAndUnknownWithoutEventOrWake) {
  h_.app.toasts = std::make_shared<NoToastBackend>();
  const auto settings = get_notification_settings(h_.app);
  EXPECT_EQ(support::write_json(support::OrderedJson(settings)),
            R"({"onThisComputer":false,"enabled":null,"ownerKnown":true,"permitted":false,"permission":"unavailable","recent":[]})");
  EXPECT_TRUE(h_.settings_events().empty());
  EXPECT_FALSE(woken());
}

// Turning off needs no service: with no connection, the switch is written, one event matching the
// returned settings is sent, registration is not attempted, and the loop is woken.
TEST_F(NotificationCommands, TurningOffWhileDisconnectedWritesReturnsAndSendsWithoutARequest) {
  h_.switch_on(true);
  const auto settings = set_notifications_on_this_computer(h_.app, false);
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->on_this_computer);
  EXPECT_EQ(switch_text(), R"({"onThisComputer":false,"version":1})");
  ASSERT_EQ(h_.settings_events().size(), 1u);
  // The event is compared with the returned settings after a round trip through JSON.
  EXPECT_EQ(h_.settings_events()[0], support::parse_json(support::write_json(support::OrderedJson(*settings))).value());
  EXPECT_TRUE(h_.service->requests().empty());
  EXPECT_EQ(h_.toasts->registrations.load(), 0);
  EXPECT_TRUE(woken());
}

// Turning off keeps the service's enabled, the unknown owner and the recent list as they were.
TEST_F(NotificationCommands, TurningOffKeepsTheListAndTheServicesWord) {
  h_.state->set_service_state(true, false);
  h_.state->push_recent({.id = kA, .title = "t", .body = "b", .url = "u", .path = "/activity"});
  const auto settings = set_notifications_on_this_computer(h_.app, false);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->enabled, true);
  EXPECT_FALSE(settings->owner_known);
  EXPECT_EQ(settings->recent.size(), 1u);
}

// Each pass deletes the switch file first, so every write is observed anew. The switch is written
// on and an event with permitted false is sent, yet the command fails as not permitted, asks
// nothing of the service and wakes nothing.
TEST_F(NotificationCommands, TurningOnWithoutPermissionWritesTheSwitchSendsAndFails) {
  h_.connect();
  for (const auto permission : {Permission::denied, Permission::undetermined, Permission::unavailable}) {
    std::filesystem::remove(h_.switch_file());
    h_.toasts->registration = permission;
    h_.toasts->permission = permission;
    const auto settings = set_notifications_on_this_computer(h_.app, true);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), CommandFailure::notifications_not_permitted());
    EXPECT_EQ(switch_text(), R"({"onThisComputer":true,"version":1})");
    const auto event = h_.settings_events().back();
    EXPECT_EQ(event["onThisComputer"], true);
    EXPECT_EQ(event["permitted"], false);
  }
  EXPECT_EQ(h_.settings_events().size(), 3u);
  EXPECT_TRUE(h_.service->requests().empty());
  EXPECT_FALSE(woken());
}

// A registration call that throws is treated like a refusal, and the service is not asked.
TEST_F(NotificationCommands, ARegistrationJobThatDoesNotCompleteCountsAsNotPermitted) {
  class ThrowingRegistration final : public ToastBackend {
   public:
    NotificationPermission notification_permission() override { return NotificationPermission::allowed; }
    NotificationPermission ensure_toast_registration() override { throw std::runtime_error("gone"); }
    std::expected<void, std::string> show_toast(const RecentNotification&) override { return {}; }
  };
  h_.connect();
  h_.app.toasts = std::make_shared<ThrowingRegistration>();
  EXPECT_EQ(set_notifications_on_this_computer(h_.app, true).error(), CommandFailure::notifications_not_permitted());
  EXPECT_TRUE(h_.service->requests().empty());
}

// Both allowed and suppressed are enough to turn on. The service gets a set request carrying the
// client credentials, then the switch is written, the loop is woken and the returned permission
// echoes the backend's.
TEST_F(NotificationCommands, TurningOnAsksTheServiceThenWritesWakesAndSends) {
  h_.connect();
  for (const auto permission : {Permission::allowed, Permission::suppressed}) {
    std::filesystem::remove(h_.switch_file());
    h_.toasts->registration = permission;
    h_.toasts->permission = permission;
    const auto settings = set_notifications_on_this_computer(h_.app, true);
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->on_this_computer);
    EXPECT_EQ(settings->enabled, true);
    EXPECT_EQ(settings->permission, permission);
    EXPECT_EQ(switch_text(), R"({"onThisComputer":true,"version":1})");
    EXPECT_TRUE(woken());
  }
  const auto sets = h_.service->requests("set");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].url, h_.connection.zentrik.console_origin() + "/api/desktop/notifications");
  EXPECT_EQ(sets[0].body, R"({"action":"set","clientId":"client-1","clientToken":"token-1","enabled":true})");
  EXPECT_EQ(h_.settings_events().size(), 2u);
}

// Without a connection, turning on fails before any write: an absent file stays absent and an off
// switch stays off.
TEST_F(NotificationCommands, TurningOnWhileDisconnectedLeavesTheFileAsItWas) {
  EXPECT_EQ(set_notifications_on_this_computer(h_.app, true).error(), CommandFailure::authorization_unavailable());
  EXPECT_EQ(switch_text(), std::nullopt);
  h_.switch_on(false);
  EXPECT_EQ(set_notifications_on_this_computer(h_.app, true).error(), CommandFailure::authorization_unavailable());
  EXPECT_EQ(switch_text(), R"({"onThisComputer":false,"version":1})");
  EXPECT_TRUE(h_.service->requests().empty());
  EXPECT_TRUE(h_.settings_events().empty());
  EXPECT_FALSE(woken());
}

// Any status other than the 401 and 409 handled below, a transport or read failure, an empty body,
// a wrong type, a duplicate key or a missing enabled all give notifications_unavailable. Nothing
// is written, and enabled stays unknown.
TEST_F(NotificationCommands, FailuresOfTheSetRequest) {
  h_.connect();
  const struct {
    Service::Answer answer;
    CommandFailure failure;
  } cases[] = {
      {Service::status(500), CommandFailure::notifications_unavailable()},
      {Service::status(404), CommandFailure::notifications_unavailable()},
      {Service::transport(), CommandFailure::notifications_unavailable()},
      {Service::unreadable(), CommandFailure::notifications_unavailable()},
      {Service::ok(""), CommandFailure::notifications_unavailable()},
      {Service::ok(R"({"enabled":"yes"})"), CommandFailure::notifications_unavailable()},
      {Service::ok(R"({"enabled":true,"enabled":true})"), CommandFailure::notifications_unavailable()},
      {Service::ok("{}"), CommandFailure::notifications_unavailable()},
  };
  for (const auto& c : cases) {
    h_.service->reply("set", c.answer);
    EXPECT_EQ(set_notifications_on_this_computer(h_.app, true).error(), c.failure);
    // None of these failures clear the cached credentials.
    EXPECT_NE(h_.state->cached_credentials(), nullptr);
  }
  EXPECT_EQ(switch_text(), std::nullopt);
  EXPECT_EQ(h_.state->settings_snapshot(false, Permission::allowed).enabled, std::nullopt);
  EXPECT_TRUE(h_.settings_events().empty());
}

// Only a 401 empties the credential cache.
TEST_F(NotificationCommands, A401EmptiesTheCredentialCache) {
  h_.connect();
  h_.service->reply("set", Service::status(401));
  EXPECT_EQ(set_notifications_on_this_computer(h_.app, true).error(), CommandFailure::notifications_unavailable());
  EXPECT_EQ(h_.state->cached_credentials(), nullptr);
  EXPECT_EQ(switch_text(), std::nullopt);
}

// A 409 records enabled as false with an unknown owner and clears the recent list.
TEST_F(NotificationCommands, A409RecordsAnUnknownOwnerAndEmptiesTheList) {
  h_.connect();
  h_.state->push_recent({.id = kA, .title = "t", .body = "b", .url = "u", .path = "/activity"});
  h_.service->reply("set", Service::status(409));
  EXPECT_EQ(set_notifications_on_this_computer(h_.app, true).error(), CommandFailure::notifications_owner_required());
  const auto settings = get_notification_settings(h_.app);
  EXPECT_EQ(settings.enabled, false);
  EXPECT_FALSE(settings.owner_known);
  EXPECT_TRUE(settings.recent.empty());
  EXPECT_EQ(switch_text(), std::nullopt);
}

// A disabled answer is still a success: the switch goes on, enabled is false, the list is cleared,
// and the extra field is ignored.
TEST_F(NotificationCommands, TheServiceAnsweringDisabledStillSucceeds) {
  h_.connect();
  h_.state->push_recent({.id = kA, .title = "t", .body = "b", .url = "u", .path = "/activity"});
  h_.service->reply("set", Service::ok(R"({"enabled":false,"note":1})"));
  const auto settings = set_notifications_on_this_computer(h_.app, true);
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->on_this_computer);
  EXPECT_EQ(settings->enabled, false);
  EXPECT_TRUE(settings->owner_known);
  EXPECT_TRUE(settings->recent.empty());
}

// The service is asked before the write, so its answer is kept even though writing fails. With
// registration denied, the failed write still gives notifications_unavailable, not not_permitted.
// No event is sent for any of these.
TEST_F(NotificationCommands, ASwitchThatCannotBeWrittenAfterTheServiceAgreedFails) {
  h_.connect();
  // A folder that is not empty where the switch goes: the file cannot be put in place.
  std::filesystem::create_directories(h_.switch_file() / "in the way");
  EXPECT_EQ(set_notifications_on_this_computer(h_.app, true).error(), CommandFailure::notifications_unavailable());
  EXPECT_EQ(h_.service->requests("set").size(), 1u) << "the service was asked first";
  EXPECT_EQ(h_.state->settings_snapshot(false, Permission::allowed).enabled, true);
  EXPECT_EQ(set_notifications_on_this_computer(h_.app, false).error(), CommandFailure::notifications_unavailable());
  h_.toasts->registration = Permission::denied;
  EXPECT_EQ(set_notifications_on_this_computer(h_.app, true).error(), CommandFailure::notifications_unavailable());
  EXPECT_TRUE(h_.settings_events().empty());
}

// Without a profile folder, setting fails as local_state_unavailable and reading reports the
// switch as off.
TEST_F(NotificationCommands, WithoutAProfileFolderLocalStateIsUnavailable) {
  h_.connection.host->profile = std::nullopt;
  EXPECT_EQ(set_notifications_on_this_computer(h_.app, false).error(), CommandFailure::local_state_unavailable());
  EXPECT_FALSE(get_notification_settings(h_.app).on_this_computer);
}

// --- credentials for background requests

class ClientCredentialsLoad : public NotificationCommands {
 protected:
  // Loads credentials through the runtime's authorization state and the app state's cache.
  SharedCredentials load() { return load_client_credentials(*h_.connection.runtime, *h_.state); }
};

// The store is read once, and the second load returns the same shared object from the cache.
TEST_F(ClientCredentialsLoad, AreReadOnceAndThenTakenFromTheCache) {
  h_.connect();
  const auto first = load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, (connection::ClientCredentials{"client-1", "token-1"}));
  EXPECT_EQ(load(), first);
  EXPECT_EQ(h_.connection.clients->reads(), 1u);
}

// Leaving the ready phase, or a poisoned authorization lock, makes loading give nullptr and also
// empties the cache.
TEST_F(ClientCredentialsLoad, LeavingReadyOrAPoisonedLockClearsTheCache) {
  h_.connect();
  ASSERT_NE(load(), nullptr);
  (void)h_.connection.runtime->authorization.with([](connection::AuthorizationState& authorization) {
    authorization.status->phase = connection::AuthorizationPhase::action_required;
  });
  EXPECT_EQ(load(), nullptr);
  EXPECT_EQ(h_.state->cached_credentials(), nullptr);

  // Reconnecting makes credentials loadable again before the lock is poisoned.
  h_.connect();
  ASSERT_NE(load(), nullptr);
  h_.connection.runtime->authorization.poison_for_test();
  EXPECT_EQ(load(), nullptr);
  EXPECT_EQ(h_.state->cached_credentials(), nullptr);
}

// An empty store, a failed read, a throwing read and text that does not parse all give nullptr and
// leave nothing cached.
TEST_F(ClientCredentialsLoad, AnEmptyOrFailingStoreGivesNothingAndCachesNothing) {
  h_.connect();
  h_.connection.clients->clear();
  EXPECT_EQ(load(), nullptr);
  h_.connection.clients->set(testing::kStoredClientText);
  h_.connection.clients->fail_reads(connection::SecretStoreError::StoreFailed);
  EXPECT_EQ(load(), nullptr);
  h_.connection.clients->fail_reads(std::nullopt);
  h_.connection.clients->throw_on_read(true);
  EXPECT_EQ(load(), nullptr);
  h_.connection.clients->set("{not a stored client");
  h_.connection.clients->throw_on_read(false);
  EXPECT_EQ(load(), nullptr);
  EXPECT_EQ(h_.state->cached_credentials(), nullptr);
}

// --- opening an attention item

class AttentionTarget : public NotificationCommands {
 protected:
  // The list comes out newest first, so recent_ids reads kB, then kA.
  AttentionTarget() {
    h_.state->push_recent({.id = kA, .title = "t", .body = "b", .url = "https://stored.example/work/T-1", .path = "/work/T-1"});
    h_.state->push_recent({.id = kB, .title = "t", .body = "b", .url = "https://stored.example/activity", .path = "/activity"});
  }
};

// A listed id opens its stored URL, removes the item, and sends one event with the remaining list.
// Opening the same id again fails, because it is no longer listed and no path was given.
TEST_F(AttentionTarget, OpensTheStoredUrlRemovesTheItemAndSendsTheSettings) {
  ASSERT_TRUE(open_attention_target(h_.app, kA, std::nullopt));
  EXPECT_EQ(h_.connection.opener->urls(), (std::vector<std::string>{"https://stored.example/work/T-1"}));
  EXPECT_EQ(h_.recent_ids(), (std::vector<std::string>{kB}));
  ASSERT_EQ(h_.settings_events().size(), 1u);
  EXPECT_EQ(h_.settings_events()[0]["recent"].size(), 1u);
  EXPECT_EQ(h_.settings_events()[0]["recent"][0]["id"], kB);

  // Opened once: the same id again has nothing to open.
  EXPECT_EQ(open_attention_target(h_.app, kA, std::nullopt).error(), CommandFailure::authorization_unavailable());
}

// For a listed item, the given path is ignored in favour of the stored URL.
TEST_F(AttentionTarget, AListedItemOpensItsStoredUrlWhateverPathIsGiven) {
  ASSERT_TRUE(open_attention_target(h_.app, kB, "/work/other"));
  EXPECT_EQ(h_.connection.opener->urls(), (std::vector<std::string>{"https://stored.example/activity"}));
}

// An unlisted id with no path, with the path /projects, or a truncated id is refused, and nothing
// is opened or sent. /work/T-9 is accepted and opens on the console origin, leaving the list
// unchanged but still sending an event.
TEST_F(AttentionTarget, AnUnlistedIdOpensAnAcceptedPathOnTheConfiguredOrigin) {
  const std::string other = "outbound-cccccccccccccccccccccccccccccccc";
  EXPECT_EQ(open_attention_target(h_.app, other, std::nullopt).error(), CommandFailure::authorization_unavailable());
  EXPECT_EQ(open_attention_target(h_.app, other, "/projects").error(), CommandFailure::authorization_unavailable());
  EXPECT_EQ(open_attention_target(h_.app, kA.substr(0, 20), std::nullopt).error(),
            CommandFailure::authorization_unavailable());
  EXPECT_TRUE(h_.connection.opener->urls().empty());
  EXPECT_TRUE(h_.settings_events().empty());

  ASSERT_TRUE(open_attention_target(h_.app, other, "/work/T-9"));
  EXPECT_EQ(h_.connection.opener->urls(), (std::vector<std::string>{h_.connection.zentrik.console_origin() + "/work/T-9"}));
  EXPECT_EQ(h_.recent_ids(), (std::vector<std::string>{kB, kA}));
  EXPECT_EQ(h_.settings_events().size(), 1u);
}

// If the browser cannot be asked, the command fails as browser_unavailable, the item stays listed,
// and no event is sent.
TEST_F(AttentionTarget, ABrowserThatCannotBeAskedKeepsTheItem) {
  h_.connection.opener->fail(true);
  EXPECT_EQ(open_attention_target(h_.app, kA, std::nullopt).error(), CommandFailure::browser_unavailable());
  EXPECT_EQ(h_.recent_ids(), (std::vector<std::string>{kB, kA}));
  EXPECT_TRUE(h_.settings_events().empty());
}

}  // namespace
}  // namespace halvenor::notifications
