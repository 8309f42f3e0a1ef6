/*
 * Exercises the JSON layer in three stages: text into values, values back into text, and values
 * into C++ types. Two tables drive most of the checks: one feeds text to `parse`, the other parses
 * a one-field record, wraps it in an `ObjectReader` and decodes field `v` through a function
 * pointer kept in the row. Failures are judged by fragments of the error text, so the wording of
 * errors is part of what is pinned here. Standalone tests cover what a row can't express, such as
 * key order, depth limits, invalid UTF-8 and how absent and null fields differ.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace platform::json {
namespace {

// Checks on error wording go through this rendering, so expected fragments must match what the
// `{:#}` form prints, not the plain `{}` form.
std::string error_of(const Error& e) { return fmt::format("{:#}", e); }

// --- parse ---------------------------------------------------------------------------------------

struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  // Matched as a substring, so a row can pin the telling part of a message and leave out
  // positions. It is read only when `ok` is false.
  const char* error_contains;  // for failures
};

// gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// `ParseCase`. Without it a failing row would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  const auto parsed = parse(c.text);
  if (c.ok) {
    ASSERT_TRUE(parsed) << error_of(parsed.error());
  } else {
    // The streamed text is evaluated only when the assertion fails, which is exactly when `parsed`
    // holds a value to dereference. The success branch relies on the same rule to call `error()`.
    ASSERT_FALSE(parsed) << "parsed as " << compact(*parsed);
    EXPECT_NE(error_of(parsed.error()).find(c.error_contains), std::string::npos) << error_of(parsed.error());
  }
}

// Duplicate keys are refused per object: `a` may recur in sibling objects or at another depth, but
// not twice between the same braces. 0xff can't occur in UTF-8, and 1e400 is beyond the largest
// double, about 1.8e308. Row names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Json, ParseTable,
    ::testing::Values(
        ParseCase{"object", R"({"a": 1, "b": [true, null]})", true, ""},
        ParseCase{"scalar", "42", true, ""},
        ParseCase{"trailing_white_space", "{\"a\": 1} \n\t\r ", true, ""},
        ParseCase{"same_key_in_sibling_objects", R"([{"a": 1}, {"a": 2}])", true, ""},
        ParseCase{"same_key_at_two_depths", R"({"a": {"a": 1}})", true, ""},
        ParseCase{"duplicate_top_level", R"({"ignore": [], "x": 1, "ignore": []})", false, "duplicate field `ignore`"},
        ParseCase{"duplicate_nested", R"({"outer": [{"inner": {"k": 1, "k": 2}}]})", false, "duplicate field `k`"},
        ParseCase{"trailing_text", "{} x", false, "expected end of input"},
        ParseCase{"second_value", "{} {}", false, "expected end of input"},
        ParseCase{"empty", "", false, "parse error"},
        ParseCase{"truncated", R"({"a": )", false, "parse error"},
        ParseCase{"comment", "{} // note", false, "parse error"},
        ParseCase{"invalid_utf8_in_string", "\"\xff\"", false, "parse error"},
        ParseCase{"number_overflow", "1e400", false, "number overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

// The keys run z, a, m so that a container that sorts them would put `a` first and fail the
// comparison.
TEST(JsonParse, KeepsKeyOrderAndValues) {
  const auto parsed = parse(R"({"z": 1, "a": {"y": [1, -2, 3.5, "s"], "b": null}, "m": false})");
  ASSERT_TRUE(parsed) << error_of(parsed.error());
  EXPECT_EQ(compact(*parsed), R"({"z":1,"a":{"y":[1,-2,3.5,"s"],"b":null},"m":false})");
}

TEST(JsonParse, SyntaxErrorDoesNotEchoTheToken) {
  // The string is never closed, so parsing fails while the secret text is the token being read.
  // That is the moment an error message would be most likely to quote it.
  const auto parsed = parse(R"({"token": "secret-value)");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(error_of(parsed.error()).find("secret-value"), std::string::npos) << error_of(parsed.error());
  // Hiding the token must not cost the position, which is what a user needs to find the mistake.
  EXPECT_NE(error_of(parsed.error()).find("line 1"), std::string::npos) << error_of(parsed.error());
}

TEST(JsonParse, DeepNestingIsRefusedNotRecursed) {
  // Depth 2 gives `[[]]`: the text is balanced, so depth is the only reason it could be refused.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto at_limit = parse(nested(kMaxDepth));
  ASSERT_TRUE(at_limit) << error_of(at_limit.error());
  // Dumping at the limit shows that the writer copes with the deepest value the parser lets
  // through.
  EXPECT_EQ(compact(*at_limit), nested(kMaxDepth));

  const auto beyond = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(beyond);
  // The 512 is spelled out here while the input is built from `kMaxDepth`, so changing the limit
  // means changing this text too.
  EXPECT_NE(error_of(beyond.error()).find("nested deeper than 512"), std::string::npos);

  // Far beyond the limit, and unterminated: must fail quickly, never overflow the stack.
  const auto hostile = parse(std::string(1'000'000, '[') + std::string(1'000'000, '{'));
  // Only the refusal is checked, not its wording, because this input is both too deep and
  // malformed.
  EXPECT_FALSE(hostile);
}

// Every key is distinct, so duplicate detection must report nothing across 50,000 members, and
// none may be lost or moved from the front.
TEST(JsonParse, LargeObjectKeepsEveryMember) {
  std::string text = "{";
  constexpr int kMembers = 50'000;
  // The comma goes before each member except the first, giving `{"k0":0,"k1":1` and so on with no
  // trailing comma.
  for (int i = 0; i < kMembers; ++i) text += fmt::format("{}\"k{}\":{}", i == 0 ? "" : ",", i, i);
  text += "}";
  const auto parsed = parse(text);
  ASSERT_TRUE(parsed) << error_of(parsed.error());
  ASSERT_EQ(parsed->size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(parsed->begin().key(), "k0");
  EXPECT_EQ((*parsed)["k49999"], 49999);
}

// --- dump ----------------------------------------------------------------------------------------

TEST(JsonDump, PrettyIsByteExact) {
  const auto parsed = parse(R"({"name":"Ünïcødé ✓","ignore":["*.tmp","build/"],"empty":[],"opts":{"depth":2,"none":{}}})");
  ASSERT_TRUE(parsed) << error_of(parsed.error());
  // Pins two-space indentation, empty containers kept on one line, non-ASCII text written
  // unescaped, and no newline at the end.
  EXPECT_EQ(pretty(*parsed),
            "{\n"
            "  \"name\": \"Ünïcødé ✓\",\n"
            "  \"ignore\": [\n"
            "    \"*.tmp\",\n"
            "    \"build/\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"opts\": {\n"
            "    \"depth\": 2,\n"
            "    \"none\": {}\n"
            "  }\n"
            "}");
  EXPECT_EQ(compact(*parsed), R"({"name":"Ünïcødé ✓","ignore":["*.tmp","build/"],"empty":[],"opts":{"depth":2,"none":{}}})");
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  Json value = Json::object();
  // The literal is split because `b` is a hex digit and would otherwise be absorbed into the
  // `\xff` escape. The final 0xc3 opens a two-byte sequence that never gets its second byte.
  value["path"] = std::string("a\xff" "b\xc3");
  // These are the first two bytes of a three-byte sequence. The expected output has a single
  // replacement for the pair, not one for each byte.
  value["list"] = Json::array({std::string("\xe2\x82")});
  std::string out;
  ASSERT_NO_THROW(out = compact(value));
  // The bytes ef bf bd are U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(out, "{\"path\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\",\"list\":[\"\xef\xbf\xbd\"]}");
  ASSERT_NO_THROW(out = pretty(value));
  EXPECT_NE(out.find("a\xef\xbf\xbd" "b"), std::string::npos);
  // The replaced text is valid JSON again.
  EXPECT_TRUE(parse(out));
}

// --- decode --------------------------------------------------------------------------------------

// Each case decodes the value of field "v" of `record` as one type and expects success or an error
// text.
struct DecodeCase {
  const char* name;
  const char* record;
  // A plain function pointer hides the target type, so rows decoding to different types can share
  // one table.
  Result<std::string> (*decode_as)(const ObjectReader&);
  const char* expected;  // the decoded value rendered, or a fragment of the error
  bool ok;
};

// Turns any decoded value into text so that one string comparison serves every type. Branch order
// matters: strings and `Json` also offer `begin()`, so they must be caught before the range
// branch. Optionals and lists recurse, so an optional holding 1 and -1 becomes `[1,-1]`. Strings
// are left unquoted.
template <class T>
std::string render(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, Json>) {
    return compact(value);
  } else if constexpr (requires { value.has_value(); }) {
    return value ? render(*value) : "nullopt";
  } else if constexpr (requires { value.begin(); }) {
    std::string out = "[";
    // A size of 1 means only the opening bracket has been written, so no comma is due yet.
    for (const auto& item : value) out += (out.size() > 1 ? "," : "") + render(item);
    return out + "]";
  } else {
    return fmt::format("{}", value);
  }
}

template <class T>
Result<std::string> required_as(const ObjectReader& reader) {
  // A failed read returns its error from here unchanged by `render`, which is how failing rows get
  // to see the reader's own message.
  HX_TRY(T value, reader.required<T>("v"));
  return render(value);
}

constexpr auto kString = &required_as<std::string>;
constexpr auto kBool = &required_as<bool>;
constexpr auto kU16 = &required_as<std::uint16_t>;
constexpr auto kU32 = &required_as<std::uint32_t>;
constexpr auto kU64 = &required_as<std::uint64_t>;
constexpr auto kI32 = &required_as<std::int32_t>;
constexpr auto kI64 = &required_as<std::int64_t>;
constexpr auto kDouble = &required_as<double>;
constexpr auto kJson = &required_as<Json>;
constexpr auto kStrings = &required_as<std::vector<std::string>>;
// An optional read through `required` accepts null as `nullopt`, but the key itself must still be
// present.
constexpr auto kOptU32 = &required_as<std::optional<std::uint32_t>>;
constexpr auto kOptList = &required_as<std::optional<std::vector<std::int64_t>>>;

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

// Successful rows compare the whole rendered value, while failing rows look only for a fragment of
// the error.
TEST_P(DecodeTable, DecodesOrNamesTheKey) {
  const DecodeCase& c = GetParam();
  const auto record = parse(c.record);
  ASSERT_TRUE(record) << error_of(record.error());
  // The reader refers to `record` instead of copying it, so `record` must stay alive while the
  // reader is in use.
  const auto reader = ObjectReader::of(*record);
  ASSERT_TRUE(reader);
  const auto decoded = c.decode_as(*reader);
  if (c.ok) {
    ASSERT_TRUE(decoded) << error_of(decoded.error());
    EXPECT_EQ(*decoded, c.expected);
  } else {
    ASSERT_FALSE(decoded) << "decoded as " << *decoded;
    EXPECT_NE(error_of(decoded.error()).find(c.expected), std::string::npos) << error_of(decoded.error());
  }
}

// Integer rows sit on both sides of a type's limit: 65535 fits 16 unsigned bits and 65536 does
// not. A negative for an unsigned type is an invalid type, not out of range, and 5.0 is refused as
// an integer although it is whole. 18446744073709551616 is 2^64, too big for any 64-bit integer,
// so that row leaves the start of the message open. List errors carry a zero-based index, so the
// second item is `v[1]`.
INSTANTIATE_TEST_SUITE_P(
    Json, DecodeTable,
    ::testing::Values(
        DecodeCase{"string", R"({"v": "héllo"})", kString, "héllo", true},
        DecodeCase{"bool", R"({"v": true})", kBool, "true", true},
        DecodeCase{"u16_max", R"({"v": 65535})", kU16, "65535", true},
        DecodeCase{"u32_max", R"({"v": 4294967295})", kU32, "4294967295", true},
        DecodeCase{"u64_max", R"({"v": 18446744073709551615})", kU64, "18446744073709551615", true},
        DecodeCase{"i32_min", R"({"v": -2147483648})", kI32, "-2147483648", true},
        DecodeCase{"i64_min", R"({"v": -9223372036854775808})", kI64, "-9223372036854775808", true},
        DecodeCase{"double_from_integer", R"({"v": 3})", kDouble, "3", true},
        DecodeCase{"double_fraction", R"({"v": -2.5})", kDouble, "-2.5", true},
        DecodeCase{"json_any", R"({"v": {"x": [1]}})", kJson, R"({"x":[1]})", true},
        DecodeCase{"json_null", R"({"v": null})", kJson, "null", true},
        DecodeCase{"list", R"({"v": ["a", "b"]})", kStrings, "[a,b]", true},
        DecodeCase{"empty_list", R"({"v": []})", kStrings, "[]", true},
        DecodeCase{"optional_null", R"({"v": null})", kOptU32, "nullopt", true},
        DecodeCase{"optional_value", R"({"v": 7})", kOptU32, "7", true},
        DecodeCase{"optional_list", R"({"v": [1, -1]})", kOptList, "[1,-1]", true},

        DecodeCase{"negative_unsigned", R"({"max_file_size_bytes": 1, "v": -1})", kU64,
                   "invalid type for `v`: expected unsigned 64-bit integer, found -1", false},
        DecodeCase{"fraction_for_integer", R"({"v": 5.5})", kI64,
                   "invalid type for `v`: expected signed 64-bit integer, found 5.5", false},
        DecodeCase{"whole_float_for_integer", R"({"v": 5.0})", kU32,
                   "invalid type for `v`: expected unsigned 32-bit integer, found 5.0", false},
        DecodeCase{"exponent_for_integer", R"({"v": 1e3})", kI32, "expected signed 32-bit integer", false},
        DecodeCase{"u16_overflow", R"({"v": 65536})", kU16,
                   "out of range for `v`: expected unsigned 16-bit integer, found 65536", false},
        DecodeCase{"u32_overflow", R"({"v": 4294967296})", kU32,
                   "out of range for `v`: expected unsigned 32-bit integer, found 4294967296", false},
        DecodeCase{"u64_overflow", R"({"v": 18446744073709551616})", kU64,
                   "for `v`: expected unsigned 64-bit integer", false},
        DecodeCase{"i32_overflow", R"({"v": 2147483648})", kI32, "out of range for `v`", false},
        DecodeCase{"i32_underflow", R"({"v": -2147483649})", kI32, "out of range for `v`", false},
        DecodeCase{"i64_overflow", R"({"v": 9223372036854775808})", kI64, "out of range for `v`", false},
        DecodeCase{"null_for_required", R"({"v": null})", kString,
                   "invalid type for `v`: expected a string, found null", false},
        DecodeCase{"missing", R"({"other": 1})", kU32, "missing field `v`", false},
        DecodeCase{"string_for_integer", R"({"v": "12"})", kU32, "expected unsigned 32-bit integer, found a string",
                   false},
        DecodeCase{"number_for_string", R"({"v": 12})", kString, "expected a string, found 12", false},
        DecodeCase{"integer_for_bool", R"({"v": 1})", kBool, "expected a boolean, found 1", false},
        DecodeCase{"string_for_double", R"({"v": "1.5"})", kDouble, "expected a number, found a string", false},
        DecodeCase{"object_for_list", R"({"v": {}})", kStrings, "expected a list, found an object", false},
        DecodeCase{"bad_list_item", R"({"v": ["a", 2]})", kStrings, "invalid type for `v[1]`: expected a string",
                   false},
        DecodeCase{"null_list_item", R"({"v": ["a", null]})", kStrings, "`v[1]`", false},
        DecodeCase{"optional_wrong_type", R"({"v": "x"})", kOptU32, "invalid type for `v`", false},
        DecodeCase{"optional_list_bad_item", R"({"v": [1, 1.5]})", kOptList, "`v[1]`", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonDecode, StandaloneValueAndProgrammaticIntegers) {
  // Values built in code hold non-negative integers as signed; they must still decode as unsigned.
  EXPECT_EQ(decode<std::uint16_t>(Json(80), "port").value(), 80);
  // A bare cast would wrap -80 to 65456, so this must fail instead of yielding a plausible port.
  EXPECT_FALSE(decode<std::uint16_t>(Json(-80), "port"));
  const auto bad = decode<std::int32_t>(Json("x"), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_of(bad.error()), "invalid type: expected signed 32-bit integer, found a string");
}

TEST(JsonObjectReader, RefusesNonObjects) {
  for (const char* text : {"[]", "1", "null", "\"s\""}) {
    // Each text is valid JSON, so the refusal below can come only from the reader and not from the
    // parser.
    const auto value = parse(text);
    ASSERT_TRUE(value);
    const auto reader = ObjectReader::of(*value);
    ASSERT_FALSE(reader) << text;
    EXPECT_NE(error_of(reader.error()).find("expected a JSON object"), std::string::npos);
  }
}

// Contrasts the three ways to read a field. `optional` gives `nullopt` for both absent and null,
// `value_or` uses its default only when the key is absent, and `required` fails when the key is
// absent even if the type is an optional.
TEST(JsonObjectReader, OptionalValueOrAndHas) {
  const auto value = parse(R"({"name": "n", "nothing": null, "limit": 10, "bad": -3})");
  ASSERT_TRUE(value);
  const auto reader = ObjectReader::of(*value);
  ASSERT_TRUE(reader);

  // Presence is about the key, so a null member still counts.
  EXPECT_TRUE(reader->has("nothing"));
  EXPECT_FALSE(reader->has("absent"));
  // Comparing addresses proves that the reader exposes the caller's own value and not a copy.
  EXPECT_EQ(&reader->raw(), &*value);

  EXPECT_EQ(reader->optional<std::string>("name").value(), std::optional<std::string>("n"));
  EXPECT_EQ(reader->optional<std::string>("nothing").value(), std::nullopt);
  EXPECT_EQ(reader->optional<std::string>("absent").value(), std::nullopt);
  // A present value of the wrong type is an error; it is not passed off as missing.
  const auto wrong = reader->optional<std::string>("limit");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_of(wrong.error()), "invalid type for `limit`: expected a string, found 10");

  EXPECT_EQ(reader->value_or<std::uint32_t>("limit", 5).value(), 10u);
  EXPECT_EQ(reader->value_or<std::uint32_t>("absent", 5).value(), 5u);
  // An explicit null does not select the default 5, and neither does the negative number below.
  const auto null_value = reader->value_or<std::uint32_t>("nothing", 5);
  ASSERT_FALSE(null_value);
  EXPECT_EQ(error_of(null_value.error()), "invalid type for `nothing`: expected unsigned 32-bit integer, found null");
  const auto negative = reader->value_or<std::uint32_t>("bad", 5);
  ASSERT_FALSE(negative);
  EXPECT_EQ(error_of(negative.error()), "invalid type for `bad`: expected unsigned 32-bit integer, found -3");

  EXPECT_EQ(reader->required<std::optional<std::string>>("nothing").value(), std::nullopt);
  const auto missing = reader->required<std::optional<std::string>>("absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_of(missing.error()), "missing field `absent`");
}

}  // namespace
}  // namespace platform::json
