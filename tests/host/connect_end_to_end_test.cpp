// Connecting the computer end to end: the real program under WebDriver, its page, the fake service
// over loopback HTTPS, the browser stand-in that the approval page is opened in, the approval coming
// back as a later start of the program with the link or by polling alone, the client stored in a real
// keyring, the setup form's name and applications as the service receives them, a refused, expired or
// canceled request ending on its failure screen, and "quit" while a background request hangs.

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;
using Endpoint = testing::FakeZentrik::Endpoint;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

class ConnectEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    use_service(fake_);
    fs::remove(Session::opened_pages());
    // Each test starts as a computer that was never connected.
    secret_tool({"clear", "service", std::string(app::kIdentifier), "account", "managed-client"});
  }

  std::vector<std::string> phases(WebDriver& driver) {
    return driver.run("arguments[0](window.__phases)").get<std::vector<std::string>>();
  }

  // Starts an authorization from the page and checks that the approval page went to the browser.
  std::string start_authorization(WebDriver& driver) {
    Json started = driver.invoke(
        "start_authorization", {{"input", {{"displayName", "Test computer"}, {"providers", {"codex", "claude"}}}}});
    if (started.value("ok", false) != true) {
      ADD_FAILURE() << started.dump();
      return "";
    }
    const auto request = fake_.last_authorization();
    const std::string approval = fake_.console_origin() + "/connect/" + request.id;
    EXPECT_EQ(started["value"].value("approvalUrl", ""), approval);
    EXPECT_EQ(started["value"]["status"].value("phase", ""), "awaiting_browser");
    EXPECT_TRUE(wait_until([&] { return read_lines(Session::opened_pages()) == std::vector<std::string>{approval}; }));
    return request.id;
  }

  // The stored identity, read from the keyring as another client of it would.
  std::string stored_client() {
    return secret_tool({"lookup", "service", std::string(app::kIdentifier), "account", "managed-client"});
  }

  // Types `name` into the form and ticks the tiles in the given order, one user action at a time.
  static void fill_form(WebDriver& driver, const std::string& name, const std::vector<std::string>& tiles) {
    driver.run(R"js(
      const [text, done] = arguments;
      const name = document.querySelector(".setup-form input[name=displayName]");
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(name, text);
      name.dispatchEvent(new Event("input", {bubbles: true}));
      done(true);
    )js", Json::array({name}));
    for (const auto& tile : tiles) {
      const Json clicked = driver.run(R"js(
        const [text, done] = arguments;
        const tile = [...document.querySelectorAll(".setup-form label")].find((l) => l.textContent.trim() === text);
        if (tile) tile.click();
        done(!!tile);
      )js", Json::array({tile}));
      ASSERT_EQ(clicked, Json(true)) << tile;
    }
  }

  // Waits for the code screen of the `count`-th request and returns that request.
  testing::FakeZentrik::Authorization wait_for_code(WebDriver& driver, std::size_t count) {
    EXPECT_TRUE(wait_until([&] { return fake_.authorizations().size() == count; }))
        << fake_.authorizations().size() << " requests";
    const auto request = fake_.last_authorization();
    const std::string shown = request.confirmation_code.substr(0, 3) + " " + request.confirmation_code.substr(3);
    EXPECT_TRUE(wait_until([&] {
      return driver.run("const e = document.querySelector('.confirmation-code'); arguments[0](e ? e.textContent : '')") ==
             Json(shown);
    })) << screen_title(driver);
    return request;
  }

  // The name and applications the service was asked to connect.
  static void expect_requested(const testing::FakeZentrik::Authorization& request, const std::string& name,
                               const std::vector<std::string>& providers) {
    const Json body = Json::parse(request.request_body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << request.request_body;
    EXPECT_EQ(body.value("displayName", ""), name) << request.request_body;
    EXPECT_EQ(body.value("providers", Json()), Json(providers)) << request.request_body;
  }

  void expect_connected(WebDriver& driver) {
    ASSERT_TRUE(wait_until([&] {
      const auto heard = phases(driver);
      return !heard.empty() && heard.back() == "ready";
    }, std::chrono::seconds(60))) << Json(phases(driver)).dump() << " status requests " << fake_.hits(Endpoint::status) << ", redeem requests "
        << fake_.hits(Endpoint::redeem);
    EXPECT_EQ(phases(driver), (std::vector<std::string>{"awaiting_browser", "redeeming", "ready"}));
    EXPECT_EQ(fake_.hits(Endpoint::redeem), 1u);
    // The service's reply is the stored identity, unchanged, and the page reports its client.
    const std::string stored = stored_client();
    EXPECT_EQ(stored, fake_.last_redemption_reply());
    Json snapshot = driver.invoke("get_companion_snapshot");
    const std::string client_id = snapshot["value"]["authorization"].value("clientId", "");
    EXPECT_FALSE(client_id.empty()) << snapshot.dump();
    EXPECT_NE(stored.find(client_id), std::string::npos) << "keyring: " << stored;
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
};

TEST_F(ConnectEndToEnd, TheApprovalComesBackAsALaterStartWithTheLink) {
  WebDriver driver;
  ASSERT_EQ(driver.run(kWatchPage), Json(true));
  const std::string id = start_authorization(driver);
  ASSERT_FALSE(id.empty());
  // The service does not hand the link to the poll: only the browser's link can finish the attempt.
  fake_.approve(id, false);
  const auto second = run_program({fake_.callback_link(id)});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  expect_connected(driver);
}

TEST_F(ConnectEndToEnd, TheApprovalIsFoundByPollingAlone) {
  WebDriver driver;
  ASSERT_EQ(driver.run(kWatchPage), Json(true));
  const std::string id = start_authorization(driver);
  ASSERT_FALSE(id.empty());
  fake_.approve(id, true);
  expect_connected(driver);
}

TEST_F(ConnectEndToEnd, TheWindowLeadsFromTheSetupFormThroughTheCodeToConnected) {
  WebDriver driver;
  open_in_russian(driver);
  // "Codex" is ticked from the start; the others follow in the order the user ticks them.
  fill_form(driver, "  Имя  ", {"Kimi", "Claude Code"});
  press(driver, "Подключить через браузер");
  const auto request = wait_for_code(driver, 1);
  expect_requested(request, "Имя", {"codex", "kimi", "claude"});
  fake_.approve(request.id, true);
  EXPECT_TRUE(wait_until([&] { return driver.page_says("Компьютер подключён"); }))
      << driver.run("arguments[0](document.body.innerText)").get<std::string>() << "\nphases "
      << Json(phases(driver)).dump();
  EXPECT_EQ(driver.run("arguments[0](window.__violations)"), Json::array());
}

TEST_F(ConnectEndToEnd, ARefusedOrExpiredRequestShowsItsFailureAndStartsAgainWithTheSameForm) {
  WebDriver driver;
  open_in_russian(driver);
  fill_form(driver, "  Имя  ", {"Kimi", "Claude Code"});
  press(driver, "Подключить через браузер");
  auto request = wait_for_code(driver, 1);
  // How the service ends the request, and the title the failure screen shows for it.
  using End = std::function<void(testing::FakeZentrik&, std::string_view)>;
  const std::vector<std::pair<End, std::string>> endings{
      {[](auto& fake, std::string_view id) { fake.deny(id); }, "Доступ не подтверждён"},
      {[](auto& fake, std::string_view id) { fake.expire(id); }, "Время подтверждения истекло"}};
  std::size_t requests = 1;
  for (const auto& [end, title] : endings) {
    SCOPED_TRACE(title);
    end(fake_, request.id);
    ASSERT_TRUE(wait_until([&] { return screen_title(driver) == title; })) << screen_title(driver);
    press(driver, "Начать заново");
    request = wait_for_code(driver, ++requests);
    expect_requested(request, "Имя", {"codex", "kimi", "claude"});
  }
}

TEST_F(ConnectEndToEnd, CancelingOnTheCodeScreenShowsTheCanceledFailure) {
  WebDriver driver;
  open_in_russian(driver);
  press(driver, "Подключить через браузер");
  const auto request = wait_for_code(driver, 1);
  press(driver, "Отменить");
  EXPECT_TRUE(wait_until([&] { return screen_title(driver) == "Подключение отменено"; })) << screen_title(driver);
  EXPECT_EQ(fake_.hits(Endpoint::cancel), 1u);
  EXPECT_EQ(fake_.last_authorization().status, testing::FakeZentrik::State::cancelled);
  EXPECT_EQ(fake_.last_authorization().id, request.id);
}

TEST_F(ConnectEndToEnd, QuitEndsTheProgramWithStatus0WhileARequestHangs) {
  // The program under a wrapper that writes down how it ended.
  const fs::path status = Session::root() / "quit-status";
  const fs::path wrapper = Session::root() / "halvenor-wrapper";
  std::ofstream(wrapper) << "#!/bin/sh\n'" << kProgram.string() << "' \"$@\"\necho $? > '" << status.string()
                         << "'\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  WebDriver driver(wrapper);
  ASSERT_EQ(driver.run(kWatchPage), Json(true));
  fake_.script(Endpoint::create, testing::FakeZentrik::Script::hold);
  // Not awaited: the command's task hangs on the held request.
  driver.run("window.__HALVENOR__.invoke('start_authorization', {input: {displayName: 'Held', providers: ['codex']}});"
             "arguments[0](true)");
  fake_.wait_for_held(1);
  const std::string owner = name_owner(std::string(app::kIdentifier));
  ASSERT_FALSE(owner.empty());
  // The menu's "quit", as the tray host sends it.
  const auto menu = read_menu(owner);
  ASSERT_EQ(menu.size(), 3u);
  click(owner, menu[2].second);

  // It ends, with status 0, while the request is still held.
  EXPECT_TRUE(wait_until([&] { return read_text(status) == "0\n"; })) << read_text(status);
  fake_.release_held();
}

}  // namespace
}  // namespace halvenor::host
