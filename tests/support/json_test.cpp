/*
 * Tests the strict JSON reader and writer. parse_json takes or refuses whole texts: duplicate
 * keys, nesting past 127 levels, bad UTF-8, lone surrogates and numbers too big for a double are
 * all refused. json_as and RecordReader turn parsed values into exact C++ types, and any miss
 * fails the whole record. write_json keeps the insertion order of OrderedJson and sorts the keys
 * of Json by bytes. json_equal compares trees without regard to member order but keeps integers
 * apart from floats. The results are checked against Json::parse as the reference, and by writing
 * a parsed text back and comparing.
 */
#include "support/json.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/same_json_tree.hpp"

namespace halvenor::support {
namespace {

// Depth counts arrays: a depth of 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Gives `depth` levels of objects with an empty one innermost: a depth of 3 gives {"a":{"a":{}}}.
// The depth must be at least 1, because depth - 1 closers are added.
std::string nested_objects(std::size_t depth) {
  std::string text;
  // Runs depth - 1 times, once for each outer level, so the "{}" below makes the last level.
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text;
}

TEST(ParseJson, AcceptsOrRefusesWholeDocuments) {
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"plain object", R"({"a":1,"b":[true,null,"x"]})", true},
      {"white space around the value", " \t\r\n{\"a\":1} \n", true},
      {"scalar document", "42", true},
      {"duplicate key", R"({"a":1,"a":2})", false},
      {"duplicate key in a nested object", R"({"outer":[{"k":1,"k":1}]})", false},
      {"same key in sibling objects", R"([{"k":1},{"k":2}])", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"trailing garbage", R"({"a":1}x)", false},
      {"second document", "{} {}", false},
      {"empty text", "", false},
      {"truncated", R"({"a":)", false},
      {"comment", "{} // note", false},
      {"invalid UTF-8 in a string", "\"a\xFF\"", false},
      {"lone surrogate escape", R"("\ud800")", false},
      {"number overflowing a double", "1e400", false},
      {"arrays 127 deep", nested_arrays(127), true},
      {"arrays 128 deep", nested_arrays(128), false},
      {"objects 127 deep", nested_objects(127), true},
      {"objects 128 deep", nested_objects(128), false},
      {"far too deep", nested_arrays(100000), false},
  };
  // Every refusal must also carry a non-empty message, so a failure never comes back unexplained.
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.readable) << c.name;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty()) << c.name;
    }
  }
}

// Both keys repeat and their types swap (a number is replaced by an object, and an object by a
// number), so the later value must replace the earlier one whole.
TEST(ParseJson, KeepsLastDuplicateWhenAsked) {
  const auto parsed = parse_json(R"({"a":1,"b":{"x":[1]},"a":{"deep":true},"b":2})",
                                 {.duplicate_keys = DuplicateKeys::keep_last});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(write_json(*parsed), R"({"a":{"deep":true},"b":2})");
}

// The exact text comes back only because its keys are already in byte order ("list" before "z"),
// the order in which write_json writes a Json. The numbers come back as written, too.
TEST(ParseJson, KeepsNestedValuesInPlace) {
  // Arrays of containers grow while their earlier elements are already filled.
  const std::string text = R"({"list":[{"a":[1,2]},[3,{"b":null}],"s",4.5,-7],"z":{}})";
  const auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(write_json(*parsed), text);
}

TEST(ParseJson, ReadsValuesAsTheReferenceParserDoes) {
  const std::string long_string = "\"" + std::string(70 * 1024, 'x') + "\"";
  const std::vector<std::string> texts = {
      R"({"a":1,"b":-1,"c":0,"d":-0,"e":-0.0,"f":0.5,"g":1e2,"h":1E-400,"i":-1.5e+3})",
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,9223372036854775807]",
      R"(["\u00e9\ud83d\ude00","\u0000","tab\tquote\"slash\/","é✓😀",""])",
      R"({"\u0041":{"é":[[],{}]},"z":null,"y":true,"x":false})",
      nested_arrays(127),
      // Past the size the reader keeps buffers for.
      "[" + long_string + "," + long_string + "]",
  };
  for (const auto& text : texts) {
    const auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.has_value()) << text.substr(0, 80) << ": " << parsed.error();
    // The reference parser's tree for the same text must match the strict reader's tree.
    EXPECT_TRUE(testing::same_json_tree(*parsed, Json::parse(text))) << text.substr(0, 80);
  }
  // What only the strict reader's own checks refuse, in the long texts too.
  for (const std::string& text : std::vector<std::string>{R"(["\udc00"])", "[\"a\x01\"]", "[" + long_string + "," + long_string + "] x",
                                  "{\"k\":" + long_string + ",\"k\":1}"}) {
    // The four cases are a lone low surrogate, a raw control byte inside a string, text after the
    // long array, and a duplicate key whose first value is a long string.
    EXPECT_FALSE(parse_json(text).has_value()) << text.substr(0, 80);
  }
}

