// Connecting the computer end to end: the real program under WebDriver, its page, the fake service
// over loopback HTTPS, the browser stand-in that the approval page is opened in, the approval coming
// back as a later start of the program with the link or by polling alone, the client stored in a real
// keyring, and "quit" while a background request hangs.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/json.hpp"
#include "host/program_session.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;
using Endpoint = testing::FakeZentrik::Endpoint;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A W3C WebDriver session through WebKitWebDriver, which starts the program with "--automation".
class WebDriver {
 public:
  // `binary`: what the driver starts with "--automation", the program itself unless a test wraps it.
  explicit WebDriver(const fs::path& binary = kProgram) : port_(free_port()), client_("127.0.0.1", port_) {
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)},
        Session::root() / "webdriver.log");
    client_.set_read_timeout(60, 0);
    EXPECT_TRUE(wait_until([&] { return static_cast<bool>(client_.Get("/status")); }));
    const Json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", std::string(app::kProductName)},
            {"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", {"--automation"}}}}}}}}};
    const Json session = post("/session", capabilities);
    id_ = session.value("sessionId", "");
    EXPECT_FALSE(id_.empty()) << session.dump();
  }
  ~WebDriver() {
    if (!id_.empty()) client_.Delete("/session/" + id_);
  }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Runs `script` in the page; it ends by calling `done(value)`, the last of `arguments`.
  Json run(const std::string& script, Json args = Json::array()) {
    return post("/session/" + id_ + "/execute/async", {{"script", script}, {"args", std::move(args)}});
  }

  // Calls a command of the program as the interface does: {"ok":…,"value"|"error":…}.
  Json invoke(const std::string& name, Json args = Json::object()) {
    return run(
        "const [name, args, done] = arguments; window.__HALVENOR__.invoke(name, args)"
        ".then((value) => done({ok: true, value}), (error) => done({ok: false, error}));",
        Json::array({name, std::move(args)}));
  }

  bool page_says(const std::string& text) {
    return run("arguments[0](document.body.innerText)").get<std::string>().find(text) != std::string::npos;
  }

 private:
  Json post(const std::string& path, const Json& body) {
    const auto reply = client_.Post(path, body.dump(), "application/json");
    if (!reply) return Json();
    auto parsed = Json::parse(reply->body, nullptr, false);
    return parsed.is_object() && parsed.contains("value") ? parsed["value"] : Json();
  }

  int port_;
  httplib::Client client_;
  std::unique_ptr<Child> driver_;
  std::string id_;
};

// Every "authorization-status" phase the page hears, and every policy violation it sees.
constexpr char kWatchPage[] = R"js(
  const done = arguments[0];
  window.__phases = [];
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
  window.__HALVENOR__.listen("authorization-status", (status) => window.__phases.push(status.phase))
    .then(() => done(true), (error) => done(String(error)));
)js";

class ConnectEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    use_service(fake_);
    fs::remove(Session::opened_pages());
    // Each test starts as a computer that was never connected.
    secret_tool({"clear", "service", std::string(app::kIdentifier), "account", "managed-client"});
  }

  static std::string secret_tool(std::vector<std::string> arguments) {
    support::ProcessCommand command;
    command.program = "secret-tool";
    command.arguments = std::move(arguments);
    command.environment = support::Environment::inherited();
    command.output = support::OutputMode::capture;
    const auto result = support::run_process(command);
    return result ? result->output : "";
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
  // The interface in Russian, as the user chose it.
  driver.run(
      "localStorage.setItem('hv-locale', 'ru'); window.__reloading = true; arguments[0](true);"
      "setTimeout(() => location.reload(), 0);");
  ASSERT_TRUE(wait_until([&] { return driver.run("arguments[0](window.__reloading === undefined)") == Json(true); }));
  ASSERT_EQ(driver.run(kWatchPage), Json(true));
  ASSERT_TRUE(wait_until([&] { return driver.run("arguments[0](!!document.querySelector('.setup-form'))") == Json(true); }));
  const Json submitted = driver.run(R"js(
    const done = arguments[0];
    const name = document.querySelector(".setup-form input[name=displayName]");
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(name, "Рабочий ноутбук");
    name.dispatchEvent(new Event("input", {bubbles: true}));
    const codex = document.querySelector(".setup-form input[name=providers][value=codex]");
    if (!codex.checked) codex.click();
    setTimeout(() => { document.querySelector(".setup-form button[type=submit]").click(); done(true); }, 0);
  )js");
  ASSERT_EQ(submitted, Json(true));
  ASSERT_TRUE(wait_until([&] { return fake_.authorizations().size() == 1; }));
  const auto request = fake_.last_authorization();
  const std::string shown = request.confirmation_code.substr(0, 3) + " " + request.confirmation_code.substr(3);
  ASSERT_TRUE(wait_until([&] {
    return driver.run("const e = document.querySelector('.confirmation-code'); arguments[0](e ? e.textContent : '')") ==
           Json(shown);
  }));
  fake_.approve(request.id, true);
  EXPECT_TRUE(wait_until([&] { return driver.page_says("Компьютер подключён"); }))
      << driver.run("arguments[0](document.body.innerText)").get<std::string>() << "\nphases "
      << Json(phases(driver)).dump();
  EXPECT_EQ(driver.run("arguments[0](window.__violations)"), Json::array());
  EXPECT_NE(request.request_body.find("Рабочий ноутбук"), std::string::npos) << request.request_body;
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
  EXPECT_TRUE(wait_until([&] { return read_text(status) == "0\n"; }, std::chrono::seconds(10))) << read_text(status);
  fake_.release_held();
}

}  // namespace
}  // namespace halvenor::host
