// What the program's IPC costs over the engine's own: the page awaits a cheap command through the real
// bridge (bridge script, session token and sender checks, JSON envelope, the ordered answer queue, the
// main loop) in one view, and a bare script message with a reply that the handler answers at once in
// another view of the same engine. Both run in one process, interleaved in rounds so that a change in
// the machine's load touches both alike; the ratio of the medians is the bridge's overhead.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "host/ipc_bridge.hpp"
#include "host/web_view_testing.hpp"
#include "support/task_pool.hpp"

namespace {

using namespace halvenor;

constexpr int kCallsPerRound = 500;
constexpr int kRounds = 7;
constexpr const char* kBareChannel = "bare";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  static constexpr char kPage[] = "<!doctype html><html><head><title>bench</title></head><body></body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

// The engine's own round trip: answered at once with the number it was sent.
gboolean answer_bare(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// The same, answered the way the bridge answers: the number as the text of a rejection, no script value.
gboolean answer_bare_as_text(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  webkit_script_message_reply_return_error_message(reply, text);
  g_free(text);
  return TRUE;
}

WebKitWebView* new_view(WebKitWebContext* context, WebKitUserContentManager* manager) {
  return WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr)));
}

bool load(WebKitWebView* view, const std::string& uri) {
  webkit_web_view_load_uri(view, uri.c_str());
  return testing::spin_until([&] {
           const char* now = webkit_web_view_get_uri(view);
           return !webkit_web_view_is_loading(view) && now != nullptr && uri == now;
         }) &&
         testing::wait_for_page(view);
}

// Microseconds per call of `call` (a page expression giving a promise), `kCallsPerRound` awaited in turn.
double time_round(WebKitWebView* view, const std::string& call) {
  const std::string body = "for (let i = 0; i < " + std::to_string(kCallsPerRound) + "; ++i) { const r = await " +
                           call + "; if (r !== null && r !== i) throw new Error('wrong answer ' + r); } return 1;";
  const auto start = std::chrono::steady_clock::now();
  // The tests' pacing would be timed too: the loop turns without pauses here.
  const std::string result = testing::run_script(view, body, testing::Turning::flat_out);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (result != "1") {
    std::fprintf(stderr, "round failed: %s\n", result.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(elapsed).count() / kCallsPerRound;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run inside scripts/with-session.sh\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  const std::string scheme(app::kLocalScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
  const std::string page = std::string(app::kLocalOrigin) + "/index.html";

  // The bridge with one cheap command that resolves on the spot.
  WebKitUserContentManager* bridged_manager = webkit_user_content_manager_new();
  auto bridge = std::make_unique<host::IpcBridge>(
      bridged_manager, [](std::string_view name, const support::Json&, std::shared_ptr<app::Responder> responder) {
        if (name == "ping") {
          responder->resolve(nullptr);
          return true;
        }
        // An asynchronous command (get_companion_snapshot is one): answered from another thread, started
        // for the call or taken from the blocking pool.
        if (name == "ping_task") {
          (void)support::spawn_task("command", [responder] { responder->resolve(nullptr); });
          return true;
        }
        if (name == "ping_pool") {
          (void)support::blocking_pool().run_blocking([responder] { responder->resolve(nullptr); });
          return true;
        }
        return false;
      });
  WebKitWebView* bridged = new_view(context, bridged_manager);
  bridge->attach(bridged);

  WebKitUserContentManager* bare_manager = webkit_user_content_manager_new();
  g_signal_connect(bare_manager, "script-message-with-reply-received::bare", G_CALLBACK(answer_bare), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(bare_manager, kBareChannel, nullptr);
  g_signal_connect(bare_manager, "script-message-with-reply-received::bare_text", G_CALLBACK(answer_bare_as_text),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(bare_manager, "bare_text", nullptr);
  WebKitWebView* bare = new_view(context, bare_manager);

  if (!load(bridged, page) || !load(bare, page)) {
    std::fprintf(stderr, "the pages did not load\n");
    return 1;
  }
  const std::string bare_call = "window.webkit.messageHandlers.bare.postMessage(i)";
  const std::string bare_text_call =
      "window.webkit.messageHandlers.bare_text.postMessage(i).then(() => null, (e) => JSON.parse(e.message))";
  struct Variant {
    const char* label;
    std::string call;
    std::vector<double> times;
  };
  std::vector<Variant> variants = {
      {"bridge invoke -> resolve", "window.__HALVENOR__.invoke('ping')", {}},
      {"bridge, answered from a new thread", "window.__HALVENOR__.invoke('ping_task')", {}},
      {"bridge, answered from the pool", "window.__HALVENOR__.invoke('ping_pool')", {}},
  };
  for (const Variant& variant : variants) time_round(bridged, variant.call);  // warm-up: the engine compiles
  time_round(bare, bare_call);
  time_round(bare, bare_text_call);

  std::vector<double> bare_times;
  std::vector<double> bare_text_times;
  for (int round = 0; round < kRounds; ++round) {
    for (Variant& variant : variants) variant.times.push_back(time_round(bridged, variant.call));
    bare_times.push_back(time_round(bare, bare_call));
    bare_text_times.push_back(time_round(bare, bare_text_call));
  }
  const double engine_only = median(bare_times);
  std::printf("IPC round trip (median of %d rounds of %d calls)\n", kRounds, kCallsPerRound);
  std::printf("  %-40s %8.1f us\n", "bare script message with reply:", engine_only);
  std::printf("  %-40s %8.1f us   ratio %5.2f\n", "bare, answered as a rejection's text:", median(bare_text_times),
              median(bare_text_times) / engine_only);
  // The ratio of the medians, and the spread of the rounds' own ratios (each round ran both alike).
  for (const Variant& variant : variants) {
    const double through_bridge = median(variant.times);
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) ratios.push_back(variant.times[round] / bare_times[round]);
    const auto [low, high] = std::ranges::minmax(ratios);
    std::printf("  %-40s %8.1f us   ratio %5.2f (rounds %.2f-%.2f)\n", (std::string(variant.label) + ":").c_str(),
                through_bridge, through_bridge / engine_only, low, high);
  }

  bridge.reset();
  g_object_unref(bridged);
  g_object_unref(bare);
  g_object_unref(bridged_manager);
  g_object_unref(bare_manager);
  g_object_unref(context);
  return 0;
}