// A value comes out only when the number was written as an integer and fits the target. "30.0" and
// "3e1" give nothing although they are whole. 4294967296 is 2^32: it fits both 64-bit types but is
// one above the uint32 maximum.
TEST(JsonAs, IntegersAreNeverFloatingPoint) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> as_int64;
    std::optional<std::uint64_t> as_uint64;
    std::optional<std::uint32_t> as_uint32;
  };
  const std::vector<Case> cases = {
      {"30", 30, 30u, 30u},
      {"30.0", std::nullopt, std::nullopt, std::nullopt},
      {"3e1", std::nullopt, std::nullopt, std::nullopt},
      {"-1", -1, std::nullopt, std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"4294967296", 4294967296, 4294967296u, std::nullopt},
      // Beyond 64 bits the reader can only hold a floating-point number.
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"\"30\"", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(json_as<std::int64_t>(*parsed), c.as_int64) << c.text;
    EXPECT_EQ(json_as<std::uint64_t>(*parsed), c.as_uint64) << c.text;
    EXPECT_EQ(json_as<std::uint32_t>(*parsed), c.as_uint32) << c.text;
  }
  // Conversion to double accepts integer texts as well as fractions.
  EXPECT_EQ(json_as<double>(*parse_json("30")), 30.0);
  EXPECT_EQ(json_as<double>(*parse_json("30.5")), 30.5);
  // The writer keeps 30.0 a float and 30 an integer. The integer -0 is written back as 0.
  EXPECT_EQ(write_json(*parse_json("[30.0,30,-0]")), "[30.0,30,0]");
}

