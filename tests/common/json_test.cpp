#include "common/json.h"
#include "common/json_scan.h"
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace {

using common::Json;
using common::OrderedJson;

// The reader's text for a failed read, or "ok".
template <class T>
std::string read_error(const char* json) {
  auto r = json_read::read<T>(Json::parse(json));
  return r ? "ok" : r.error();
}

TEST(JsonRead, ErrorTextsForMistypedValues) {
  struct Case {
    const char* name;
    std::function<std::string()> read;
    std::string text;
  };
  const Case cases[] = {
      {"string from integer", [] { return read_error<std::string>("5"); },
       "invalid type: integer `5`, expected a string"},
      {"u64 from string", [] { return read_error<uint64_t>(R"("a\"b")"); },
       R"(invalid type: string "a\"b", expected u64)"},
      {"u64 from fraction", [] { return read_error<uint64_t>("1.5"); },
       "invalid type: floating point `1.5`, expected u64"},
      {"u64 from whole float", [] { return read_error<uint64_t>("2.0"); },
       "invalid type: floating point `2.0`, expected u64"},
      {"u64 from negative", [] { return read_error<uint64_t>("-1"); }, "invalid value: integer `-1`, expected u64"},
      {"u32 overflow", [] { return read_error<uint32_t>("4294967296"); },
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 maximum", [] { return read_error<uint32_t>("4294967295"); }, "ok"},
      {"i32 underflow", [] { return read_error<int32_t>("-2147483649"); },
       "invalid value: integer `-2147483649`, expected i32"},
      {"i64 from huge unsigned", [] { return read_error<int64_t>("18446744073709551615"); },
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"u16 overflow", [] { return read_error<uint16_t>("65536"); }, "invalid value: integer `65536`, expected u16"},
      {"bool from null", [] { return read_error<bool>("null"); }, "invalid type: null, expected a boolean"},
      {"f64 from boolean", [] { return read_error<double>("true"); }, "invalid type: boolean `true`, expected f64"},
      {"f64 from integer", [] { return read_error<double>("3"); }, "ok"},
      {"list from map", [] { return read_error<std::vector<std::string>>("{}"); },
       "invalid type: map, expected a sequence"},
      {"list element", [] { return read_error<std::vector<std::string>>(R"(["a",[1]])"); },
       "invalid type: sequence, expected a string"},
      {"optional null", [] { return read_error<std::optional<int64_t>>("null"); }, "ok"},
      {"optional mistyped", [] { return read_error<std::optional<int64_t>>("\"1\""); },
       R"(invalid type: string "1", expected i64)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(), c.text) << c.name;
}

TEST(JsonRead, VariantsAndFields) {
  EXPECT_EQ(json_read::read_variant("x", {"a", "b", "c"}).error(), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json_read::read_variant("x", {"a", "b"}).error(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json_read::read_variant("x", {"a"}).error(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json_read::read_variant(1, {"a"}).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(json_read::read_variant("b", {"a", "b"}).value(), "b");

  EXPECT_EQ(json_read::Fields::of(Json::array(), "struct Repo").error(), "invalid type: sequence, expected struct Repo");
  Json object = Json::parse(R"({"workspace_id":"w","n":null,"bad":"x"})");
  auto fields = json_read::Fields::of(object, "struct Repo").value();
  EXPECT_EQ(fields.required<std::string>("repoPath").error(), "missing field `repoPath`");
  EXPECT_EQ(fields.required<std::string>("workspaceId", "workspace_id").value(), "w");
  EXPECT_EQ(fields.optional<int64_t>("n").value(), std::nullopt);
  EXPECT_EQ(fields.or_default<int64_t>("n", 7).value(), 7);
  EXPECT_EQ(fields.optional<int64_t>("bad").error(), R"(invalid type: string "x", expected i64)");
}

TEST(JsonParse, DuplicateKeysAreFoundPerTopLevelMember) {
  auto parsed = common::parse_payload(R"({"a":{"b":1,"b":2},"l":[{"k":1},{"k":2}],"c":1,"c":2,"d":{"e":{"f":1,"f":2}}})");
  ASSERT_TRUE(parsed);
  ASSERT_NE(parsed->duplicate_within("a"), nullptr);
  EXPECT_EQ(*parsed->duplicate_within("a"), "b");
  EXPECT_EQ(parsed->duplicate_within("l"), nullptr);  // keys of sibling objects in a list are no duplicates
  ASSERT_NE(parsed->duplicate_within("c"), nullptr);
  EXPECT_EQ(*parsed->duplicate_within("c"), "c");
  ASSERT_NE(parsed->duplicate_within("d"), nullptr);
  EXPECT_EQ(*parsed->duplicate_within("d"), "f");
  EXPECT_EQ(parsed->value["c"], 2);  // the last one wins

  EXPECT_EQ(common::parse_json_strict(R"({"x":[{"a":1,"a":1}]})").error(), "duplicate field `a`");
  EXPECT_TRUE(common::parse_json_strict(R"({"x":{"a":1},"y":{"a":1}})"));
  // The strict parse builds the same value as the plain one and fails with the same texts; a syntax
  // error is reported even after a repeated key.
  for (const char* text : {R"({"a":[1,-2,3.5,"s",true,null,{"b":{}},[]],"c":{"d":[[{"e":18446744073709551615}]]}})",
                           R"([{"a":1},{"a":2}])", "\"top\"", "7", R"({"a":1} x)", R"({"a":)", "[1,]"}) {
    auto plain = common::parse_json(text);
    auto strict = common::parse_json_strict(text);
    ASSERT_EQ(plain.has_value(), strict.has_value()) << text;
    if (plain) EXPECT_EQ(*plain, *strict) << text;
    else EXPECT_EQ(plain.error(), strict.error()) << text;
  }
  EXPECT_EQ(common::parse_json_strict(R"({"a":1,"a":2,)").error(), common::parse_json(R"({"a":1,"a":2,)").error());
  EXPECT_EQ(common::parse_json(R"({"a":1,"a":2})").value()["a"], 2);
  auto broken = common::parse_json("{");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().starts_with("[json.exception")) << broken.error();
}

TEST(JsonWrite, SortedRuntimeObjectsOrderedRecordsAndPrettyIndent) {
  Json sorted = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(common::to_compact(sorted), R"({"a":2,"b":1})");
  OrderedJson ordered;
  ordered["b"] = 1;
  ordered["a"] = Json::array({1});
  EXPECT_EQ(common::to_compact(ordered), R"({"b":1,"a":[1]})");
  EXPECT_EQ(common::to_pretty(ordered), "{\n  \"b\": 1,\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(common::to_compact(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonParse, NestingDeeperThanTheLimitIsAnErrorInEveryParse) {
  auto nested = [](size_t depth, std::string_view open, std::string_view close, std::string_view middle = "") {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += middle;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::string at_limit = nested(common::kMaxJsonDepth, "[", "]");
  EXPECT_TRUE(common::parse_json(at_limit));
  EXPECT_TRUE(common::parse_payload(nested(common::kMaxJsonDepth, "{\"a\":", "}", "1")));
  for (const std::string& deep : {nested(common::kMaxJsonDepth + 1, "[", "]"), nested(150000, "[", "]"),
                                  nested(100000, "{\"k\":", "}", "1")}) {
    auto plain = common::parse_json(deep);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().starts_with("recursion limit exceeded at line 1 column ")) << plain.error();
    EXPECT_FALSE(common::parse_json_strict(deep));
    EXPECT_FALSE(common::parse_payload(deep));
  }
  // Brackets inside strings (escaped quotes included) do not count.
  std::string in_string = "[\"\\\"" + std::string(2000, '[') + "\"]";
  auto parsed = common::parse_json(in_string);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)[0].get<std::string>().size(), 2001u);
  // The column names the first bracket past the limit, on its own line.
  auto multi = common::parse_json("\n" + nested(common::kMaxJsonDepth + 1, "[", "]"));
  EXPECT_EQ(multi.error(), "recursion limit exceeded at line 2 column " + std::to_string(common::kMaxJsonDepth + 1));
}

// JSON text never holds a NUL byte; the parser would stop at one and take "{}\0junk" for "{}". Every
// parse refuses it wherever it stands, inside a string and behind an escape too.
TEST(JsonParse, ANulByteAnywhereMakesTheWholeTextInvalid) {
  using namespace std::string_literals;
  const struct {
    std::string text, error;
  } cases[] = {
      {"{\"type\":\"steer\"}\0junk"s, "parse error at line 1, column 17: a NUL byte cannot be part of JSON text"},
      {"{\"a\":\"x\0y\"}"s, "parse error at line 1, column 8: a NUL byte cannot be part of JSON text"},
      {"[\"\\\0\"]"s, "parse error at line 1, column 4: a NUL byte cannot be part of JSON text"},
      {"{}\n\n \0"s, "parse error at line 3, column 2: a NUL byte cannot be part of JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(common::parse_json(c.text).error(), c.error);
    EXPECT_EQ(common::parse_json_strict(c.text).error(), c.error);
    EXPECT_EQ(common::parse_payload(c.text).error(), c.error);
  }
}

// Every parse names where a fault of the text stands, also a fault the parser reports without a
// position of its own, and the first fault of the text is the one named.
TEST(JsonParse, FaultsOfTheTextAreNamedWhereTheyStand) {
  const std::string deep = std::string(common::kMaxJsonDepth + 1, '[');
  const struct {
    std::string text, error;
  } cases[] = {
      {"{\"a\":\n  1e400}", "number overflow parsing '1e400' at line 2 column 7"},
      {"[1,\n-1e400 ,2]", "number overflow parsing '-1e400' at line 2 column 6"},
      // A raw line break inside a string comes before the nesting that would go past the limit.
      {"[\"a\nb\",\n" + deep,
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: control character "
       "U+000A (LF) must be escaped to \\u000A or \\n; last read: '\"a<U+000A>'"},
      {"[\"a\\\nb\",\n" + deep,
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: forbidden character "
       "after backslash; last read: '\"a\\<U+000A>'"},
      // Escaped line breaks are no line breaks; the limit is named on the line the bracket is on.
      {"[\"a\\nb\",\n" + deep, "recursion limit exceeded at line 2 column " + std::to_string(common::kMaxJsonDepth)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(common::parse_json(c.text).error(), c.error);
    EXPECT_EQ(common::parse_json_strict(c.text).error(), c.error);
    EXPECT_EQ(common::parse_payload(c.text).error(), c.error);
    static constexpr std::array<std::string_view, 1> kNoKeys = {"a"};
    EXPECT_EQ(common::scan_json_top_level_strings(c.text, kNoKeys).error(), c.error);
  }
}

// A fault of a value read from text is placed in one pass whatever the nesting before it: a deep
// value, many lines, a key repeated deep inside, a byte-order mark the parser skips.
TEST(JsonTextPlacement, FaultsAfterDeepValuesArePlacedAtTheirValue) {
  using Members = std::map<std::string, std::vector<Json>>;
  // Arrays holding objects, a pair of levels a line, as deep as a parse takes with the two outer ones.
  const size_t levels = (common::kMaxJsonDepth - 2) / 2;
  std::string deep_value;
  for (size_t i = 0; i < levels; ++i) deep_value += "[{\"k\":\n";
  deep_value += "1";
  for (size_t i = 0; i < levels; ++i) deep_value += "}]";
  const std::string after_deep = " at line " + std::to_string(levels + 2) + " column ";
  const struct {
    std::string text, error;
  } cases[] = {
      {"{\"deep\": [" + deep_value + "],\n \"flat\": 5}", "invalid type: integer `5`, expected a sequence" + after_deep + "10"},
      {"\xEF\xBB\xBF{\"deep\": [" + deep_value + "],\n \"flat\": {}}", "invalid type: map, expected a sequence" + after_deep + "9"},
      {"{\"deep\": [" + deep_value + ",\n {\"k\": 1, \"k\": 2}]}", "duplicate field `k`" + after_deep + "13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto read = json_read::read_text<Members>(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace

// The scan checks text exactly as the parse does (it stands in for the parse where only a few
// members are read) and reads a top-level member as the parsed value holds it.
TEST(JsonScan, AcceptsAndRefusesAsTheParseDoesAndReadsTopLevelStrings) {
  using Values = std::vector<std::optional<std::string>>;
  static constexpr std::array<std::string_view, 2> kKeys = {"threadId", "thread_id"};
  const struct {
    std::string text;
    Values values;
  } valid[] = {
      {R"({"threadId":"t1","other":{"threadId":"inner"}})", {"t1", std::nullopt}},
      {R"({"thread_id":"a","threadId":"b","thread_id":"c"})", {"b", "c"}},   // the last occurrence wins
      {R"({"threadId":"a","threadId":{"x":"y"}})", {std::nullopt, std::nullopt}},  // ... even when not a string
      {R"({"threadId":5,"thread_id":null,"x":["threadId","q"]})", {std::nullopt, std::nullopt}},
      {R"({"thread\u0049d":"escaped"})", {"escaped", std::nullopt}},  // keys compare decoded
      {R"(["threadId","t1"])", {std::nullopt, std::nullopt}},
      {R"("threadId")", {std::nullopt, std::nullopt}},
  };
  for (const auto& c : valid) {
    auto scanned = common::scan_json_top_level_strings(c.text, kKeys);
    ASSERT_TRUE(scanned) << c.text << ": " << scanned.error();
    EXPECT_EQ(*scanned, c.values) << c.text;
    EXPECT_TRUE(common::parse_json(c.text)) << c.text;
  }
  const std::string deep = std::string(common::kMaxJsonDepth + 1, '[') + std::string(common::kMaxJsonDepth + 1, ']');
  for (const std::string& text : {std::string("{not json"), std::string(R"({"threadId":"t1"} trailing)"),
                                  std::string(R"({"threadId":"t1")"), std::string(R"({"n":1e999})"),
                                  std::string("{\"a\":\"\xff\"}"), std::string("{}\0x", 4), deep,
                                  std::string()}) {
    auto scanned = common::scan_json_top_level_strings(text, kKeys);
    auto parsed = common::parse_json(text);
    ASSERT_FALSE(parsed) << text;
    ASSERT_FALSE(scanned) << text;
    EXPECT_EQ(scanned.error(), parsed.error());
  }
}
