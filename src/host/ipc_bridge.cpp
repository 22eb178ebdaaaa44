#include "host/ipc_bridge.hpp"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_config.hpp"
#include "app/framework_acl.hpp"
#include "host/asset_protocol.hpp"
#include "host/bridge_script.hpp"
#include "support/task_pool.hpp"

namespace halvenor::host {

namespace {

using support::Json;
using support::OrderedJson;

// A page that stops asking for its events (hung, or busy for a long time) must not make the program
// keep everything sent meanwhile; beyond this many waiting events, new ones are dropped.
constexpr std::size_t kMaxWaitingEvents = 65'536;
// Ids of pages that have been left, so that their late messages are recognised and dropped.
constexpr std::size_t kRememberedPages = 16;
// Far above any call of the interface; a larger message is refused before it is parsed, so that no
// page can make the window's thread parse tens of megabytes.
constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
constexpr std::string_view kMessageTooLarge = "Halvenor: the message is too large";

struct Event {
  std::string name;
  std::string payload;  // JSON text as the emitter wrote it
};

// The answer to one call of the page: the envelope text.
struct Answer {
  std::uint64_t call;
  std::string text;
};

// Work a task hands back to the main thread (the per-page tables live there).
struct MainThreadWork {
  std::function<void(IpcBridge::State&)> run;
};

// Answers and events travel to the page through one queue, so that the page gets them in the order in
// which they were given, whatever thread gave them.
using Outgoing = std::variant<Event, Answer, MainThreadWork>;

// An update a check found, with its verified bytes once downloaded. Tasks share it with the page's
// table; the lock guards the bytes only.
struct UpdateResource {
  explicit UpdateResource(updater::FoundUpdate found) : update(std::move(found)) {}
  const updater::FoundUpdate update;
  std::mutex mutex;
  std::shared_ptr<const updater::VerifiedPackage> verified;
};

std::string random_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const auto got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0x0f];
  }
  return token;
}

// Compares without stopping at the first difference, so that timing tells nothing about the token.
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

std::string envelope(bool ok, OrderedJson value) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = ok;
  out[ok ? "value" : "error"] = std::move(value);
  return support::write_json(out);
}

// One reply that the page waits for. The answer travels as the text of a rejection, a C string, never
// as a script value: the engine serialises a value through its current shared script context, which
// it replaces after some seconds without messages, and a value made in the message's own context and
// answered after that (a held events request, a late command) is freed with that context while the new
// one still refers to it. A reply that resolves therefore means that the program dropped the call.
class PendingReply {
 public:
  explicit PendingReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  PendingReply(PendingReply&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) {}
  PendingReply& operator=(PendingReply&&) = delete;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Dropped unanswered: the page that asked is gone.
  ~PendingReply() {
    if (reply_ != nullptr) webkit_script_message_reply_unref(reply_);
  }

  void answer(const std::string& text) { webkit_script_message_reply_return_error_message(reply_, text.c_str()); }

 private:
  WebKitScriptMessageReply* reply_;
};

}  // namespace

// Everything below is touched on the GTK main thread only, except the queue (its own lock).
struct IpcBridge::State {
  WebKitUserContentManager* manager = nullptr;
  WebKitUserScript* script = nullptr;
  WebKitWebView* view = nullptr;
  gulong message_handler = 0;
  gulong load_handler = 0;
  ApplicationCommands commands;
  std::string window_label;
  std::string token = random_token();

  // The document now shown, known from the hello its bridge script sends at document start; until
  // then no message is heard.
  std::string page;
  std::deque<std::string> left_pages;
  std::map<std::uint64_t, std::string> listeners;  // id -> event name
  std::uint64_t next_listener = 1;
  std::vector<Event> waiting;  // events for the page's listeners, not yet asked for
  std::optional<PendingReply> events_request;
  std::map<std::uint64_t, PendingReply> calls;
  std::uint64_t next_call = 1;
  // Update resources of the page now shown, by resource id.
  std::map<std::uint64_t, std::shared_ptr<UpdateResource>> resources;
  std::uint64_t next_resource = 1;
  // Counts pages left, so that a task's result for an earlier page is not filed under the new one.
  std::uint64_t page_generation = 0;
  FrameworkServices services;

