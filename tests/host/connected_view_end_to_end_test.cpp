// The connected view end to end: the real program under WebDriver in Russian, the fake service over
// loopback HTTPS, the test runtime already installed in the temporary home, a mock notification server
// on the private bus and the browser stand-in. The head and the account block show the names the
// service gives; "Синхронизировать сейчас" shows the running title, then runs one check and reports
// every application working; a claimed notification waits in "Ждут вас" until "Открыть" opens its page
// in the browser; a failing application and pending consents show; a consent is granted through the sync
// client; disconnecting takes the window back to the setup form. Each state is kept as a screenshot in
// both themes, at 900 × 640 and 780 px wide, under test-results/connected-view/ in the build folder.

#include <gtest/gtest.h>

#include <cstdio>

#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "testing/build_paths.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;
using testing::TestRuntime;
using Endpoint = testing::FakeZentrik::Endpoint;
using Reply = testing::FakeZentrik::Reply;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr WindowSize kDefault{900, 640};
constexpr WindowSize kNarrow{780, 640};

const fs::path kShots = testing::binary_dir() / "test-results" / "connected-view";

constexpr char kOrganization[] = "Северный ветер";
constexpr char kOwner[] = "Анна Смирнова";
constexpr char kComputer[] = "Ноутбук Анны";

constexpr char kNotificationId[] = "outbound-0123456789abcdef0123456789abcdef";
constexpr char kNotificationPath[] = "/work/report-42";
constexpr char kWorkItem[] = "Проверить выгрузку отчётов за ноябрь";

fs::path home() { return fs::path(std::getenv("HOME")); }

// A date-time `offset` from now, in the form the sync client writes.
std::string utc_after(std::chrono::seconds offset) {
  return support::format_utc(std::chrono::system_clock::now() + offset);
}

// A check record as the client prints it. Its time lies ahead of the syncs of the test, so the record
// is never older than the last sync (which would call for another check).
Json check_record(Json apps) {
  return {{"checkedAt", utc_after(std::chrono::minutes(10))}, {"status", "ok"}, {"apps", std::move(apps)}};
}

Json working_app(const std::string& provider) {
  return {{"provider", provider},
          {"status", "ok"},
          {"services",
           Json::array({{{"service", "collaboration"}, {"status", "ok"}},
                        {{"service", "agentMemory"}, {"status", "ok"}},
                        {{"service", "projectContext"},
                         {"status", "ok"},
                         {"projects", Json::array({{{"id", "p-reports"}, {"name", "Отчёты"}}})}}})}};
}

// Claude Code with its memory service timing out and a project folder it does not trust, named through
// Codex's service.
Json failing_app() {
  return {{"provider", "claude"},
          {"status", "failed"},
          {"services", Json::array({{{"service", "collaboration"}, {"status", "ok"}},
                                    {{"service", "agentMemory"}, {"status", "failed"}, {"reason", "timeout"}}})},
          {"projects", Json::array({{{"projectId", "p-reports"}, {"status", "failed"}, {"reason", "config_missing"}}})}};
}

const Json kConsents = Json::array(
    {{{"key", "mcp:github-tools:0123456789abcdef"},
      {"kind", "mcp"},
      {"title", "GitHub"},
      {"detail", "search_issues, create_pull_request"}},
     {{"key", "skill:release-notes:fedcba9876543210"}, {"kind", "skill"}, {"title", "Заметки к выпуску"}, {"detail", ""}}});

class ConnectedViewEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    use_service(fake_);
    TestRuntime::use_feed_of(fake_);
    fs::remove(Session::opened_pages());
    fs::remove_all(home() / ".zentrik");
    support::ProcessCommand clear;
    clear.program = "secret-tool";
    clear.arguments = {"clear", "service", std::string(app::kIdentifier), "account", "managed-client"};
    clear.environment = support::Environment::inherited();
    ASSERT_TRUE(support::run_process(clear).has_value());
    // WebKitGTK takes the page's colour scheme from the toolkit's theme.
    setenv("GTK_THEME", theme() == std::string("dark") ? "Adwaita:dark" : "Adwaita", 1);
    fs::create_directories(kShots);

    fake_.reply_with(Endpoint::identity,
                     200, Json({{"client",
                                 {{"organizationName", kOrganization},
                                  {"ownerName", kOwner},
                                  {"displayName", kComputer}}}})
                              .dump());
    // The first claim hands over one notification; later ones find nothing new.
    fake_.reply_to_action_in_turn(
        "claim", {Reply::exactly(200, Json({{"enabled", true},
                                            {"ownerKnown", true},
                                            {"notifications",
                                             Json::array({{{"id", kNotificationId},
                                                           {"kind", "assigned"},
                                                           {"path", kNotificationPath},
                                                           {"workItemTitle", kWorkItem}}})}})
                                          .dump())});
    runtime_.serve(fake_);
    runtime_.install_into(home());
    runtime_.edit_state([](Json& state) {
      state["connection_check"] = {{"record", check_record(Json::array({working_app("codex"), working_app("claude")}))},
                                   {"write_file", true}};
    });

    notification_server_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                                 R"({"capabilities": "body actions"})"},
        Session::root() / "notification-server.log");
    ASSERT_TRUE(wait_until([] { return testing::name_has_owner("org.freedesktop.Notifications"); }));
  }

  void TearDown() override {
    runtime_.release_syncs();
    unsetenv("GTK_THEME");
    notification_server_.reset();
    wait_until([] { return !testing::name_has_owner("org.freedesktop.Notifications"); });
  }

  static const char* theme() { return GetParam(); }

  static std::string sync_title(WebDriver& driver) { return text_of(driver, ".status-panel .sync-title"); }

  static std::string page_text(WebDriver& driver) {
    return driver.run("arguments[0](document.body.innerText)").get<std::string>();
  }

  // Waits for the panel's title; a slow runtime run on a busy machine takes its time.
  static void expect_title(WebDriver& driver, const std::string& title) {
    EXPECT_TRUE(wait_until([&] { return sync_title(driver) == title; }, std::chrono::seconds(120)))
        << "title " << sync_title(driver) << "\n" << page_text(driver);
  }

  // The sync overview as the program answers it now.
  static std::string sync_state(WebDriver& driver) {
    return driver.invoke("get_sync_overview")["value"].value("state", "");
  }

  // The page once its fonts and pictures are in and two frames have been drawn, with `selector` brought
  // into view: the column's width, the page's widths and the colour scheme.
  static Json settle(WebDriver& driver, const std::string& selector) {
    return driver.run(R"js(
      const [selector, done] = arguments;
      const target = selector ? document.querySelector(selector) : null;
      if (target) target.scrollIntoView({block: "center"}); else window.scrollTo(0, 0);
      const pictures = Promise.all([...document.images].map((image) => image.decode().catch(() => undefined)));
      Promise.all([document.fonts.ready, pictures]).then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
        const column = document.querySelector(".ready-workspace");
        // Any element wider than its column's room: text or a control that does not wrap.
        // (The figure draws past its box on purpose.)
        const overflowing = [...document.querySelectorAll(".ready-state *")]
          .filter((e) => !e.closest(".mascot") && e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1 &&
                         getComputedStyle(e).overflowX === "visible")
          .map((e) => e.className || e.tagName);
        done({
          column: column ? Math.round(column.getBoundingClientRect().width) : null,
          scrollWidth: document.documentElement.scrollWidth,
          innerWidth: innerWidth,
          overflowing,
          scheme: matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light",
          found: !selector || !!target,
        });
      })));
    )js", Json::array({selector}));
  }

  // Keeps the window as `screen` at both sizes, with `selector` in view; the column keeps its width and
  // nothing runs over its side. The window is left at the default size.
  static void keep(WebDriver& driver, const std::string& screen, const std::string& selector = "") {
    SCOPED_TRACE(screen);
    for (const WindowSize size : {kDefault, kNarrow}) {
      resize_window(driver, size);
      const Json page = settle(driver, selector);
      std::printf("%s, %s theme, %d x %d: %s\n", screen.c_str(), theme(), size.width, size.height, page.dump().c_str());
      EXPECT_EQ(page.value("scheme", ""), theme());
      EXPECT_EQ(page.value("found", false), true) << selector;
      EXPECT_EQ(page.value("column", 0), size.width > 780 ? 600 : 560) << page.dump();
      EXPECT_LE(page.value("scrollWidth", 0), size.width) << page.dump();
      EXPECT_EQ(page.value("overflowing", Json()), Json::array()) << page.dump();
      keep_screenshot(driver, kShots, screen, theme(), size);
    }
    resize_window(driver, kDefault);
  }

  // Connects from the setup form as the user would, the request approved at the service.
  void connect(WebDriver& driver) {
    open_in_russian(driver);
    press(driver, "Подключить через браузер");
    ASSERT_TRUE(wait_until([&] { return fake_.authorizations().size() == 1; }));
    fake_.approve(fake_.last_authorization().id, true);
    ASSERT_TRUE(wait_until([&] { return shows(driver, ".ready-workspace"); }, std::chrono::seconds(60)))
        << page_text(driver);
    // The approval page is behind us; from here on the browser opens only what the view asks for.
    fs::remove(Session::opened_pages());
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  TestRuntime runtime_;
  std::unique_ptr<testing::Child> notification_server_;
};