// A sample record for RecordReader. Since count is uint32, the range and sign checks apply to it.
struct Entry {
  std::string id;
  std::uint32_t count = 0;
  bool enabled = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

// The whole struct is built from the field calls in declaration order before ok() is consulted, so
// each call must return some value even on failure. ok() alone then decides whether the entry
// counts.
std::optional<Entry> read_entry(const Json& value) {
  RecordReader reader(value);
  Entry entry{.id = reader.field<std::string>("id"),
              .count = reader.field<std::uint32_t>("count"),
              .enabled = reader.field<bool>("enabled"),
              .note = reader.optional_field<std::string>("note"),
              .tags = reader.field<std::vector<std::string>>("tags")};
  if (!reader.ok()) return std::nullopt;
  return entry;
}

struct Document {
  int version = 0;
  std::vector<Entry> entries;
  std::optional<Entry> pinned;
};

// Nested records go through callbacks: each element of entries goes through read_entry via
// json_array_of, and pinned goes through read_entry only when present. A null pinned gives no
// value, as the test below shows.
std::optional<Document> read_document(const Json& value) {
  RecordReader reader(value);
  Document document{
      .version = reader.field<int>("version"),
      .entries = reader.field("entries", [](const Json& v) { return json_array_of(v, read_entry); }),
      .pinned = reader.optional_field("pinned", read_entry)};
  if (!reader.ok()) return std::nullopt;
  return document;
}

// Checks that the unknown keys "future" and "extra" are skipped and that an optional given as null
// reads as absent.
TEST(RecordReader, ReadsExactTypesAndIgnoresUnknownKeys) {
  const auto parsed = parse_json(
      R"({"future":{"x":1},"version":1,"entries":[{"id":"a","count":2,"enabled":true,"tags":["t"],"extra":0},)"
      R"({"id":"b","count":0,"enabled":false,"note":null,"tags":[]}],"pinned":null})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const auto document = read_document(*parsed);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->version, 1);
  ASSERT_EQ(document->entries.size(), 2u);
  EXPECT_EQ(document->entries[0].id, "a");
  EXPECT_EQ(document->entries[0].count, 2u);
  EXPECT_TRUE(document->entries[0].enabled);
  EXPECT_EQ(document->entries[0].tags, std::vector<std::string>{"t"});
  EXPECT_EQ(document->entries[1].note, std::nullopt);
  EXPECT_FALSE(document->pinned.has_value());
}

// The members of a valid entry, without braces, so that cases can wrap or extend them.
TEST(RecordReader, RefusesMissingOrIllTypedMembers) {
  const std::string good = R"("id":"a","count":2,"enabled":true,"tags":[])";
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"complete", "{" + good + "}", true},
      {"note given", "{" + good + R"(,"note":"n"})", true},
      {"missing required", R"({"id":"a","count":2,"enabled":true})", false},
      {"required null", R"({"id":null,"count":2,"enabled":true,"tags":[]})", false},
      {"integer written as float", R"({"id":"a","count":2.0,"enabled":true,"tags":[]})", false},
      {"integer out of range", R"({"id":"a","count":4294967296,"enabled":true,"tags":[]})", false},
      {"negative into unsigned", R"({"id":"a","count":-1,"enabled":true,"tags":[]})", false},
      {"bool as number", R"({"id":"a","count":2,"enabled":1,"tags":[]})", false},
      {"optional of wrong type", "{" + good + R"(,"note":5})", false},
      {"array element of wrong type", R"({"id":"a","count":2,"enabled":true,"tags":["x",1]})", false},
      {"not an object", R"(["id","a"])", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(read_entry(*parsed).has_value(), c.readable) << c.name;
  }

  // A nested record or element that fails makes the whole document unreadable.
  const std::string entry = "{" + good + "}";
  // A single valid entry makes the document readable.
  EXPECT_TRUE(read_document(*parse_json(R"({"version":1,"entries":[)" + entry + "]}")).has_value());
  // An empty object as the second element fails the whole document.
  EXPECT_FALSE(read_document(*parse_json(R"({"version":1,"entries":[)" + entry + ",{}]}")).has_value());
  // pinned is optional, but present and unreadable it still fails the document.
  EXPECT_FALSE(read_document(*parse_json(R"({"version":1,"entries":[],"pinned":{}})")).has_value());
  // entries as an object instead of an array fails.
  EXPECT_FALSE(read_document(*parse_json(R"({"version":1,"entries":{}})")).has_value());
}

// OrderedJson keeps insertion order at every level, including inside a nested object.
TEST(WriteJson, KeepsDeclaredOrderOrSortsByBytes) {
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = OrderedJson::object({{"y", 1}, {"b", 2}});
  record["Beta"] = nullptr;
  EXPECT_EQ(write_json(record), R"({"zeta":1,"alpha":{"y":1,"b":2},"Beta":null})");

  Json assembled;
  assembled["zeta"] = 1;
  assembled["é"] = 2;  // 0xC3 0xA9 sorts after every ASCII byte
  assembled["a"] = 3;
  assembled["aa"] = 4;
  assembled["B"] = 5;
  // Byte order puts "B" (0x42) before "a" (0x61), and "a" before "aa" because it is a prefix of
  // it.
  EXPECT_EQ(write_json(assembled), R"({"B":5,"a":3,"aa":4,"zeta":1,"é":2})");
}

TEST(WriteJson, EscapesOnlyWhatJsonRequires) {
  const Json value = std::string("q\" b\\ s/ \x01 \x1f \t\n ё \x7f");
  EXPECT_EQ(write_json(value), "\"q\\\" b\\\\ s/ \\u0001 \\u001f \\t\\n ё \x7f\"");
  // The indented form uses two spaces per level and a space after each colon.
  EXPECT_EQ(write_json_indented(OrderedJson{{"a", OrderedJson::array({1})}}), "{\n  \"a\": [\n    1\n  ]\n}");
}

// Both the key and the value hold invalid bytes: a lone 0xFF, a 0xC3 lead byte followed by "(",
// and ED A0 80, which is an encoded surrogate.
TEST(WriteJson, ReplacesInvalidUtf8InsteadOfThrowing) {
  Json value;
  value["k\xFF"] = std::string("a\xC3(b\xED\xA0\x80"
                               "c");
  std::string text;
  ASSERT_NO_THROW(text = write_json(value));
  // What comes out is valid JSON again, with U+FFFD where the bad bytes were.
  const auto reparsed = parse_json(text);
  ASSERT_TRUE(reparsed.has_value()) << reparsed.error();
  // EF BF BD is U+FFFD in UTF-8. The good bytes around it must survive.
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_NE(text.find("b"), std::string::npos);
  EXPECT_NE(text.find("c"), std::string::npos);
  // A single bad byte becomes exactly one replacement character.
  ASSERT_NO_THROW(text = write_json(OrderedJson(std::string("\xFF"))));
  EXPECT_EQ(text, "\"\xEF\xBF\xBD\"");
}

// Each pair is compared in both directions, so json_equal must be symmetric. 1 and 1.0 differ
// while 1.0 and 1e0 match, 0 and -0 match, the uint64 maximum and -1 differ, and arrays keep their
// order.
TEST(JsonEqual, KeepsIntegersApartFromFloatsAndIgnoresMemberOrder) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  for (const Case& c : {
           Case{"1", "1", true},
           Case{"1", "1.0", false},
           Case{"1.0", "1e0", true},
           Case{"-1", "-1", true},
           Case{"18446744073709551615", "-1", false},
           Case{"0", "-0", true},
           Case{"0", "false", false},
           Case{"null", "null", true},
           Case{"\"1\"", "1", false},
           Case{R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
           Case{R"({"a":1,"b":2})", R"({"a":1})", false},
           Case{R"({"a":1})", R"({"b":1})", false},
           Case{R"({"a":{"x":1}})", R"({"a":{"x":1.0}})", false},
           Case{"[1,[2,[3,{}]]]", "[1,[2,[3,{}]]]", true},
           Case{"[1,[2,[3,{}]]]", "[1,[2,[{},3]]]", false},
           Case{"[1,2]", "[2,1]", false},
           Case{"[[1],[2.0]]", "[[1],[2]]", false},
           Case{"[]", "{}", false},
       }) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    const auto a = parse_json(c.a);
    const auto b = parse_json(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(json_equal(*a, *b), c.equal);
    EXPECT_EQ(json_equal(*b, *a), c.equal);
    // Insertion order must not count either: the same texts read into order-keeping objects.
    const auto ordered_a = OrderedJson::parse(c.a);
    const auto ordered_b = OrderedJson::parse(c.b);
    EXPECT_EQ(json_equal(ordered_a, ordered_b), c.equal);
  }
}

}  // namespace
}  // namespace halvenor::support
