// sources: notifications/attention_links.cpp support/url.cpp
// Any bytes as a deep link: the attention-link reader never crashes, what it accepts has a valid id and
// a console path, and the link built from those is read back to the same id and path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "notifications/attention_links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor::notifications;
  constexpr std::string_view console = "https://console.zentrik.example";
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto link = parse_attention_link(input, console);
  if (!link) return 0;
  if (!is_notification_id(link->id) || !attention_console_url(console, link->path)) std::abort();
  const auto built = build_attention_link(link->id, link->path, console);
  if (!built) std::abort();
  const auto again = parse_attention_link(*built, console);
  if (!again || again->id != link->id || again->path != link->path) std::abort();
  return 0;
}
