#include "support/json.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <simdjson.h>

namespace halvenor::support {
namespace {

// Builds the document from nlohmann's event stream, which lets us refuse duplicate member names and
// deep nesting as soon as they appear (the stock DOM builder silently keeps the last duplicate).
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(JsonReadOptions options) : options_(options) {}

  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return put(Json(value)); }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t& /*value*/) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t /*elements*/) override { return open(Json::object()); }
  bool key(string_t& name) override {
    Json& object = *open_.back();
    if (options_.duplicate_keys == DuplicateKeys::reject && object.contains(name)) {
      return refuse("duplicate member name \"" + name + "\"");
    }
    // Assigning over an existing member keeps the last of repeated names.
    member_ = &object[std::move(name)];
    return true;
  }
  bool end_object() override { return close(); }

  bool start_array(std::size_t /*elements*/) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) override {
    return refuse(error.what());
  }

 private:
  // Places a value where the document expects the next one; returns where it now lives.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (open_.size() >= kMaxJsonDepth) return refuse("nesting too deep");
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool refuse(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  JsonReadOptions options_;
  Json root_;
  // The containers being filled, outermost first. The pointers stay valid because a container only
  // grows while it is the innermost one, so no open container is ever moved.
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::string error_;
};

// The common case read quickly: simdjson checks the text (and its UTF-8) many times faster than
// nlohmann's lexer, whose per-byte cost made status files at their size limit slow to read on the GTK
// thread. Whatever the fast reader does not settle exactly as the strict builder would (any error, a
// repeated name, deep nesting, a lone-surrogate escape, what may be `-0`) returns nullopt, and the
// text is read again by the strict builder, which gives the answer and the error text.
class FastReader {
 public:
  explicit FastReader(JsonReadOptions options) : options_(options) {}

  std::optional<Json> read(std::string_view text) {
    if (may_hold_minus_zero(text)) return std::nullopt;
    // Each thread keeps a parser for the usual sizes, so its buffers are not mapped and faulted in
    // again at every read; a larger text gets a parser of its own that is freed after it.
    thread_local simdjson::dom::parser kept(kKeptParserCapacity);
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::parser& parser = text.size() <= kKeptParserCapacity ? kept : own.emplace(text.size());
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
    Json value;
    if (!convert(root, value, 0)) return std::nullopt;
    return value;
  }

 private:
  // A status file's largest accepted size; the parser's buffers are about fifteen times the text.
  static constexpr std::size_t kKeptParserCapacity = 64 * 1024;

  bool convert(simdjson::dom::element element, Json& out, std::size_t depth) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
      case Type::NULL_VALUE:
        out = nullptr;
        return true;
      case Type::BOOL:
        out = element.get_bool().value_unsafe();
        return true;
      case Type::INT64: {
        // nlohmann holds a non-negative integer unsigned; so does this reader.
        const std::int64_t value = element.get_int64().value_unsafe();
        if (value >= 0) {
          out = static_cast<std::uint64_t>(value);
        } else {
          out = value;
        }
        return true;
      }
      case Type::UINT64:
        out = element.get_uint64().value_unsafe();
        return true;
      case Type::DOUBLE:
        out = element.get_double().value_unsafe();
        return true;
      case Type::STRING: {
        const std::string_view value = element.get_string().value_unsafe();
        // An escaped lone surrogate comes out as bytes that are not UTF-8.
        if (!simdjson::validate_utf8(value)) return false;
        out = std::string(value);
        return true;
      }
      case Type::ARRAY: {
        if (depth + 1 > kMaxJsonDepth) return false;
        out = Json::array();
        simdjson::dom::array items;
        if (element.get(items) != simdjson::SUCCESS) return false;
        for (const simdjson::dom::element item : items) {
          out.push_back(nullptr);
          if (!convert(item, out.back(), depth + 1)) return false;
        }
        return true;
      }
      case Type::OBJECT: {
        if (depth + 1 > kMaxJsonDepth) return false;
        out = Json::object();
        simdjson::dom::object members;
        if (element.get(members) != simdjson::SUCCESS) return false;
        for (const simdjson::dom::key_value_pair member : members) {
          if (!simdjson::validate_utf8(member.key)) return false;
          std::string name(member.key);
          if (options_.duplicate_keys == DuplicateKeys::reject && out.contains(name)) return false;
          if (!convert(member.value, out[std::move(name)], depth + 1)) return false;
        }
        return true;
      }
    }
    return false;
  }

  // `-0` is a signed integer to nlohmann but the same integer as `0` (unsigned to nlohmann) here. A
  // "-0" after a character that can come before a number may be one; inside a string it only costs
  // the slower reading.
  static bool may_hold_minus_zero(std::string_view text) {
    for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
      if (at == 0 || std::string_view(",:[ \t\r\n").find(text[at - 1]) != std::string_view::npos) return true;
    }
    return false;
  }

  JsonReadOptions options_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

template <class Value>
bool same_number(const Value& a, const Value& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() &&
           a.template get<double>() == b.template get<double>();
  }
  // Both integers; either may be held signed or unsigned.
  const auto value_of = [](const Value& v) -> std::variant<std::int64_t, std::uint64_t> {
    if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
    return v.template get<std::int64_t>();
  };
  return std::visit([](auto x, auto y) { return std::cmp_equal(x, y); }, value_of(a), value_of(b));
}

template <class Value>
bool equal_values(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    return std::ranges::equal(a, b, [](const Value& x, const Value& y) { return equal_values(x, y); });
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a.items()) {
      const auto found = b.find(name);
      if (found == b.end() || !equal_values(value, *found)) return false;
    }
    return true;
  }
  // Strings, booleans, null (and binary values, which parse_json never makes).
  return a == b;
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, JsonReadOptions options) {
  // nlohmann skips a leading byte-order mark on its own; JSON texts must not start with one.
  if (text.starts_with(kByteOrderMark)) return std::unexpected("byte-order mark before the JSON text");
  if (auto fast = FastReader(options).read(text)) return std::move(*fast);
  StrictBuilder builder(options);
  // Strict mode: the text must end after the value (white space aside).
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(builder.error());
  return builder.take_root();
}

bool json_equal(const Json& a, const Json& b) { return equal_values(a, b); }

bool json_equal(const OrderedJson& a, const OrderedJson& b) { return equal_values(a, b); }

std::string write_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string write_json_indented(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace halvenor::support
