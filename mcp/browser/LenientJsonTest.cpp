/*
 * Checks the lenient view against one reply shaped like a DevTools answer. A parameterised test
 * walks a path of keys and compares every typed read with what that path holds, and a second test
 * covers has(). Each case lists only the readings that succeed; every other reading must come back
 * as its fallback.
 */
#include "mcp/browser/LenientJson.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace varn::mcp {
namespace {

using support::Json;

// What a reader finds under one path of a DevTools-shaped reply.
struct LenientCase {
  // Becomes the instantiated test's name through the name generator at the end of the suite.
  const char* name;
  std::vector<std::string> path;
  std::optional<std::string> text;
  std::optional<std::int64_t> integer;
  bool isObject = false;
  bool isArray = false;
};

// Holds one member of each kind the view must tell apart: a nested string, an integer, a fraction,
// null, the largest signed and the largest unsigned integer, plus an array and an object of one
// member each, so the size checks read 1.
const Json kReply = Json::parse(R"({
  "result": {"type": "string", "value": "complete", "objectId": 7},
  "frames": 2, "ratio": 2.5, "big": 1e2, "nothing": null,
  "largest": 9223372036854775807, "beyond": 18446744073709551615,
  "targetInfos": [{"targetId": "A"}], "params": {"frameId": "F"}
})");

class LenientJsonTest : public testing::TestWithParam<LenientCase> {};

TEST_P(LenientJsonTest, ReadsWhatIsThereAndTheFallbackForAnythingElse) {
  const LenientCase& c = GetParam();
  LenientJson at(kReply);
  // Each step moves the view one key down; once a key misses or meets a non-object, every later
  // key also reads as absent, as KeyOfAString shows.
  for (const std::string& key : c.path) at = at[key];
  EXPECT_EQ(at.optionalText(), c.text);
  EXPECT_EQ(at.text("fallback"), c.text.value_or("fallback"));
  EXPECT_EQ(at.integer(), c.integer);
  EXPECT_EQ(at.isObject(), c.isObject);
  EXPECT_EQ(at.isArray(), c.isArray);
  // Anything but an object or an array reads as an empty one.
  EXPECT_TRUE(at.object().is_object());
  EXPECT_EQ(at.object().size(), c.isObject ? 1U : 0U);
  EXPECT_TRUE(at.array().is_array());
  EXPECT_EQ(at.array().size(), c.isArray ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LenientJsonTest,
    testing::Values(
        LenientCase{"NestedString", {"result", "value"}, "complete", std::nullopt},
        LenientCase{"Integer", {"frames"}, std::nullopt, 2},
        LenientCase{"FractionIsNoInteger", {"ratio"}, std::nullopt, std::nullopt},
        LenientCase{"LargestInteger", {"largest"}, std::nullopt, INT64_MAX},
        // Not read as the negative number its 64 bits would make.
        LenientCase{"BeyondTheLargestIsNoInteger", {"beyond"}, std::nullopt, std::nullopt},
        LenientCase{"NumberNotText", {"result", "objectId"}, std::nullopt, 7},
        LenientCase{"Null", {"nothing"}, std::nullopt, std::nullopt},
        LenientCase{"MissingKey", {"result", "exceptionDetails"}, std::nullopt, std::nullopt},
        LenientCase{"KeyOfAString", {"result", "value", "length"}, std::nullopt, std::nullopt},
        LenientCase{"KeyOfAnArray", {"targetInfos", "targetId"}, std::nullopt, std::nullopt},
        LenientCase{"Object", {"params"}, std::nullopt, std::nullopt, true},
        LenientCase{"Array", {"targetInfos"}, std::nullopt, std::nullopt, false, true}),
    [](const testing::TestParamInfo<LenientCase>& param) { return std::string(param.param.name); });

TEST(LenientJsonHasTest, NamesMembersOfAnObjectOnly) {
  EXPECT_TRUE(LenientJson(kReply).has("nothing"));
  EXPECT_FALSE(LenientJson(kReply).has("errorText"));
  // The view under frames holds an integer, not an object, so has() answers false even though the
  // top-level object has that very key.
  EXPECT_FALSE(LenientJson(kReply)["frames"].has("frames"));
}

}  // namespace
}  // namespace varn::mcp
