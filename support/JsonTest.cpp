/*
 * Tests the JSON support layer against hand-picked and generated inputs. The parse tests check the
 * depth limit, whole-text and byte-by-byte strictness, and surrounding white space. The dump tests
 * check the escaping of output, and the asInt64 tests check exact reading of whole numbers. The
 * writer test checks that appendJsonString agrees with the library's own dump. The byte-level
 * scanners are checked on cut and odd lines, with each cut in an exactly sized buffer so that any
 * over-read is visible to a sanitizer.
 */
#include "support/Json.hpp"
#include "support/JsonWriter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace varn::support {
namespace {

// Builds `levels` opening brackets followed by as many closing ones; nested(3) gives "[[[]]]", an
// array three levels deep.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Probes both sides of the limit: exactly kMaxJsonDepth levels parse, and one level more is
// refused.
TEST(ParseJsonTest, AcceptsNestingUpToTheLimitAndRejectsDeeper) {
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)).has_value());
  EXPECT_FALSE(parseJson(nested(kMaxJsonDepth + 1)).has_value());
}

TEST(ParseJsonTest, BracketsInsideStringsDoNotCountAsNesting) {
  // The string holds 2000 '[' characters, an escaped quote, then 2000 '{' characters; the escape
  // decodes to one character, so the value is 2000 + 1 + 2000 = 4001 characters long.
  std::string text = "{\"a\":\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"}";
  auto value = parseJson(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->at("a").get<std::string>().size(), 4001u);
}

TEST(ParseJsonTest, RejectsWhatIsNotJson) {
  // The cases are empty text, white space only, an unclosed object, a bare word, text trailing a
  // complete object, a number beyond double range, and two strings carrying raw escaped bytes.
  for (const char* text :
       {"", "   ", "{", "nope", "{\"a\":1}x", "1e400", "\"\xff\"", "{\"a\":\"\xc0\xaf\"}"}) {
    EXPECT_FALSE(parseJson(text).has_value()) << text;
  }
  // Every byte counts: a NUL is not the end of the text.
  for (std::string text : {std::string("{\"a\":1}\0x", 9), std::string("{\"a\":1}\0", 8),
                           std::string("[1,\0]", 5), std::string("{\"a\":\"\0\"}", 9)}) {
    // The size is streamed rather than the text, because the text holds a NUL.
    EXPECT_FALSE(parseJson(text).has_value()) << text.size();
  }
  // The throwing variant reports the same refusal as JsonDecodeError.
  EXPECT_THROW((void)parseJsonOrThrow("{"), JsonDecodeError);
}

TEST(ParseJsonTest, AllowsSurroundingWhiteSpace) {
  EXPECT_TRUE(parseJson(" \r\n{\"a\":1}\r ").has_value());
}

TEST(DumpTest, EscapesEverySlashAndKeepsUtf8Raw) {
  OrderedJson value;
  value["op"] = "list";
  value["ref"] = "varn://a/b/c \u00e9";
  EXPECT_EQ(dumpEscapingSlashes(value),
            "{\"op\":\"list\",\"ref\":\"varn:\\/\\/a\\/b\\/c \u00e9\"}");
}

TEST(DumpTest, ReplacesInvalidUtf8InsteadOfThrowing) {
  Json value = std::string("a\xff");
  EXPECT_NO_THROW((void)dumpCompact(value));
}

// One asInt64 case; `value` is compared only when `accepted` is true.
struct IntCase {
  const char* json;
  bool accepted;
  std::int64_t value;
};

class AsInt64Test : public ::testing::TestWithParam<IntCase> {};

TEST_P(AsInt64Test, AcceptsOnlyWholeNumbersInRange) {
  const IntCase& c = GetParam();
  // Every case string is valid JSON, so parseJsonOrThrow succeeds and only asInt64 decides the
  // case.
  Json value = parseJsonOrThrow(c.json);
  if (c.accepted) {
    EXPECT_EQ(asInt64(value, "n"), c.value);
  } else {
    EXPECT_THROW((void)asInt64(value, "n"), JsonDecodeError);
  }
}

