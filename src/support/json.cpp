#include "support/json.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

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