TEST_P(ConnectedViewEndToEnd, FromConnectedThroughSyncAttentionConsentsToDisconnected) {
  WebDriver driver;
  resize_window(driver, kDefault);
  connect(driver);

  // The head and the account block name what the service knows.
  EXPECT_TRUE(wait_until([&] { return text_of(driver, ".ready-subtitle") == kComputer; })) << page_text(driver);
  const Json account = driver.run(R"js(
    const block = document.querySelector(".connected-account p");
    arguments[0]({text: block.textContent, bold: [...block.querySelectorAll("strong, b")].map((e) => e.textContent)});
  )js");
  EXPECT_EQ(account.value("text", ""), std::string("Этот компьютер подключён к пространству «") + kOrganization +
                                           "», аккаунт " + kOwner + ".")
      << account.dump();
  EXPECT_EQ(account.value("bold", Json()), Json::array({std::string("«") + kOrganization + "»", kOwner}))
      << account.dump();
  // The connection turned launch at login on, and the switch says so.
  EXPECT_TRUE(wait_until([&] {
    return driver.run(R"js(
      const row = [...document.querySelectorAll(".ready-settings .setting-row")]
        .find((r) => r.textContent.includes("Запускать при входе"));
      arguments[0](!!row && row.querySelector("input").checked);
    )js") == Json(true);
  }));

  // The first sync. It also puts off the program's own first scheduled sync by an hour, so every later
  // sync of this test is one it asks for.
  press(driver, "Синхронизировать сейчас");
  expect_title(driver, "Всё работает · 2 приложения");
  ASSERT_EQ(runtime_.runs("sync").size(), 1u);
  ASSERT_EQ(runtime_.runs("check-connection").size(), 1u);

  // Another sync: the running title while the client runs, then one check, then the result.
  runtime_.hold_syncs();
  press(driver, "Синхронизировать сейчас");
  expect_title(driver, "Синхронизируем навыки и подключения…");
  ASSERT_TRUE(wait_until([&] { return runtime_.runs("sync").size() == 2; }, std::chrono::seconds(120)));
  EXPECT_TRUE(shows(driver, ".status-panel button[aria-disabled=true]"));
  runtime_.release_syncs();
  // The old result may stand for a frame before the check starts: the title counts once the check ran.
  EXPECT_TRUE(wait_until([&] {
    return runtime_.runs("check-connection").size() == 2 && sync_title(driver) == "Всё работает · 2 приложения";
  }, std::chrono::seconds(120))) << sync_title(driver) << ", checks " << runtime_.runs("check-connection").size();
  EXPECT_TRUE(wait_until([&] { return shows(driver, ".status-panel button:not([aria-disabled=true])"); }));
  keep(driver, "ok", ".status-panel");
  EXPECT_EQ(runtime_.runs("check-connection").size(), 2u);

  // Notifications turned on: the service's notification is claimed and waits for the user.
  const Json switched = driver.run(R"js(
    const done = arguments[0];
    const row = [...document.querySelectorAll(".ready-settings .setting-row")]
      .find((r) => r.textContent.includes("Уведомления на этом компьютере"));
    const input = row && row.querySelector("input");
    done(!!input && !input.checked);
    if (input) setTimeout(() => input.click(), 0);
  )js");
  ASSERT_EQ(switched, Json(true)) << page_text(driver);
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".attention-panel"); }, std::chrono::seconds(60)))
      << page_text(driver) << "\nclaims " << fake_.action_requests("claim").size();
  EXPECT_EQ(text_of(driver, ".attention-title"), "Ждут вас");
  EXPECT_EQ(text_of(driver, ".attention-count"), "1");
  EXPECT_EQ(text_of(driver, ".attention-item-title"), "Вам назначили задачу");
  EXPECT_EQ(text_of(driver, ".attention-item-body"), kWorkItem);
  keep(driver, "attention", ".attention-panel");

  press(driver, "Открыть");
  EXPECT_TRUE(wait_until([&] {
    return read_lines(Session::opened_pages()) == std::vector<std::string>{fake_.console_origin() + kNotificationPath};
  })) << read_text(Session::opened_pages());
  EXPECT_TRUE(wait_until([&] { return !shows(driver, ".attention-panel"); })) << page_text(driver);

  // Claude Code stops working: the next sync's check shows what fails.
  runtime_.edit_state([](Json& state) {
    state["connection_check"]["record"] = check_record(Json::array({working_app("codex"), failing_app()}));
  });
  press(driver, "Синхронизировать сейчас");
  expect_title(driver, "Не всё работает: 1 из 2 приложений");
  EXPECT_EQ(runtime_.runs("check-connection").size(), 3u);
  const std::string details = text_of(driver, ".check-apps");
  EXPECT_NE(details.find("Claude Code"), std::string::npos) << details;
  EXPECT_NE(details.find("Память: Сервис не ответил вовремя."), std::string::npos) << details;
  EXPECT_NE(details.find("«Отчёты»: в папке проекта нет подключений Halvenor."), std::string::npos) << details;
  keep(driver, "problem", ".status-panel");

  // Items that wait for consent, seen when the window is shown again.
  runtime_.set_pending_consents(home(), kConsents);
  driver.run("arguments[0](true); setTimeout(() => location.reload(), 0);");
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".consent-panel"); }, std::chrono::seconds(60))) << page_text(driver);
  expect_title(driver, "Не всё работает: 1 из 2 приложений");
  const std::string consents = text_of(driver, ".consent-panel");
  EXPECT_NE(consents.find("Инструменты этого сервера будут работать без запроса: search_issues, create_pull_request"),
            std::string::npos)
      << consents;
  EXPECT_NE(consents.find("Навык с программами: ИИ-приложение сможет их запускать."), std::string::npos) << consents;
  keep(driver, "consents", ".consent-panel");

  // Granted one by one through the sync client; the last grant takes the panel away.
  for (const auto& item : kConsents) {
    const std::string key = item["key"];
    const std::string title = item["title"];
    SCOPED_TRACE(key);
    const std::size_t grants = runtime_.runs("grant-consent").size();
    press(driver, "Разрешить");
    ASSERT_TRUE(wait_until([&] { return runtime_.runs("grant-consent").size() == grants + 1; },
                           std::chrono::seconds(120)));
    EXPECT_TRUE(runtime_.runs("grant-consent").back().has(key));
    ASSERT_TRUE(wait_until([&] { return text_of(driver, ".consent-panel").find(title) == std::string::npos; },
                           std::chrono::seconds(120)))
        << page_text(driver);
  }
  EXPECT_TRUE(wait_until([&] { return !shows(driver, ".consent-panel"); }, std::chrono::seconds(120)))
      << page_text(driver);
  EXPECT_EQ(runtime_.state()["consents"].value("granted", Json()),
            Json::array({"mcp:github-tools:0123456789abcdef", "skill:release-notes:fedcba9876543210"}));

  // The grant's sync has ended, so the computer can be disconnected.
  ASSERT_TRUE(wait_until([&] { return sync_state(driver) != "running"; }, std::chrono::seconds(120)));
  press(driver, "Отключить этот компьютер");
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".connected-account-confirm"); }));
  EXPECT_EQ(text_of(driver, ".connected-account-confirm strong"), "Отключить этот компьютер?");
  keep(driver, "confirmation", ".connected-account-confirm");
  press(driver, "Отключить");
  EXPECT_TRUE(wait_until([&] { return shows(driver, ".setup-form"); }, std::chrono::seconds(120))) << page_text(driver);
  EXPECT_EQ(fake_.hits(Endpoint::disconnect), 1u);
  EXPECT_EQ(runtime_.runs("disconnect").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Themes, ConnectedViewEndToEnd, ::testing::Values("dark", "light"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace halvenor::host
