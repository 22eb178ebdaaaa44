/*
 * Builds and confirms desktop notifications. It checks that the stored desktop entry belongs to
 * the running executable, stamps that entry with the toast activator, and turns three environment
 * readings into a permission. It also shows toasts whose launch attribute is an attention link.
 * DesktopToastBackend ties these together over its shared parts. show_toast rechecks the
 * permission, builds the link and the document, then polls the server's history until the toast is
 * held or rejected. ensure_toast_registration registers first; when the setting reading does not
 * exist yet, it shows a silent probe and waits for the setting to appear before computing the
 * permission.
 */
#include "notifications/desktop_toasts.hpp"

#include <algorithm>
#include <system_error>

#include "notifications/attention_links.hpp"
#include "support/json.hpp"

namespace halvenor::notifications {

namespace {

using platform::DesktopError;
using platform::DesktopReading;

// Folds only ASCII A-Z, so a stored activator stamp matches in either letter case; strings of
// different length are unequal before any character is compared.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// A failed reading is never one of the values, so every table row built on this needs that reading
// to have succeeded.
bool is_one_of(const DesktopReading& reading, std::initializer_list<int> values) {
  return reading && std::find(values.begin(), values.end(), *reading) != values.end();
}

// Resolution errors, such as a missing file, become nothing instead of an exception.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

}  // namespace

// Each input character is replaced on its own, so an "&" already in the text becomes "&amp;" and
// nothing is escaped twice; "a<b" gives "a&lt;b".
std::string escape_xml_text(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// The link sits inside an attribute, so the "&" between its query pairs has to become "&amp;"
// there.
std::string toast_document(std::string_view link, std::string_view title, std::string_view body) {
  return "<toast activationType=\"protocol\" launch=\"" + escape_xml_text(link) +
         "\"><visual><binding template=\"ToastGeneric\"><text>" + escape_xml_text(title) + "</text><text>" +
         escape_xml_text(body) + "</text></binding></visual></toast>";
}

// A code of -5 gives kRejectedPrefix followed by "Some(-5)"; no code gives "None".
std::string rejection_text(std::optional<std::int32_t> code) {
  return std::string(kRejectedPrefix) + (code ? "Some(" + std::to_string(*code) + ")" : std::string("None"));
}

// "outbound-" is 9 characters, so the tag is the first 16 hex digits and the group the last 16;
// show_toast calls this only after build_attention_link has accepted the id.
platform::ToastKey toast_key(std::string_view id) {
  return {std::string(id.substr(9, 16)), std::string(id.substr(25, 16))};
}

// Times before 1970 clamp to 0 seconds; at the epoch itself the result is 15 * 10,000,000 +
// 116,444,736,000,000,000 = 116,444,736,150,000,000.
std::int64_t probe_expiration(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return (std::max<std::int64_t>(seconds, 0) + 15) * 10'000'000 + 116'444'736'000'000'000;
}

std::optional<std::string> exec_program(std::string_view exec) {
  std::string program;
  std::size_t i = 0;
  // Quoted form: the program ends at the next unescaped quote, so "\"/opt/a b/run\" %u" gives
  // "/opt/a b/run", spaces kept.
  if (!exec.empty() && exec.front() == '"') {
    for (i = 1;; ++i) {
      if (i >= exec.size()) return std::nullopt;
      const char c = exec[i];
      if (c == '"') break;
      if (c == '\\') {
        if (i + 1 >= exec.size()) return std::nullopt;
        const char next = exec[i + 1];
        if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
        program += next;
        ++i;
      } else if (c == '%') {
        // "%%" stands for one "%"; a lone "%" inside the program is rejected.
        if (i + 1 >= exec.size() || exec[i + 1] != '%') return std::nullopt;
        program += '%';
        ++i;
      } else {
        program += c;
      }
    }
    // The closing quote must be followed by a space or the end of the value.
    if (i + 1 < exec.size() && exec[i + 1] != ' ') return std::nullopt;
  } else {
    // Unquoted form: the first word up to a space, with the same "%%" rule, so "run%%x --flag"
    // gives "run%x".
    for (; i < exec.size() && exec[i] != ' '; ++i) {
      if (exec[i] == '%') {
        if (i + 1 >= exec.size() || exec[i + 1] != '%') return std::nullopt;
        ++i;
      }
      program += exec[i];
    }
  }
  // An empty Exec value or an empty quoted program ("\"\"") leaves nothing.
  if (program.empty()) return std::nullopt;
  return program;
}

bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto left = canonical_or_none(a);
  const auto right = canonical_or_none(b);
  // When exactly one side resolves, the paths are a mismatch.
  if (!left || !right) return !left && !right;
  // canonical has already resolved symlinks, "." and "..", so equal paths written differently
  // compare equal component by component.
  return std::equal(left->begin(), left->end(), right->begin(), right->end());
}

NotificationPermission permission_from_readings(const DesktopReading& setting, const DesktopReading& mode,
                                                const DesktopReading& session) {
  // Rows are tried top-down. For example, setting 0, mode 0 and session 3 is not allowed, mode is
  // not 1 or 2, and session 3 is listed, so the result is suppressed.
  if (!setting) return NotificationPermission::unavailable;
  if (is_one_of(setting, {1, 2, 3, 4})) return NotificationPermission::denied;
  // A successful setting other than 0 to 4 gives unavailable without looking at mode or session.
  if (*setting != 0) return NotificationPermission::unavailable;
  if (is_one_of(mode, {0}) && is_one_of(session, {5})) return NotificationPermission::allowed;
  if (is_one_of(mode, {1, 2})) return NotificationPermission::suppressed;
  if (is_one_of(session, {1, 2, 3, 4, 6, 7})) return NotificationPermission::suppressed;
  return NotificationPermission::unavailable;
}

std::expected<platform::ToastEntry, DesktopError> open_toast_shortcut(platform::ToastIdentityStore& identity,
                                                                      const platform::ProcessIdentity& process) {
  auto entry = identity.read_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  const auto program = exec_program(entry->exec);
  // An entry for another program or another desktop id is reported as file-not-found, so callers
  // handle it as if no entry existed.
  if (!program || !same_executable(*program, process.running_executable()) || entry->desktop_id != kDesktopId) {
    return std::unexpected(DesktopError{platform::kErrorFileNotFound, {}});
  }
  return entry;
}

std::expected<void, std::string> register_toast_activator(platform::ToastIdentityStore& identity,
                                                         platform::ProcessIdentity& process) {
  const auto entry = open_toast_shortcut(identity, process);
  if (!entry) return std::unexpected(platform::desktop_error_text(entry.error()));
  // The process id is set before the stamp check, so it is set on every successful call even when
  // nothing is written.
  if (auto set = process.set_application_id(entry->desktop_id); !set) {
    return std::unexpected(platform::desktop_error_text(set.error()));
  }
  // An entry already stamped, in any letter case, is not written again, so repeated registration
  // causes no writes.
  if (entry->activator && equals_ignoring_ascii_case(*entry->activator, kToastActivator)) return {};
  if (auto written = identity.write_activator(kToastActivator); !written) {
    return std::unexpected(platform::desktop_error_text(written.error()));
  }
  return {};
}

NotificationPermission notification_permission(platform::ToastIdentityStore& identity,
                                               const platform::ProcessIdentity& process,
                                               platform::NotificationEnvironment& environment) {
  const auto entry = open_toast_shortcut(identity, process);
  // A foreign or unstamped entry gives unavailable without taking any environment reading.
  if (!entry || !entry->activator || !equals_ignoring_ascii_case(*entry->activator, kToastActivator)) {
    return NotificationPermission::unavailable;
  }
  // Each reading is taken even after a failed one.
  const auto setting = environment.setting();
  const auto mode = environment.mode();
  const auto session = environment.session();
  return permission_from_readings(setting, mode, session);
}

std::expected<void, std::string> confirm_toast_delivery(platform::ToastServer& server,
                                                       const platform::ToastRequest& toast,
                                                       const std::shared_ptr<platform::ToastFailures>& failures,
                                                       const support::Clock& clock, support::Sleeper& sleeper) {
  // The server pushes rejections into the shared failures queue, which this loop polls without
  // blocking.
  if (auto shown = server.show(toast, failures); !shown) {
    return std::unexpected(platform::desktop_error_text(shown.error()));
  }
  // With a 50 ms poll and a 5 s wait, this allows roughly a hundred history reads.
  const auto deadline = clock.monotonic_now() + kConfirmWait;
  const platform::ToastKey expected{toast.tag, toast.group};
  for (;;) {
    // Checked before each history read, so an already queued rejection ends the wait first.
    if (auto rejected = failures->try_receive()) return std::unexpected(rejection_text(rejected->code));
    const auto held = server.history();
    // A failed history read ends the wait at once with its error text.
    if (!held) return std::unexpected(platform::desktop_error_text(held.error()));
    if (std::find(held->begin(), held->end(), expected) != held->end()) {
      // A rejection that came in while the history was read still wins.
      if (auto rejected = failures->try_receive()) return std::unexpected(rejection_text(rejected->code));
      return {};
    }
    // The deadline is checked only after a history read, so a toast found in the last read still
    // counts as delivered.
    if (clock.monotonic_now() > deadline) return std::unexpected(std::string(kNotRetained));
    (void)sleeper.sleep_for(kConfirmPoll, std::stop_token{});
  }
}

std::string notification_diagnostics(platform::ToastIdentityStore& identity, platform::ProcessIdentity& process,
                                     platform::NotificationEnvironment& environment, std::string_view version) {
  (void)process.set_application_id(kDesktopId);
  // The environment is read once for the three fields and again inside notification_permission, so
  // the permission can rest on later readings than those listed.
  support::Json report = support::Json::object();
  report["version"] = std::string(version);
  report["appId"] = std::string(kApplicationId);
  // Records only whether the entry is the program's own, not whether it carries the activator
  // stamp.
  report["installedShortcut"] = open_toast_shortcut(identity, process).has_value();
  const auto number_or_null = [](const DesktopReading& reading) {
    return reading ? support::Json(*reading) : support::Json(nullptr);
  };
  report["setting"] = number_or_null(environment.setting());
  report["notificationMode"] = number_or_null(environment.mode());
  report["session"] = number_or_null(environment.session());
  report["permission"] =
      std::string(permission_name(notifications::notification_permission(identity, process, environment)));
  return support::write_json(report);
}

NotificationPermission DesktopToastBackend::notification_permission() {
  return notifications::notification_permission(*parts_.identity, *parts_.process, *parts_.environment);
}

NotificationPermission DesktopToastBackend::ensure_toast_registration() {
  // A failed registration ends here without reading the environment.
  if (!register_toast_activator(*parts_.identity, *parts_.process)) return NotificationPermission::unavailable;
  const auto setting = parts_.environment->setting();
  // With a readable setting, the permission table decides and no probe is shown.
  if (setting) return notification_permission();
  // Only a setting that does not exist yet leads on to the probe; any other failed reading gives
  // unavailable.
  if (setting.error() != platform::kErrorElementNotFound) return NotificationPermission::unavailable;

  const auto mode = parts_.environment->mode();
  const auto session = parts_.environment->session();
  // Mirrors the table without a setting. Mode 1 with a failed session gives suppressed; mode 0
  // with session 3 gives suppressed; mode 0 with session 5 goes on to the probe.
  const bool quiet_mode = is_one_of(mode, {1, 2});
  if (!session) return quiet_mode ? NotificationPermission::suppressed : NotificationPermission::unavailable;
  if (!(is_one_of(mode, {0}) && *session == 5)) {
    if (quiet_mode || is_one_of(session, {1, 2, 3, 4, 6, 7})) return NotificationPermission::suppressed;
    return NotificationPermission::unavailable;
  }

  platform::ToastRequest probe;
  probe.document = std::string(kProbeDocument);
  probe.title = "Halvenor";
  probe.body = "Проверка настройки уведомлений";
  probe.tag = std::string(kProbeTag);
  probe.group = std::string(kProbeGroup);
  probe.silent = true;
  probe.expiration = probe_expiration(parts_.clock->now());
  // When show_probe fails nothing is on screen, so there is nothing to remove.
  if (!parts_.server->show_probe(probe)) return NotificationPermission::unavailable;
  const auto deadline = parts_.clock->monotonic_now() + kConfirmWait;
  NotificationPermission result = NotificationPermission::unavailable;
  for (;;) {
    // Polls until the setting becomes readable; on timeout the result stays unavailable.
    if (parts_.environment->setting()) {
      result = notification_permission();
      break;
    }
    if (parts_.clock->monotonic_now() > deadline) break;
    (void)parts_.sleeper->sleep_for(kConfirmPoll, std::stop_token{});
  }
  // Runs whether the setting appeared or the wait ran out, so the probe never outlives this call.
  parts_.server->remove(kProbeTag, kProbeGroup);
  return result;
}

std::expected<void, std::string> DesktopToastBackend::show_toast(const RecentNotification& item) {
  // The permission is read afresh for every toast, not cached from registration.
  if (notification_permission() != NotificationPermission::allowed) {
    return std::unexpected(std::string(kNotAllowedNow));
  }
  const auto link = build_attention_link(item.id, item.path, parts_.console_origin);
  // An invalid id or path stops here, which also keeps toast_key from seeing an id that is not a
  // notification id.
  if (!link) return std::unexpected(std::string(kActivationInvalid));
  const auto key = toast_key(item.id);
  platform::ToastRequest toast;
  toast.document = toast_document(*link, item.title, item.body);
  toast.title = item.title;
  toast.body = item.body;
  toast.body_markup = escape_xml_text(item.body);
  toast.link = *link;
  toast.tag = key.tag;
  toast.group = key.group;
  // Each toast gets a fresh queue, so a late rejection of an earlier toast cannot be taken as this
  // one's.
  const auto failures = std::make_shared<platform::ToastFailures>();
  auto result = confirm_toast_delivery(*parts_.server, toast, failures, *parts_.clock, *parts_.sleeper);
  // A rejection that arrives from now on belongs to nobody.
  failures->close();
  return result;
}

}  // namespace halvenor::notifications