// The boundaries traced: 9223372036854775807 is INT64_MAX and 9223372036854775808 is one above it;
// 92233720368547758070e-1 is exactly INT64_MAX, while 92233720368547758080e-1 is one above.
// 12345678901234567800000e-5 is exactly 123456789012345678, but 12345678901234567890123e-5 leaves
// .90123. "5.0", "0.5e1" and "1E+2" are whole, and a huge exponent on zero still gives 0.
INSTANTIATE_TEST_SUITE_P(
    Numbers, AsInt64Test,
    ::testing::Values(
        IntCase{"12", true, 12}, IntCase{"-12", true, -12}, IntCase{"5.0", true, 5},
        IntCase{"12.5", false, 0}, IntCase{"\"12\"", false, 0}, IntCase{"true", false, 0},
        IntCase{"9223372036854775807", true, INT64_MAX},
        IntCase{"-9223372036854775808", true, INT64_MIN}, IntCase{"9223372036854775808", false, 0},
        IntCase{"18446744073709551615", false, 0}, IntCase{"9.3e18", false, 0},
        // Read exactly, not through a double: the first is 8 above INT64_MIN; the next three round
        // to a whole double.
        IntCase{"-9.2233720368547758e18", true, INT64_MIN + 8},
        IntCase{"-9223372036854775809", false, 0}, IntCase{"12345678901234567890123e-5", false, 0},
        IntCase{"1.00000000000000001", false, 0},
        IntCase{"12345678901234567800000e-5", true, 123456789012345678}, IntCase{"-0.0e0", true, 0},
        IntCase{"1E+2", true, 100}, IntCase{"0.5e1", true, 5}, IntCase{"1e-1", false, 0},
        IntCase{"1e30", false, 0}, IntCase{"1e-400", false, 0},
        IntCase{"0e1000000000000000", true, 0}, IntCase{"92233720368547758070e-1", true, INT64_MAX},
        IntCase{"92233720368547758080e-1", false, 0}));

// The message must contain the quoted key "value" but must not echo the offending number.
TEST(StrictDecodingTest, ErrorsNameTheKeyButNeverTheValue) {
  try {
    (void)asString(Json(12345678), "value");
    FAIL() << "expected a decoding error";
  } catch (const JsonDecodeError& error) {
    std::string text = error.what();
    EXPECT_NE(text.find("\"value\""), std::string::npos);
    EXPECT_EQ(text.find("12345678"), std::string::npos);
  }
}

TEST(JsonWriterTest, WritesTextsAsTheJsonLibraryReadsThem) {
  // The cases are the empty text, quote, backslash and slash, control bytes, non-ASCII bytes, a
  // stray high byte, and an embedded NUL given by an explicit length.
  for (std::string_view text : std::initializer_list<std::string_view>{
           "", "plain", "a\"b\\c/d", "\b\f\n\r\t\x01\x1f", "é\xe2\x80\xa8", "\xff cut",
           std::string_view("nul\0in", 6)}) {
    // The leading "x" shows that appendJsonString appends to existing text; substr(1) drops it
    // before comparing.
    std::string out = "x";
    appendJsonString(out, text);
    // No raw newline may appear, so the written text always fits on one line.
    ASSERT_EQ(out.find('\n'), std::string::npos);
    EXPECT_EQ(out.substr(1), dumpCompact(Json(std::string(text))));
  }
}

TEST(JsonScanTest, TopLevelMembersAreFoundAsWrittenTheLastOneCounting) {
  // White space between tokens is dropped but kept inside the string "x y", and the "id" nested
  // under "b" is not a top-level member.
  EXPECT_EQ(memberText(R"({"a":1, "id" : [ 1 , "x y" ] ,"b":{"id":2}})", "id"), R"([1,"x y"])");
  // An escaped key equal to "id" counts as "id", and the later of two duplicates wins, giving
  // "-0".
  EXPECT_EQ(memberText(R"({"id":1,"\u0069d":-0})", "id"), "-0");
  EXPECT_EQ(memberText(R"({"ids":1,"b":{"id":2}})", "id"), std::nullopt);
  // A leading byte-order mark and white space are skipped before the object.
  EXPECT_EQ(memberText("\xEF\xBB\xBF \t{\"id\":5}", "id"), "5");
  EXPECT_TRUE(hasMember(R"({"id":"x","m\u0065thod":"ping"})", "method"));
  // "method" appearing as a value, or as a key nested in "params", does not make it a member.
  EXPECT_FALSE(hasMember(R"({"id":"method","params":{"method":1}})", "method"));
}

