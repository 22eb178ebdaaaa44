#pragma once

// Strict JSON reading and compact writing on top of nlohmann/json.
//
// Reading: parse_json refuses what a lenient parser would let through (a byte-order mark, trailing
// bytes, a key given twice, nesting deeper than kMaxJsonDepth) and keeps integers apart from
// floating-point numbers: `30` is held as an integer, `30.0` and `3e1` as floating point, and an
// integer getter never accepts the latter. Record readers use RecordReader and look only at the keys
// they know, so unknown keys are ignored by construction.
//
// Writing: OrderedJson keeps keys in insertion order (a record's declared order); Json keeps them
// sorted by their bytes (an object assembled key by key). Both are written compactly, and invalid
// UTF-8 in a string is replaced by U+FFFD instead of failing.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvenor::support {

// Objects keep their members sorted by the bytes of their names. What parse_json returns.
using Json = nlohmann::json;
// Objects keep their members in insertion order: records written in their declared order.
using OrderedJson = nlohmann::ordered_json;

// The deepest accepted nesting of arrays and objects. `[[1]]` is nested 2 deep; a document with
// 127 nested containers is read, one with 128 is refused. Scalars add no level.
inline constexpr std::size_t kMaxJsonDepth = 127;

enum class DuplicateKeys {
  // A member name given twice in one object makes the document unreadable: Halvenor's own readers.
  reject,
  // The last of repeated member names wins: where a peer's documents are read as a generic value.
  keep_last,
};

struct JsonReadOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::reject;
};

// Parses one complete JSON text (surrounding JSON white space allowed). The error is a short
// English description meant for diagnostics only.
std::expected<Json, std::string> parse_json(std::string_view text, JsonReadOptions options = {});

// Whether two documents say the same thing: integers (signed or unsigned, compared by value) never
// equal floating-point numbers (1 is not 1.0, unlike nlohmann's operator==), objects compare as
// unordered maps (an OrderedJson's insertion order does not count), arrays element by element in
// order. What stored files are compared with.
bool json_equal(const Json& a, const Json& b);
bool json_equal(const OrderedJson& a, const OrderedJson& b);

// Compact text: no white space, strings escaped as `\"`, `\\`, `\n`-style short escapes and `\u0001`
// for other control characters; non-ASCII characters are written as they are. Never throws on
// invalid UTF-8 (replaced by U+FFFD).
std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);
// The same with two-space indentation, for documents meant to be read by people.
std::string write_json_indented(const OrderedJson& value);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
}  // namespace detail

// Exact-type conversion of one value; nullopt when the value is not of that JSON type or, for
// integers, outside T's range. Supported T:
// - Json: any value, copied;
// - std::string: a string;
// - bool: true or false;
// - any other integral type: an integer token only (never `1.0` or `1e0`), in T's range;
// - double: any number;
// - std::vector<U>: an array whose every element converts to U.
template <class T>
std::optional<T> json_as(const Json& value) {
  if constexpr (std::same_as<T, Json>) {
    return value;
  } else if constexpr (std::same_as<T, std::string>) {
    if (!value.is_string()) return std::nullopt;
    return value.get_ref<const std::string&>();
  } else if constexpr (std::same_as<T, bool>) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
  } else if constexpr (std::integral<T>) {
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (!std::in_range<T>(number)) return std::nullopt;
      return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      if (!std::in_range<T>(number)) return std::nullopt;
      return static_cast<T>(number);
    }
    return std::nullopt;
  } else if constexpr (std::same_as<T, double>) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
  } else if constexpr (detail::IsVector<T>::value) {
    if (!value.is_array()) return std::nullopt;
    T items;
    items.reserve(value.size());
    for (const auto& element : value) {
      auto item = json_as<typename T::value_type>(element);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    }
    return items;
  } else {
    static_assert(!sizeof(T), "json_as: unsupported type");
  }
}

// Reads every element of an array with `read` (a function const Json& -> std::optional<U>);
// nullopt when the value is not an array or any element fails.
template <class Read>
auto json_array_of(const Json& value, Read&& read)
    -> std::optional<std::vector<typename std::invoke_result_t<Read&, const Json&>::value_type>> {
  using Item = typename std::invoke_result_t<Read&, const Json&>::value_type;
  if (!value.is_array()) return std::nullopt;
  std::vector<Item> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    auto item = read(element);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

// Reads the members of one JSON object into a record. Each getter returns the member's value, or a
// default value after marking the reader failed; ok() then tells whether the record is whole.
// A value that is not an object fails the reader at once.
//
//   RecordReader reader(value);
//   Entry entry{.id = reader.field<std::string>("id"),
//               .count = reader.field<std::uint32_t>("count"),
//               .note = reader.optional_field<std::string>("note")};
//   if (!reader.ok()) return std::nullopt;
class RecordReader {
 public:
  explicit RecordReader(const Json& value) noexcept
      : object_(value.is_object() ? &value : nullptr), ok_(object_ != nullptr) {}

  bool ok() const noexcept { return ok_; }

  // A required member of type T (see json_as): missing or ill-typed fails the reader.
  template <class T>
  T field(std::string_view key) {
    return take(json_as_member<T>(key, /*optional=*/false));
  }

  // An optional member: missing or null gives nullopt; any other type than T fails the reader.
  template <class T>
  std::optional<T> optional_field(std::string_view key) {
    return json_as_member<T>(key, /*optional=*/true);
  }

  // A required member read by `read` (const Json& -> std::optional<U>), e.g. a nested record.
  template <class Read>
  auto field(std::string_view key, Read&& read) {
    using Item = typename std::invoke_result_t<Read&, const Json&>::value_type;
    const Json* value = member(key);
    if (value == nullptr) return fail<Item>();
    return take(read(*value));
  }

  // An optional member read by `read`: missing or null gives nullopt; a failed read fails the reader.
  template <class Read>
  auto optional_field(std::string_view key, Read&& read)
      -> std::optional<typename std::invoke_result_t<Read&, const Json&>::value_type> {
    const Json* value = member(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    auto item = read(*value);
    if (!item) ok_ = false;
    return item;
  }

 private:
  // The member's value, or nullptr when it is missing (or the value was not an object).
  const Json* member(std::string_view key) const {
    if (object_ == nullptr) return nullptr;
    const auto found = object_->find(key);
    return found == object_->end() ? nullptr : &*found;
  }

  template <class T>
  std::optional<T> json_as_member(std::string_view key, bool optional) {
    const Json* value = member(key);
    if (value == nullptr || (optional && value->is_null())) {
      if (!optional) ok_ = false;
      return std::nullopt;
    }
    auto item = json_as<T>(*value);
    if (!item) ok_ = false;
    return item;
  }

  template <class T>
  T take(std::optional<T>&& item) {
    if (!item) return fail<T>();
    return std::move(*item);
  }

  template <class T>
  T fail() {
    ok_ = false;
    return T{};
  }

  const Json* object_;
  bool ok_;
};

}  // namespace halvenor::support