  struct Queue;
  std::shared_ptr<Queue> queue;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void invoke(std::string_view name, const Json& args, std::shared_ptr<app::Responder> responder);
  void run_framework_command(std::string_view name, const Json& args, const std::shared_ptr<app::Responder>& responder);
  bool run_update_command(std::string_view name, const Json& args, const std::shared_ptr<app::Responder>& responder);
  void ask_for_events(PendingReply request);
  void send(std::vector<Outgoing> items);
  void flush_events();
  void answer_call(std::uint64_t call, const std::string& text);
  void leave_page();
  bool shows_local_page() const;
};

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace {

// GLib hands an idle source's data to the main loop under futexes that ThreadSanitizer does not see;
// these tell it about that hand-over, so its checks of the queue report only real races.
void handed_over(void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(data);
#else
  static_cast<void>(data);
#endif
}
void taken_over(void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#else
  static_cast<void>(data);
#endif
}

// A script for the top frame of our own pages only, run as each document starts.
WebKitUserScript* local_page_script(const std::string& source) {
  const std::string local_pages = std::string(app::kLocalOrigin) + "/*";
  const char* allowed[] = {local_pages.c_str(), nullptr};
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
}

}  // namespace

// Answers and events given on any thread, handed to the main loop in the order they were given.
struct IpcBridge::State::Queue : std::enable_shared_from_this<IpcBridge::State::Queue> {
  std::weak_ptr<State> target;  // locked on the main thread only
  std::mutex mutex;
  std::vector<Outgoing> items;
  bool scheduled = false;

  void push(Outgoing item) {
    {
      std::lock_guard held(mutex);
      items.push_back(std::move(item));
      if (scheduled) return;
      scheduled = true;
    }
    auto* self_for_loop = new std::shared_ptr<Queue>(shared_from_this());
    handed_over(self_for_loop);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          taken_over(data);
          (*static_cast<std::shared_ptr<Queue>*>(data))->drain();
          return G_SOURCE_REMOVE;
        },
        self_for_loop,
        [](gpointer data) {
          taken_over(data);
          delete static_cast<std::shared_ptr<Queue>*>(data);
        });
  }

  // Hands everything given so far to the page, in order. Main thread only.
  void drain() {
    std::vector<Outgoing> taken;
    {
      std::lock_guard held(mutex);
      taken.swap(items);
      scheduled = false;
    }
    if (taken.empty()) return;
    if (auto state = target.lock()) state->send(std::move(taken));
  }
};

namespace {

using State = IpcBridge::State;

class QueueEvents final : public platform::EventSink {
 public:
  explicit QueueEvents(std::shared_ptr<State::Queue> queue) : queue_(std::move(queue)) {}
  void emit(std::string_view event, std::string json_payload) override {
    queue_->push(Event{std::string(event), std::move(json_payload)});
  }

 private:
  std::shared_ptr<State::Queue> queue_;
};

// Answers one call of the page, from any thread; the first answer counts. A call left unanswered when
// the last owner lets go is rejected, so the page never waits for ever.
class CallResponder final : public app::Responder {
 public:
  CallResponder(std::shared_ptr<State::Queue> queue, std::uint64_t call) : queue_(std::move(queue)), call_(call) {}
  CallResponder(const CallResponder&) = delete;
  CallResponder& operator=(const CallResponder&) = delete;
  ~CallResponder() override {
    if (!answered_.load()) reject(OrderedJson("Halvenor: no answer from the program"));
  }

  void resolve(OrderedJson value) override { send(envelope(true, std::move(value))); }
  void reject(OrderedJson value) override { send(envelope(false, std::move(value))); }

 private:
  void send(std::string text) {
    if (answered_.exchange(true)) return;
    queue_->push(Answer{call_, std::move(text)});
  }

  std::shared_ptr<State::Queue> queue_;
  std::uint64_t call_;
  std::atomic<bool> answered_{false};
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  static_cast<State*>(data)->receive(value, reply);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<State*>(data)->leave_page();
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string framework_argument_error(std::string_view command, std::string_view key, std::string_view wanted) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: expected ";
  text += wanted;
  return text;
}

}  // namespace

State::~State() {
  if (view != nullptr) {
    g_signal_handler_disconnect(view, load_handler);
    g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
  }
  if (manager != nullptr) {
    g_signal_handler_disconnect(manager, message_handler);
    const std::string channel(kBridgeChannel);
    webkit_user_content_manager_unregister_script_message_handler(manager, channel.c_str());
    webkit_user_content_manager_remove_script(manager, script);
  }
  if (script != nullptr) webkit_user_script_unref(script);
  if (manager != nullptr) g_object_unref(manager);
}

