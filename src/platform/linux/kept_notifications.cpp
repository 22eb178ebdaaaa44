#include "platform/linux/kept_notifications.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/task_pool.hpp"

namespace halvenor::platform::linux_impl {

using Shared = DbusToastServer::Shared;

namespace {

// What is kept of the shown notifications: far more than are open at once on a desktop.
constexpr std::size_t kMaxKeptShown = 64;
constexpr std::size_t kMaxShownFileBytes = 64 * 1024;

struct KeptShown {
  std::string server;
  std::map<std::uint32_t, std::string> links;
};

// {"bus": the bus's id, "server": the server's unique name, "notifications": [{"id", "link"}, …]}: what an
// earlier run kept on this bus. Anything unreadable counts as nothing kept.
std::optional<KeptShown> read_shown(const std::filesystem::path& file, const std::string& bus_id) {
  const auto text = support::read_bounded(file, kMaxShownFileBytes);
  if (!text) return std::nullopt;
  const auto document = support::parse_json(*text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto bus = document->find("bus");
  const auto server = document->find("server");
  const auto shown = document->find("notifications");
  if (bus == document->end() || !bus->is_string() || bus->get_ref<const std::string&>() != bus_id ||
      server == document->end() || !server->is_string() || shown == document->end() || !shown->is_array()) {
    return std::nullopt;
  }
  KeptShown kept{server->get<std::string>(), {}};
  for (const auto& item : *shown) {
    if (!item.is_object()) continue;
    const auto id = item.find("id");
    const auto link = item.find("link");
    if (id == item.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > UINT32_MAX ||
        link == item.end() || !link->is_string() || link->get_ref<const std::string&>().empty()) {
      continue;
    }
    kept.links[static_cast<std::uint32_t>(id->get<std::uint64_t>())] = link->get<std::string>();
  }
  return kept;
}

// What is shown now, in the file's form. Under the lock.
std::string compose_shown(const Shared& shared) {
  std::map<std::uint32_t, std::string> kept;
  if (!shared.owner.empty() && shared.earlier_server == shared.owner) kept = shared.earlier;
  for (const auto& [id, entry] : shared.live) kept[id] = entry.link;
  // The server numbers upward: the oldest go first.
  while (kept.size() > kMaxKeptShown) kept.erase(kept.begin());
  support::OrderedJson document = support::OrderedJson::object();
  document["bus"] = shared.bus_id;
  document["server"] = shared.owner;
  document["notifications"] = support::OrderedJson::array();
  for (const auto& [id, link] : kept) {
    support::OrderedJson item = support::OrderedJson::object();
    item["id"] = id;
    item["link"] = link;
    document["notifications"].push_back(std::move(item));
  }
  return support::write_json(document);
}

// Hands a click to the main loop, where clicks are handled.
void click_on_main_loop(const std::shared_ptr<Shared>& shared, std::string link) {
  struct Click {
    std::shared_ptr<Shared> shared;
    std::string link;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* click = static_cast<Click*>(data);
        if (!click->shared->ended && click->shared->on_click) click->shared->on_click(click->link);
        return G_SOURCE_REMOVE;
      },
      new Click{shared, std::move(link)}, [](gpointer data) { delete static_cast<Click*>(data); });
}

// The keeper's one pass on the worker: reads the file when that is still to do (then what waited for
// it), else writes the state of now when a change asked for it. False when nothing was left to do; the
// keeper then counts as stopped. Called and returns with the lock held.
bool keep_shown_once(const std::shared_ptr<Shared>& shared, std::unique_lock<std::mutex>& lock) {
  if (!shared->shown_read) {
    lock.unlock();
    auto kept = read_shown(shared->shown_file, shared->bus_id);
    // No write of this run has begun: a staging file beside the file is what an earlier run left when it
    // ended in the middle of a write (a quit while the disk stalled), and nothing else would remove it.
    support::remove_staging_of_ended_writers(shared->shown_file);
    lock.lock();
    if (kept && !shared->server_gone_before_read) {
      for (const std::uint32_t id : shared->closed_before_read) {
        // The file still names it: the next write leaves it out.
        if (kept->links.erase(id) > 0) shared->save_wanted = true;
      }
      shared->earlier = std::move(kept->links);
      shared->earlier_server = std::move(kept->server);
    }
    shared->shown_read = true;
    shared->closed_before_read.clear();
    std::vector<std::string> links;
    for (const auto& [id, sender] : std::exchange(shared->clicks_before_read, {})) {
      const auto earlier = shared->earlier.find(id);
      if (earlier != shared->earlier.end() && shared->earlier_server == sender && shared->owner == sender) {
        links.push_back(earlier->second);
      }
    }
    lock.unlock();
    for (auto& link : links) click_on_main_loop(shared, std::move(link));
    lock.lock();
    return true;
  }
  if (!std::exchange(shared->save_wanted, false)) return false;
  const std::string document = compose_shown(*shared);
  lock.unlock();
  std::error_code ignored;
  std::filesystem::create_directories(shared->shown_file.parent_path(), ignored);
  // A failed write only costs a later run the clicks on these.
  (void)shared->write_shown(shared->shown_file, document);
  lock.lock();
  return true;
}

void keep_shown(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  try {
    while (keep_shown_once(shared, lock)) {
    }
  } catch (...) {
    // Whatever failed, the keeper stops as it would have and the next change starts it again.
    if (!lock.owns_lock()) lock.lock();
  }
  shared->keeper_running = false;
  shared->keeper_idle.notify_all();
}

}  // namespace

bool claim_keeper(Shared& shared) { return !std::exchange(shared.keeper_running, true); }

void start_keeper(const std::shared_ptr<Shared>& shared) {
  auto job = support::blocking_pool().run_blocking([shared] { keep_shown(shared); });
  // A pool with no thread to give drops the job unrun: the next change tries again.
  if (job.wait_for(std::chrono::seconds(0)) && !job.get()) {
    const std::lock_guard lock(shared->mutex);
    shared->keeper_running = false;
    shared->keeper_idle.notify_all();
  }
}

void save_shown(const std::shared_ptr<Shared>& shared) {
  if (shared->shown_file.empty()) return;
  bool start = false;
  {
    const std::lock_guard lock(shared->mutex);
    shared->save_wanted = true;
    start = claim_keeper(*shared);
  }
  if (start) start_keeper(shared);
}

}  // namespace halvenor::platform::linux_impl
