// sources: support/url.cpp
// Any bytes: the parser never crashes, a parsed URL reparses from its href to the same href, and
// form decoding of the query keeps what serialising writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvenor::support;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto pairs = parse_form_urlencoded(input);
    if (parse_form_urlencoded(serialize_form_urlencoded(pairs)) != pairs) {
        std::abort();
    }

    const auto url = parse_url(input);
    if (!url) {
        return 0;
    }
    const std::string href = url->href();
    const auto again = parse_url(href);
    if (!again || again->href() != href) {
        std::abort();
    }
    return 0;
}