bool State::shows_local_page() const {
  if (view == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && local_request_path(uri).has_value();
}

void State::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The sender check comes first; a message that fails it is dropped without an answer.
  if (!shows_local_page() || !jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  const std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  if (text.size() > kMaxMessageBytes) {
    PendingReply(reply).answer(envelope(false, OrderedJson(kMessageTooLarge)));
    return;
  }
  const auto message = support::parse_json(text);
  if (!message || !message->is_object()) return;
  const auto given_token = string_member(*message, "token");
  const auto sender_page = string_member(*message, "page");
  const auto kind = string_member(*message, "kind");
  if (!given_token || !same_token(*given_token, token) || !sender_page || sender_page->empty() || !kind) return;
  if (*kind == "hello") {
    // The first hello after a commit is the new document's own, sent before any of its scripts ran;
    // the id is fixed from here until the next commit.
    if (!page.empty() || std::ranges::find(left_pages, *sender_page) != left_pages.end()) return;
    page = *sender_page;
    PendingReply(reply).answer(envelope(true, OrderedJson(nullptr)));
    return;
  }
  // Another id is not this document's: it is dropped and changes nothing for the document shown.
  if (page.empty() || *sender_page != page) return;

  PendingReply pending(reply);
  if (*kind == "events") {
    ask_for_events(std::move(pending));
    return;
  }
  const auto name = string_member(*message, "cmd");
  if (*kind != "invoke" || !name) return;
  const auto args_member = message->find("args");
  const Json args = args_member == message->end() || args_member->is_null() ? Json::object() : *args_member;

  const std::uint64_t call = next_call++;
  calls.emplace(call, std::move(pending));
  invoke(*name, args, std::make_shared<CallResponder>(queue, call));
  // A command answered on the spot goes out now, with whatever was queued before it, instead of one
  // turn of the main loop later: that turn cost about as much as the engine's own round trip.
  queue->drain();
}

void State::invoke(std::string_view name, const Json& args, std::shared_ptr<app::Responder> responder) {
  switch (app::admit_command(name, window_label)) {
    case app::Admission::application:
      if (!commands || !commands(name, args, responder)) responder->reject(OrderedJson(app::command_not_found_text(name)));
      return;
    case app::Admission::refused:
      responder->reject(OrderedJson(app::acl_refusal_text(name)));
      return;
    case app::Admission::framework:
      run_framework_command(name, args, responder);
      return;
  }
}

void State::run_framework_command(std::string_view name, const Json& args,
                                  const std::shared_ptr<app::Responder>& shared_responder) {
  if (run_update_command(name, args, shared_responder)) return;
  app::Responder& responder = *shared_responder;
  if (name == "plugin:event|listen") {
    const auto event = args.is_object() ? string_member(args, "event") : std::nullopt;
    if (!event) return responder.reject(OrderedJson(framework_argument_error(name, "event", "a string")));
    const std::uint64_t id = next_listener++;
    listeners.emplace(id, *event);
    return responder.resolve(OrderedJson(id));
  }
  if (name == "plugin:event|unlisten") {
    const auto found = args.is_object() ? args.find("eventId") : args.end();
    if (found == args.end() || !found->is_number_unsigned()) {
      return responder.reject(OrderedJson(framework_argument_error(name, "eventId", "a listener id")));
    }
    listeners.erase(found->get<std::uint64_t>());
    return responder.resolve(OrderedJson(nullptr));
  }
  if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    const auto event = args.is_object() ? string_member(args, "event") : std::nullopt;
    if (!event) return responder.reject(OrderedJson(framework_argument_error(name, "event", "a string")));
    const auto payload = args.find("payload");
    queue->push(Event{*event, support::write_json(payload == args.end() ? Json(nullptr) : *payload)});
    return responder.resolve(OrderedJson(nullptr));
  }
  if (name == "plugin:app|version") return responder.resolve(OrderedJson(app::kVersion));
  if (name == "plugin:app|name") return responder.resolve(OrderedJson(app::kProductName));
  if (name == "plugin:app|identifier") return responder.resolve(OrderedJson(app::kIdentifier));
  // Granted, but the framework part behind it does not exist in this build.
  responder.reject(OrderedJson(app::not_available_text(name)));
}