// Every scanner over every cut of a line: inside and right after each key, colon and value. Each
// cut is copied to a buffer of exactly its size, so that a read past its end is a sanitizer's
// report. A cut object has no members; the whole line has each as written.
TEST(JsonScanTest, ALineCutAnywhereIsReadWithinItsBytesAndHasNoMembers) {
  // One scanned line, the key looked up in it, and the expected result for the uncut line.
  struct Row {
    std::string_view line;
    std::string_view key;
    std::optional<std::string_view> whole;  // memberText of the whole line
  };
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":6,"method":"ping"})", "method", R"("ping")"},
      {R"( { "m\u0065thod" : "a\"b\\" , "id" : -1.5e3 })", "method", R"("a\"b\\")"},
      {R"({"id":[1,{"x":"]"}],"params":{"name":"n"},"ok":true,"no":null})", "id",
       R"([1,{"x":"]"}])"},
      {R"({"method":"ping","method":"tools/list"})", "method", R"("tools/list")"},
      {R"({"a\\":1,"methodX":2})", "method", std::nullopt},
  };
  for (const Row& row : rows) {
    // The cut runs from 0 to the full length inclusive, so the empty text and the whole line are
    // both covered.
    for (std::size_t cut = 0; cut <= row.line.size(); ++cut) {
      // At least one byte is allocated so that a buffer exists even for the empty cut.
      const auto bytes = std::make_unique<char[]>(std::max<std::size_t>(cut, 1));
      std::copy_n(row.line.data(), cut, bytes.get());
      const std::string_view text(bytes.get(), cut);
      // A cut counts as whole only once it includes the final '}', which ends every row.
      const bool whole = cut > row.line.rfind('}');
      SCOPED_TRACE(std::string(text));
      EXPECT_EQ(memberText(text, row.key), whole ? row.whole : std::nullopt);
      EXPECT_EQ(hasMember(text, row.key), whole && row.whole.has_value());
      // "id" is a member of the whole line only in rows whose text holds the key "id".
      EXPECT_EQ(hasMember(text, "id"), whole && row.line.find(R"("id")") != std::string::npos);
      // A cut may not be reported as holding much more than the full line does.
      EXPECT_LE(parsedBytes(text), parsedBytes(row.line) + 64);
      EXPECT_NO_THROW((void)clampHugeNumbers(text));
    }
  }
  // A key or an escape at the very end, no colon, no value.
  for (std::string_view cut :
       {R"({"method")", R"({"method"   )", R"({"m\u0065thod")", R"({"methodX)", R"({"method":)",
        R"({"method":,"id":1})", R"({"method" "ping"})", "{\"a\\"}) {
    const std::string text(cut);
    EXPECT_FALSE(hasMember(text, "method")) << text;
    EXPECT_EQ(memberText(text, "id"), std::nullopt) << text;
  }
}

// The array of 10,000 one-character strings is 1 + 10,000 × 4 = 40,001 bytes, and it must count
// above 800,020. The single 50,000-character string is 50,004 bytes and must count below 100,008,
// so each value weighs far more than its text.
TEST(JsonScanTest, ParsedBytesCountsWhatTheValueHoldsNotItsLength) {
  std::string texts = "[";
  for (int i = 0; i < 10'000; ++i) texts += "\"a\",";
  texts.back() = ']';
  const std::string one = "[\"" + std::string(50'000, 'a') + "\"]";
  EXPECT_GT(parsedBytes(texts), 20 * texts.size());
  EXPECT_LT(parsedBytes(one), 2 * one.size());
}

TEST(JsonScanTest, AnOutlineKeepsOnlyTheNamedMembers) {
  // A dotted key keeps a member inside a kept object, here "name" inside "params".
  const std::string_view keep[] = {"id", "method", "params.name"};
  // Members not named are dropped; the kept "id", whose value is an array, appears as null.
  EXPECT_EQ(parseJsonOutline(R"({"id":[1],"method":"m","x":[1,2],"params":{"name":"n",)"
                             R"("arguments":{"a":[1]}},"result":{"action":"y"}})",
                             keep),
            Json::parse(R"({"id":null,"method":"m","params":{"name":"n"}})"));
  // A cut object gives no outline at all.
  EXPECT_EQ(parseJsonOutline(R"({"id":1)", keep), std::nullopt);
}

TEST(JsonScanTest, HugeNumbersAreClampedOutsideStringsOnly) {
  // Only numbers outside strings are clamped: ±1e400-sized values become the largest finite double
  // with their sign, while the string "1e400" and the in-range 1e2 stay unchanged.
  EXPECT_EQ(clampHugeNumbers(R"({"a":1e400,"b":"1e400","c":[-1E999],"d":1e2})"),
            R"({"a":1.7976931348623157e308,"b":"1e400","c":[-1.7976931348623157e308],"d":1e2})");
  // This integer is 2^64, and the whole result is nullopt rather than a rewritten text.
  EXPECT_EQ(clampHugeNumbers(R"([18446744073709551616,"x"])"), std::nullopt);
  // What strtod reads as infinite but JSON does not call a number stays, so the parse refuses it.
  for (std::string_view notJson :
       {R"({"id":-inf,"method":"ping"})", R"({"id":1e400.junk"})", R"({"id":0x1p99999})",
        R"([1e402#])", R"([-infinity])", R"([01e400])", R"([1e400.])", R"([1.e400])"}) {
    EXPECT_EQ(clampHugeNumbers(notJson), std::nullopt) << notJson;
  }
}

}  // namespace
}  // namespace varn::support