namespace {

std::optional<std::uint64_t> resource_id(const Json& args) {
  const auto found = args.is_object() ? args.find("rid") : args.end();
  if (found == args.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Runs `work` as a task; a task that cannot start rejects the call.
void run_as_task(std::string_view name, const std::shared_ptr<app::Responder>& responder,
                 std::move_only_function<void()> work) {
  if (!support::spawn_task(name, std::move(work))) responder->reject(OrderedJson("Halvenor: no thread for the task"));
}

// The package's verified bytes: those downloaded before, or a download now.
std::expected<std::shared_ptr<const updater::VerifiedPackage>, std::string> verified_package(updater::Updater& updater,
                                                                                       UpdateResource& resource) {
  {
    std::lock_guard held(resource.mutex);
    if (resource.verified) return resource.verified;
  }
  auto downloaded = updater.download(resource.update);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  auto verified = std::make_shared<const updater::VerifiedPackage>(std::move(*downloaded));
  std::lock_guard held(resource.mutex);
  resource.verified = verified;
  return verified;
}

}  // namespace

// The updater's commands, the resource table and the restart. Network, verification and installing run
// as tasks; the resource table is touched on the main thread only.
bool State::run_update_command(std::string_view name, const Json& args, const std::shared_ptr<app::Responder>& responder) {
  const bool updater_command = name.starts_with("plugin:updater|");
  if (!updater_command && name != "plugin:resources|close" && name != "plugin:process|restart") return false;
  if (name == "plugin:process|restart") {
    if (!services.restart) {
      responder->reject(OrderedJson(app::not_available_text(name)));
      return true;
    }
    // Returns only when the restart failed.
    const auto failed = services.restart();
    responder->reject(OrderedJson(failed ? std::string("Halvenor: the program did not restart") : failed.error()));
    return true;
  }
  if (name == "plugin:resources|close") {
    const auto rid = resource_id(args);
    if (!rid) {
      responder->reject(OrderedJson(framework_argument_error(name, "rid", "a resource id")));
    } else {
      resources.erase(*rid);
      responder->resolve(OrderedJson(nullptr));
    }
    return true;
  }
  const auto updater = services.updater;
  if (!updater) {
    responder->reject(OrderedJson(app::not_available_text(name)));
    return true;
  }
  if (name == "plugin:updater|check") {
    run_as_task("updater-check", responder, [updater, responder, queue = queue, generation = page_generation] {
      auto found = updater->check();
      if (!found) return responder->reject(OrderedJson(found.error()));
      if (!*found) {
        // The page's handle becomes nothing: what earlier checks found (and their bytes) goes.
        queue->push(MainThreadWork{[responder, generation](State& state) {
          if (state.page_generation == generation) state.resources.clear();
          responder->resolve(OrderedJson(nullptr));
        }});
        return;
      }
      auto resource = std::make_shared<UpdateResource>(std::move(**found));
      queue->push(MainThreadWork{[resource, responder, generation](State& state) {
        // A page that has been left gets no resource; its call is dropped with it.
        if (state.page_generation != generation) return;
        // The page's handle now refers to this update only: what earlier checks found is closed, with
        // any package downloaded for it. An install already running keeps its own reference.
        state.resources.clear();
        const std::uint64_t rid = state.next_resource++;
        state.resources.emplace(rid, resource);
        OrderedJson metadata = OrderedJson::object();
        metadata["rid"] = rid;
        metadata["currentVersion"] = resource->update.current_version;
        metadata["version"] = resource->update.version;
        metadata["date"] = optional_text(resource->update.date);
        metadata["body"] = optional_text(resource->update.notes);
        responder->resolve(std::move(metadata));
      }});
    });
    return true;
  }
  const auto rid = resource_id(args);
  const auto found = rid ? resources.find(*rid) : resources.end();
  if (found == resources.end()) {
    responder->reject(OrderedJson(rid ? std::string("Halvenor: no such update resource")
                                      : framework_argument_error(name, "rid", "a resource id")));
    return true;
  }
  auto resource = found->second;
  const bool download = name == "plugin:updater|download" || name == "plugin:updater|download_and_install";
  const bool install = name == "plugin:updater|install" || name == "plugin:updater|download_and_install";
  if (!download && !install) return false;
  run_as_task("updater-install", responder, [updater, resource, responder, download, install] {
    std::shared_ptr<const updater::VerifiedPackage> package;
    if (download) {
      auto verified = verified_package(*updater, *resource);
      if (!verified) return responder->reject(OrderedJson(verified.error()));
      package = std::move(*verified);
    } else {
      std::lock_guard held(resource->mutex);
      package = resource->verified;
    }
    if (!package) return responder->reject(OrderedJson("Halvenor: the update has not been downloaded"));
    if (install) {
      if (auto installed = updater->install(*package, resource->update.version); !installed) {
        // A package that failed is not kept for a retry: that downloads again, and until then the
        // program does not hold up to 128 MiB for nothing.
        package.reset();
        std::lock_guard held(resource->mutex);
        resource->verified.reset();
        return responder->reject(OrderedJson(installed.error()));
      }
    }
    responder->resolve(OrderedJson(nullptr));
  });
  return true;
}

void State::ask_for_events(PendingReply request) {
  // The page keeps one request open; an older one is answered empty so that nothing waits on it.
  if (events_request) events_request->answer(envelope(true, OrderedJson::array()));
  events_request.emplace(std::move(request));
  flush_events();
}

void State::send(std::vector<Outgoing> items) {
  for (auto& item : items) {
    if (auto* work = std::get_if<MainThreadWork>(&item)) {
      work->run(*this);
      continue;
    }
    if (auto* answer = std::get_if<Answer>(&item)) {
      // Events given before this answer go out first, when the page is asking for them.
      flush_events();
      answer_call(answer->call, answer->text);
      continue;
    }
    auto& event = std::get<Event>(item);
    const bool listened = std::ranges::any_of(listeners, [&](const auto& entry) { return entry.second == event.name; });
    if (listened && waiting.size() < kMaxWaitingEvents) waiting.push_back(std::move(event));
  }
  flush_events();
}

void State::flush_events() {
  if (!events_request || waiting.empty()) return;
  // Each payload travels as the emitter's JSON text inside a string: it is never parsed here, and
  // bytes that are not UTF-8 become U+FFFD on the way instead of failing the batch.
  OrderedJson batch = OrderedJson::array();
  for (auto& event : waiting) batch.push_back(OrderedJson::array({std::move(event.name), std::move(event.payload)}));
  waiting.clear();
  auto request = std::move(*events_request);
  events_request.reset();
  request.answer(envelope(true, std::move(batch)));
}

void State::answer_call(std::uint64_t call, const std::string& text) {
  auto found = calls.find(call);
  if (found == calls.end()) return;  // the page that asked has been left
  auto reply = std::move(found->second);
  calls.erase(found);
  reply.answer(text);
}

void State::leave_page() {
  if (!page.empty()) {
    left_pages.push_back(std::exchange(page, std::string()));
    if (left_pages.size() > kRememberedPages) left_pages.pop_front();
  }
  listeners.clear();
  waiting.clear();
  events_request.reset();
  calls.clear();
  resources.clear();
  ++page_generation;
}

IpcBridge::IpcBridge(WebKitUserContentManager* content_manager, ApplicationCommands commands,
                     std::string window_label)
    : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.manager = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content_manager));
  state.commands = std::move(commands);
  state.window_label = std::move(window_label);
  state.queue = std::make_shared<State::Queue>();
  state.queue->target = state_;

  const std::string channel(kBridgeChannel);
  const std::string signal = "script-message-with-reply-received::" + channel;
  state.message_handler =
      g_signal_connect(content_manager, signal.c_str(), G_CALLBACK(on_script_message), &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager, channel.c_str(), nullptr);

  // The script is a function expression; the only thing appended is its call with a JSON value built
  // from our own constants, so no outside text ever becomes script source.
  OrderedJson config = OrderedJson::object();
  config["channel"] = channel;
  config["token"] = state.token;
  const std::string source = std::string(kBridgeScript) + "(" + support::write_json(config) + ");";
  state.script = local_page_script(source);
  webkit_user_content_manager_add_script(content_manager, state.script);
}

void IpcBridge::add_test_page_script(const std::string& source) {
  WebKitUserScript* script = local_page_script(source);
  webkit_user_content_manager_add_script(state_->manager, script);
  webkit_user_script_unref(script);
}

IpcBridge::~IpcBridge() = default;

void IpcBridge::set_framework_services(FrameworkServices services) { state_->services = std::move(services); }

void IpcBridge::attach(WebKitWebView* view) {
  State& state = *state_;
  if (state.view != nullptr) {
    g_signal_handler_disconnect(state.view, state.load_handler);
    g_object_remove_weak_pointer(G_OBJECT(state.view), reinterpret_cast<gpointer*>(&state.view));
  }
  state.leave_page();
  state.view = view;
  if (view == nullptr) return;
  // The view may be destroyed before the bridge (the automation session closes it).
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&state.view));
  state.load_handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
}

std::string_view IpcBridge::session_token_for_test() const { return state_->token; }

std::shared_ptr<platform::EventSink> IpcBridge::events() const {
  return std::make_shared<QueueEvents>(state_->queue);
}

}  // namespace halvenor::host
